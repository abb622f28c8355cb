// Asset lookup and decompression of the embedded front end: our sorted-table lookup beside a
// hash map over the same keys, and resolve_asset (lookup, 4096-byte chunked decompression,
// UTF-8 check of pages) beside Brotli's one-shot decoder on the same streams, in one run.

#include "app_context/asset_table.hpp"
#include "app_context/embedded_assets.hpp"

#include <brotli/decode.h>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace vanto;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(char const* name, double ours, double anchor, char const* unit, char const* anchor_name)
{
    fmt::print("{}: ours {:.0f} {}, anchor {:.0f} {} ({}), ratio {:.3f}\n", name, ours, unit, anchor, unit, anchor_name,
        ours / anchor);
}

}

int main()
{
    EmbeddedAssets assets(embedded_asset_table());
    auto entries = assets.iterate_assets();
    if (entries.empty()) {
        std::puts("app_context: no embedded assets");
        return 1;
    }
    std::vector<std::string> keys;
    for (auto const& [key, stored] : entries)
        keys.emplace_back(key);

    // Lookups per second.
    constexpr int LOOKUP_ROUNDS = 2000;
    std::size_t found = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < LOOKUP_ROUNDS; ++round) {
        for (auto const& key : keys)
            found += lookup_asset_entry(assets.table(), key) != nullptr;
    }
    double ours_lookups = static_cast<double>(found) / seconds_since(start);

    std::unordered_map<std::string_view, std::span<std::uint8_t const>> map(entries.begin(), entries.end());
    found = 0;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < LOOKUP_ROUNDS; ++round) {
        for (auto const& key : keys)
            found += map.find(key) != map.end();
    }
    double anchor_lookups = static_cast<double>(found) / seconds_since(start);
    report("asset_lookup", ours_lookups, anchor_lookups, "lookups/s", "std::unordered_map");

    // Decompressed megabytes per second over every key.
    constexpr int DECODE_ROUNDS = 5;
    std::size_t bytes = 0;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < DECODE_ROUNDS; ++round) {
        for (auto const& key : keys) {
            if (auto resolved = resolve_asset(assets, key))
                bytes += resolved->bytes.size();
        }
    }
    double ours_rate = static_cast<double>(bytes) / 1e6 / seconds_since(start);

    // The anchor is told each content's size in advance and decodes into one exact buffer.
    std::vector<std::size_t> sizes;
    for (auto const& key : keys)
        sizes.push_back(assets.get_embedded_asset(key).value_or(std::vector<std::uint8_t> {}).size());
    std::size_t anchor_bytes = 0;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < DECODE_ROUNDS; ++round) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto const& stored = entries[i].second;
            auto output = std::make_unique_for_overwrite<std::uint8_t[]>(sizes[i] + 1);
            std::size_t size = sizes[i] + 1;
            if (BrotliDecoderDecompress(stored.size(), stored.data(), &size, output.get())
                == BROTLI_DECODER_RESULT_SUCCESS)
                anchor_bytes += size;
        }
    }
    double anchor_rate = static_cast<double>(anchor_bytes) / 1e6 / seconds_since(start);
    report("asset_resolve_decompress", ours_rate, anchor_rate, "MB/s", "BrotliDecoderDecompress one-shot");
    return bytes == anchor_bytes ? 0 : 1;
}
