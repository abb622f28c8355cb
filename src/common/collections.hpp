#pragma once

#include "common/json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// Small routines that filter a map, a list or a JSON array into a new list, or order a list,
// each with one fixed rule of the program. None of them changes its input.

// One dock-audio lease: which page holds the dock's audio and when it was last seen. The
// shared state keeps them in a map from client id (`DesktopState::dock_audio_leases`).
struct DockAudioLease {
    std::string client_id;
    std::string client_type;
    std::int64_t last_seen_ms = 0;

    bool operator==(DockAudioLease const&) const = default;
};

// How long a lease counts as held after its page was last seen, and how long a runtime
// client stays in the status list.
inline constexpr std::int64_t DOCK_AUDIO_LEASE_FRESH_MS = 5'000;
inline constexpr std::int64_t RUNTIME_CLIENT_FRESH_MS = 30'000;

// "dialog" 0, "main" 1, anything else 2: the dialog page wins the dock's audio over the
// main page, which wins over any other page.
int client_type_rank(std::string_view client_type);

// Whether a record last seen at `last_seen_ms` is at most `fresh_ms` old at `now_ms`;
// a time in the future counts as fresh. Never overflows.
bool seen_within(std::int64_t now_ms, std::int64_t last_seen_ms, std::int64_t fresh_ms);

// Leases seen at most 5,000 ms ago, in the map's order.
std::vector<DockAudioLease> collect_client_entries(
    std::map<std::string, DockAudioLease> const& leases, std::int64_t now_ms);

// Orders by client-type rank, then the earlier last seen first, then client id bytes.
void sort_runtime_clients(std::vector<DockAudioLease>& entries);

// Runtime clients seen at most 30,000 ms ago, in the map's order. The record type belongs to
// the overlay server; it only needs a `last_seen_ms` member. `to_snapshot` turns a record
// into its snapshot (by default a copy of the record).
template<class ClientMap, class ToSnapshot>
auto collect_client_snapshots(ClientMap const& clients, std::int64_t now_ms, ToSnapshot to_snapshot)
{
    using Record = typename ClientMap::mapped_type;
    using Snapshot = std::decay_t<std::invoke_result_t<ToSnapshot, Record const&>>;
    std::vector<Snapshot> snapshots;
    for (auto const& [key, record] : clients) {
        if (seen_within(now_ms, record.last_seen_ms, RUNTIME_CLIENT_FRESH_MS))
            snapshots.push_back(to_snapshot(record));
    }
    return snapshots;
}

template<class ClientMap> auto collect_client_snapshots(ClientMap const& clients, std::int64_t now_ms)
{
    using Record = typename ClientMap::mapped_type;
    return collect_client_snapshots(clients, now_ms, [](Record const& record) { return record; });
}

// Newest first; clients seen at the same instant keep their order.
template<class Snapshot> void sort_client_snapshots(std::vector<Snapshot>& snapshots)
{
    std::ranges::stable_sort(
        snapshots, [](Snapshot const& left, Snapshot const& right) { return left.last_seen_ms > right.last_seen_ms; });
}

// Splits at every ","; pieces are trimmed of white space, empty ones dropped.
std::vector<std::string> split_comma_list(std::string_view text);

// Up to 8 string elements of a JSON array, trimmed, non-empty, fully lower-cased.
std::vector<std::string> collect_lowercase_prefixes(Json const& array);

// Up to 8 string elements of a JSON array, trimmed, non-empty, cut to 24 characters.
std::vector<Json> collect_prefix_values(Json const& array);

// The member "seq" of a JSON object as a signed 64-bit integer. Missing, non-integer (a
// fraction or exponent form) or above the i64 range counts as 0.
std::int64_t event_seq(Json const& value);

// Copies of the values whose seq is greater than `after_seq`, in input order.
template<std::ranges::input_range Values>
std::vector<Json> collect_events_after_seq(Values const& values, std::int64_t after_seq)
{
    std::vector<Json> result;
    for (Json const& value : values) {
        if (event_seq(value) > after_seq)
            result.push_back(value);
    }
    return result;
}

// Splits at every "+"; pieces are trimmed of white space, empty ones dropped.
std::vector<std::string> split_hotkey_parts(std::string_view text);

// The words of a text: slices of it between runs of Unicode white space.
std::vector<std::string_view> collect_words(std::string_view text);

// Looks at the first 32 elements only; numbers become values clamped to 0..1, other
// elements are skipped but still count towards the 32.
std::vector<double> collect_audio_bands(Json const& array);

// Positions, ascending, of the items whose `status` is exactly "waiting". The item type
// belongs to the song requests; it only needs a `status` text member.
template<std::ranges::input_range Items> std::vector<std::size_t> waiting_item_indices(Items const& items)
{
    std::vector<std::size_t> positions;
    std::size_t position = 0;
    for (auto const& item : items) {
        if (std::string_view(item.status) == "waiting")
            positions.push_back(position);
        ++position;
    }
    return positions;
}

// The byte written by the two hexadecimal digits at `position`, or nothing when either is
// not a digit 0-9, a-f or A-F (which makes the whole hexadecimal text invalid).
std::optional<std::uint8_t> next_hex_byte(std::string_view text, std::size_t position);

// Orders by seq ascending; values with equal seq keep their order.
void stable_sort_events(std::vector<Json>& events);

}
