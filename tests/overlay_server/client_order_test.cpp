/*
 * Checks which dock audio leases and runtime clients still count as fresh at a given time, how
 * each kind is sorted, and how comma lists are split. Collecting and sorting are separate steps:
 * collecting drops stale map entries and keeps the rest in key order, and sorting then reorders
 * that vector in place. Times are offsets from one fixed instant, so no result depends on the
 * clock.
 */
#include "overlay_server/client_order.hpp"
#include "overlay_server/request.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace vanto::overlay;

namespace {

constexpr std::int64_t NOW = 1'700'000'000'000;

std::vector<std::string> ids_of(std::vector<DockAudioLease> const& leases)
{
    std::vector<std::string> ids;
    for (auto const& lease : leases)
        ids.push_back(lease.client_id);
    return ids;
}

// Stands in for the runtime-client record: only last_seen_ms is required.
struct RuntimeClient {
    std::string client_key;
    std::int64_t last_seen_ms = 0;
};

}

TEST(DockAudioLeaseOrder, FreshForFiveSecondsIncludingFutureTimes)
{
    // The limit is inclusive: 5,000 ms old stays, 5,001 goes. The int64 extremes are there because
    // a plain NOW minus the smallest value would overflow.
    std::map<std::string, DockAudioLease> const leases {
        { "a-edge", { "a-edge", "main", NOW - 5'000 } },
        { "b-stale", { "b-stale", "main", NOW - 5'001 } },
        { "c-future", { "c-future", "url", NOW + 60'000 } },
        { "d-now", { "d-now", "dialog", NOW } },
        { "e-ancient", { "e-ancient", "dialog", std::numeric_limits<std::int64_t>::min() } },
        { "f-far-future", { "f-far-future", "dialog", std::numeric_limits<std::int64_t>::max() } },
    };
    auto entries = collect_client_entries(leases, NOW);
    EXPECT_EQ(ids_of(entries), (std::vector<std::string> { "a-edge", "c-future", "d-now", "f-far-future" }));
    EXPECT_EQ(entries[0], leases.at("a-edge"));
    // At the earliest instant every lease lies in the future, which counts as fresh.
    EXPECT_EQ(collect_client_entries(leases, std::numeric_limits<std::int64_t>::min()).size(), leases.size());
}

TEST(DockAudioLeaseOrder, SortByTypeRankThenEarliestThenId)
{
    std::vector<DockAudioLease> entries {
        { "u", "url", NOW },
        { "m-late", "main", NOW + 2 },
        { "d", "dialog", NOW },
        { "m-early", "main", NOW - 1 },
        { "z-other", "overlay", NOW },
        { "b-tie", "main", NOW + 2 },
        { "a-other", "url", NOW },
    };
    sort_runtime_clients(entries);
    // Rank outweighs time, so "d" precedes the earlier "m-early"; "b-tie" and "m-late" share NOW +
    // 2, so the id decides.
    EXPECT_EQ(
        ids_of(entries), (std::vector<std::string> { "d", "m-early", "b-tie", "m-late", "a-other", "u", "z-other" }));
    EXPECT_EQ(client_type_rank("dialog"), 0);
    EXPECT_EQ(client_type_rank("main"), 1);
    // Matching is case-sensitive: "Main" ranks behind both known types.
    EXPECT_EQ(client_type_rank("Main"), 2);
}

TEST(RuntimeClientOrder, SnapshotsFreshForThirtySecondsNewestFirst)
{
    std::map<std::string, RuntimeClient> const clients {
        { "edge", { "edge", NOW - 30'000 } },
        { "stale", { "stale", NOW - 30'001 } },
        { "new", { "new", NOW - 10 } },
        { "tie-a", { "tie-a", NOW - 500 } },
        { "tie-b", { "tie-b", NOW - 500 } },
    };
    auto snapshots = collect_client_snapshots(clients, NOW);
    ASSERT_EQ(snapshots.size(), 4u);
    // Still in key order here, so the oldest entry comes first until the sort.
    EXPECT_EQ(snapshots[0].client_key, "edge");
    sort_client_snapshots(snapshots);
    std::vector<std::string> keys;
    for (auto const& snapshot : snapshots)
        keys.push_back(snapshot.client_key);
    EXPECT_EQ(keys, (std::vector<std::string> { "new", "tie-a", "tie-b", "edge" }));

    // The projection's return type becomes the element type; stale clients are still dropped.
    auto projected
        = collect_client_snapshots(clients, NOW, [](RuntimeClient const& client) { return client.client_key; });
    EXPECT_EQ(projected, (std::vector<std::string> { "edge", "new", "tie-a", "tie-b" }));
}

TEST(CommaLists, SplitsTrimAndDropEmptyPieces)
{
    // Trimming covers the ideographic space U+3000 too, and duplicates stay.
    EXPECT_EQ(split_comma_list(" a , b ,, c\u3000,a"), (std::vector<std::string> { "a", "b", "c", "a" }));
    EXPECT_TRUE(split_comma_list("").empty());
    EXPECT_TRUE(split_comma_list(" , ").empty());
    // The value is decoded before it is split: %2C becomes a separator and + a space, which is
    // trimmed.
    EXPECT_EQ(query_event_list("events=gift%2C+like,,chat"), (std::vector<std::string> { "gift", "like", "chat" }));
    // An absent parameter gives nullopt rather than an empty list.
    EXPECT_EQ(query_event_list("other=1"), std::nullopt);
}
