/*
 * Exercises how live events reach the database and what is counted from them, with a fresh
 * StoreHarness for each store a test needs. Events take two paths: store_event hands one to a
 * LiveEventWriter and waits, which fills live_events and live_event_totals, while
 * save_live_event_and_stats fills live_events and live_stats. The tests then read the tables by
 * plain SQL or through the query functions. Failures are provoked with triggers, a dropped table
 * or a broken lock. The log is checked as well, because the writer reports a refused event there
 * and not to the waiting caller.
 */
#include "store/kv_store.hpp"
#include "store/live_event_writer.hpp"
#include "store/live_events.hpp"
#include "store/live_stats.hpp"
#include "store_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace vanto::store {
namespace {

using testing::StoreHarness;

// The harness clock has to agree with this value: the statistics tests expect it as updatedAt,
// although they pass no time of their own.
constexpr std::int64_t NOW_MS = 1'700'000'000'000;
constexpr auto TIME_LIMIT = std::chrono::seconds(10);

// Builds the hand-over record around its own copy of the payload, so a caller may pass a
// temporary. The session and type are copied into strings for the same reason.
PendingLiveEvent pending(std::string_view session, std::int64_t seq, std::string_view type, Json const& payload)
{
    return PendingLiveEvent { .live_session_id = std::string(session),
        .seq = seq,
        .event_type = std::string(type),
        .payload = std::make_shared<Json const>(payload),
        .handed_over_ms = NOW_MS,
        .payload_text = nullptr };
}

// Stores one event as the live session does: handed to the writer, and waited for until its
// commit is over (stored, or given up and logged).
Result<void> store_event(
    StoreHarness& store, std::string_view session, std::int64_t seq, std::string_view type, Json const& payload)
{
    // The writer lives for this one call, so it is gone before the caller reads the tables or the
    // log. A success result means the event is finished with, not that a row exists: an event
    // refused by a trigger also answers success here, so tests of refusals must look at the tables
    // and the log.
    LiveEventWriter writer(store.ref());
    return writer.wait_finished(writer.hand_over(pending(session, seq, type, payload)), TIME_LIMIT);
}

// Fields in extra are applied last and replace the defaults of the same name, which is how a case
// swaps in its own receivedAt.
Json payload_with(Json actions, Json extra = Json::object())
{
    Json payload = { { "username", "budi" }, { "receivedAt", 1'650'000'000'000 }, { "actions", std::move(actions) } };
    payload.update(extra);
    return payload;
}

// The gift id and name default to empty strings and not to null, so a payload built here is stored
// with "" in those columns. Payloads whose actions lack these fields give NULL instead.
Json actions(std::int64_t gift_count, std::int64_t like_count, std::int64_t diamonds, char const* gift_id = "",
    char const* gift_name = "")
{
    return Json { { "giftId", gift_id }, { "giftName", gift_name }, { "giftCount", gift_count },
        { "likeCount", like_count }, { "diamondCount", diamonds }, { "giftImageUrl", "" }, { "absent", false },
        { "followed", false }, { "shared", false }, { "debugEvent", "" } };
}

// The optional fields keep SQL NULL apart from an empty string, a difference the column cases rely
// on.
struct StoredRow {
    std::optional<std::string> username;
    std::optional<std::string> gift_id;
    std::optional<std::string> gift_name;
    std::int64_t count;
    std::int64_t diamonds;
    std::int64_t received_at;
    std::int64_t seq;
    bool operator==(StoredRow const&) const = default;
};

// Reads the row with the highest id, which is the last one inserted. The statement is declared
// after the database handle and is therefore destroyed before it, and both are gone when the
// caller goes on to use the store.
StoredRow last_row(StoreHarness& store)
{
    auto database = store.db->lock();
    auto statement = (*database)->prepare("SELECT username, gift_id, gift_name, count, diamonds, received_at, seq FROM "
                                          "live_events ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(statement->step().value());
    // The null check comes first so that a NULL column is reported as nullopt and cannot pass for
    // an empty text.
    auto text_or_null = [&](int column) {
        return statement->column_is_null(column) ? std::nullopt : std::optional(statement->column_text(column));
    };
    return StoredRow { text_or_null(0), text_or_null(1), text_or_null(2), statement->column_int64(3),
        statement->column_int64(4), statement->column_int64(5), statement->column_int64(6) };
}

// Every case is stored with the type "gift", so the differing counts come from the payload and not
// from the type. The count is taken from giftCount or likeCount when one is above 1, and is 1
// otherwise: 5 and 0 give 5, 0 and 15 give 15, 0 and 0 give 1. Diamonds are stored as given, so 5
// gifts with 10 diamonds keep 10, not 50.
TEST(LiveEvents, ColumnsComeFromThePayload)
{
    struct Case {
        char const* name;
        Json payload;
        StoredRow row;
    };
    // A receivedAt counts only as an integer: 12.5 and even 12.0 fall back to the hand-over time,
    // while -5 is kept. Values of the wrong type, such as a numeric username or a text in actions,
    // become NULL or the default without failing the insert. In the last case giftCount is the
    // largest unsigned 64-bit number, which does not fit the signed column, so likeCount 3 is
    // used.
    std::vector<Case> cases {
        { "gift", payload_with(actions(5, 0, 10, "5655", "Rose")),
            { "budi", "5655", "Rose", 5, 10, 1'650'000'000'000, 7 } },
        { "like", payload_with(actions(0, 15, 0)), { "budi", "", "", 15, 0, 1'650'000'000'000, 7 } },
        { "chat", payload_with(actions(0, 0, 0)), { "budi", "", "", 1, 0, 1'650'000'000'000, 7 } },
        { "count of one", payload_with(actions(1, 1, 0)), { "budi", "", "", 1, 0, 1'650'000'000'000, 7 } },
        { "no receivedAt", Json { { "username", "sari" } }, { "sari", std::nullopt, std::nullopt, 1, 0, NOW_MS, 7 } },
        { "fractional receivedAt", payload_with(actions(0, 0, 0), { { "receivedAt", 12.5 } }),
            { "budi", "", "", 1, 0, NOW_MS, 7 } },
        { "whole float receivedAt", payload_with(actions(0, 0, 0), { { "receivedAt", 12.0 } }),
            { "budi", "", "", 1, 0, NOW_MS, 7 } },
        { "numeric username", Json { { "username", 12 }, { "receivedAt", -5 } },
            { std::nullopt, std::nullopt, std::nullopt, 1, 0, -5, 7 } },
        { "actions not an object", Json { { "actions", "x" }, { "receivedAt", 3 } },
            { std::nullopt, std::nullopt, std::nullopt, 1, 0, 3, 7 } },
        { "huge counts", payload_with(Json { { "giftCount", 18446744073709551615ull }, { "likeCount", 3 } }),
            { "budi", std::nullopt, std::nullopt, 3, 0, 1'650'000'000'000, 7 } },
    };
    for (auto const& test_case : cases) {
        StoreHarness store;
        auto inserted = store_event(store, "session", 7, "gift", test_case.payload);
        ASSERT_TRUE(inserted.has_value()) << test_case.name << ": " << inserted.error().text();
        EXPECT_EQ(last_row(store), test_case.row) << test_case.name;
    }
}

// Follows an event through sealing, storage, the page query and decryption, and expects the whole
// payload back, including fields that have no column of their own.
TEST(LiveEvents, StoredPayloadOpensToTheEvent)
{
    StoreHarness store;
    auto payload = payload_with(actions(2, 0, 1, "1", "Mawar"), { { "seq", 3 }, { "message", "mengirim Mawar" } });
    ASSERT_TRUE(store_event(store, "s", 3, "gift", payload).has_value());
    // The database is locked after store_event has returned, because the writer needs the same
    // database for its commit.
    auto database = store.db->lock();
    auto page = (*database)->prepare(LIVE_EVENTS_PAGE_SQL);
    page->bind(1, std::string_view("s"))
        .bind(2, std::int64_t { 0 })
        .bind(3, std::int64_t { 500 })
        .bind(4, std::int64_t { 0 });
    auto payloads = collect_event_payloads(*page);
    ASSERT_TRUE(payloads.has_value());
    EXPECT_EQ(decrypt_payload_list(*payloads, store.cipher), std::vector<Json> { payload });
}

// All four events carry seq 1, and the two likes of session "a" still count as 2, so a repeated
// seq is not treated as a duplicate. The distinct pairs are a/like, a/chat and b/like, hence three
// total rows.
TEST(LiveEvents, TotalsCountPerSessionAndType)
{
    StoreHarness store;
    for (auto [session, type] : { std::pair { "a", "like" }, { "a", "like" }, { "a", "chat" }, { "b", "like" } })
        ASSERT_TRUE(store_event(store, session, 1, type, Json::object()).has_value());
    EXPECT_EQ(
        store.count("SELECT total FROM live_event_totals WHERE live_session_id = 'a' AND event_type = 'like'"), 2);
    EXPECT_EQ(
        store.count("SELECT total FROM live_event_totals WHERE live_session_id = 'a' AND event_type = 'chat'"), 1);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_event_totals"), 3);
}

// 30,010 rows stored beforehand, with ids 1..30,010.
void fill_events(StoreHarness& store, int rows)
{
    // Inserts straight into the table within one transaction, which keeps filling tens of
    // thousands of rows quick and leaves the writer and its pruning out of it. In a fresh table
    // the ids run from 1 to rows. The one-byte payload is not a sealed one, so tests that use this
    // must not try to open it.
    store.sql("BEGIN");
    store.sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                          "INSERT INTO live_events(live_session_id, seq, event_type, received_at, payload) "
                          "SELECT 'old', i, 'chat', 1, x'00' FROM n",
        rows)
                  .c_str());
    store.sql("COMMIT");
}

// A prune keeps the newest 30,000 rows. With 30,010 old rows and one new one there are 30,011, so
// the 11 oldest go and the smallest id left is 12. Seq 0 and -250 divide evenly by 250 too, yet do
// not set off a prune here: the seq has to be positive to decide.
TEST(LiveEvents, PrunesAfterEvery250thSeq)
{
    struct Case {
        std::int64_t seq;
        std::int64_t rows_after;
    };
    // Row ids of the new event are 30,011 (not a multiple of 250), so only the seq decides.
    for (auto test_case : { Case { 500, 30'000 }, Case { 250, 30'000 }, Case { 499, 30'011 }, Case { 0, 30'011 },
             Case { -250, 30'011 } }) {
        StoreHarness store;
        fill_events(store, 30'010);
        ASSERT_TRUE(store_event(store, "s", test_case.seq, "chat", Json::object()).has_value());
        EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events"), test_case.rows_after) << test_case.seq;
        if (test_case.rows_after == 30'000) {
            EXPECT_EQ(store.count("SELECT MIN(id) FROM live_events"), 12);
        }
    }
}

// Without a positive seq the row id takes over: 30,249 old rows make the new id 30,250, which is
// 121 times 250. The second half shows the same for save_live_event_and_stats, whose rows have seq
// 0. It needs a store of its own, since another insert into the first would get a later id.
TEST(LiveEvents, RowsWithoutSeqPruneByRowId)
{
    StoreHarness store;
    fill_events(store, 30'249);
    ASSERT_TRUE(store_event(store, "s", 0, "chat", Json::object()).has_value()); // row id 30,250
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events"), 30'000);

    StoreHarness pages;
    fill_events(pages, 30'249);
    ASSERT_TRUE(save_live_event_and_stats(pages.ref(), Json::object()).has_value()); // row id 30,250
    EXPECT_EQ(pages.count("SELECT COUNT(*) FROM live_events"), 30'000);
}

// The prune runs after the event's commit, so its failure cannot take the event back. The caller
// sees success, and the refused delete leaves exactly one log line. Seq 250 is what sets off the
// prune, as row id 30,011 would not.
TEST(LiveEvents, FailedPruneAfterCommitKeepsTheEventAndIsLogged)
{
    StoreHarness store;
    store.sql(
        "CREATE TRIGGER no_delete BEFORE DELETE ON live_events BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
    fill_events(store, 30'010);
    auto inserted = store_event(store, "s", 250, "chat", Json::object());
    EXPECT_TRUE(inserted.has_value());
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events WHERE live_session_id = 's'"), 1);
    auto lines = store.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "live event prune failed: deletes refused");
}

// The row and its total are written in one transaction, so a refused total must remove the row as
// well.
TEST(LiveEvents, FailingTotalsStatementKeepsNeitherRowNorTotal)
{
    StoreHarness store;
    // This first like creates the total row. The trigger fires on UPDATE alone, so without an
    // existing row the second event would not be refused.
    ASSERT_TRUE(store_event(store, "s", 1, "like", Json::object()).has_value());
    store.sql(
        "CREATE TRIGGER no_totals BEFORE UPDATE ON live_event_totals BEGIN SELECT RAISE(ABORT, 'totals refused'); END");
    // Success is expected although nothing is stored: giving the event up also ends the wait, and
    // the log line below carries the reason.
    ASSERT_TRUE(store_event(store, "s", 2, "like", Json::object()).has_value());
    EXPECT_EQ(store.log_lines(),
        std::vector<std::string> { R"(live event 2 of session "s" was not stored: totals refused)" });
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events"), 1);
    EXPECT_EQ(store.count("SELECT total FROM live_event_totals"), 1);
    // The connection is out of the transaction and keeps working.
    store.sql("DROP TRIGGER no_totals");
    EXPECT_TRUE(store_event(store, "s", 3, "like", Json::object()).has_value());
}

// The sequence numbers arrive out of order, so the answer must be the maximum, 9, and not the
// latest, 7. Session "b" holds a higher number that must not leak into "a". A session without
// events answers 0, not an error.
TEST(LiveEvents, HighestSeqOfASession)
{
    StoreHarness store;
    for (auto seq : { 3, 9, 7 })
        ASSERT_TRUE(store_event(store, "a", seq, "chat", Json::object()).has_value());
    ASSERT_TRUE(store_event(store, "b", 100, "chat", Json::object()).has_value());
    EXPECT_EQ(max_live_event_seq(store.ref(), "a").value(), 9);
    EXPECT_EQ(max_live_event_seq(store.ref(), "none").value(), 0);
}

// A missing table must not look like a session without events, which would answer 0 and let a
// caller number its events from the start again.
TEST(LiveEvents, DatabaseErrorReadingHighestSeqIsAnError)
{
    StoreHarness store;
    store.sql("DROP TABLE live_events");
    auto seq = max_live_event_seq(store.ref(), "a");
    ASSERT_FALSE(seq.has_value());
    EXPECT_TRUE(seq.error().is(AppError::Kind::Sql));
}

// With a broken lock the writer keeps the event for another try instead of giving it up, so the
// wait runs out. That is why the limit is 200 milliseconds here and not TIME_LIMIT. The direct
// calls do not retry and return the lock error at once.
TEST(LiveEvents, BrokenLockAnswersItsText)
{
    StoreHarness store;
    store.break_database_lock();
    {
        LiveEventWriter writer(store.ref());
        EXPECT_FALSE(writer.wait_finished(
            writer.hand_over(pending("s", 1, "chat", Json::object())), std::chrono::milliseconds(200)));
    }
    auto lines = store.log_lines();
    // Only the first line is compared, since further tries may log more.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "live events commit failed, 1 events kept for another try: Database lock failed.");
    EXPECT_EQ(max_live_event_seq(store.ref(), "s").error().text(), "Database lock failed.");
    EXPECT_EQ(save_live_event_and_stats(store.ref(), Json::object()).error().text(), "Database lock failed.");
    EXPECT_EQ(query_live_stats(store.ref(), std::nullopt).error().text(), "Database lock failed.");
}

// Six threads mix three kinds of writes on one store: the shared writer, the key-value table and
// the direct save. Saves use seq 0, so some row ids can reach a multiple of 250 and set off a
// prune, but 720 rows stay far below the 30,000 that are kept.
TEST(LiveEvents, ConcurrentWritersLoseNothing)
{
    StoreHarness store;
    constexpr int THREADS = 6;
    constexpr int EVENTS = 60;
    // One event writer, as the program has, fed by every thread at once.
    LiveEventWriter event_writer(store.ref());
    std::vector<std::thread> writers;
    for (int thread = 0; thread < THREADS; ++thread) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are still running.
        writers.emplace_back([&store, &event_writer, thread] {
            auto session = fmt::format("session-{}", thread);
            for (int seq = 1; seq <= EVENTS; ++seq) {
                auto ticket = event_writer.hand_over(pending(session, seq, "like", payload_with(actions(0, 2, 0))));
                EXPECT_TRUE(event_writer.wait_finished(ticket, TIME_LIMIT).has_value());
                EXPECT_TRUE(kv_put(store.ref(), "threads", fmt::format("{}-{}", thread, seq % 5), seq).has_value());
                EXPECT_TRUE(save_live_event_and_stats(
                    store.ref(), Json { { "liveSessionId", session }, { "eventType", "like" } })
                                .has_value());
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    // Each of the 6 * 60 = 360 rounds inserts two rows, one per path, giving 720. The totals see
    // only the writer's path and live_stats only the direct one, so each sums to 360: a save
    // without a count adds one like. The keys use seq % 5, so later rounds overwrite earlier ones
    // and 5 keys per thread remain, 30 in all.
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events"), THREADS * EVENTS * 2);
    EXPECT_EQ(store.count("SELECT SUM(total) FROM live_event_totals"), THREADS * EVENTS);
    EXPECT_EQ(store.count("SELECT SUM(like_total) FROM live_stats"), THREADS * EVENTS);
    EXPECT_EQ(kv_list_namespace(store.ref(), "threads").value().size(), static_cast<std::size_t>(THREADS * 5));
    for (int thread = 0; thread < THREADS; ++thread)
        EXPECT_EQ(max_live_event_seq(store.ref(), fmt::format("session-{}", thread)).value(), EVENTS);
}

// Recorded events and statistics.

Json stats_of(StoreHarness& store, char const* session)
{
    return query_live_stats(store.ref(), std::string_view(session)).value();
}

// Each case starts from an empty store, so the counter read back equals what one event added.
TEST(LiveStats, IncrementsPerEventType)
{
    struct Case {
        Json input;
        char const* counter;
        std::int64_t added;
    };
    // Gifts add count times diamonds, 3 * 5 = 15. A count of 0 is taken as 1, and negative
    // diamonds add 0. Follow, share and join add 1 whatever the count says. Type names are
    // case-sensitive, so "Gift" moves no counter. The last case multiplies 2^62 by 4, which is
    // 2^64 and beyond the signed range, so the total stops at the largest value instead of
    // wrapping.
    std::vector<Case> cases {
        { { { "eventType", "gift" }, { "count", 3 }, { "diamonds", 5 } }, "diamondTotal", 15 },
        { { { "eventType", "gift" }, { "count", 3 }, { "diamonds", 5 } }, "giftTotal", 3 },
        { { { "eventType", "gift" }, { "count", 0 }, { "diamonds", 5 } }, "giftTotal", 1 },
        { { { "eventType", "gift" }, { "count", 0 }, { "diamonds", 5 } }, "diamondTotal", 5 },
        { { { "eventType", "gift" }, { "count", 3 }, { "diamonds", -2 } }, "diamondTotal", 0 },
        { { { "eventType", "like" }, { "count", 40 } }, "likeTotal", 40 },
        { { { "eventType", "follow" }, { "count", 40 } }, "followTotal", 1 },
        { { { "eventType", "share" }, { "count", 40 } }, "shareTotal", 1 },
        { { { "eventType", "join" }, { "count", 40 } }, "joinTotal", 1 },
        { { { "eventType", "Gift" }, { "count", 40 }, { "diamonds", 5 } }, "giftTotal", 0 },
        { { { "eventType", "gift" }, { "count", std::int64_t { 1 } << 62 }, { "diamonds", 4 } }, "diamondTotal",
            std::numeric_limits<std::int64_t>::max() },
    };
    for (auto const& test_case : cases) {
        StoreHarness store;
        auto input = test_case.input;
        input["liveSessionId"] = "live-1";
        ASSERT_EQ(save_live_event_and_stats(store.ref(), input).value(), Json({ { "ok", true } }));
        auto stats = stats_of(store, "live-1");
        EXPECT_EQ(stats[test_case.counter], test_case.added) << input.dump();
        EXPECT_EQ(stats["updatedAt"], NOW_MS);
        EXPECT_EQ(stats["viewerTotal"], 0);
        EXPECT_EQ(stats["viewerMax"], 0);
    }
}

// Missing fields get defaults: session "default-live", type "message", zero for the numbers. The
// statistics row is still created, with zero counters, but live_event_totals stays empty because
// this path does not maintain it.
TEST(LiveStats, EmptyInputRecordsADefaultMessage)
{
    StoreHarness store;
    ASSERT_TRUE(save_live_event_and_stats(store.ref(), Json::object()).has_value());
    EXPECT_EQ(store.count(
                  "SELECT COUNT(*) FROM live_events WHERE live_session_id = 'default-live' AND event_type = 'message' "
                  "AND count = 0 AND diamonds = 0 AND seq = 0"),
        1);
    EXPECT_EQ(stats_of(store, "default-live"),
        (Json { { "liveSessionId", "default-live" }, { "viewerTotal", 0 }, { "viewerMax", 0 }, { "giftTotal", 0 },
            { "diamondTotal", 0 }, { "likeTotal", 0 }, { "followTotal", 0 }, { "shareTotal", 0 }, { "joinTotal", 0 },
            { "updatedAt", NOW_MS } }));
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_event_totals"), 0);
}

// The corrections made for the statistics do not reach the event row: diamonds of -2 add 0 to
// diamondTotal but are stored as -2.
TEST(LiveStats, StoredRowKeepsCountAndDiamondsUnchanged)
{
    StoreHarness store;
    ASSERT_TRUE(
        save_live_event_and_stats(store.ref(), Json { { "eventType", "gift" }, { "count", 3 }, { "diamonds", -2 } })
            .has_value());
    EXPECT_EQ(store.count("SELECT count FROM live_events"), 3);
    EXPECT_EQ(store.count("SELECT diamonds FROM live_events"), -2);
}

// The event row and the statistics succeed or fail together. Unlike the writer, this path returns
// the database's text to its caller.
TEST(LiveStats, FailingStatisticsKeepNoRow)
{
    StoreHarness store;
    store.sql("CREATE TRIGGER no_stats BEFORE INSERT ON live_stats BEGIN SELECT RAISE(ABORT, 'stats refused'); END");
    auto saved = save_live_event_and_stats(store.ref(), Json { { "eventType", "like" } });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "stats refused");
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events"), 0);
}

// An unknown session answers an object holding just its id, without counters, and is no error.
TEST(LiveStats, UnknownSessionAndNewestFifty)
{
    StoreHarness store;
    EXPECT_EQ(stats_of(store, "nobody"), (Json { { "liveSessionId", "nobody" } }));
    for (int session = 0; session < 60; ++session) {
        // Moving the clock 1 ms per session gives every row a different updatedAt, so the order
        // has no ties. Of s0 to s59 the newest 50 are s59 down to s10.
        store.clock.set_unix_ms(NOW_MS + session);
        ASSERT_TRUE(save_live_event_and_stats(store.ref(), Json { { "liveSessionId", fmt::format("s{}", session) } })
                        .has_value());
    }
    auto listed = query_live_stats(store.ref(), std::nullopt).value();
    ASSERT_EQ(listed["items"].size(), 50u);
    EXPECT_EQ(listed["items"][0]["liveSessionId"], "s59");
    EXPECT_EQ(listed["items"][49]["liveSessionId"], "s10");
}

}
}
