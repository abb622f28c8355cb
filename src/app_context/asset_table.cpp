/*
 * Looks up brotli-compressed files in a table built into the program and unpacks them on demand. A
 * key is found by binary search, its byte range is cut from the shared payload and decompressed
 * under a size limit. The result, with its content type, its compressed stream and perhaps a
 * sealed memory file, is kept in the entry's slot while a common byte budget lasts. Each slot has
 * its own lock, and the budget is an atomic counter shared by all of them.
 */
#include "app_context/asset_table.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>

namespace vanto {

namespace {

// The bytes in an anonymous memory file sealed against any change, so that every reply may
// send from it at once; none when the system refuses one (the bytes are then sent from memory).
FileDescriptor sealed_memory_file(std::string_view bytes)
{
    FileDescriptor file(::memfd_create("vanto-asset", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.valid() || !file.write_all(bytes))
        return {};
    // Sealing comes after the write, since the write seal forbids any further one; the last seal
    // stops the set of seals from being changed.
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {};
    return file;
}

}

AssetEntry const* lookup_asset_entry(EmbeddedAssetTable const& table, std::string_view key)
{
    // The search relies on the entries being sorted by key; it finds the first key not less than
    // the wanted one, which still has to be compared.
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
        // Input is offered in pieces of at most 4096 bytes, and only what the decoder took is
        // added to "consumed", so untaken bytes are offered again next round.
        std::size_t input_size = std::min(CHUNK, stream.size() - consumed);
        std::uint8_t const* next_in = stream.data() + consumed;
        std::size_t available_in = input_size;
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        auto result
            = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        consumed += input_size - available_in;
        std::size_t produced = chunk.size() - available_out;
        // The output never exceeds the limit, so the subtraction cannot wrap. With a limit of
        // 10000 and 8192 bytes written, a further 4096 exceed the remaining 1808 and the whole
        // result is refused.
        if (produced > max_bytes - output.size())
            return std::nullopt;
        output.insert(output.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes left over after the end of the stream make it invalid.
            if (consumed != stream.size())
                return std::nullopt;
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The stream is cut short. Without this test the loop would offer empty input forever;
            // an empty stream also ends here.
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

EmbeddedAssets::EmbeddedAssets(
    EmbeddedAssetTable table, std::size_t max_asset_bytes, std::size_t max_kept_bytes, std::size_t sendable_from)
    : m_table(table)
    , m_max_asset_bytes(max_asset_bytes)
    , m_max_kept_bytes(max_kept_bytes)
    , m_sendable_from(sendable_from)
    , m_slots(std::make_unique<Slot[]>(table.entries.size()))
{
}

std::span<std::uint8_t const> EmbeddedAssets::stored_bytes(AssetEntry const& entry) const
{
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With a payload of 100, offset 90 and size 20 fail because only 10 bytes
    // remain; the empty result then fails to decompress.
    if (entry.offset > m_table.payload.size() || entry.size > m_table.payload.size() - entry.offset)
        return {};
    return m_table.payload.subspan(entry.offset, entry.size);
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get_embedded_asset(std::string_view key) const
{
    auto const* entry = lookup_asset_entry(m_table, key);
    if (!entry)
        return std::nullopt;
    // Unpacks afresh on each call and returns the bytes unrepaired, unlike kept_asset.
    return brotli_decompress(stored_bytes(*entry), m_max_asset_bytes);
}

std::shared_ptr<KeptAsset const> EmbeddedAssets::make_kept_asset(AssetEntry const& entry) const
{
    auto stream = stored_bytes(entry);
    auto decompressed = brotli_decompress(stream, m_max_asset_bytes);
    if (!decompressed)
        return nullptr;
    auto asset = std::make_shared<KeptAsset>();
    asset->bytes.assign(decompressed->begin(), decompressed->end());
    // Frees the first copy now, so that it does not add to the memory used by the steps below.
    decompressed.reset();
    // A page that is not valid UTF-8 is served repaired, and its stream then no longer
    // stands for what is served.
    bool served_as_stored = true;
    if (entry.key.ends_with(".html") && !is_valid_utf8(asset->bytes)) {
        asset->bytes = utf8_lossy(asset->bytes);
        served_as_stored = false;
    }
    // Taken after the repair, because that assignment may move the buffer.
    auto const* data = reinterpret_cast<std::uint8_t const*>(asset->bytes.data());
    asset->content_type = embedded_asset_content_type(entry.key, std::span(data, asset->bytes.size()));
    if (served_as_stored)
        asset->brotli.assign(reinterpret_cast<char const*>(stream.data()), stream.size());
    if (asset->bytes.size() >= m_sendable_from)
        asset->file = sealed_memory_file(asset->bytes);
    return asset;
}

std::shared_ptr<KeptAsset const> EmbeddedAssets::kept_asset(std::string_view key) const
{
    auto const* entry = lookup_asset_entry(m_table, key);
    if (!entry)
        return nullptr;
    // The entry's position in the table is also the index of its slot.
    auto& slot = m_slots[static_cast<std::size_t>(entry - m_table.entries.data())];
    // Held while unpacking, so simultaneous requests for one asset wait for a single
    // decompression, while other assets are not held up.
    std::lock_guard lock(slot.lock);
    if (slot.kept)
        return slot.kept;
    // A stream that does not decompress is not remembered as such: a decoder refused for
    // want of memory would otherwise leave the file missing for the rest of the run.
    auto asset = make_kept_asset(*entry);
    if (!asset)
        return nullptr;
    // A memory file counts as a second copy: 1000 bytes with a 300-byte stream and a file cost
    // 2300.
    auto cost = asset->bytes.size() + asset->brotli.size() + (asset->file.valid() ? asset->bytes.size() : 0);
    auto kept = m_kept_bytes.load();
    do {
        // Over budget, the asset is still served but not kept, so the next request unpacks it
        // again. A failed exchange reloads "kept", and the limit is tested anew against what other
        // threads have reserved.
        if (cost > m_max_kept_bytes - std::min(kept, m_max_kept_bytes))
            return asset;
    } while (!m_kept_bytes.compare_exchange_weak(kept, kept + cost));
    slot.kept = asset;
    return asset;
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
    // Needs the page list sorted by key. A page without an entry of its own gets just the hashes
    // common to all pages.
    auto page
        = std::ranges::lower_bound(m_table.page_script_hashes, page_key, std::less<> {}, &PageScriptHashes::page_key);
    if (page != m_table.page_script_hashes.end() && page->page_key == page_key)
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    return hashes;
}

}
