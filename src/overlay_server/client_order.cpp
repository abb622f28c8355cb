#include "overlay_server/client_order.hpp"

namespace vanto::overlay {

int client_type_rank(std::string_view client_type)
{
    if (client_type == "dialog")
        return 0;
    if (client_type == "main")
        return 1;
    return 2;
}

bool seen_within(std::int64_t now_ms, std::int64_t last_seen_ms, std::int64_t fresh_ms)
{
    // Extreme times from pages must not wrap around: an overflowing difference is as far
    // away as it gets in its direction.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_ms, last_seen_ms, &age))
        return last_seen_ms > now_ms;
    return age <= fresh_ms;
}

std::vector<DockAudioLease> collect_client_entries(
    std::map<std::string, DockAudioLease> const& leases, std::int64_t now_ms)
{
    std::vector<DockAudioLease> entries;
    for (auto const& [client_id, lease] : leases) {
        if (seen_within(now_ms, lease.last_seen_ms, DOCK_AUDIO_LEASE_FRESH_MS))
            entries.push_back(lease);
    }
    return entries;
}

void sort_runtime_clients(std::vector<DockAudioLease>& entries)
{
    std::ranges::stable_sort(entries, [](DockAudioLease const& left, DockAudioLease const& right) {
        auto left_rank = client_type_rank(left.client_type);
        auto right_rank = client_type_rank(right.client_type);
        if (left_rank != right_rank)
            return left_rank < right_rank;
        if (left.last_seen_ms != right.last_seen_ms)
            return left.last_seen_ms < right.last_seen_ms;
        // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
        return left.client_id < right.client_id;
    });
}

}
