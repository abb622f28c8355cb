#include "live_session/clear_highlight.hpp"
#include "live_session/connect.hpp"
#include "live_session/event_mapping.hpp"
#include "live_session/message_path.hpp"
#include "live_session/payloads.hpp"
#include "live_session/test_events.hpp"
#include "room_events.hpp"
#include "store/live_event_writer.hpp"
#include "support/write_hold.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vanto::live_session {
namespace {

using namespace testing;

TEST(ClearAndHighlight, ClearStartsTheListsOver)
{
    SessionHarness harness;
    harness.activate("");
    auto& app = *harness.app;
    map_tiktok_event(app, chat("a"), 0);
    map_tiktok_event(app, join("j"), 0);
    map_tiktok_event(app, gift("Rose"), 0);
    app.event_writer->hand_over(stored_event("other", 1, Json::object()));
    ASSERT_TRUE(app.event_writer->flush().has_value());
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.liveSessionKey, "default-dock-session"); });

    auto first = clear_tiktok_messages_body(app).value();
    auto second = clear_tiktok_messages_body(app).value();
    EXPECT_EQ(to_compact_json(first), R"({"clearSeq":1,"latestSeq":0,"ok":true})");
    EXPECT_EQ(second["clearSeq"], 2);
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'default-dock-session'"), 0);
    EXPECT_EQ(
        harness.count_rows("SELECT COUNT(*) FROM live_event_totals WHERE live_session_id = 'default-dock-session'"), 0);
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'other'"), 1);
    auto after = messages_query(harness);
    EXPECT_TRUE(after["messages"].empty());
    EXPECT_TRUE(after["eventTotals"].empty());
    EXPECT_EQ(after["latestSeq"], 0);
    EXPECT_EQ(after["clearSeq"], 2);
    harness.with_state([](TikTokState& state) {
        EXPECT_TRUE(state.joins.empty());
        EXPECT_EQ(state.joinSeq, 0);
        EXPECT_EQ(state.status, "connected");
    });
    map_tiktok_event(app, chat("b"), 0);
    EXPECT_EQ(harness.emitted().back().payload["seq"], 1);

    testing::break_lock(harness.state->db);
    EXPECT_EQ(clear_tiktok_messages_body(app).error().text(), "Database lock failed.");
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.clearSeq, 2);
        EXPECT_EQ(state.messageSeq, 1);
        EXPECT_EQ(state.messages.size(), 1u);
    });
}

std::vector<std::int64_t> listed_seqs(Json const& reply)
{
    std::vector<std::int64_t> seqs;
    for (auto const& event : reply["messages"])
        seqs.push_back(event["seq"].get<std::int64_t>());
    return seqs;
}

// The session "held-1" with three chat events, stored: what the clears below start from.
LiveSessionApp& three_stored_chats(SessionHarness& harness)
{
    harness.activate("held-1");
    auto& app = *harness.app;
    for (auto const* text : { "a", "b", "c" })
        map_tiktok_event(app, chat(text), 0);
    harness.flush_events();
    return app;
}

// A clear whose deletion the database refuses, at its first statement or its second, changes
// nothing: neither the lists, their numbering and clearSeq, nor the stored rows and totals, of
// which it deletes all or none. The next event goes on from the last seq.
TEST(ClearAndHighlight, AClearThatFailsChangesNothing)
{
    struct Refusal {
        char const* name;
        char const* trigger;
    };
    Refusal const refusals[] = {
        { "rows", "CREATE TRIGGER refuse BEFORE DELETE ON live_events BEGIN SELECT RAISE(ABORT, 'disk trouble'); END" },
        { "totals",
            "CREATE TRIGGER refuse BEFORE DELETE ON live_event_totals BEGIN SELECT RAISE(ABORT, 'disk trouble'); "
            "END" },
    };
    for (auto const& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        SessionHarness harness;
        auto& app = three_stored_chats(harness);
        harness.sql(refusal.trigger);

        auto failed = clear_tiktok_messages_body(app);
        ASSERT_FALSE(failed.has_value());
        EXPECT_NE(failed.error().text().find("disk trouble"), std::string::npos) << failed.error().text();
        harness.with_state([](TikTokState& state) {
            EXPECT_EQ(state.clearSeq, 0);
            EXPECT_EQ(state.messageSeq, 3);
            EXPECT_EQ(state.messages.size(), 3u);
        });
        EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'held-1'"), 3);
        EXPECT_EQ(harness.count_rows("SELECT SUM(total) FROM live_event_totals WHERE live_session_id = 'held-1'"), 3);

        harness.sql("DROP TRIGGER refuse");
        map_tiktok_event(app, chat("d"), 0);
        auto after = messages_query(harness);
        EXPECT_EQ(listed_seqs(after), (std::vector<std::int64_t> { 1, 2, 3, 4 }));
        EXPECT_EQ(after["clearSeq"], 0);
        EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'held-1'"), 4);
    }
}

// A clear on a thread of its own, held where it starts to wait for the database until let go.
struct ClearHeldAtItsWait {
    std::promise<void> waiting;
    std::promise<void> go;
    std::shared_future<void> go_on = go.get_future().share();
    std::future<Result<Json>> clear;
    bool reached = false;

    explicit ClearHeldAtItsWait(LiveSessionApp& app)
    {
        app.before_clear_waits = [this] {
            waiting.set_value();
            go_on.wait_for(std::chrono::seconds(60));
        };
        clear = std::async(std::launch::async, [&app] { return clear_tiktok_messages_body(app); });
        reached = waiting.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    ClearHeldAtItsWait(ClearHeldAtItsWait const&) = delete;
    ClearHeldAtItsWait& operator=(ClearHeldAtItsWait const&) = delete;
    // A test that stops early lets the clear go on, so that its thread ends.
    ~ClearHeldAtItsWait()
    {
        try {
            go.set_value();
        } catch (std::future_error const&) {
        }
    }

    void let_go() { go.set_value(); }
};

// Another program holds the database while the streamer clears the feed. The clear waits for it
// holding no lock that polls and status reads take: held where it starts to wait, it lets a poll
// and a status read answer. Then it either gets the file and starts the lists over, or gives up
// past its wait, reports why and changes nothing.
TEST(ClearAndHighlight, PollsAnswerWhileAClearWaitsForAHeldDatabase)
{
    using namespace std::chrono_literals;
    struct Case {
        char const* name;
        bool let_go;
    };
    for (auto const& row : { Case { "the file is let go", true }, Case { "the file stays held", false } }) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        auto& app = three_stored_chats(harness);

        test_support::WriteHold hold(harness.folder / "vanto.db");
        ClearHeldAtItsWait held_clear(app);
        bool const reached = held_clear.reached;
        auto poll = std::async(std::launch::async, [&] {
            auto status = get_tiktok_status_body(app);
            return std::pair { get_tiktok_messages_body(app, {}), status.has_value() };
        });
        bool const answered = reached && poll.wait_for(60s) == std::future_status::ready;
        held_clear.let_go();
        ASSERT_TRUE(reached) << "the clear never came to wait for the database";
        ASSERT_TRUE(answered) << "a poll waited for the clear";
        auto [messages, status_read] = poll.get();
        ASSERT_TRUE(messages.has_value()) << messages.error().text();
        EXPECT_EQ(listed_seqs(*messages), (std::vector<std::int64_t> { 1, 2, 3 }));
        EXPECT_TRUE(status_read);

        if (row.let_go)
            hold.release();
        auto cleared = held_clear.clear.get();
        hold.release();
        if (row.let_go) {
            ASSERT_TRUE(cleared.has_value()) << cleared.error().text();
            EXPECT_EQ((*cleared)["clearSeq"], 1);
            EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'held-1'"), 0);
        } else {
            ASSERT_FALSE(cleared.has_value());
            EXPECT_NE(cleared.error().text().find("database is locked"), std::string::npos) << cleared.error().text();
            EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'held-1'"), 3);
        }
        auto const remaining = row.let_go ? std::vector<std::int64_t> {} : std::vector<std::int64_t> { 1, 2, 3 };
        EXPECT_EQ(listed_seqs(messages_query(harness)), remaining);
        harness.with_state([&](TikTokState& state) {
            EXPECT_EQ(state.clearSeq, row.let_go ? 1 : 0);
            EXPECT_EQ(state.messageSeq, row.let_go ? 0 : 3);
        });
        map_tiktok_event(app, chat("d"), 0);
        EXPECT_EQ(harness.emitted().back().payload["seq"], row.let_go ? 1 : 4);
    }
}

// While a clear holds where it starts to wait for the database, a disconnect, a connect or more
// events of the session come. The clear's deletion and the start-over of the lists go together:
// the lists on show never keep an event whose row it deleted, and the next event is numbered
// after what they hold. A connect's lists are another session's, which the clear leaves alone.
TEST(ClearAndHighlight, WhatComesWhileAClearWaitsLeavesTheListsAsTheRowsAre)
{
    using namespace std::chrono_literals;
    struct Case {
        char const* name;
        // Runs on a thread of its own while the clear waits; it may itself wait for the database.
        std::function<void(SessionHarness&)> meanwhile;
        // True once `meanwhile` has changed the TikTok state.
        std::function<bool(TikTokState const&)> changed;
        bool lists_of_the_cleared_session;
        std::int64_t clear_seq;
        // The seqs a poll lists once the clear is answered and, for a session still active, one
        // more event came.
        std::vector<std::int64_t> listed;
    };
    Case const cases[] = {
        { "a disconnect", [](SessionHarness& harness) { (void)disconnect_tiktok_body(harness.app); },
            [](TikTokState const& state) { return !state.active; }, true, 1, {} },
        { "a connect", [](SessionHarness& harness) { (void)connect_tiktok_body(harness.app, "budi"); },
            [](TikTokState const& state) { return state.liveSessionKey != "held-1"; }, false, 0, {} },
        { "more events",
            [](SessionHarness& harness) {
                map_tiktok_event(*harness.app, chat("d"), 0);
                map_tiktok_event(*harness.app, chat("e"), 0);
            },
            [](TikTokState const& state) { return state.messageSeq == 5; }, true, 1, { 1 } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        LiveSessionAppOptions options;
        options.start_client = [](live::LiveClientConfig) -> asio::awaitable<live::LiveResult<live::LiveClientHandle>> {
            co_return std::unexpected(live::LiveClientError::host_not_online("no active room"));
        };
        SessionHarness harness(std::move(options));
        auto& app = three_stored_chats(harness);

        ClearHeldAtItsWait held_clear(app);
        bool const reached = held_clear.reached;
        std::future<void> meanwhile;
        bool changed = false;
        if (reached) {
            meanwhile = std::async(std::launch::async, [&] { row.meanwhile(harness); });
            changed = SessionHarness::wait_until(
                [&] { return harness.with_state([&](TikTokState& state) { return row.changed(state); }); });
        }
        held_clear.let_go();
        ASSERT_TRUE(reached) << "the clear never came to wait for the database";
        ASSERT_TRUE(changed) << "nothing came while the clear waited";
        auto cleared = held_clear.clear.get();
        meanwhile.get();
        ASSERT_TRUE(cleared.has_value()) << cleared.error().text();
        EXPECT_EQ((*cleared)["clearSeq"], row.clear_seq);

        EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'held-1'"), 0);
        EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_event_totals WHERE live_session_id = 'held-1'"), 0);
        harness.with_state([&](TikTokState& state) {
            EXPECT_EQ(state.liveSessionKey == "held-1", row.lists_of_the_cleared_session);
            EXPECT_TRUE(state.messages.empty());
            EXPECT_TRUE(state.eventTotals.empty());
            EXPECT_EQ(state.messageSeq, 0);
            EXPECT_EQ(state.clearSeq, row.clear_seq);
        });
        // A connect's start has failed by then: that session is no longer active.
        ASSERT_TRUE(SessionHarness::wait_until([&] { return app.sessions.running() == 0; }));
        map_tiktok_event(app, chat("f"), 0);
        auto const after = messages_query(harness);
        EXPECT_EQ(listed_seqs(after), row.listed) << after.dump();
        EXPECT_EQ(after["clearSeq"], row.clear_seq);
        EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'held-1'"),
            static_cast<std::int64_t>(row.lists_of_the_cleared_session ? row.listed.size() : 0));
    }
}

// However long each of its waits takes, a clear gives up once its one deadline, counted from its
// start, has passed: a write under way that keeps the database lock, another program that keeps
// the file, or both one after the other. It says why and changes nothing. The clear's clock moves
// only as the clear waits on it (or as a wait is made slow by moving it), so the time it waited
// is read exactly, however busy the machine.
TEST(ClearAndHighlight, AClearWaitsNoLongerThanItsOneDeadlineInAll)
{
    using namespace std::chrono_literals;
    struct Case {
        char const* name;
        bool file_held;
        bool lock_held;
        // How long getting the database lock took.
        std::chrono::milliseconds lock_wait;
    };
    Case const cases[] = {
        { "another program keeps the file", true, false, 0ms },
        { "a write under way keeps the database lock", false, true, 0ms },
        { "the lock came late, then the file stays held", true, false, 4'500ms },
        { "the lock came at the deadline", true, false, std::chrono::milliseconds(CLEAR_WAIT) },
    };
    auto const limit = std::chrono::milliseconds(CLEAR_WAIT).count();
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        auto& app = three_stored_chats(harness);
        auto const clock = std::make_shared<ManualClock>();
        app.wait_clock = clock;
        app.before_clear_waits = [&] { clock->advance(row.lock_wait); };
        auto const started = clock->monotonic_ms();

        std::optional<test_support::WriteHold> file;
        if (row.file_held)
            file.emplace(harness.folder / "vanto.db");
        std::optional<Guarded<store::Database>::Locked> lock;
        if (row.lock_held)
            lock.emplace(harness.state->db.lock().value());
        auto cleared = std::async(std::launch::async, [&] { return clear_tiktok_messages_body(app); }).get();
        auto const waited = clock->monotonic_ms() - started;
        lock.reset();
        file.reset();

        ASSERT_FALSE(cleared.has_value());
        EXPECT_NE(cleared.error().text().find("database is locked"), std::string::npos) << cleared.error().text();
        EXPECT_LE(waited, limit);
        EXPECT_GE(waited, limit - std::chrono::milliseconds(store::BUSY_STEP).count());
        harness.with_state([](TikTokState& state) {
            EXPECT_EQ(state.clearSeq, 0);
            EXPECT_EQ(state.messageSeq, 3);
            EXPECT_EQ(state.messages.size(), 3u);
        });
        EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'held-1'"), 3);
    }
}

TEST(ClearAndHighlight, ClearsRacingEventsKeepSeqsUniqueAndLoseNothingAcknowledgedAfter)
{
    SessionHarness harness;
    harness.activate("race-1");
    auto& app = *harness.app;
    constexpr int WRITERS = 24;
    constexpr int CLEARERS = 4;
    constexpr int CLEARS_EACH = 10;
    constexpr int TOTAL_CLEARS = CLEARERS * CLEARS_EACH;
    std::atomic<int> clears_done { 0 };

    struct Acknowledged {
        std::int64_t seq;
        bool after_every_clear;
    };
    std::vector<std::vector<Acknowledged>> acknowledged(WRITERS);
    std::vector<std::thread> threads;
    for (int writer = 0; writer < WRITERS; ++writer) {
        threads.emplace_back([&, writer] {
            int after_last_clear = 0;
            for (int round = 0; round < 2'000 && after_last_clear < 15; ++round) {
                bool after_every_clear = clears_done.load() == TOTAL_CLEARS;
                after_last_clear += after_every_clear ? 1 : 0;
                // Half the writers go through the room's message path, half post test events.
                if (writer % 2 == 0) {
                    emit_tiktok_message(app, "message", nullptr, "halo", Json::object());
                    continue;
                }
                auto reply = push_tiktok_test_event_body(app, "chat-box", Json::object());
                ASSERT_TRUE(reply.has_value());
                acknowledged[writer].push_back({ (*reply)["latestSeq"].get<std::int64_t>(), after_every_clear });
            }
        });
    }
    for (int clearer = 0; clearer < CLEARERS; ++clearer) {
        threads.emplace_back([&] {
            for (int i = 0; i < CLEARS_EACH; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ASSERT_TRUE(clear_tiktok_messages_body(app).has_value());
                clears_done += 1;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // Since the last clear, the events are numbered 1..latest; exactly those are stored, each
    // once, and each with its total.
    auto latest = harness.with_state([](TikTokState& state) { return state.messageSeq; });
    ASSERT_GT(latest, 0);
    harness.flush_events();
    std::vector<std::int64_t> stored;
    {
        auto database = harness.state->db.lock();
        auto rows = (*database)->prepare("SELECT seq FROM live_events WHERE live_session_id = 'race-1' ORDER BY seq");
        while (rows->step().value())
            stored.push_back(rows->column_int64(0));
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t seq = 1; seq <= latest; ++seq)
        expected.push_back(seq);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(harness.count_rows("SELECT SUM(total) FROM live_event_totals WHERE live_session_id = 'race-1'"), latest);
    std::set<std::int64_t> stored_set(stored.begin(), stored.end());
    for (auto const& acknowledgements : acknowledged) {
        for (auto const& event : acknowledgements) {
            if (event.after_every_clear) {
                EXPECT_TRUE(stored_set.contains(event.seq)) << "acknowledged seq " << event.seq << " is not stored";
            }
        }
    }
    harness.with_state([&](TikTokState& state) {
        EXPECT_EQ(state.clearSeq, TOTAL_CLEARS);
        ASSERT_FALSE(state.messages.empty());
        EXPECT_EQ(state.messages.back()["seq"], latest);
    });
}

TEST(ClearAndHighlight, HighlightCopiesOrCompletesAMessage)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    map_tiktok_event(app, chat("a"), 0);
    auto done = highlight_tiktok_message_body(app, 1, Json { { "ignored", true } }).value();
    EXPECT_EQ(to_compact_json(done), R"({"latestSeq":2,"ok":true})");
    harness.with_state([&](TikTokState& state) {
        ASSERT_EQ(state.messages.size(), 2u);
        auto const& copy = state.messages.back();
        EXPECT_EQ(copy["seq"], 2);
        EXPECT_EQ(copy["message"], "a");
        EXPECT_EQ(copy["manualHighlight"], true);
        EXPECT_EQ(copy["testTarget"], "chat-highlight");
        EXPECT_EQ(copy["id"], "chat-highlight-2-" + std::to_string(testing::START_MS));
        EXPECT_FALSE(copy.contains("ignored"));
        EXPECT_EQ(state.messageCount, 1);
    });
    EXPECT_TRUE(highlight_tiktok_message_body(app, 2, std::nullopt).has_value());
    auto supplied = highlight_tiktok_message_body(app, 99, Json { { "message", "m" } }).value();
    EXPECT_EQ(supplied["latestSeq"], 4);
    harness.with_state(
        [](TikTokState& state) { EXPECT_EQ(state.messages.back()["actions"], default_event_actions()); });
    for (auto message :
        { std::optional<Json> {}, std::optional<Json> { Json("text") }, std::optional<Json> { Json::array() } }) {
        auto missing = highlight_tiktok_message_body(app, 99, message).value();
        EXPECT_EQ(to_compact_json(missing), R"({"error":"message-not-found","latestSeq":4,"ok":false})");
    }
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events"), 1);
    EXPECT_EQ(harness.emitted().size(), 1u);
    // Highlights pass an events filter and never a paged query.
    auto filtered = messages_query(
        harness, args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "gift" }; }));
    EXPECT_EQ(filtered["messages"].size(), 3u);
    EXPECT_EQ(messages_query(harness, args_with([](MessagesQueryArgs& a) { a.limit = 50; }))["messages"].size(), 1u);
}

}
}
