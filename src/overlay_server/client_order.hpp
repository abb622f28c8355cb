#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The overlay server's rules for the two registries of pages that call it: which dock page
// holds the dock's audio, and which runtime clients the status route lists, in which order.
// Callers hold the lock of the map they pass in.
namespace vanto::overlay {

// One dock-audio lease: which page holds the dock's audio and when it was last seen. The
// shared state keeps them in a map from client id.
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
// a time in the future counts as fresh. Never overflows, whatever a page sent.
bool seen_within(std::int64_t now_ms, std::int64_t last_seen_ms, std::int64_t fresh_ms);

// Leases seen at most 5,000 ms ago, in the map's order.
std::vector<DockAudioLease> collect_client_entries(
    std::map<std::string, DockAudioLease> const& leases, std::int64_t now_ms);

// Orders by client-type rank, then the earlier last seen first, then client id bytes; the
// first entry owns the dock's audio.
void sort_runtime_clients(std::vector<DockAudioLease>& entries);

// Runtime clients seen at most 30,000 ms ago, in the map's order. A record only needs a
// `last_seen_ms` member. `to_snapshot` turns a record into its snapshot.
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

}
