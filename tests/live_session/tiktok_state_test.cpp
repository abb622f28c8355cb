/*
 * Checks the connection fields of TikTokState and the status JSON built from it.
 * set_connection_phase has to write the status text and both flags in one call, so that they
 * cannot contradict each other, and tiktok_status_json has to give exactly the agreed text for a
 * fresh record.
 */
#include "live_session/tiktok_state.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

TEST(ConnectionPhase, SetsTheStatusAndBothFlagsTogether)
{
    struct Case {
        ConnectionPhase phase;
        char const* status;
        bool connected;
        bool connecting;
    };
    Case const cases[] {
        { ConnectionPhase::Disconnected, "disconnected", false, false },
        { ConnectionPhase::Connecting, "connecting", false, true },
        { ConnectionPhase::Connected, "connected", true, false },
        { ConnectionPhase::Error, "error", false, false },
    };
    for (auto const& row : cases) {
        // Names the row in a failure message, as all four share the same expectations.
        SCOPED_TRACE(row.status);
        // Start from a record whose three fields disagree, to see each one overwritten.
        TikTokState state;
        state.status = "stale";
        state.isConnected = !row.connected;
        state.isConnecting = !row.connecting;
        set_connection_phase(state, row.phase);
        EXPECT_EQ(state.status, row.status);
        EXPECT_EQ(state.isConnected, row.connected);
        EXPECT_EQ(state.isConnecting, row.connecting);
    }
}

TEST(TikTokStatus, FreshRecordHasExactlyTheFourteenKeysInOrder)
{
    // The clock's start time must come back as updatedAt in the JSON below.
    ManualClock clock(1'765'000'000'000);
    auto state = set_tiktok_disconnected(clock);
    // These three changes must not show in the JSON: messageCount stays 0 although the list holds
    // an entry, and generation and active have no key.
    state.messages.push_back(Json::object());
    state.generation = 3;
    state.active = true;
    EXPECT_EQ(to_compact_json(tiktok_status_json(state)),
        R"({"isConnected":false,"isConnecting":false,"joinCount":0,"lastError":"","lastMessageAt":0,"lastWarning":"","liveSessionKey":"","messageCount":0,"roomId":"","status":"disconnected","totalViewerCount":0,"updatedAt":1765000000000,"username":"","viewerCount":0})");
}

}
}
