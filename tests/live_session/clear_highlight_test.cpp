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
#include <future>
#include <gtest/gtest.h>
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
        harness.activate("held-1");
        auto& app = *harness.app;
        for (auto const* text : { "a", "b", "c" })
            map_tiktok_event(app, chat(text), 0);
        harness.flush_events();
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
        harness.activate("held-1");
        auto& app = *harness.app;
        for (auto const* text : { "a", "b", "c" })
            map_tiktok_event(app, chat(text), 0);
        harness.flush_events();

        test_support::WriteHold hold(harness.folder / "vanto.db");
        std::promise<void> waiting;
        std::promise<void> go;
        auto go_on = go.get_future().share();
        app.before_clear_waits = [&] {
            waiting.set_value();
            go_on.wait_for(60s);
        };
        auto clear = std::async(std::launch::async, [&] { return clear_tiktok_messages_body(app); });
        bool const reached = waiting.get_future().wait_for(60s) == std::future_status::ready;
        auto poll = std::async(std::launch::async, [&] {
            auto status = get_tiktok_status_body(app);
            return std::pair { get_tiktok_messages_body(app, {}), status.has_value() };
        });
        bool const answered = reached && poll.wait_for(60s) == std::future_status::ready;
        go.set_value();
        ASSERT_TRUE(reached) << "the clear never came to wait for the database";
        ASSERT_TRUE(answered) << "a poll waited for the clear";
        auto [messages, status_read] = poll.get();
        ASSERT_TRUE(messages.has_value()) << messages.error().text();
        EXPECT_EQ(listed_seqs(*messages), (std::vector<std::int64_t> { 1, 2, 3 }));
        EXPECT_TRUE(status_read);

        if (row.let_go)
            hold.release();
        auto cleared = clear.get();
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
