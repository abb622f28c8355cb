#include "app_context/asset_table.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <memory>

namespace vanto {

AssetEntry const* lookup_asset_entry(EmbeddedAssetTable const& table, std::string_view key)
{
    auto found = std::ranges::lower_bound(table.entries, key, std::less<> {}, &AssetEntry::key);
    if (found == table.entries.end() || found->key != key)
        return nullptr;
    return &*found;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream, std::size_t max_bytes)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;

    constexpr std::size_t CHUNK = 4096;
    std::vector<std::uint8_t> output;
    output.reserve(std::min(stream.size(), max_bytes));
    std::array<std::uint8_t, CHUNK> chunk {};
    std::size_t consumed = 0;

    while (true) {
        std::size_t input_size = std::min(CHUNK, stream.size() - consumed);
        std::uint8_t const* next_in = stream.data() + consumed;
        std::size_t available_in = input_size;
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        auto result
            = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        consumed += input_size - available_in;
        std::size_t produced = chunk.size() - available_out;
        if (produced > max_bytes - output.size())
            return std::nullopt;
        output.insert(output.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (consumed != stream.size())
                return std::nullopt;
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (consumed == stream.size())
                return std::nullopt;
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

EmbeddedAssets::EmbeddedAssets(EmbeddedAssetTable table, std::size_t max_asset_bytes)
    : m_table(table)
    , m_max_asset_bytes(max_asset_bytes)
{
}

std::span<std::uint8_t const> EmbeddedAssets::stored_bytes(AssetEntry const& entry) const
{
    if (entry.offset > m_table.payload.size() || entry.size > m_table.payload.size() - entry.offset)
        return {};
    return m_table.payload.subspan(entry.offset, entry.size);
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get_embedded_asset(std::string_view key) const
{
    auto const* entry = lookup_asset_entry(m_table, key);
    if (!entry)
        return std::nullopt;
    return brotli_decompress(stored_bytes(*entry), m_max_asset_bytes);
}

std::vector<std::pair<std::string_view, std::span<std::uint8_t const>>> EmbeddedAssets::iterate_assets() const
{
    std::vector<std::pair<std::string_view, std::span<std::uint8_t const>>> assets;
    assets.reserve(m_table.entries.size());
    for (auto const& entry : m_table.entries)
        assets.emplace_back(entry.key, stored_bytes(entry));
    return assets;
}

std::vector<ScriptHash> EmbeddedAssets::script_hashes_for(std::string_view page_key) const
{
    std::vector<ScriptHash> hashes(m_table.script_hashes.begin(), m_table.script_hashes.end());
    auto page
        = std::ranges::lower_bound(m_table.page_script_hashes, page_key, std::less<> {}, &PageScriptHashes::page_key);
    if (page != m_table.page_script_hashes.end() && page->page_key == page_key)
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    return hashes;
}

}
