#include "store/kv_store.hpp"
#include "store/live_event_writer.hpp"
#include "store_fixture.hpp"
#include "support/other_database.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vanto::store {
namespace {

using testing::StoreHarness;

PendingLiveEvent event_of(std::string session, std::int64_t seq, std::string type = "like")
{
    auto payload = std::make_shared<Json const>(
        Json { { "seq", seq }, { "username", "budi" }, { "receivedAt", 1'650'000'000'000 + seq },
            { "actions",
                { { "giftCount", 0 }, { "likeCount", 3 }, { "diamondCount", 0 }, { "giftId", "" },
                    { "giftName", "" } } } });
    return PendingLiveEvent { std::move(session), seq, std::move(type), std::move(payload), 0, nullptr };
}

std::vector<std::int64_t> stored_seqs(StoreHarness& store, std::string const& session)
{
    auto database = store.db->lock();
    auto statement = (*database)->prepare("SELECT seq FROM live_events WHERE live_session_id = ?1 ORDER BY id");
    statement->bind(1, std::string_view(session));
    std::vector<std::int64_t> seqs;
    while (statement->step().value())
        seqs.push_back(statement->column_int64(0));
    return seqs;
}

std::vector<std::int64_t> one_to(std::int64_t last)
{
    std::vector<std::int64_t> seqs;
    for (std::int64_t seq = 1; seq <= last; ++seq)
        seqs.push_back(seq);
    return seqs;
}

// Each stored row has its total and nothing else does: the rows of every (session, type)
// equal its total.
void expect_rows_match_totals(StoreHarness& store)
{
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM (SELECT t.live_session_id FROM live_event_totals t "
                          "LEFT JOIN (SELECT live_session_id, event_type, COUNT(*) AS n FROM live_events "
                          "GROUP BY live_session_id, event_type) r "
                          "ON r.live_session_id = t.live_session_id AND r.event_type = t.event_type "
                          "WHERE COALESCE(r.n, 0) != t.total)"),
        0);
    EXPECT_EQ(store.count("SELECT COALESCE(SUM(total), 0) FROM live_event_totals"),
        store.count("SELECT COUNT(*) FROM live_events"));
}

TEST(LiveEventWriter, StoresEveryEventWithItsTotalInOrder)
{
    StoreHarness store;
    {
        LiveEventWriter writer(store.ref());
        // More than two batches' worth, so that the batch limit is crossed.
        for (std::int64_t seq = 1; seq <= 1'200; ++seq) {
            writer.hand_over(event_of("a", seq, seq % 3 == 0 ? "gift" : "like"));
            writer.hand_over(event_of("b", seq));
        }
        ASSERT_TRUE(writer.flush().has_value());
        EXPECT_EQ(writer.waiting(), 0u);
        EXPECT_EQ(stored_seqs(store, "a"), one_to(1'200));
        EXPECT_EQ(stored_seqs(store, "b"), one_to(1'200));
    }
    EXPECT_EQ(
        store.count("SELECT total FROM live_event_totals WHERE live_session_id = 'a' AND event_type = 'gift'"), 400);
    EXPECT_EQ(
        store.count("SELECT total FROM live_event_totals WHERE live_session_id = 'a' AND event_type = 'like'"), 800);
    EXPECT_EQ(store.count("SELECT count FROM live_events WHERE seq = 7 AND live_session_id = 'b'"), 3);
    EXPECT_EQ(
        store.count("SELECT received_at FROM live_events WHERE seq = 7 AND live_session_id = 'b'"), 1'650'000'000'007);
    auto database = store.db->lock();
    auto row = (*database)->prepare("SELECT payload FROM live_events WHERE live_session_id = 'a' AND seq = 9");
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(decrypt_payload(store.cipher, row->column_blob(0)).value(), *event_of("a", 9).payload);
}

TEST(LiveEventWriter, MissingReceivedAtTakesTheHandOverTime)
{
    StoreHarness store;
    LiveEventWriter writer(store.ref());
    writer.hand_over(
        PendingLiveEvent { "a", 1, "message", std::make_shared<Json const>(Json::object()), 1'234, nullptr });
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(store.count("SELECT received_at FROM live_events"), 1'234);
}

TEST(LiveEventWriter, TheCallersTextIsSealedAndTheColumnsComeFromThePayload)
{
    StoreHarness store;
    LiveEventWriter writer(store.ref());
    auto event = event_of("a", 4);
    auto payload = Json { { "seq", 4 }, { "username", "budi" }, { "receivedAt", 77 } };
    event.payload = std::make_shared<Json const>(payload);
    // Marked, so that the row shows which of the two was sealed.
    auto written = payload;
    written["writtenOnce"] = true;
    event.payload_text = std::make_shared<std::string const>(to_compact_json(written));
    writer.hand_over(std::move(event));
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(store.count("SELECT received_at FROM live_events WHERE seq = 4"), 77);
    auto database = store.db->lock();
    auto row = (*database)->prepare("SELECT payload, username FROM live_events WHERE seq = 4");
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(decrypt_payload(store.cipher, row->column_blob(0)).value(), written);
    EXPECT_EQ(row->column_text(1), "budi");
}

TEST(LiveEventWriter, FailingEventRollsBackAloneWithItsRow)
{
    StoreHarness store;
    // The row goes in first; the refused total must take the row with it.
    store.sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON live_event_totals WHEN NEW.event_type = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'bad refused'); END");
    LiveEventWriter writer(store.ref());
    {
        // Held so that all five events wait and go into one batch.
        auto held = store.db->lock();
        for (std::int64_t seq = 1; seq <= 5; ++seq)
            writer.hand_over(event_of("a", seq, seq == 3 ? "bad" : "like"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(stored_seqs(store, "a"), (std::vector<std::int64_t> { 1, 2, 4, 5 }));
    expect_rows_match_totals(store);
    auto lines = store.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bad refused"), std::string::npos);
    EXPECT_NE(lines[0].find("live event 3 "), std::string::npos);
}

TEST(LiveEventWriter, FailedCommitIsLoggedAndTriedAgain)
{
    StoreHarness store;
    // While the switch row exists, every batch ends its whole transaction.
    store.sql("CREATE TABLE refuse(x)");
    store.sql("INSERT INTO refuse VALUES(1)");
    store.sql("CREATE TRIGGER refuse_all BEFORE INSERT ON live_events WHEN EXISTS (SELECT 1 FROM refuse) "
              "BEGIN SELECT RAISE(ROLLBACK, 'disk trouble'); END");
    LiveEventWriter writer(store.ref());
    for (std::int64_t seq = 1; seq <= 3; ++seq)
        writer.hand_over(event_of("a", seq));
    EXPECT_FALSE(writer.flush(std::chrono::milliseconds(100)).has_value());
    EXPECT_EQ(writer.waiting(), 3u);
    // The flush above may end before the writer's first try on a busy machine: the log line
    // comes with that try.
    auto lines = store.log_lines();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         lines.empty() && std::chrono::steady_clock::now() < until; lines = store.log_lines())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("disk trouble"), std::string::npos);

    store.sql("DELETE FROM refuse");
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(stored_seqs(store, "a"), one_to(3));
    expect_rows_match_totals(store);
}

TEST(LiveEventWriter, DiscardedSessionLeavesNoRowsWaitingOrInFlight)
{
    StoreHarness store;
    LiveEventWriter writer(store.ref());
    {
        auto held = store.db->lock();
        writer.hand_over(event_of("a", 1));
        writer.hand_over(event_of("b", 1));
        // The writer takes these two out of the queue and waits for the database lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        writer.hand_over(event_of("a", 2));
        writer.hand_over(event_of("b", 2));
        writer.discard_session("a");
    }
    writer.hand_over(event_of("a", 1));
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(stored_seqs(store, "a"), one_to(1));
    EXPECT_EQ(stored_seqs(store, "b"), one_to(2));
    expect_rows_match_totals(store);
}

// While a clear of a session is under way (its rows deleted, its lists not yet started over),
// the session's events handed over are dropped at once, awaited or not, and counted nowhere;
// another session's are stored, and the session's own again once the last of two overlapping
// clears has ended.
TEST(LiveEventWriter, DropsASessionsEventsWhileItsClearIsUnderWay)
{
    using Outcome = LiveEventWriter::Outcome;
    StoreHarness store;
    LiveEventWriter writer(store.ref());
    auto first = writer.prepare_clear("cleared");
    auto second = writer.prepare_clear("cleared");
    writer.hand_over(event_of("cleared", 1));
    ASSERT_TRUE(writer.flush().has_value());

    first.begin();
    second.begin();
    auto dropped = writer.hand_over_awaited(event_of("cleared", 2));
    writer.hand_over(event_of("cleared", 3));
    auto kept = writer.hand_over_awaited(event_of("kept", 1));
    EXPECT_EQ(writer.wait_stored(dropped, std::chrono::seconds(10)), Outcome::GivenUp);
    EXPECT_EQ(writer.wait_stored(kept, std::chrono::seconds(10)), Outcome::Stored);
    EXPECT_TRUE(writer.unstored_totals("cleared").empty());
    first.end();
    writer.hand_over(event_of("cleared", 4));
    second.end();
    writer.hand_over(event_of("cleared", 5));
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(writer.waiting(), 0u);
    EXPECT_EQ(stored_seqs(store, "cleared"), (std::vector<std::int64_t> { 1, 5 }));
    EXPECT_EQ(stored_seqs(store, "kept"), one_to(1));
    expect_rows_match_totals(store);
}

TEST(LiveEventWriter, EndingTheWriterStoresWhatWaits)
{
    StoreHarness store;
    {
        LiveEventWriter writer(store.ref());
        auto held = store.db->lock();
        for (std::int64_t seq = 1; seq <= 50; ++seq)
            writer.hand_over(event_of("a", seq));
        // The lock is released before the writer ends (declared after it).
    }
    EXPECT_EQ(stored_seqs(store, "a"), one_to(50));
}

TEST(LiveEventWriter, PrunesWhenABatchCrossesTheCadence)
{
    StoreHarness store;
    store.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30100) "
              "INSERT INTO live_events(live_session_id, seq, event_type, received_at, payload) SELECT 'old', i, 'x', "
              "0, x'00' FROM n");
    LiveEventWriter writer(store.ref());
    // However the writer splits them into batches, the one that holds seq 250 is the last,
    // so its prune leaves exactly the kept number of rows.
    for (std::int64_t seq = 240; seq <= 250; ++seq)
        writer.hand_over(event_of("a", seq));
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events"), LIVE_EVENTS_KEPT);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'a'"), 11);
}

// Whether a row of the session and seq is visible to another connection of the same file,
// which sees only what is committed.
bool committed_elsewhere(std::filesystem::path const& file, std::string const& session, std::int64_t seq)
{
    sqlite3* connection = nullptr;
    bool found = false;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, "SELECT 1 FROM live_events WHERE live_session_id = ?1 AND seq = ?2", -1,
                &statement, nullptr)
            == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, session.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 2, seq);
            found = sqlite3_step(statement) == SQLITE_ROW;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return found;
}

int count_commit(void* commits)
{
    static_cast<std::atomic<int>*>(commits)->fetch_add(1);
    return 0;
}

// Sixteen callers hand over one event each and wait for it, while the writer is held up by
// the database lock: none is answered before its commit, each finds its row committed when
// answered, and the waiting ones share a commit instead of paying one each.
TEST(LiveEventWriter, WaitersAreAnsweredAfterTheirCommitAndShareIt)
{
    constexpr int CALLERS = 16;
    StoreHarness store;
    std::atomic<int> commits = 0;
    std::atomic<int> handed_over = 0;
    std::atomic<int> answered = 0;
    std::atomic<int> answered_uncommitted = 0;
    std::atomic<int> failed_waits = 0;
    LiveEventWriter writer(store.ref());
    std::vector<std::thread> callers;
    {
        auto held = store.db->lock();
        sqlite3_commit_hook((*held)->handle(), &count_commit, &commits);
        for (int index = 1; index <= CALLERS; ++index) {
            callers.emplace_back([&, seq = std::int64_t { index }] {
                auto ticket = writer.hand_over(event_of("waited", seq));
                ++handed_over;
                if (!writer.wait_finished(ticket, std::chrono::seconds(10)))
                    ++failed_waits;
                if (!committed_elsewhere(store.database_path(), "waited", seq))
                    ++answered_uncommitted;
                ++answered;
            });
        }
        while (handed_over < CALLERS)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(answered.load(), 0);
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(failed_waits.load(), 0);
    EXPECT_EQ(answered_uncommitted.load(), 0);
    // The batch the writer had taken before the lock was free, then all the rest at once.
    EXPECT_LE(commits.load(), 2);
    EXPECT_EQ(stored_seqs(store, "waited").size(), static_cast<std::size_t>(CALLERS));
    auto database = store.db->lock();
    sqlite3_commit_hook((*database)->handle(), nullptr, nullptr);
}

// A wait ends with its own event, not with a count of finished events: events cleared behind
// it while an earlier batch is still being written do not answer it early.
TEST(LiveEventWriter, WaitEndsWithTheEventItselfNotWithACount)
{
    StoreHarness store;
    LiveEventWriter writer(store.ref());
    LiveEventWriter::Ticket waited = 0;
    {
        auto held = store.db->lock();
        writer.hand_over(event_of("cleared", 1));
        // The writer takes the first event into a batch and waits for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        waited = writer.hand_over(event_of("kept", 1));
        writer.hand_over(event_of("cleared", 2));
        writer.hand_over(event_of("cleared", 3));
        writer.discard_session("cleared");
        EXPECT_FALSE(writer.wait_finished(waited, std::chrono::milliseconds(50)).has_value());
    }
    ASSERT_TRUE(writer.wait_finished(waited, std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(committed_elsewhere(store.database_path(), "kept", 1));
    EXPECT_EQ(stored_seqs(store, "cleared"), std::vector<std::int64_t> {});
}

// While commits fail the wait runs out with an error; once they succeed it ends with the row.
TEST(LiveEventWriter, WaitRunsOutWhileCommitsFail)
{
    StoreHarness store;
    store.sql("CREATE TABLE refuse(x)");
    store.sql("INSERT INTO refuse VALUES(1)");
    store.sql("CREATE TRIGGER refuse_all BEFORE INSERT ON live_events WHEN EXISTS (SELECT 1 FROM refuse) "
              "BEGIN SELECT RAISE(ROLLBACK, 'disk trouble'); END");
    LiveEventWriter writer(store.ref());
    auto ticket = writer.hand_over(event_of("a", 1));
    EXPECT_FALSE(writer.wait_finished(ticket, std::chrono::milliseconds(100)).has_value());
    store.sql("DELETE FROM refuse");
    ASSERT_TRUE(writer.wait_finished(ticket, std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(committed_elsewhere(store.database_path(), "a", 1));
}

// An awaited event's outcome: stored, given up (its row refused while its batch commits, its
// session cleared while it waited) or timed out while whole commits fail.
TEST(LiveEventWriter, WaitStoredSaysWhatBecameOfTheEvent)
{
    using Outcome = LiveEventWriter::Outcome;
    StoreHarness store;
    store.sql("CREATE TABLE refuse(kind)");
    store.sql("CREATE TRIGGER refuse_row BEFORE INSERT ON live_events WHEN NEW.live_session_id = 'a' AND EXISTS "
              "(SELECT 1 FROM refuse WHERE kind = 'row') BEGIN SELECT RAISE(ABORT, 'row refused'); END");
    store.sql("CREATE TRIGGER refuse_commit BEFORE INSERT ON live_events WHEN EXISTS (SELECT 1 FROM refuse WHERE kind "
              "= 'commit') BEGIN SELECT RAISE(ROLLBACK, 'disk trouble'); END");
    LiveEventWriter writer(store.ref());

    EXPECT_EQ(
        writer.wait_stored(writer.hand_over_awaited(event_of("a", 1)), std::chrono::seconds(10)), Outcome::Stored);

    store.sql("INSERT INTO refuse VALUES('row')");
    auto refused = writer.hand_over_awaited(event_of("a", 2));
    auto beside = writer.hand_over_awaited(event_of("b", 1));
    EXPECT_EQ(writer.wait_stored(refused, std::chrono::seconds(10)), Outcome::GivenUp);
    EXPECT_EQ(writer.wait_stored(beside, std::chrono::seconds(10)), Outcome::Stored);
    store.sql("DELETE FROM refuse");

    // Cleared while it waits behind a held database.
    LiveEventWriter::Ticket cleared = 0;
    LiveEventWriter::Ticket kept = 0;
    {
        auto held = store.db->lock();
        cleared = writer.hand_over_awaited(event_of("cleared", 1));
        kept = writer.hand_over_awaited(event_of("kept", 1));
        writer.discard_session("cleared");
    }
    EXPECT_EQ(writer.wait_stored(cleared, std::chrono::seconds(10)), Outcome::GivenUp);
    EXPECT_EQ(writer.wait_stored(kept, std::chrono::seconds(10)), Outcome::Stored);

    store.sql("INSERT INTO refuse VALUES('commit')");
    auto late = writer.hand_over_awaited(event_of("late", 1));
    EXPECT_EQ(writer.wait_stored(late, std::chrono::milliseconds(100)), Outcome::TimedOut);
    store.sql("DELETE FROM refuse");
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_TRUE(committed_elsewhere(store.database_path(), "late", 1));
    EXPECT_TRUE(committed_elsewhere(store.database_path(), "kept", 1));
    EXPECT_FALSE(committed_elsewhere(store.database_path(), "a", 2));
}

// The events of a session that the feed lists but the file does not hold, per type: those
// waiting behind a held database until their commit, and those given up until a clear.
TEST(LiveEventWriter, UnstoredTotalsCountWhatWaitsAndWhatWasGivenUp)
{
    using Totals = std::map<std::string, std::int64_t>;
    StoreHarness store;
    store.sql("CREATE TRIGGER refuse_share BEFORE INSERT ON live_events WHEN NEW.event_type = 'share' "
              "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
    LiveEventWriter writer(store.ref());
    {
        auto held = store.db->lock();
        writer.hand_over(event_of("a", 1, "like"));
        writer.hand_over(event_of("a", 2, "gift"));
        writer.hand_over(event_of("a", 3, "like"));
        writer.hand_over(event_of("b", 1, "like"));
        EXPECT_EQ(writer.unstored_totals("a"), (Totals { { "gift", 1 }, { "like", 2 } }));
        EXPECT_EQ(writer.unstored_totals("b"), (Totals { { "like", 1 } }));
    }
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(writer.unstored_totals("a"), Totals {});
    EXPECT_EQ(writer.unstored_totals("b"), Totals {});

    auto refused = writer.hand_over_awaited(event_of("a", 4, "share"));
    EXPECT_EQ(writer.wait_stored(refused, std::chrono::seconds(10)), LiveEventWriter::Outcome::GivenUp);
    writer.hand_over(event_of("a", 5, "like"));
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(writer.unstored_totals("a"), (Totals { { "share", 1 } }));

    writer.discard_session("a");
    EXPECT_EQ(writer.unstored_totals("a"), Totals {});
}

// A commit that finds no room (here the file size limit a user may set) answers the caller
// waiting on its event at once that it is not stored, and never stores that event later; an
// event nobody waits on stays queued for another try.
TEST(LiveEventWriter, NoRoomGivesUpAwaitedEventsAtOnceAndKeepsTheRest)
{
    using Outcome = LiveEventWriter::Outcome;
    StoreHarness store;
    auto large_event = [](std::string session) {
        auto event = event_of(std::move(session), 1);
        auto payload = *event.payload;
        payload["username"] = std::string(40'000, 'u');
        event.payload = std::make_shared<Json const>(std::move(payload));
        return event;
    };
    auto const path = store.database_path();
    rlimit const before = [] {
        rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        return limit;
    }();
    auto const previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = before;
    // Room in the write-ahead log for its header and one page: no commit fits, not even once
    // the writer has emptied the log into the database file to make room.
    tight.rlim_cur = 8'192;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);

    LiveEventWriter writer(store.ref());
    auto awaited = writer.hand_over_awaited(large_event("awaited"));
    EXPECT_EQ(writer.wait_stored(awaited, std::chrono::seconds(10)), Outcome::GivenUp);
    auto kept = writer.hand_over(large_event("kept"));
    EXPECT_FALSE(writer.wait_finished(kept, std::chrono::milliseconds(50)).has_value());

    EXPECT_EQ(writer.waiting(), 1u);
    auto lines = store.log_lines();
    EXPECT_TRUE(std::ranges::any_of(
        lines, [](auto const& line) { return line.find("1 awaited events were not stored") != std::string::npos; }));

    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    (void)std::signal(SIGXFSZ, previous_handler);
    (void)writer.flush();
    EXPECT_FALSE(committed_elsewhere(path, "awaited", 1));
    expect_rows_match_totals(store);
}

// A child process writes events as fast as it can and is killed with SIGKILL in the middle
// of its work; the file it leaves must hold whole events only: a gapless run of seqs from 1
// for each session, every row with its total, and nothing else.
TEST(LiveEventWriter, KilledWriterLeavesOnlyWholeEvents)
{
    StoreHarness store;
    auto path = store.database_path();
    for (int round = 0; round < 3; ++round) {
        store.db.reset();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        auto child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            auto opened = open_database(path);
            if (!opened)
                ::_exit(2);
            Guarded<Database> db(std::move(*opened), DATABASE_LOCK_FAILED, LockRank::Database);
            PayloadCipher cipher(testing::key_of(7));
            ManualClock clock;
            LogSink log;
            LiveEventWriter writer(StoreRef { .db = db, .cipher = cipher, .clock = clock, .log = log });
            auto session = fmt::format("round-{}", round);
            bool signalled = false;
            for (std::int64_t seq = 1; seq <= 10'000'000; ++seq) {
                writer.hand_over(event_of(session, seq, seq % 2 ? "like" : "gift"));
                // Ready once some events are stored, however slow the machine is.
                if (!signalled && seq >= 1'000 && writer.waiting() < static_cast<std::size_t>(seq)) {
                    char byte = 1;
                    (void)!::write(ready[1], &byte, 1);
                    signalled = true;
                }
                // Keeps the queue short, so that the kill lands while batches commit.
                if (seq % 100 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 15 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        store.reopen();
        auto session = fmt::format("round-{}", round);
        auto seqs = stored_seqs(store, session);
        EXPECT_GT(seqs.size(), 0u);
        EXPECT_EQ(seqs, one_to(static_cast<std::int64_t>(seqs.size()))) << "round " << round;
        expect_rows_match_totals(store);
    }
}

// An event whose row takes about `bytes` in the file: its user name is written twice, in its
// column and in the sealed payload.
PendingLiveEvent event_of_size(std::string session, std::uint64_t bytes)
{
    auto event = event_of(std::move(session), 1);
    auto payload = *event.payload;
    payload["username"] = std::string(bytes / 2, 'u');
    event.payload = std::make_shared<Json const>(std::move(payload));
    return event;
}

std::filesystem::path log_path_of(std::filesystem::path const& database)
{
    return std::filesystem::path(database.string() + "-wal");
}

// The file size limit of the whole process (ulimit -f), with SIGXFSZ ignored as the program
// ignores it, for one scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes)
        : m_handler(std::signal(SIGXFSZ, SIG_IGN))
    {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        set(bytes);
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;
    ~FileSizeLimit()
    {
        lift();
        (void)std::signal(SIGXFSZ, m_handler);
    }

    void set(std::uintmax_t bytes)
    {
        auto limit = m_before;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void lift() { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &m_before), 0); }

private:
    rlimit m_before {};
    void (*m_handler)(int);
};

bool has_line(StoreHarness& store, std::string_view part)
{
    return std::ranges::any_of(
        store.log_lines(), [&](auto const& line) { return line.find(part) != std::string::npos; });
}

// Waits (up to 10 s) for a line of the writer's log.
bool wait_for_line(StoreHarness& store, std::string_view part)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!has_line(store, part)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A checkpoint on another connection of the file that stays under way until let go, as the
// copy beside the writer is while it runs: it holds the file's checkpoint lock while its busy
// handler waits.
class CheckpointUnderWay {
public:
    explicit CheckpointUnderWay(std::filesystem::path const& file)
    {
        // It waits for the write lock, which a third connection holds until the checkpoint is
        // in its busy handler.
        sqlite3* writer = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &m_connection, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(
            sqlite3_exec(m_connection, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_busy_handler(m_connection, &CheckpointUnderWay::wait_until_let_go, this);
        auto holding = m_holding.get_future();
        m_thread = std::thread([this] {
            m_result = sqlite3_wal_checkpoint_v2(m_connection, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
        });
        EXPECT_EQ(holding.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(writer);
    }
    CheckpointUnderWay(CheckpointUnderWay const&) = delete;
    CheckpointUnderWay& operator=(CheckpointUnderWay const&) = delete;
    ~CheckpointUnderWay() { finish(); }

    // Lets the checkpoint go on and waits for its end; answers its result.
    int finish()
    {
        if (m_thread.joinable()) {
            m_let_go.set_value();
            m_thread.join();
            sqlite3_close(m_connection);
        }
        return m_result;
    }

private:
    static int wait_until_let_go(void* self, int tries)
    {
        auto& checkpoint = *static_cast<CheckpointUnderWay*>(self);
        if (tries == 0) {
            checkpoint.m_holding.set_value();
            checkpoint.m_let_go.get_future().wait();
        }
        return 1;
    }

    sqlite3* m_connection = nullptr;
    std::promise<void> m_holding;
    std::promise<void> m_let_go;
    int m_result = SQLITE_ERROR;
    std::thread m_thread;
};

// A write that finds no room while a checkpoint runs on another connection (the copy beside):
// the writer's own checkpoint is refused at once, and tried again until that one ends, instead
// of answering the awaited event that it is not stored.
TEST(LiveEventWriter, MakingRoomWaitsForACheckpointUnderWayElsewhere)
{
    using Outcome = LiveEventWriter::Outcome;
    StoreHarness store;
    auto const path = store.database_path();
    LiveEventWriter writer(store.ref());
    store.sql("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(writer.wait_stored(writer.hand_over_awaited(event_of_size("filler", 100'000)), std::chrono::seconds(10)),
        Outcome::Stored);
    auto const file_bytes = std::filesystem::file_size(path);
    auto const log_bytes = std::filesystem::file_size(log_path_of(path));
    // Behind a full log the event has no room; with the log emptied into the file it has.
    auto const limit = file_bytes + log_bytes + 16'384;
    auto event = event_of_size("event", file_bytes + 49'152);

    CheckpointUnderWay checkpoint(path);
    FileSizeLimit size_limit(limit);
    auto ticket = writer.hand_over_awaited(std::move(event));
    ASSERT_TRUE(wait_for_line(store, "checkpoint under way")) << fmt::format("{}", fmt::join(store.log_lines(), "\n"));
    EXPECT_EQ(checkpoint.finish(), SQLITE_OK);
    EXPECT_EQ(writer.wait_stored(ticket, std::chrono::seconds(10)), Outcome::Stored)
        << fmt::format("{}", fmt::join(store.log_lines(), "\n"));
    size_limit.lift();
    EXPECT_TRUE(committed_elsewhere(path, "event", 1));
    EXPECT_TRUE(has_line(store, "write-ahead log was copied into the database file and emptied"));
}

// A write that found no room even with the log emptied commits nothing; a later write that
// finds no room behind a log filled since still empties it and is stored.
TEST(LiveEventWriter, AWriteThatStoredNothingLeavesALaterOneItsRoom)
{
    using Outcome = LiveEventWriter::Outcome;
    StoreHarness store;
    auto const path = store.database_path();
    LiveEventWriter writer(store.ref());
    store.sql("PRAGMA wal_checkpoint(TRUNCATE)");
    auto const first_limit = std::filesystem::file_size(path) + 16'384;
    {
        FileSizeLimit size_limit(first_limit);
        EXPECT_EQ(writer.wait_stored(
                      writer.hand_over_awaited(event_of_size("too-large", first_limit * 2)), std::chrono::seconds(10)),
            Outcome::GivenUp);
    }
    // The waiter hears its answer before the line is written.
    EXPECT_TRUE(wait_for_line(store, "1 awaited events were not stored"));
    // The log fills again through another writer of the file.
    store.sql("PRAGMA wal_checkpoint(TRUNCATE)");
    store.sql("INSERT INTO kv(namespace, key, payload, updated_at) VALUES('test', 'filler', randomblob(100000), 0)");
    auto const file_bytes = std::filesystem::file_size(path);
    auto const log_bytes = std::filesystem::file_size(log_path_of(path));
    FileSizeLimit size_limit(file_bytes + log_bytes + 16'384);
    EXPECT_EQ(writer.wait_stored(
                  writer.hand_over_awaited(event_of_size("later", file_bytes + 49'152)), std::chrono::seconds(10)),
        Outcome::Stored)
        << fmt::format("{}", fmt::join(store.log_lines(), "\n"));
    size_limit.lift();
    EXPECT_TRUE(committed_elsewhere(path, "later", 1));
    EXPECT_FALSE(committed_elsewhere(path, "too-large", 1));
}

// An entry handed over beside the events tells that it landed only once a batch committed it:
// one whose batch was dropped for want of room tells nothing, and the same entry handed over
// again once there is room lands.
TEST(LiveEventWriter, AnEntryLandsOnlyWithTheCommitOfItsBatch)
{
    StoreHarness store;
    auto const path = store.database_path();
    LiveEventWriter writer(store.ref());
    store.sql("PRAGMA wal_checkpoint(TRUNCATE)");
    auto const limit = std::filesystem::file_size(path) + 16'384;
    std::atomic<int> landed = 0;
    auto entry = [&] {
        return PendingEntry { "dock", "active_session", Json { { "sessionId", std::string(limit * 2, 's') } }, "",
            [&] { ++landed; } };
    };
    {
        FileSizeLimit size_limit(limit);
        writer.hand_over_entry(entry());
        ASSERT_TRUE(writer.flush().has_value());
    }
    EXPECT_EQ(landed.load(), 0);
    EXPECT_FALSE(kv_get(store.ref(), "dock", "active_session")->has_value());

    writer.hand_over_entry(entry());
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(landed.load(), 1);
    EXPECT_TRUE(kv_get(store.ref(), "dock", "active_session")->has_value());
}

struct MovedFileCase {
    char const* name;
    bool replaced;
    // Events are handed over after the swap.
    bool written_after;
};

class MovedDatabaseFile : public ::testing::TestWithParam<MovedFileCase> { };

// The database file removed or replaced under the open connection: the writer stops telling
// events stored, says so once naming the file, every other write fails naming it too, and the
// file at the path afterwards holds nothing of the old write-ahead log.
TEST_P(MovedDatabaseFile, NothingIsToldStoredAndNoOldLogReachesTheNextFile)
{
    using Outcome = LiveEventWriter::Outcome;
    auto const& test_case = GetParam();
    StoreHarness store;
    auto const path = store.database_path();
    {
        LiveEventWriter writer(store.ref());
        for (std::int64_t seq = 1; seq <= 3; ++seq)
            ASSERT_EQ(writer.wait_stored(writer.hand_over_awaited(event_of("old", seq)), std::chrono::seconds(10)),
                Outcome::Stored);

        if (test_case.replaced)
            std::filesystem::rename(vanto::test_support::other_database(path.parent_path()), path);
        else
            std::filesystem::remove(path);

        if (test_case.written_after) {
            auto const moved = fmt::format("the database file {} was removed or replaced", path.string());
            for (std::int64_t seq = 4; seq <= 5; ++seq)
                EXPECT_EQ(writer.wait_stored(writer.hand_over_awaited(event_of("old", seq)), std::chrono::seconds(10)),
                    Outcome::FileMoved);
            auto unawaited = writer.hand_over(event_of("old", 6));
            EXPECT_TRUE(writer.wait_finished(unawaited, std::chrono::seconds(10)).has_value());
            EXPECT_EQ(writer.moved_file(), path);
            auto lines = store.log_lines();
            EXPECT_EQ(
                std::ranges::count_if(lines, [&](auto const& line) { return line.find(moved) != std::string::npos; }),
                1)
                << fmt::format("{}", fmt::join(lines, "\n"));
            auto put = kv_put(store.ref(), "test", "after", Json { { "kept", false } });
            ASSERT_FALSE(put.has_value());
            EXPECT_NE(put.error().text().find(moved), std::string::npos) << put.error().text();
        }
    }
    store.reopen();
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM live_events"), 0);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM kv"), 0);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
    if (test_case.replaced) {
        EXPECT_EQ(store.count("SELECT COUNT(*) FROM note WHERE text = 'other'"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Swaps, MovedDatabaseFile,
    ::testing::Values(MovedFileCase { "removed", false, true }, MovedFileCase { "replaced", true, true },
        MovedFileCase { "replaced_without_a_write_after", true, false }),
    [](auto const& info) { return std::string(info.param.name); });

}
}
