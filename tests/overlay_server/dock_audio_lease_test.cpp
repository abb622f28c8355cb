/*
 * Drives claims and releases of the dock audio lease on the fixture's hand-moved clock and checks
 * who may play. Claims build up in shared state within a test, so the order of the calls and clock
 * steps decides each expected owner.
 */
#include "overlay_fixture.hpp"
#include "overlay_server/dock_audio_lease.hpp"

#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using namespace vanto::overlay::test_fixture;

using DockLease = OverlayFixture;

}

TEST_F(DockLease, OwnerOrderAndLapseEdge)
{
    EXPECT_EQ(claim("main-a", "main")["canPlay"], true);
    clock->advance(std::chrono::milliseconds(1000));
    auto main_b = claim("main-b", "main");
    EXPECT_EQ(main_b["canPlay"], false);
    EXPECT_EQ(main_b["ownerClientId"], "main-a");
    // Counted from this call: main-a claimed 1,000 ms ago, so its own claim would give only 4,000
    // more.
    EXPECT_EQ(main_b["expiresAt"], clock->unix_ms() + 5000);
    clock->advance(std::chrono::milliseconds(10));
    // main-a renews: main-b now holds the older claim and owns the audio.
    EXPECT_EQ(claim("main-a", "main")["canPlay"], false);
    // The newest claim wins here, because a dialog outranks a main client whatever their ages.
    auto dialog = claim("dock", "dialog");
    EXPECT_EQ(dialog["canPlay"], true);
    EXPECT_EQ(claim("main-b", "main")["ownerClientType"], "dialog");

    // The dialog's claim is exactly 5,000 ms old: it still counts.
    clock->advance(std::chrono::milliseconds(5000));
    auto at_edge = claim("main-a", "main");
    EXPECT_EQ(at_edge["ownerClientId"], "dock");
    // One millisecond later it has lapsed and is swept.
    clock->advance(std::chrono::milliseconds(1));
    // main-b last claimed at the same moment as the dialog, so it has lapsed too and main-a is
    // left.
    auto after_edge = claim("main-a", "main");
    EXPECT_EQ(after_edge["ownerClientType"], "main");
    EXPECT_EQ(own.dock_audio_leases.lock().value()->count("dock"), 0u);
}

TEST_F(DockLease, ClientIdAndTypeRules)
{
    EXPECT_EQ(claim_dock_audio_lease(context, Json { { "clientId", "   " } }).value(),
        (Json { { "canPlay", false }, { "error", "missing-client-id" }, { "ok", false } }));
    EXPECT_EQ(claim_dock_audio_lease(context, Json::array()).value()["error"], "missing-client-id");
    EXPECT_EQ(claim(" x ", "Main")["clientType"], "url");
    EXPECT_EQ(claim("x", "")["clientId"], "x");
    EXPECT_EQ(claim_dock_audio_lease(context, Json { { "clientId", "y" }, { "clientType", 5 } }).value()["clientType"],
        "url");
    std::string long_id(120, 'z');
    EXPECT_EQ(claim(long_id, "dialog")["clientId"], std::string(96, 'z'));

    EXPECT_EQ(release_dock_audio_lease(context, Json { { "clientId", " " } }).value(), (Json { { "ok", true } }));
    // Releases by the shortened id, the one the claim was kept under. Were that dialog claim still
    // held, the main claim below could not play.
    EXPECT_EQ(release_dock_audio_lease(context, Json { { "clientId", std::string(96, 'z') } }).value(),
        (Json { { "ok", true } }));
    EXPECT_EQ(claim("x", "main")["canPlay"], true);
}
