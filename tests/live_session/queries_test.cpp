/*
 * Checks the messages, joins and combined events replies of a live session that keeps recent
 * events in memory and stores them through a background writer. Events go in through
 * map_tiktok_event, which numbers them, or are pushed straight onto the in-memory list to stand
 * for events the store lacks. Polls made through messages_query flush the writer first and compare
 * the reply's text form with its body. The comparison helper switches the source of a reply by
 * changing messagesCoverFrom, so it has to put the old value back before the next query.
 */
#include "live_session/clear_highlight.hpp"
#include "live_session/event_mapping.hpp"
#include "live_session/queries.hpp"
#include "live_session/test_events.hpp"
#include "room_events.hpp"
#include "store/live_event_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>

namespace vanto::live_session {
namespace {

using namespace testing;

// The seqs are 1 chat, 2 gift, 3 like, 4 the highlight copy of seq 1 and 5 the event pushed by
// hand. Rows 1 to 3 are in the store while 4 and 5 exist in memory only, so the full list shows
// that both sources are merged in seq order.
TEST(Queries, MergeStoredRowsWithMemoryBySeq)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    map_tiktok_event(app, chat("one"), 0);
    map_tiktok_event(app, gift("Rose"), 0);
    map_tiktok_event(app, like(2), 0);
    ASSERT_TRUE(highlight_tiktok_message_body(app, 1, std::nullopt).has_value());
    // An event kept in memory but not stored yet.
    harness.with_state([](TikTokState& state) {
        state.messageSeq = 5;
        state.messages.push_back(Json { { "seq", 5 }, { "eventType", "message" }, { "message", "unstored" } });
    });

    auto reply = messages_query(harness);
    std::vector<std::int64_t> seqs;
    for (auto const& event : reply["messages"])
        seqs.push_back(event["seq"].get<std::int64_t>());
    EXPECT_EQ(seqs, (std::vector<std::int64_t> { 1, 2, 3, 4, 5 }));
    EXPECT_EQ(reply["latestSeq"], 5);
    EXPECT_EQ(reply["clearSeq"], 0);
    // Neither the highlight nor the hand-pushed event is counted here, although both take a seq
    // and bring latestSeq to 5.
    EXPECT_EQ(reply["eventTotals"], (Json { { "gift", 1 }, { "like", 1 }, { "message", 1 } }));
    EXPECT_EQ(reply["status"]["liveSessionKey"], "budi-1");

    auto since = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.since = 3; }));
    EXPECT_EQ(since["messages"].size(), 2u);

    // The events filter: stored rows by type, in-memory highlights exempt.
    auto filtered = messages_query(
        harness, args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "gift" }; }));
    seqs.clear();
    for (auto const& event : filtered["messages"])
        seqs.push_back(event["seq"].get<std::int64_t>());
    // Seq 2 is the gift. Seq 4 copies a chat message and passes as a highlight, while seq 5, a
    // plain message on the same list, is filtered out.
    EXPECT_EQ(seqs, (std::vector<std::int64_t> { 2, 4 }));

    // Paged queries answer stored rows only.
    auto paged = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.limit = 0; }));
    // A limit of 0 still answers one row, and it is the newest stored one, seq 3.
    ASSERT_EQ(paged["messages"].size(), 1u);
    EXPECT_EQ(paged["messages"][0]["seq"], 3);
    auto offset = messages_query(harness, args_with([](MessagesQueryArgs& a) {
        a.limit = 10'000;
        a.offset = -3;
    }));
    // The negative offset skips nothing, so the three stored rows come back.
    EXPECT_EQ(offset["messages"].size(), 3u);
    auto typed = messages_query(harness, args_with([](MessagesQueryArgs& a) {
        a.events = std::vector<std::string> { "message" };
        a.event_type = "gift";
    }));
    // event_type wins over the events list, so the gift is answered and not the chat message.
    ASSERT_EQ(typed["messages"].size(), 1u);
    EXPECT_EQ(typed["messages"][0]["eventType"], "gift");
    auto blank_type = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.event_type = "  "; }));
    // A blank event_type counts as not given: the query is neither filtered nor paged, and seqs 4
    // and 5 are back.
    EXPECT_EQ(blank_type["messages"].size(), 5u);
    auto blank_items = messages_query(harness, args_with([](MessagesQueryArgs& a) {
        // Names are matched untrimmed, so " message" selects neither seq 1 nor seq 5.
        a.events = std::vector<std::string> { " message", "  " };
    }));
    EXPECT_EQ(blank_items["messages"].size(), 1u); // only the highlight passes
}

// A page told that an event is not stored yet learns from the feed when the file took it.
TEST(Queries, CountTheEventsNotStoredUntilTheFileTakesThem)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    // Another program holding the file's write lock, as a database browser does.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((harness.folder / "vanto.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock without writing anything, so the session's writer
    // cannot commit before the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    map_tiktok_event(app, chat("one"), 0);
    map_tiktok_event(app, like(2), 0);
    // Asked directly, because messages_query would flush first, and the flush needs the lock that
    // the other connection holds.
    auto held = get_tiktok_messages_body(app, {});
    ASSERT_TRUE(held.has_value()) << held.error().text();
    EXPECT_EQ((*held)["unstored"], 2);
    EXPECT_EQ((*held)["eventTotals"], (Json { { "like", 1 }, { "message", 1 } }));

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    auto stored = messages_query(harness);
    EXPECT_EQ(stored["unstored"], 0);
    // The same totals as while the events were waiting: storing them must not count them a second
    // time.
    EXPECT_EQ(stored["eventTotals"], (Json { { "like", 1 }, { "message", 1 } }));
}

// The reply from the in-memory list, where it covers the poll, is the one the stored rows
// give: each case is answered twice, the second time with the list declared incomplete.
void expect_memory_answers_as_the_store(SessionHarness& harness, std::string const& when)
{
    std::vector<MessagesQueryArgs> queries {
        {},
        args_with([](MessagesQueryArgs& a) { a.since = 2; }),
        args_with([](MessagesQueryArgs& a) { a.since = 30; }),
        args_with([](MessagesQueryArgs& a) { a.since = 1'000'000; }),
        args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "gift" }; }),
        args_with([](MessagesQueryArgs& a) {
            a.events = std::vector<std::string> { "message", "like" };
            a.since = 1;
        }),
    };
    for (std::size_t i = 0; i < queries.size(); ++i) {
        auto answered = messages_query(harness, queries[i]);
        std::int64_t cover_from = 0;
        harness.with_state([&](TikTokState& state) {
            cover_from = state.messagesCoverFrom;
            // Coverage that starts at the largest 64-bit value reaches none of the queries, so the
            // second reply has to come from the stored rows.
            state.messagesCoverFrom = std::numeric_limits<std::int64_t>::max();
        });
        auto stored = messages_query(harness, queries[i]);
        harness.with_state([&](TikTokState& state) { state.messagesCoverFrom = cover_from; });
        EXPECT_EQ(answered.dump(), stored.dump()) << when << ", query " << i;
    }
}

std::vector<std::int64_t> reply_seqs(Json const& reply)
{
    std::vector<std::int64_t> seqs;
    for (auto const& event : reply["messages"])
        seqs.push_back(event["seq"].get<std::int64_t>());
    return seqs;
}

TEST(Queries, MemoryAnswersAsTheStoreWould)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    expect_memory_answers_as_the_store(harness, "no events");
    map_tiktok_event(app, chat("one"), 0);
    map_tiktok_event(app, gift("Rose"), 0);
    map_tiktok_event(app, like(2), 0);
    ASSERT_TRUE(highlight_tiktok_message_body(app, 1, std::nullopt).has_value());
    ASSERT_TRUE(push_tiktok_test_event_body(app, "chat-highlight", Json::object()).has_value());
    expect_memory_answers_as_the_store(harness, "events and highlights");

    // Past the list's bound the oldest events are only stored.
    // Past the list's bound the oldest events are only stored; a highlight takes a place on
    // the list that no stored row fills, so the store then holds one row the list lost.
    for (int i = 0; i < 520; ++i)
        map_tiktok_event(app, chat(fmt::format("busy {}", i)), 0);
    // The busy chats are seqs 6 to 525 and the highlight becomes 526. That leaves 27 to 526 on the
    // list of 500, while the newest 500 stored rows are 26 to 525; with the highlight they make
    // the 501 events expected below.
    ASSERT_TRUE(highlight_tiktok_message_body(app, 30, std::nullopt).has_value());
    expect_memory_answers_as_the_store(harness, "more events than the list keeps");
    EXPECT_EQ(messages_query(harness)["messages"].size(), 501u);

    ASSERT_TRUE(clear_tiktok_messages_body(app).has_value());
    map_tiktok_event(app, chat("after clear"), 0);
    expect_memory_answers_as_the_store(harness, "after a clear");
}

TEST(Queries, KeptTextsOfBrokenTextAndOddNumbersMatchTheBody)
{
    SessionHarness harness;
    harness.activate();
    map_tiktok_event(*harness.app, chat("one"), 0);
    // Events the list keeps exactly as given: a cut UTF-8 sequence is written as U+FFFD in both
    // forms, and numbers keep their kind.
    harness.with_state([](TikTokState& state) {
        // Raised by hand, since the events below bypass the numbering done by map_tiktok_event.
        state.messageSeq = 4;
        state.messages.push_back(
            Json { { "seq", 2 }, { "eventType", "message" }, { "message", std::string("caf\xC3") } });
        // The shifted value is 9223372036854775808, one more than a signed 64-bit integer holds,
        // so it must stay unsigned in both forms.
        state.messages.push_back(
            Json { { "seq", 3 }, { "eventType", "like" }, { "ratio", 0.1 }, { "big", std::uint64_t { 1 } << 63 } });
        state.messages.push_back(Json { { "seq", 4 }, { "eventType", "gift" },
            { "nested", Json { { "b", Json::array({ 1, "x" }) }, { "a", nullptr } } } });
    });
    auto reply = messages_query(harness);
    EXPECT_EQ(reply_seqs(reply), (std::vector<std::int64_t> { 1, 2, 3, 4 }));
    // The result is dropped because the check is the text comparison inside messages_query, here
    // with seqs 3 and 4 passing the filter.
    messages_query(harness, args_with([](MessagesQueryArgs& a) {
        a.since = 2;
        a.events = std::vector<std::string> { "gift", "like" };
    }));
}

TEST(Queries, StoredRowsOfAnAdoptedSessionStillAnswer)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    for (auto const* text : { "one", "two", "three" })
        map_tiktok_event(app, chat(text), 0);
    // Stored now, so the rows are there when the fresh state continues their numbering.
    harness.flush_events();
    // A new run: the in-memory record starts empty and adopts the dock's session, whose rows
    // are only in the store.
    harness.with_state([](TikTokState& state) { state = TikTokState {}; });
    harness.activate("");
    map_tiktok_event(app, chat("four"), 0);
    EXPECT_EQ(reply_seqs(messages_query(harness)), (std::vector<std::int64_t> { 1, 2, 3, 4 }));
    // The fresh list begins at seq 4, so row 3 has to be read from the store.
    EXPECT_EQ(reply_seqs(messages_query(harness, args_with([](MessagesQueryArgs& a) { a.since = 2; }))),
        (std::vector<std::int64_t> { 3, 4 }));
    expect_memory_answers_as_the_store(harness, "an adopted session");
}

TEST(Queries, JoinsAndTheEventsRoute)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    map_tiktok_event(app, join("a"), 0);
    map_tiktok_event(app, join("b"), 0);
    map_tiktok_event(app, chat("hi"), 0);

    // Joins are numbered apart from messages. A since of 1 leaves out join 1 and answers join 2.
    auto joins = get_tiktok_joins_body(app, 1).value();
    EXPECT_EQ(joins["joins"].size(), 1u);
    EXPECT_EQ(joins["latestSeq"], 2);

    auto both = get_tiktok_events_body(app, {}).value();
    EXPECT_EQ(both["ok"], true);
    EXPECT_EQ(both["joins"].size(), 2u);
    EXPECT_EQ(both["messages"].size(), 1u);
    EXPECT_EQ(both["latestJoinSeq"], 2);
    EXPECT_EQ(both["latestMessageSeq"], 1);
    EXPECT_EQ(both["status"]["status"], "connected");

    auto only_joins = get_tiktok_events_body(app, { .joins = true, .messages = false }).value();
    EXPECT_EQ(only_joins["messages"].size(), 0u);
    EXPECT_EQ(only_joins["joins"].size(), 2u);
    // With neither list wanted, the reply holds zeros and an empty status, and the last check
    // shows that it is made even when the state's lock is broken.
    EventsQueryArgs none_wanted { .joins = false, .messages = false };
    auto neither = get_tiktok_events_body(app, none_wanted).value();
    EXPECT_EQ(to_compact_json(neither),
        R"({"eventTotals":{},"joinClearSeq":0,"joins":[],"latestJoinSeq":0,"latestMessageSeq":0,"messageClearSeq":0,"messages":[],"ok":true,"status":{}})");
    auto join_since = get_tiktok_events_body(app, { .join_since = 1 }).value();
    EXPECT_EQ(join_since["joins"].size(), 1u);
    auto message_since = get_tiktok_events_body(app, { .messages_args = { .since = 1 } }).value();
    EXPECT_EQ(message_since["messages"].size(), 0u);

    // Left to the end, as the state cannot be read after this.
    testing::break_lock(harness.state->tiktok);
    EXPECT_EQ(get_tiktok_events_body(app, {}).error().text(), "TikTok state lock failed.");
    EXPECT_TRUE(get_tiktok_events_body(app, none_wanted).has_value());
}

}
}
