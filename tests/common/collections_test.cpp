#include "common/collections.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <limits>

using namespace vanto;

namespace {

constexpr std::int64_t NOW = 1'700'000'000'000;

std::vector<std::int64_t> seqs_of(std::vector<Json> const& values)
{
    std::vector<std::int64_t> seqs;
    for (auto const& value : values)
        seqs.push_back(event_seq(value));
    return seqs;
}

std::vector<std::string> ids_of(std::vector<DockAudioLease> const& leases)
{
    std::vector<std::string> ids;
    for (auto const& lease : leases)
        ids.push_back(lease.client_id);
    return ids;
}

// Stands in for the overlay server's runtime-client record: only last_seen_ms is required.
struct RuntimeClient {
    std::string client_key;
    std::int64_t last_seen_ms = 0;
};

}

TEST(DockAudioLeases, FreshForFiveSecondsIncludingFutureTimes)
{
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

TEST(DockAudioLeases, SortByTypeRankThenEarliestThenId)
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
    EXPECT_EQ(
        ids_of(entries), (std::vector<std::string> { "d", "m-early", "b-tie", "m-late", "a-other", "u", "z-other" }));
    EXPECT_EQ(client_type_rank("dialog"), 0);
    EXPECT_EQ(client_type_rank("main"), 1);
    EXPECT_EQ(client_type_rank("Main"), 2);
}

TEST(RuntimeClients, SnapshotsFreshForThirtySecondsNewestFirst)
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
    EXPECT_EQ(snapshots[0].client_key, "edge");
    sort_client_snapshots(snapshots);
    std::vector<std::string> keys;
    for (auto const& snapshot : snapshots)
        keys.push_back(snapshot.client_key);
    EXPECT_EQ(keys, (std::vector<std::string> { "new", "tie-a", "tie-b", "edge" }));

    auto projected
        = collect_client_snapshots(clients, NOW, [](RuntimeClient const& client) { return client.client_key; });
    EXPECT_EQ(projected, (std::vector<std::string> { "edge", "new", "tie-a", "tie-b" }));
}

TEST(CollectionHelpers, SplitsTrimAndDropEmptyPieces)
{
    EXPECT_EQ(split_comma_list(" a , b ,, c\u3000,a"), (std::vector<std::string> { "a", "b", "c", "a" }));
    EXPECT_TRUE(split_comma_list("").empty());
    EXPECT_TRUE(split_comma_list(" , ").empty());
    EXPECT_EQ(split_hotkey_parts(" ctrl + Shift++ a "), (std::vector<std::string> { "ctrl", "Shift", "a" }));
    EXPECT_EQ(split_hotkey_parts("+"), std::vector<std::string> {});
}

TEST(CollectionHelpers, WordsSplitAtUnicodeWhiteSpace)
{
    EXPECT_EQ(
        collect_words("  hello\u3000world \t foo\u00a0"), (std::vector<std::string_view> { "hello", "world", "foo" }));
    EXPECT_EQ(collect_words("one"), (std::vector<std::string_view> { "one" }));
    EXPECT_TRUE(collect_words(" \n ").empty());
    EXPECT_EQ(collect_words("caf\u00e9\u2003\u00e9t\u00e9"),
        (std::vector<std::string_view> { "caf\u00e9", "\u00e9t\u00e9" }));
}

TEST(CollectionHelpers, LowercasePrefixesSkipBlanksAndNonStringsAndStopAtEight)
{
    auto array
        = Json::array({ "  ", "\t", "!A ", 5, nullptr, " B", "\u039f\u03a3", "\u212A", "E", "F", "G", "H", "I", "J" });
    EXPECT_EQ(collect_lowercase_prefixes(array),
        (std::vector<std::string> { "!a", "b", "\u03bf\u03c2", "k", "e", "f", "g", "h" }));
    EXPECT_TRUE(collect_lowercase_prefixes(Json::object()).empty());
    EXPECT_TRUE(collect_lowercase_prefixes(Json("!req")).empty());
}

TEST(CollectionHelpers, PrefixValuesAreCutToTwentyFourCharacters)
{
    auto array = Json::array({ std::string(30, 'x'), 7, " ",
        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
        " !Req ", "a", "b", "c", "d", "e", "f", "g" });
    auto values = collect_prefix_values(array);
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[0], Json(std::string(24, 'x')));
    EXPECT_EQ(values[1].get<std::string>().size(), 48u); // 24 two-byte characters
    EXPECT_EQ(values[2], Json("!Req"));
    EXPECT_EQ(values[7], Json("e"));
}

TEST(CollectionHelpers, EventSeqReadsOnlyWholeIntegersInRange)
{
    struct Case {
        char const* text;
        std::int64_t expected;
    };
    for (auto const& [text, expected] : std::vector<Case> { { R"({"seq":7})", 7 }, { R"({"seq":-4})", -4 },
             { R"({"seq":3.0})", 0 }, { R"({"seq":1e2})", 0 }, { R"({"seq":"9"})", 0 }, { R"({})", 0 }, { R"([1])", 0 },
             { R"({"seq":9223372036854775807})", std::numeric_limits<std::int64_t>::max() },
             { R"({"seq":9223372036854775808})", 0 } }) {
        EXPECT_EQ(event_seq(*parse_json(text)), expected) << text;
    }
}

TEST(CollectionHelpers, EventsAfterSeqKeepInputOrder)
{
    std::deque<Json> const events { Json { { "seq", 7 } }, Json { { "seq", 5 } }, Json::object(), Json { { "seq", 6 } },
        Json { { "seq", "9" } } };
    EXPECT_EQ(seqs_of(collect_events_after_seq(events, 5)), (std::vector<std::int64_t> { 7, 6 }));
    EXPECT_EQ(seqs_of(collect_events_after_seq(events, -1)), (std::vector<std::int64_t> { 7, 5, 0, 6, 0 }));
    EXPECT_EQ(collect_events_after_seq(events, -1)[2], Json::object());
}

TEST(CollectionHelpers, StableSortEventsBySeq)
{
    std::vector<Json> events { Json { { "seq", 3 } }, Json { { "id", "no-seq" } }, Json { { "seq", 1 }, { "id", "a" } },
        Json { { "seq", 1 }, { "id", "b" } } };
    stable_sort_events(events);
    EXPECT_EQ(events[0]["id"], "no-seq");
    EXPECT_EQ(events[1]["id"], "a");
    EXPECT_EQ(events[2]["id"], "b");
    EXPECT_EQ(event_seq(events[3]), 3);
}

TEST(CollectionHelpers, AudioBandsLookAtThirtyTwoElementsAndClamp)
{
    Json forty = Json::array();
    for (int i = 0; i < 40; ++i)
        forty.push_back(0.5);
    EXPECT_EQ(collect_audio_bands(forty).size(), 32u);

    Json text_first = Json::array({ "loud" });
    for (int i = 0; i < 40; ++i)
        text_first.push_back(i);
    EXPECT_EQ(collect_audio_bands(text_first).size(), 31u);

    EXPECT_EQ(collect_audio_bands(Json::array({ 1.5, -0.2, 0.25, 1, nullptr, true })),
        (std::vector<double> { 1.0, 0.0, 0.25, 1.0 }));
    EXPECT_TRUE(collect_audio_bands(Json::object()).empty());
}

TEST(CollectionHelpers, WaitingItemIndices)
{
    struct Item {
        std::string status;
    };
    std::vector<Item> const items { { "waiting" }, { "playing" }, { "waiting" }, { "Waiting" }, { "waiting " } };
    EXPECT_EQ(waiting_item_indices(items), (std::vector<std::size_t> { 0, 2 }));
}

TEST(CollectionHelpers, NextHexByte)
{
    EXPECT_EQ(next_hex_byte("0aFf", 0), 0x0A);
    EXPECT_EQ(next_hex_byte("0aFf", 2), 0xFF);
    EXPECT_EQ(next_hex_byte("00", 0), 0x00);
    for (auto const& [text, position] : std::vector<std::pair<std::string, std::size_t>> { { "+1", 0 }, { "1-", 0 },
             { "g0", 0 }, { "\u00e9", 0 }, { "a\u00e9b", 1 }, { "1", 0 }, { "ab", 2 }, { " a", 0 } }) {
        EXPECT_EQ(next_hex_byte(text, position), std::nullopt) << text << " at " << position;
    }
}
