/*
 * Posts test events through push_tiktok_test_event_body and compares its reply with the
 * TikTokState record and the live_events rows. The target, or an eventType in the options, decides
 * the kind of event; the event joins the record's messages, and the reply then reports whether its
 * row was stored. One test holds the database lock on a second thread to make that wait visible,
 * and another makes the insert fail. Each test builds its own SessionHarness, because sequence
 * numbers and totals carry on from one event to the next.
 */
#include "live_session/message_path.hpp"
#include "live_session/test_events.hpp"
#include "room_events.hpp"
#include "store/live_event_writer.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

namespace vanto::live_session {
namespace {

using namespace testing;

// A test event tells the streamer it is stored, so its reply waits for the commit; a room's
// event goes on at once and is committed with the next batch.
TEST(TestEvents, AnswerOnlyOnceTheEventIsCommitted)
{
    SessionHarness harness;
    harness.activate("budi-1");
    auto& app = *harness.app;
    ASSERT_TRUE(record_active_dock_session(app, "budi-1", "", DockRecordWriter::User).has_value());
    std::atomic<bool> holding { false };
    std::atomic<bool> release { false };
    // Holds the database lock until release is set, so no commit can finish while the main thread
    // looks at the queue. It must be joined after release is set; joining it earlier would wait
    // forever.
    std::thread holder([&] {
        auto held = harness.state->db.lock();
        holding = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The poster may start only once the lock is really held; otherwise its event could be
    // committed and answered before the checks below.
    while (!holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> answered { false };
    // A plain integer is enough: the poster writes it, and this thread reads it only after
    // poster.join().
    std::int64_t acknowledged = 0;
    std::thread poster([&] {
        auto reply = push_tiktok_test_event_body(app, "gift-alert", Json::object());
        ASSERT_TRUE(reply.has_value());
        acknowledged = (*reply)["latestSeq"].get<std::int64_t>();
        answered = true;
    });
    // The room's events do not wait for the database the test event waits for.
    for (int i = 0; i < 20; ++i)
        emit_tiktok_message(app, "like", nullptr, "menyukai live", Json::object());
    // The poster hands its event over on its own thread, at its own pace on a slow machine.
    auto const handed_over_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The queue should reach 21: the 20 likes emitted above plus the poster's gift. The ten-second
    // limit turns a lost event into a failed expectation instead of a test that hangs.
    while (app.event_writer->waiting() < 21u && std::chrono::steady_clock::now() < handed_over_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The gift is queued but the lock is still held, so the poster must still be inside its call.
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(app.event_writer->waiting(), 21u);

    release = true;
    holder.join();
    poster.join();
    // A failed ASSERT in the poster only leaves its lambda, not the test, so answered is what
    // proves that acknowledged was filled in.
    ASSERT_TRUE(answered.load());
    // Seen by another connection of the file, which sees committed rows only; no flush first.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((harness.folder / "vanto.db").c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(other, "SELECT event_type FROM live_events WHERE live_session_id = 'budi-1' AND seq = ?1",
            -1, &row, nullptr),
        SQLITE_OK);
    // The reply's latestSeq may belong to the gift alone. Likes share the same numbering, so
    // finding type "gift" under that number shows that the reply named its own row.
    sqlite3_bind_int64(row, 1, acknowledged);
    EXPECT_EQ(sqlite3_step(row), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(row, 0)), "gift");
    sqlite3_finalize(row);
    sqlite3_close(other);
}

// A database that refuses the row: the event is on the list the pages poll, but the streamer
// is told it is not stored instead of ok.
TEST(TestEvents, ADatabaseThatRefusesTheRowAnswersNotStored)
{
    SessionHarness harness;
    harness.activate("budi-1");
    // RAISE(ABORT) makes every insert into live_events fail while the rest of the database keeps
    // working.
    harness.sql("CREATE TRIGGER refuse_live_events BEFORE INSERT ON live_events BEGIN SELECT RAISE(ABORT, 'disk "
                "says no'); END");
    auto reply = push_tiktok_test_event_body(*harness.app, "gift-alert", Json::object());
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], "test-event-not-stored");
    EXPECT_EQ((*reply)["message"], "Event tes sudah dikirim ke overlay, tetapi tidak tersimpan di database.");
    // The number is used up although the row was refused, since the event is already on the list
    // in memory.
    EXPECT_EQ((*reply)["latestSeq"], 1);

    // Once the database takes rows again, a test is answered ok.
    harness.sql("DROP TRIGGER refuse_live_events");
    reply = push_tiktok_test_event_body(*harness.app, "gift-alert", Json::object());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["ok"], true);
    EXPECT_FALSE(reply->contains("error"));
}

TEST(TestEvents, EveryTarget)
{
    struct Case {
        char const* target;
        Json options;
        char const* event_type;
        char const* message;
        bool adds_join;
    };
    // Targets are matched with case, so "Gift-Alert" falls back to a chat message. An eventType
    // option is trimmed and wins over the target, as " like " does, but an unknown one such as
    // "Like" leaves the choice to the target. Whether a join is added is separate from the event
    // type: gifter-stage-highlight sends a gift and a join.
    std::vector<Case> cases {
        { "gift-alert", Json::object(), "gift", "mengirim Gift", false },
        { "game-interactive", Json::object(), "gift", "mengirim Gift", false },
        { "gifter-stage-highlight", Json::object(), "gift", "mengirim Gift", true },
        { "gift-stage-interactive", Json::object(), "message", "Halo dari desktop-native test", true },
        { "like-alert", Json::object(), "like", "menyukai live", false },
        { "like-scatter", Json::object(), "like", "menyukai live", false },
        { "share-test", Json::object(), "share", "membagikan live", false },
        { "follow-alert", Json::object(), "follow", "mulai mengikuti live", false },
        { "absen-heart-me", Json::object(), "absent", "Hadir di live", false },
        { "superfan-overlay", Json::object(), "superFan", "bergabung sebagai Superfan", false },
        { "join-info", Json::object(), "message", "Halo dari desktop-native test", true },
        { "viewer-counter", Json::object(), "message", "Halo dari desktop-native test", true },
        { "chat-highlight", Json::object(), "message", "Halo dari desktop-native test", false },
        { "chat-box", Json::object(), "message", "Halo dari desktop-native test", false },
        { "Gift-Alert", Json::object(), "message", "Halo dari desktop-native test", false },
        { "gift-alert", Json { { "eventType", " like " } }, "like", "menyukai live", false },
        { "gift-alert", Json { { "eventType", "Like" } }, "gift", "mengirim Gift", false },
        { "absen-heart-me", Json { { "eventType", "message" } }, "message", "Halo dari desktop-native test", false },
    };
    for (auto const& test : cases) {
        // A fresh harness for each case keeps latestSeq at 1 and the message list at one entry.
        SessionHarness harness;
        // Starting at 50 shows whether the event touched the viewer count: a case with a join ends
        // at 1, the others must leave 50 alone.
        harness.with_state([](TikTokState& state) { state.viewerCount = 50; });
        auto reply = push_tiktok_test_event_body(*harness.app, test.target, test.options);
        ASSERT_TRUE(reply.has_value()) << test.target;
        EXPECT_EQ((*reply)["eventType"], test.event_type) << test.target;
        EXPECT_EQ((*reply)["latestSeq"], 1);
        EXPECT_EQ((*reply)["latestJoinSeq"], test.adds_join ? 1 : 0) << test.target;
        harness.with_state([&](TikTokState& state) {
            ASSERT_EQ(state.messages.size(), 1u);
            auto const& payload = state.messages.back();
            EXPECT_EQ(payload["message"], test.message) << test.target;
            EXPECT_EQ(payload["testTarget"], test.target);
            // The std::string makes this a comparison of text; two char const* would be compared
            // by address.
            EXPECT_EQ(payload["manualHighlight"], std::string(test.target) == "chat-highlight");
            EXPECT_EQ(payload["displayName"], "VANTO Test");
            EXPECT_EQ(payload["badgeLevelUser"], 8);
            EXPECT_EQ(payload["username"], "vanto_" + std::to_string(testing::START_MS % 999));
            EXPECT_FALSE(payload["actions"].contains("debugEvent"));
            if (std::string(test.target) == "absen-heart-me") {
                EXPECT_EQ(payload["actions"]["absent"], true);
            }
            EXPECT_EQ(state.joins.size(), test.adds_join ? 1u : 0u);
            EXPECT_EQ(state.viewerCount, test.adds_join ? 1 : 50);
            // No session was activated here, so the event is filed under the default key, which
            // the row count below relies on too.
            EXPECT_EQ(state.liveSessionKey, "default-dock-session");
        });
        // No flush is needed before counting, because the reply came only after the commit.
        EXPECT_EQ(
            harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'default-dock-session'"), 1);
        EXPECT_TRUE(harness.emitted().empty());
        EXPECT_TRUE(harness.detected().empty());
    }
}

TEST(TestEvents, GiftAndLikeOptions)
{
    SessionHarness harness;
    auto& app = *harness.app;
    // A blank target becomes chat-box, which also prefixes the message id, while eventType still
    // makes the event a gift. Text options are trimmed; a giftCount of 0 comes out as 1 and a
    // diamondCount of 2.5 as 1000.
    auto gift_reply = push_tiktok_test_event_body(app, "  ",
        Json { { "eventType", "gift" }, { "giftName", " Galaksi " }, { "giftCount", 0 }, { "giftId", " 7 " },
            { "diamondCount", 2.5 } });
    EXPECT_EQ((*gift_reply)["target"], "chat-box");
    harness.with_state([](TikTokState& state) {
        auto const& actions = state.messages.back()["actions"];
        EXPECT_EQ(actions["giftName"], "Galaksi");
        EXPECT_EQ(actions["giftCount"], 1);
        EXPECT_EQ(actions["giftId"], "7");
        EXPECT_EQ(actions["diamondCount"], 1000);
        EXPECT_TRUE(state.messages.back()["id"].get<std::string>().starts_with("chat-box-"));
    });
    (void)push_tiktok_test_event_body(app, "like-alert", Json { { "likeCount", -4 } });
    // Unlike giftCount, likeCount is not raised to a minimum: -4 passes through.
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.messages.back()["actions"]["likeCount"], -4); });
    (void)push_tiktok_test_event_body(app, "like-alert", Json("not an object"));
    // Options that are not an object count as none given, so likeCount takes its default of 120.
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.messages.back()["actions"]["likeCount"], 120);
        // The total counts events, not likes: two posts give 2, whatever their likeCount.
        EXPECT_EQ(state.eventTotals.at("like"), 2);
    });
}

}
}
