/*
 * Feeds webcast events straight into map_tiktok_event, with no client or session task, and reads
 * what comes out: events emitted to the app, the shared TikTokState and, for joins, the database.
 * Room traffic becomes numbered message events, while connection events and viewer counts change
 * the state. The mapper acts only when the generation passed in matches the state, and it drops
 * chat and joins while the session is inactive. The tests therefore activate the harness or send
 * Connected first.
 */
#include "live_session/event_mapping.hpp"
#include "room_events.hpp"
#include "store/live_event_writer.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

using namespace testing;

// Each event must produce exactly one app event, numbered from 1 without gaps. The cases share one
// harness, so their order decides their seq.
TEST(EventMapping, RoomTrafficBecomesAppEvents)
{
    SessionHarness harness;
    harness.activate();
    struct Case {
        webcast::LiveEvent event;
        char const* event_type;
        char const* message;
        // A tag that selects the extra assertions in the loop below; it is not compared with the
        // payload itself.
        char const* actions_check;
    };
    webcast::WebcastSubNotifyMessage sub;
    // The username in the payload must come from this sender.
    sub.sender = webcast::Box<webcast::UserIdentity>(user_named("sender"));
    sub.subscribe_type = 1;
    sub.sub_month = 3;
    sub.exhibition_type = 2;
    sub.change_type = 4;
    // The upgrade count is absent from the message text, which lists the other four numbers, and
    // appears only among the actions.
    sub.upgrade_count = 9;
    webcast::WebcastSubscriptionNotifyMessage subscription;
    subscription.exhibition_type = 6;
    webcast::WebcastSocialMessage social;
    std::vector<Case> cases;
    cases.push_back({ chat("  halo  "), "message", "  halo  ", "" });
    // A like event with a count of 0 still stands for one like, so it is reported as 1, while 25
    // stays 25.
    cases.push_back({ like(0), "like", "menyukai live", "likeCount=1" });
    cases.push_back({ like(25), "like", "menyukai live", "likeCount=25" });
    cases.push_back({ events::Follow { webcast::Box<webcast::WebcastSocialMessage>(social) }, "follow",
        "mulai mengikuti live", "followed" });
    cases.push_back({ events::Share { webcast::Box<webcast::WebcastSocialMessage>(social) }, "share", "membagikan live",
        "shared" });
    // The gift name is trimmed before use, unlike the chat text above, which keeps its spaces.
    cases.push_back({ gift(" Galaxy "), "gift", "mengirim Galaxy", "gift" });
    cases.push_back({ events::SubNotify { webcast::Box<webcast::WebcastSubNotifyMessage>(sub) }, "subNotify",
        "SubNotify: subscribeType=1, subMonth=3, exhibitionType=2, changeType=4", "sub" });
    cases.push_back(
        { events::SubscriptionNotify { webcast::Box<webcast::WebcastSubscriptionNotifyMessage>(subscription) },
            "subscriptionNotify", "SubscriptionNotify: exhibitionType=6", "subscription" });

    std::int64_t seq = 0;
    for (auto& test : cases) {
        map_tiktok_event(*harness.app, std::move(test.event), 0);
        ++seq;
        auto emitted = harness.emitted();
        ASSERT_EQ(emitted.size(), static_cast<std::size_t>(seq)) << test.event_type;
        auto const& payload = emitted.back().payload;
        EXPECT_EQ(emitted.back().name, "vanto:tiktok-message");
        EXPECT_EQ(payload["eventType"], test.event_type);
        EXPECT_EQ(payload["message"], test.message);
        EXPECT_EQ(payload["seq"], seq);
        auto const& actions = payload["actions"];
        // These ten keys must be present whatever the event type, so a reader of the payload need
        // not test for them first.
        for (auto key : { "likeCount", "giftName", "giftCount", "giftId", "giftImageUrl", "diamondCount", "absent",
                 "followed", "shared", "debugEvent" })
            EXPECT_TRUE(actions.contains(key)) << test.event_type << " " << key;
        std::string check = test.actions_check;
        if (check == "likeCount=1") {
            EXPECT_EQ(actions["likeCount"], 1);
        }
        if (check == "likeCount=25") {
            EXPECT_EQ(actions["likeCount"], 25);
        }
        if (check == "followed") {
            EXPECT_EQ(actions["followed"], true);
        }
        if (check == "shared") {
            EXPECT_EQ(actions["shared"], true);
        }
        if (check == "gift") {
            EXPECT_EQ(actions["giftName"], "Galaxy");
            EXPECT_EQ(actions["giftCount"], 1);
            EXPECT_EQ(actions["giftId"], "5655");
            EXPECT_EQ(actions["giftImageUrl"], "https://img/gift.png");
            EXPECT_EQ(actions["diamondCount"], 1000);
        }
        if (check == "sub") {
            EXPECT_EQ(actions["debugEvent"], "SubNotify");
            EXPECT_EQ(actions["upgradeCount"], 9);
            EXPECT_EQ(payload["username"], "sender");
        }
        if (check == "subscription") {
            EXPECT_EQ(actions["debugEvent"], "SubscriptionNotify");
            EXPECT_EQ(actions["exhibitionType"], 6);
        }
    }
    // One detected entry per event, so the second output keeps step with the emitted one.
    EXPECT_EQ(harness.detected().size(), cases.size());
}

// Gifts with missing or odd data still give usable fields. The last argument of map_tiktok_event
// is the gift count, and a count of 0 emits nothing at all.
TEST(EventMapping, GiftCountsAndDetailsFallbacks)
{
    SessionHarness harness;
    harness.activate();
    map_tiktok_event(*harness.app, gift("Rose"), 0, 0);
    EXPECT_TRUE(harness.emitted().empty());

    // With no gift details the name falls back to "Gift", the image stays empty and the value
    // becomes 1, while the unset id is passed on as "0".
    webcast::WebcastGiftMessage bare;
    map_tiktok_event(*harness.app, events::Gift { webcast::Box<webcast::WebcastGiftMessage>(bare) }, 0, 3);
    auto actions = harness.emitted().back().payload["actions"];
    EXPECT_EQ(actions["giftName"], "Gift");
    EXPECT_EQ(actions["giftImageUrl"], "");
    EXPECT_EQ(actions["giftId"], "0");
    EXPECT_EQ(actions["giftCount"], 3);
    EXPECT_EQ(actions["diamondCount"], 1);

    // Here ensure() makes the details exist, but the name is blank and no image is set. The name
    // falls back as before, yet the image is now the placeholder path instead of an empty string.
    // A negative id is kept as it is.
    webcast::WebcastGiftMessage blank;
    blank.gift_id = -4;
    blank.gift_details.ensure().gift_name = "   ";
    map_tiktok_event(*harness.app, events::Gift { webcast::Box<webcast::WebcastGiftMessage>(blank) }, 0);
    actions = harness.emitted().back().payload["actions"];
    EXPECT_EQ(actions["giftName"], "Gift");
    EXPECT_EQ(actions["giftImageUrl"], "/img_placeholder.png");
    EXPECT_EQ(actions["giftId"], "-4");

    // This gift name sets the absent flag, and the value of 7 from the message is used as given.
    map_tiktok_event(*harness.app, gift("Heart Me", 7), 0);
    actions = harness.emitted().back().payload["actions"];
    EXPECT_EQ(actions["absent"], true);
    EXPECT_EQ(actions["diamondCount"], 7);
}

// Runs one state through connecting, retrying, viewer updates, joins and the different endings.
// The steps build on each other, so moving one changes what the later ones should see.
TEST(EventMapping, ConnectionPhasesViewersAndJoins)
{
    SessionHarness harness;
    // Old values are planted first, so that the checks can tell a field that was cleared from one
    // that was left alone.
    harness.with_state([](TikTokState& state) {
        state.generation = 4;
        state.roomId = "old";
        state.lastWarning = "w";
        state.lastError = "e";
    });
    auto& app = *harness.app;
    // An empty room id does not overwrite the known one, but the connection still counts and
    // clears the old warning and error.
    map_tiktok_event(app, events::Connected { "" }, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.roomId, "old");
        EXPECT_EQ(state.status, "connected");
        EXPECT_TRUE(state.isConnected && state.active && !state.isConnecting);
        EXPECT_EQ(state.lastWarning, "");
        EXPECT_EQ(state.lastError, "");
    });
    // The three numbers are the delay in seconds, the attempt and the highest attempt, giving "2/8
    // dalam 4 detik". The session stays active during a retry.
    map_tiktok_event(app, events::Reconnecting { 4, 2, 8 }, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.status, "connecting");
        EXPECT_EQ(state.lastWarning, "Koneksi TikTok terputus, mencoba ulang 2/8 dalam 4 detik.");
        EXPECT_TRUE(state.active);
    });
    map_tiktok_event(app, events::Connected { "room-9" }, 4);
    // Planted for the Disconnected event without a reason further down, which must not touch it.
    harness.with_state([](TikTokState& state) { state.lastWarning = "kept"; });
    // A negative viewer count is stored as 0.
    map_tiktok_event(app, viewers(-3, 10), 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.viewerCount, 0);
        EXPECT_EQ(state.totalViewerCount, 10);
    });
    map_tiktok_event(app, viewers(50, 20), 3); // stale generation: ignored
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.viewerCount, 0); });

    // One join more than the list holds. The oldest entry is dropped, so the front has seq 2,
    // while the counters go on to 301. Each join also raises the viewer count from 0, and the
    // total ends at 301, not 311, so joins are not simply added to the earlier 10.
    for (int i = 0; i < 301; ++i)
        map_tiktok_event(app, join("viewer" + std::to_string(i)), 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.joinSeq, 301);
        EXPECT_EQ(state.joinCount, 301);
        EXPECT_EQ(state.viewerCount, 301);
        EXPECT_EQ(state.totalViewerCount, 301);
        ASSERT_EQ(state.joins.size(), 300u);
        EXPECT_EQ(state.joins.front()["seq"], 2);
        EXPECT_EQ(state.joins.back()["message"], "bergabung ke live");
    });
    // Joins go out under their own event name and leave no rows in live_events.
    auto emitted = harness.emitted();
    ASSERT_EQ(emitted.size(), 301u);
    EXPECT_EQ(emitted.front().name, "vanto:tiktok-join");
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events"), 0);

    map_tiktok_event(app, events::Disconnected { std::nullopt }, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.status, "disconnected");
        EXPECT_EQ(state.roomId, "");
        EXPECT_FALSE(state.active);
        EXPECT_EQ(state.lastWarning, "kept");
    });
    // Connected makes the session active again under the same generation, so the next ending
    // starts from a live state.
    map_tiktok_event(app, events::Connected { "room-9" }, 4);
    map_tiktok_event(app, events::Disconnected { "user not found: x" }, 4);
    harness.with_state(
        [](TikTokState& state) { EXPECT_TRUE(state.lastWarning.starts_with("Room TikTok Live tidak ditemukan.")); });
    map_tiktok_event(app, events::Connected { "room-9" }, 4);
    // Unlike Disconnected, the end of the live keeps the room id, though the session becomes
    // inactive as well.
    map_tiktok_event(app, events::LiveEnded {}, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.lastWarning, "Live TikTok sudah berakhir.");
        EXPECT_EQ(state.roomId, "room-9");
        EXPECT_FALSE(state.active);
    });
    // Inactive: room traffic and joins change nothing.
    map_tiktok_event(app, chat("late"), 4);
    map_tiktok_event(app, join("late"), 4);
    // Still the 301 joins from before, so neither late event was emitted.
    EXPECT_EQ(harness.emitted().size(), 301u);
}

}
}
