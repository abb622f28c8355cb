/*
 * Sends TikTok events through a SessionHarness and checks what reaches the in-memory state, the
 * emitted messages and the database. Events enter through map_tiktok_event or emit_tiktok_message,
 * get their number in the active dock session, and are stored by the event writer. The dock
 * session record, kept under "dock" and "active_session", decides which session they belong to.
 * Tests flush the writer where later steps depend on its batch having been handled.
 */
#include "live_session/connect.hpp"
#include "live_session/event_mapping.hpp"
#include "live_session/message_path.hpp"
#include "live_session/payloads.hpp"
#include "room_events.hpp"
#include "store/kv_store.hpp"
#include "store/live_event_writer.hpp"
#include "store/live_events.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace vanto::live_session {
namespace {

using namespace testing;

TEST(MessagePath, NumbersCountsKeepsAndStoresEvents)
{
    SessionHarness harness;
    harness.activate("");
    auto& app = *harness.app;
    // 41 events already stored under the dock's session continue its numbering.
    ASSERT_TRUE(set_active_dock_session(*harness.state, "dock-a", "x").has_value());
    // Numbers 1 to 41 are taken, so the chat below must become 42.
    for (int seq = 1; seq <= 41; ++seq)
        app.event_writer->hand_over(stored_event("dock-a", seq, Json { { "seq", seq } }));
    // Puts the 41 rows in the store before the first live event has to continue from them.
    ASSERT_TRUE(app.event_writer->flush().has_value());
    map_tiktok_event(app, chat("halo"), 0);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.liveSessionKey, "dock-a");
        EXPECT_EQ(state.messageSeq, 42);
        EXPECT_EQ(state.messageCount, 42);
    });
    // The gifts take numbers 43 to 542 and the like takes 543. Memory keeps the newest 500
    // messages, 44 to 543, so the chat and the first gift have left the list. The totals still
    // count them, but not the 41 seeded events.
    for (int i = 0; i < 500; ++i)
        map_tiktok_event(app, gift("Rose"), 0);
    map_tiktok_event(app, like(3), 0);
    harness.with_state([](TikTokState& state) {
        ASSERT_EQ(state.messages.size(), 500u);
        EXPECT_EQ(state.messages.front()["seq"], 44);
        EXPECT_EQ(state.messages.back()["seq"], 543);
        EXPECT_EQ(state.eventTotals,
            (std::map<std::string, std::int64_t> { { "gift", 500 }, { "like", 1 }, { "message", 1 } }));
    });
    // The limit of 500 applies to memory only. The table holds the 41 seeded rows plus one chat,
    // 500 gifts and one like.
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'dock-a'"), 41 + 502);
    EXPECT_EQ(harness.count_rows(
                  "SELECT total FROM live_event_totals WHERE live_session_id = 'dock-a' AND event_type = 'gift'"),
        500);
    // One like event can carry several likes: like(3) is a single row with count 3, while the
    // event total above rises by 1.
    EXPECT_EQ(harness.count_rows("SELECT count FROM live_events WHERE seq = 543"), 3);
    auto dock = store::kv_get(harness.state->store(), "dock", "active_session");
    ASSERT_TRUE(dock && *dock);
    EXPECT_EQ((**dock)["username"], "");
}

TEST(MessagePath, DockSessionRecordForms)
{
    SessionHarness harness;
    struct Case {
        std::optional<Json> record;
        char const* expected;
    };
    // The first case needs a store without a record, so it must stay first: each later case
    // overwrites the same key. A session id with text keeps its spaces, a blank or non-string one
    // gives the default, and a bare string is taken as the id.
    std::vector<Case> cases {
        { std::nullopt, "default-dock-session" },
        { Json { { "sessionId", " abc " } }, " abc " },
        { Json { { "sessionId", "   " } }, "default-dock-session" },
        { Json { { "sessionId", 5 } }, "default-dock-session" },
        { Json::object(), "default-dock-session" },
        { Json("plain"), "plain" },
    };
    for (auto const& test : cases) {
        if (test.record) {
            ASSERT_TRUE(store::kv_put(harness.state->store(), "dock", "active_session", *test.record).has_value());
        }
        // The fallback "error" matches no expected value, so a failed read cannot pass for a
        // default.
        EXPECT_EQ(get_active_dock_session(*harness.state).value_or("error"), test.expected);
    }
}

// After the local key was replaced the dock's record no longer opens: events go on under the
// default dock session, and only the user's connecting replaces the record, which may still
// be read again with the key it was sealed under.
TEST(MessagePath, ADockRecordSealedUnderAReplacedKeyReadsAsTheDefaultAndIsKept)
{
    SessionHarness harness;
    store::LocalKey old_key {};
    old_key.fill(0x5A);
    store::PayloadCipher replaced_key(old_key);
    // Shares the harness's database and differs in the cipher, so the record lands where the
    // harness looks but cannot be opened with its key.
    store::StoreRef old_store {
        .db = harness.state->db, .cipher = replaced_key, .clock = *harness.state->clock, .log = harness.state->log
    };
    ASSERT_TRUE(store::kv_put(old_store, "dock", "active_session", Json { { "sessionId", "old-live" } }).has_value());
    // Reads the record's sealed bytes without opening them, so it can be compared even though its
    // key was replaced.
    auto sealed = [&] { return store::kv_get_sealed(harness.state->store(), "dock", "active_session").value(); };
    auto const before = sealed();
    EXPECT_EQ(get_active_dock_session(*harness.state).value_or("error"), "default-dock-session");

    harness.activate("");
    auto& app = *harness.app;
    map_tiktok_event(app, chat("halo"), 0);
    map_tiktok_event(app, chat("lagi"), 0);
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.liveSessionKey, "default-dock-session"); });
    ASSERT_TRUE(app.event_writer->flush().has_value());
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'default-dock-session'"), 2);
    // Identical bytes show that two stored events left the record alone.
    EXPECT_EQ(sealed(), before);

    ASSERT_TRUE(record_active_dock_session(app, "budi-1", "budi", DockRecordWriter::User).has_value());
    EXPECT_EQ(get_active_dock_session(*harness.state).value_or("error"), "budi-1");
}

// The program's dock record rides with the events. A batch dropped for want of room (here the
// file size limit a user may set, at its lowest) loses it; the next event of the same session
// then hands it over again instead of taking it as written.
TEST(MessagePath, ADockRecordDroppedWithItsBatchIsHandedOverAgain)
{
    SessionHarness harness;
    auto& app = *harness.app;
    // Empties the write-ahead log, so the next write has to make a file grow and runs into the
    // limit.
    harness.sql("PRAGMA wal_checkpoint(TRUNCATE)");
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error instead.
    auto const handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    auto no_room = before;
    no_room.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &no_room), 0);
    // Both results are checked only after the limit is restored, because a failed ASSERT returns
    // at once and would leave the limit on for later tests.
    auto recorded = record_active_dock_session(app, "dock-b", "", DockRecordWriter::Program);
    auto flushed = app.event_writer->flush();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    (void)std::signal(SIGXFSZ, handler);
    ASSERT_TRUE(recorded.has_value());
    // The flush reports success even though its batch was dropped, so the missing record below is
    // the only sign of the loss.
    ASSERT_TRUE(flushed.has_value());
    EXPECT_FALSE(store::kv_get(harness.state->store(), "dock", "active_session")->has_value());

    ASSERT_TRUE(record_active_dock_session(app, "dock-b", "", DockRecordWriter::Program).has_value());
    ASSERT_TRUE(app.event_writer->flush().has_value());
    auto dock = store::kv_get(harness.state->store(), "dock", "active_session");
    ASSERT_TRUE(dock && *dock);
    EXPECT_EQ((**dock)["sessionId"], "dock-b");
}

TEST(MessagePath, InactiveOrBrokenLockDropsTheEvent)
{
    SessionHarness harness;
    // The harness has not been activated yet, so the event is neither emitted nor stored.
    emit_tiktok_message(*harness.app, "message", nullptr, "x", default_event_actions());
    EXPECT_TRUE(harness.emitted().empty());
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events"), 0);
    harness.activate();
    // Only giftName is given. The emitted event keeps it and has the absent debugEvent filled in
    // as an empty string.
    Json actions { { "giftName", "keep" } };
    emit_tiktok_message(*harness.app, "gift", nullptr, "x", actions);
    EXPECT_EQ(harness.emitted().back().payload["actions"]["giftName"], "keep");
    EXPECT_EQ(harness.emitted().back().payload["actions"]["debugEvent"], "");
    testing::break_lock(harness.state->tiktok);
    emit_tiktok_message(*harness.app, "message", nullptr, "x", default_event_actions());
    // The one message is the gift from before the lock broke.
    EXPECT_EQ(harness.emitted().size(), 1u);
    EXPECT_EQ(get_tiktok_status_body(*harness.app).error().text(), "TikTok state lock failed.");
}

}
}
