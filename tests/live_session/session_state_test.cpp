/*
 * Runs the live session over a real database in a temporary folder, a manual clock and scripted
 * clients, and checks what reaches the in-memory state, the store, the emitted events and the
 * query replies. Room events enter through map_tiktok_event, which ignores those of an old
 * generation, while test events and highlights have entry points of their own. The tests share no
 * state, as each builds its own SessionHarness. A background writer commits the events later, so
 * stored rows are read after a flush, except where a test checks that the commit has already
 * happened.
 */
#include "live_session/clear_highlight.hpp"
#include "live_session/connect.hpp"
#include "live_session/event_mapping.hpp"
#include "live_session/message_path.hpp"
#include "live_session/payloads.hpp"
#include "live_session/queries.hpp"
#include "live_session/session_end.hpp"
#include "live_session/test_events.hpp"
#include "session_fixture.hpp"
#include "store/kv_store.hpp"
#include "store/live_event_writer.hpp"
#include "store/live_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <limits>
#include <set>
#include <thread>

namespace vanto::live_session {
namespace {

using testing::SessionHarness;
namespace events = webcast::events;

webcast::UserIdentity user_named(std::string unique_id)
{
    webcast::UserIdentity user;
    user.unique_id = std::move(unique_id);
    // Reads the field and not the parameter, which the line above has moved from.
    user.nickname = "Nick " + user.unique_id;
    user.user_id = 77;
    return user;
}

webcast::LiveEvent chat(std::string comment, std::string user = "budi")
{
    webcast::WebcastChatMessage message;
    message.user = webcast::Box<webcast::UserIdentity>(user_named(user));
    message.comment = std::move(comment);
    return events::Chat { webcast::Box<webcast::WebcastChatMessage>(std::move(message)) };
}

// The icon list starts with a blank address, so a mapped image shows that blanks are passed over.
// With diamonds left at 0 the message states no value of its own, yet "Galaxy" is expected to come
// out as 1000.
webcast::LiveEvent gift(std::string name, std::int32_t diamonds = 0, std::int32_t gift_id = 5655)
{
    webcast::WebcastGiftMessage message;
    message.user = webcast::Box<webcast::UserIdentity>(user_named("gifter"));
    message.gift_id = gift_id;
    // This reference points into the message, so it must not be used once the message has been
    // moved below.
    auto& details = message.gift_details.ensure();
    details.gift_name = std::move(name);
    details.diamond_count = diamonds;
    webcast::Image icon;
    icon.url_list = { "", "https://img/gift.png" };
    details.icon = webcast::Box<webcast::Image>(icon);
    return events::Gift { webcast::Box<webcast::WebcastGiftMessage>(std::move(message)) };
}

// Sets no user, unlike chat, gift and join, so mapping a like also covers a missing sender.
webcast::LiveEvent like(std::int32_t count)
{
    webcast::WebcastLikeMessage message;
    message.like_count = count;
    return events::Like { webcast::Box<webcast::WebcastLikeMessage>(std::move(message)) };
}

webcast::LiveEvent join(std::string user)
{
    webcast::WebcastMemberMessage message;
    message.user = webcast::Box<webcast::UserIdentity>(user_named(std::move(user)));
    return events::Join { webcast::Box<webcast::WebcastMemberMessage>(std::move(message)) };
}

webcast::LiveEvent viewers(std::int64_t viewer_count, std::int64_t total)
{
    webcast::WebcastRoomUserSeqMessage message;
    message.viewer_count = viewer_count;
    message.total_user = total;
    return events::RoomUserSeq { webcast::Box<webcast::WebcastRoomUserSeqMessage>(std::move(message)) };
}

// Starts from default arguments and lets the callback change some of them, so a test names just
// the fields it is about.
template<class Setup>
MessagesQueryArgs args_with(Setup setup)
{
    MessagesQueryArgs args;
    setup(args);
    return args;
}

// Asks for the same poll as a body and as text and expects the same characters from both. The two
// calls read the state one after the other, so nothing may add events meanwhile. A failed body is
// reported and answered with a default Json, which lets the test run on to its own checks.
Json messages_query(SessionHarness& harness, MessagesQueryArgs args = {})
{
    // The reply reads stored rows and totals; the events before it are stored first.
    harness.flush_events();
    auto reply = get_tiktok_messages_body(*harness.app, args);
    if (!reply)
        ADD_FAILURE() << reply.error().text();
    // The overlay route's text, made from the events' kept texts, is the body written out.
    auto text = get_tiktok_messages_text(*harness.app, args);
    if (reply && text)
        EXPECT_EQ(*text, to_compact_json(*reply));
    else if (text)
        ADD_FAILURE() << "the text answered where the body failed";
    return reply.value_or(Json());
}

// Maps the events one by one and checks the newest emission after each. The 0 passed along is the
// generation of a session that has not gone through a connect; an event with a stale generation
// would be dropped.
TEST(EventMapping, RoomTrafficBecomesAppEvents)
{
    SessionHarness harness;
    harness.activate();
    // actions_check picks the block below that looks at this case's actions, and a blank one
    // leaves it at the shared keys. The event is moved out when it is mapped, so a case can be
    // used once.
    struct Case {
        webcast::LiveEvent event;
        char const* event_type;
        char const* message;
        char const* actions_check;
    };
    webcast::WebcastSubNotifyMessage sub;
    sub.sender = webcast::Box<webcast::UserIdentity>(user_named("sender"));
    sub.subscribe_type = 1;
    sub.sub_month = 3;
    sub.exhibition_type = 2;
    sub.change_type = 4;
    // Absent from the expected message text, and looked for in the actions as upgradeCount
    // instead.
    sub.upgrade_count = 9;
    webcast::WebcastSubscriptionNotifyMessage subscription;
    subscription.exhibition_type = 6;
    webcast::WebcastSocialMessage social;
    std::vector<Case> cases;
    // Chat text keeps its spaces, while the gift name " Galaxy " below is trimmed before it goes
    // into the message.
    cases.push_back({ chat("  halo  "), "message", "  halo  ", "" });
    // A like that carries a count of 0 is reported as one like.
    cases.push_back({ like(0), "like", "menyukai live", "likeCount=1" });
    cases.push_back({ like(25), "like", "menyukai live", "likeCount=25" });
    cases.push_back({ events::Follow { webcast::Box<webcast::WebcastSocialMessage>(social) }, "follow", "mulai mengikuti live", "followed" });
    cases.push_back({ events::Share { webcast::Box<webcast::WebcastSocialMessage>(social) }, "share", "membagikan live", "shared" });
    cases.push_back({ gift(" Galaxy "), "gift", "mengirim Galaxy", "gift" });
    cases.push_back({ events::SubNotify { webcast::Box<webcast::WebcastSubNotifyMessage>(sub) }, "subNotify",
        "SubNotify: subscribeType=1, subMonth=3, exhibitionType=2, changeType=4", "sub" });
    cases.push_back({ events::SubscriptionNotify { webcast::Box<webcast::WebcastSubscriptionNotifyMessage>(subscription) },
        "subscriptionNotify", "SubscriptionNotify: exhibitionType=6", "subscription" });

    std::int64_t seq = 0;
    for (auto& test : cases) {
        map_tiktok_event(*harness.app, std::move(test.event), 0);
        ++seq;
        auto emitted = harness.emitted();
        // One emission per mapped event keeps the seq, the number of emissions and the case number
        // equal, so a dropped or doubled event shows up at the case that caused it.
        ASSERT_EQ(emitted.size(), static_cast<std::size_t>(seq)) << test.event_type;
        auto const& payload = emitted.back().payload;
        EXPECT_EQ(emitted.back().name, "vanto:tiktok-message");
        EXPECT_EQ(payload["eventType"], test.event_type);
        EXPECT_EQ(payload["message"], test.message);
        EXPECT_EQ(payload["seq"], seq);
        auto const& actions = payload["actions"];
        // These keys have to be present whatever the event type, so a reader of the actions can
        // rely on them even where an event has nothing to put in.
        for (auto key : { "likeCount", "giftName", "giftCount", "giftId", "giftImageUrl", "diamondCount", "absent", "followed", "shared", "debugEvent" })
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
    // The harness's detector records the payload and then returns a failure, so a full count also
    // shows that a failed detection does not stop the events after it.
    EXPECT_EQ(harness.detected().size(), cases.size());
}

// The last argument of map_tiktok_event is the gift count: 0 emits nothing, 3 is taken over, and
// leaving it out gives a giftCount of 1, as the test above expects. The remaining gifts check what
// stands in for missing details.
TEST(EventMapping, GiftCountsAndDetailsFallbacks)
{
    SessionHarness harness;
    harness.activate();
    map_tiktok_event(*harness.app, gift("Rose"), 0, 0);
    EXPECT_TRUE(harness.emitted().empty());

    // A gift without details: the name falls back to "Gift", the image to an empty address and the
    // unset id to "0".
    webcast::WebcastGiftMessage bare;
    map_tiktok_event(*harness.app, events::Gift { webcast::Box<webcast::WebcastGiftMessage>(bare) }, 0, 3);
    auto actions = harness.emitted().back().payload["actions"];
    EXPECT_EQ(actions["giftName"], "Gift");
    EXPECT_EQ(actions["giftImageUrl"], "");
    EXPECT_EQ(actions["giftId"], "0");
    EXPECT_EQ(actions["giftCount"], 3);
    EXPECT_EQ(actions["diamondCount"], 1);

    // Here the details exist but hold a blank name and no icon. The name falls back as before, yet
    // the image is now the placeholder. A negative id is passed on as text.
    webcast::WebcastGiftMessage blank;
    blank.gift_id = -4;
    blank.gift_details.ensure().gift_name = "   ";
    map_tiktok_event(*harness.app, events::Gift { webcast::Box<webcast::WebcastGiftMessage>(blank) }, 0);
    actions = harness.emitted().back().payload["actions"];
    EXPECT_EQ(actions["giftName"], "Gift");
    EXPECT_EQ(actions["giftImageUrl"], "/img_placeholder.png");
    EXPECT_EQ(actions["giftId"], "-4");

    // A gift of this name sets absent, and its own diamond count of 7 is kept instead of a
    // fallback value.
    map_tiktok_event(*harness.app, gift("Heart Me", 7), 0);
    actions = harness.emitted().back().payload["actions"];
    EXPECT_EQ(actions["absent"], true);
    EXPECT_EQ(actions["diamondCount"], 7);
}

// Takes one session through its phases under generation 4. The steps build on each other: after an
// end, another Connected event has to make the session active again before the next end can be
// checked, and the counts carry over from step to step.
TEST(EventMapping, ConnectionPhasesViewersAndJoins)
{
    SessionHarness harness;
    harness.with_state([](TikTokState& state) {
        state.generation = 4;
        state.roomId = "old";
        state.lastWarning = "w";
        state.lastError = "e";
    });
    auto& app = *harness.app;
    // A Connected event with a blank room id keeps the room already known, while the old warning
    // and error are cleared.
    map_tiktok_event(app, events::Connected { "" }, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.roomId, "old");
        EXPECT_EQ(state.status, "connected");
        EXPECT_TRUE(state.isConnected && state.active && !state.isConnecting);
        EXPECT_EQ(state.lastWarning, "");
        EXPECT_EQ(state.lastError, "");
    });
    // The numbers are the delay in seconds, the attempt and the highest attempt, which the warning
    // shows as "2/8 dalam 4 detik". The session stays active while it waits to try again.
    map_tiktok_event(app, events::Reconnecting { 4, 2, 8 }, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.status, "connecting");
        EXPECT_EQ(state.lastWarning, "Koneksi TikTok terputus, mencoba ulang 2/8 dalam 4 detik.");
        EXPECT_TRUE(state.active);
    });
    map_tiktok_event(app, events::Connected { "room-9" }, 4);
    // Put in by hand to see that a later disconnect without a reason leaves the warning as it is.
    harness.with_state([](TikTokState& state) { state.lastWarning = "kept"; });
    // The negative viewer count is held at 0, while the total is taken as given.
    map_tiktok_event(app, viewers(-3, 10), 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.viewerCount, 0);
        EXPECT_EQ(state.totalViewerCount, 10);
    });
    map_tiktok_event(app, viewers(50, 20), 3); // stale generation: ignored
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.viewerCount, 0); });

    // One join more than the list holds: seq 1 drops out and the list runs from 2 to 301, while
    // joinSeq and joinCount go on to 301. The viewer counts follow the number of joins, not the
    // length of the list.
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
    auto emitted = harness.emitted();
    ASSERT_EQ(emitted.size(), 301u);
    EXPECT_EQ(emitted.front().name, "vanto:tiktok-join");
    // Joins are emitted to the page but take no row in the store.
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events"), 0);

    map_tiktok_event(app, events::Disconnected { std::nullopt }, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.status, "disconnected");
        EXPECT_EQ(state.roomId, "");
        EXPECT_FALSE(state.active);
        EXPECT_EQ(state.lastWarning, "kept");
    });
    map_tiktok_event(app, events::Connected { "room-9" }, 4);
    // A disconnect that gives a reason replaces the warning with the readable text for it, here
    // the one for a room that was not found.
    map_tiktok_event(app, events::Disconnected { "user not found: x" }, 4);
    harness.with_state([](TikTokState& state) { EXPECT_TRUE(state.lastWarning.starts_with("Room TikTok Live tidak ditemukan.")); });
    map_tiktok_event(app, events::Connected { "room-9" }, 4);
    // The end of the live stops the session but keeps its room id, unlike the first disconnect
    // above, which cleared it.
    map_tiktok_event(app, events::LiveEnded {}, 4);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.lastWarning, "Live TikTok sudah berakhir.");
        EXPECT_EQ(state.roomId, "room-9");
        EXPECT_FALSE(state.active);
    });
    // Inactive: room traffic and joins change nothing.
    map_tiktok_event(app, chat("late"), 4);
    map_tiktok_event(app, join("late"), 4);
    EXPECT_EQ(harness.emitted().size(), 301u);
}

// A message event for the session's own writer, which stores every live event.
store::PendingLiveEvent stored_event(std::string session, std::int64_t seq, Json payload)
{
    return store::PendingLiveEvent { .live_session_id = std::move(session), .seq = seq, .event_type = "message",
        .payload = std::make_shared<Json const>(std::move(payload)), .handed_over_ms = 0, .payload_text = nullptr };
}

// The seqs add up as follows: 1 to 41 are stored beforehand, the chat is 42, the gifts are 43 to
// 542 and the like is 543. The list keeps the newest 500, so it starts at 44, while the store
// keeps all 543.
TEST(MessagePath, NumbersCountsKeepsAndStoresEvents)
{
    SessionHarness harness;
    // The blank key makes the first event take over the session that the dock record names.
    harness.activate("");
    auto& app = *harness.app;
    // 41 events already stored under the dock's session continue its numbering.
    ASSERT_TRUE(set_active_dock_session(*harness.state, "dock-a", "x").has_value());
    // Handed straight to the writer, these rows go past the in-memory state, so a next seq of 42
    // can come from the store alone.
    for (int seq = 1; seq <= 41; ++seq)
        app.event_writer->hand_over(stored_event("dock-a", seq, Json { { "seq", seq } }));
    // The rows have to be in the store before the first event is numbered, or there would be
    // nothing to continue from.
    ASSERT_TRUE(app.event_writer->flush().has_value());
    map_tiktok_event(app, chat("halo"), 0);
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.liveSessionKey, "dock-a");
        EXPECT_EQ(state.messageSeq, 42);
        EXPECT_EQ(state.messageCount, 42);
    });
    for (int i = 0; i < 500; ++i)
        map_tiktok_event(app, gift("Rose"), 0);
    map_tiktok_event(app, like(3), 0);
    harness.with_state([](TikTokState& state) {
        ASSERT_EQ(state.messages.size(), 500u);
        EXPECT_EQ(state.messages.front()["seq"], 44);
        EXPECT_EQ(state.messages.back()["seq"], 543);
        // The message total is 1 although messageCount reached 42: these totals leave out the 41
        // rows that went straight to the writer.
        EXPECT_EQ(state.eventTotals, (std::map<std::string, std::int64_t> { { "gift", 500 }, { "like", 1 }, { "message", 1 } }));
    });
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'dock-a'"), 41 + 502);
    EXPECT_EQ(harness.count_rows("SELECT total FROM live_event_totals WHERE live_session_id = 'dock-a' AND event_type = 'gift'"), 500);
    // The count column of a like holds its number of likes, here 3.
    EXPECT_EQ(harness.count_rows("SELECT count FROM live_events WHERE seq = 543"), 3);
    auto dock = store::kv_get(harness.state->store(), "dock", "active_session");
    ASSERT_TRUE(dock && *dock);
    // The username in the record is blank because activate sets a session key but no username.
    EXPECT_EQ((**dock)["username"], "");
}

// The cases write over the same key one after another, so the case without a record has to come
// first.
TEST(MessagePath, DockSessionRecordForms)
{
    SessionHarness harness;
    struct Case {
        std::optional<Json> record;
        char const* expected;
    };
    // A usable id is returned with its spaces, but one made of nothing else falls back to the
    // default, as do a number and a missing field. A record that is a plain string is taken as the
    // id itself.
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
        EXPECT_EQ(get_active_dock_session(*harness.state).value_or("error"), test.expected);
    }
}

// Covers the two ways an event is dropped: the session is not active, or its state cannot be
// locked. Neither one leaves an emission behind.
TEST(MessagePath, InactiveOrBrokenLockDropsTheEvent)
{
    SessionHarness harness;
    emit_tiktok_message(*harness.app, "message", nullptr, "x", default_event_actions());
    EXPECT_TRUE(harness.emitted().empty());
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events"), 0);
    harness.activate();
    // A partial set of actions. Its own giftName has to survive while the missing debugEvent is
    // filled in as blank.
    Json actions { { "giftName", "keep" } };
    emit_tiktok_message(*harness.app, "gift", nullptr, "x", actions);
    EXPECT_EQ(harness.emitted().back().payload["actions"]["giftName"], "keep");
    EXPECT_EQ(harness.emitted().back().payload["actions"]["debugEvent"], "");
    // From here on the event is dropped quietly, whereas the status query reports the failure. No
    // with_state call may follow, since it would throw on the broken lock.
    testing::break_lock(harness.state->tiktok);
    emit_tiktok_message(*harness.app, "message", nullptr, "x", default_event_actions());
    EXPECT_EQ(harness.emitted().size(), 1u);
    EXPECT_EQ(get_tiktok_status_body(*harness.app).error().text(), "TikTok state lock failed.");
}

// Seqs 1 to 3 are both stored and on the list, 4 is a highlight kept in memory and 5 is put in
// without passing the writer. The reply has to join both sources in seq order without repeating
// the first three.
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
    // Seqs 4 and 5 are left out of the totals, so the totals need not add up to the number of
    // messages in the reply.
    EXPECT_EQ(reply["eventTotals"], (Json { { "gift", 1 }, { "like", 1 }, { "message", 1 } }));
    EXPECT_EQ(reply["status"]["liveSessionKey"], "budi-1");

    // since is exclusive: 3 answers seqs 4 and 5.
    auto since = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.since = 3; }));
    EXPECT_EQ(since["messages"].size(), 2u);

    // The events filter: stored rows by type, in-memory highlights exempt.
    auto filtered = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "gift" }; }));
    seqs.clear();
    for (auto const& event : filtered["messages"])
        seqs.push_back(event["seq"].get<std::int64_t>());
    // The gift and the highlighted chat message. Seq 5 sits on the same list but is no highlight,
    // so the filter drops it.
    EXPECT_EQ(seqs, (std::vector<std::int64_t> { 2, 4 }));

    // Paged queries answer stored rows only.
    auto paged = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.limit = 0; }));
    // Setting a limit, even 0, makes the query paged. The 0 acts as 1, and the newest stored row
    // comes first in line.
    ASSERT_EQ(paged["messages"].size(), 1u);
    EXPECT_EQ(paged["messages"][0]["seq"], 3);
    auto offset = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.limit = 10'000; a.offset = -3; }));
    // The negative offset acts like none at all, so the three stored rows are answered.
    EXPECT_EQ(offset["messages"].size(), 3u);
    auto typed = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "message" }; a.event_type = "gift"; }));
    ASSERT_EQ(typed["messages"].size(), 1u);
    // When both filters are given, event_type decides and the events list is ignored.
    EXPECT_EQ(typed["messages"][0]["eventType"], "gift");
    auto blank_type = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.event_type = "  "; }));
    // A type made of spaces counts as no type, so this is the plain poll again, with the in-memory
    // events included.
    EXPECT_EQ(blank_type["messages"].size(), 5u);
    // The names in the list are not trimmed: " message" misses both plain messages, and the blank
    // entry does not open the filter to everything.
    auto blank_items = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { " message", "  " }; }));
    EXPECT_EQ(blank_items["messages"].size(), 1u); // only the highlight passes
}

// The reply from the in-memory list, where it covers the poll, is the one the stored rows
// give: each case is answered twice, the second time with the list declared incomplete.
void expect_memory_answers_as_the_store(SessionHarness& harness, std::string const& when)
{
    // A since of 2 or 30 falls inside the list in one test and past its end in another, while
    // 1'000'000 is past the end in all of them. The last query joins a since with a filter.
    std::vector<MessagesQueryArgs> queries {
        {},
        args_with([](MessagesQueryArgs& a) { a.since = 2; }),
        args_with([](MessagesQueryArgs& a) { a.since = 30; }),
        args_with([](MessagesQueryArgs& a) { a.since = 1'000'000; }),
        args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "gift" }; }),
        args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "message", "like" }; a.since = 1; }),
    };
    for (std::size_t i = 0; i < queries.size(); ++i) {
        // Taken first, while the list still states the seq from which it is complete.
        auto answered = messages_query(harness, queries[i]);
        std::int64_t cover_from = 0;
        harness.with_state([&](TikTokState& state) {
            cover_from = state.messagesCoverFrom;
            // Coverage that starts this high reaches none of the queries, which forces the reply
            // to be made from the stored rows.
            state.messagesCoverFrom = std::numeric_limits<std::int64_t>::max();
        });
        auto stored = messages_query(harness, queries[i]);
        // Put back right after the query. Otherwise the next round would compare the store with
        // itself and pass without testing the list.
        harness.with_state([&](TikTokState& state) { state.messagesCoverFrom = cover_from; });
        // Compared as text, so the order of the events and the form of their numbers count as well
        // as the values.
        EXPECT_EQ(answered.dump(), stored.dump()) << when << ", query " << i;
    }
}

// Takes the seqs in the order of the reply, so a comparison also catches events that are repeated
// or out of order.
std::vector<std::int64_t> reply_seqs(Json const& reply)
{
    std::vector<std::int64_t> seqs;
    for (auto const& event : reply["messages"])
        seqs.push_back(event["seq"].get<std::int64_t>());
    return seqs;
}

// Takes the list through its states in turn: empty, holding all events, having lost the oldest,
// and started over by a clear.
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
    // Unlike the highlight made above from seq 1, this test event is also written to the store,
    // under seq 5.
    ASSERT_TRUE(push_tiktok_test_event_body(app, "chat-highlight", Json::object()).has_value());
    expect_memory_answers_as_the_store(harness, "events and highlights");

    // Past the list's bound the oldest events are only stored.
    // Past the list's bound the oldest events are only stored; a highlight takes a place on
    // the list that no stored row fills, so the store then holds one row the list lost.
    for (int i = 0; i < 520; ++i)
        map_tiktok_event(app, chat(fmt::format("busy {}", i)), 0);
    // The highlight gets seq 526 and pushes out seq 26, which leaves 27 to 526 on the list. Seq 30
    // is still there to be copied.
    ASSERT_TRUE(highlight_tiktok_message_body(app, 30, std::nullopt).has_value());
    expect_memory_answers_as_the_store(harness, "more events than the list keeps");
    // The newest 500 stored rows, 26 to 525, and the highlight 526. The list alone holds 500, so
    // this count shows that row 26 was fetched from the store.
    EXPECT_EQ(messages_query(harness)["messages"].size(), 501u);

    // The clear restarts the numbering, so the new event is seq 1 and the queries with a since of
    // 1 or more answer no messages.
    ASSERT_TRUE(clear_tiktok_messages_body(app).has_value());
    map_tiktok_event(app, chat("after clear"), 0);
    expect_memory_answers_as_the_store(harness, "after a clear");
}

// The real check is the comparison of text and body inside messages_query. The seqs just confirm
// that the events came through.
TEST(Queries, KeptTextsOfBrokenTextAndOddNumbersMatchTheBody)
{
    SessionHarness harness;
    harness.activate();
    map_tiktok_event(*harness.app, chat("one"), 0);
    // Events the list keeps exactly as given: a cut UTF-8 sequence is written as U+FFFD in both
    // forms, and numbers keep their kind.
    harness.with_state([](TikTokState& state) {
        // Raised to match the events added below, which skip the usual numbering.
        state.messageSeq = 4;
        state.messages.push_back(Json { { "seq", 2 }, { "eventType", "message" }, { "message", std::string("caf\xC3") } });
        // The large number is 9223372036854775808, which fits an unsigned 64-bit integer but not a
        // signed one, and 0.1 has no exact binary form, so a change of number kind on one of the
        // two paths would show.
        state.messages.push_back(Json { { "seq", 3 }, { "eventType", "like" }, { "ratio", 0.1 }, { "big", std::uint64_t { 1 } << 63 } });
        state.messages.push_back(Json { { "seq", 4 }, { "eventType", "gift" }, { "nested", Json { { "b", Json::array({ 1, "x" }) }, { "a", nullptr } } } });
    });
    auto reply = messages_query(harness);
    EXPECT_EQ(reply_seqs(reply), (std::vector<std::int64_t> { 1, 2, 3, 4 }));
    // Runs the comparison once more with a filter, which seqs 3 and 4 pass. The reply itself is
    // not needed.
    messages_query(harness, args_with([](MessagesQueryArgs& a) { a.since = 2; a.events = std::vector<std::string> { "gift", "like" }; }));
}

TEST(Queries, StoredRowsOfAnAdoptedSessionStillAnswer)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    for (auto const* text : { "one", "two", "three" })
        map_tiktok_event(app, chat(text), 0);
    // The writer has to finish with these events before the state that produced them is replaced,
    // so the new run finds three stored rows.
    harness.flush_events();
    // A new run: the in-memory record starts empty and adopts the dock's session, whose rows
    // are only in the store.
    harness.with_state([](TikTokState& state) { state = TikTokState {}; });
    // With a blank key the next event looks to the recorded session, so "four" continues as seq 4
    // instead of starting at 1.
    harness.activate("");
    map_tiktok_event(app, chat("four"), 0);
    EXPECT_EQ(reply_seqs(messages_query(harness)), (std::vector<std::int64_t> { 1, 2, 3, 4 }));
    // A since of 2 reaches back before the fresh list, which starts at seq 4, so row 3 has to come
    // from the store even though the list is not empty.
    EXPECT_EQ(reply_seqs(messages_query(harness, args_with([](MessagesQueryArgs& a) { a.since = 2; }))), (std::vector<std::int64_t> { 3, 4 }));
    expect_memory_answers_as_the_store(harness, "an adopted session");
}

// Joins and messages are numbered apart, so the chat that arrives third is message 1 while the
// newest join is 2. The combined route can leave out either list or both.
TEST(Queries, JoinsAndTheEventsRoute)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    map_tiktok_event(app, join("a"), 0);
    map_tiktok_event(app, join("b"), 0);
    map_tiktok_event(app, chat("hi"), 0);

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
    // Wants neither list. The reply then has zeros and an empty status in place of the session's
    // values, and the last check shows that it does not depend on the state's lock.
    EventsQueryArgs none_wanted { .joins = false, .messages = false };
    auto neither = get_tiktok_events_body(app, none_wanted).value();
    EXPECT_EQ(to_compact_json(neither),
        R"({"eventTotals":{},"joinClearSeq":0,"joins":[],"latestJoinSeq":0,"latestMessageSeq":0,"messageClearSeq":0,"messages":[],"ok":true,"status":{}})");
    auto join_since = get_tiktok_events_body(app, { .join_since = 1 }).value();
    EXPECT_EQ(join_since["joins"].size(), 1u);
    auto message_since = get_tiktok_events_body(app, { .messages_args = { .since = 1 } }).value();
    // The one message has seq 1, which a since of 1 leaves out.
    EXPECT_EQ(message_since["messages"].size(), 0u);

    // Comes last because the state cannot be read after it.
    testing::break_lock(harness.state->tiktok);
    EXPECT_EQ(get_tiktok_events_body(app, {}).error().text(), "TikTok state lock failed.");
    EXPECT_TRUE(get_tiktok_events_body(app, none_wanted).has_value());
}

// Seqs start at 1 again after a clear while clearSeq goes on counting, so clearSeq is what tells
// the new seq 1 from the old one.
TEST(ClearAndHighlight, ClearStartsTheListsOver)
{
    SessionHarness harness;
    harness.activate("");
    auto& app = *harness.app;
    map_tiktok_event(app, chat("a"), 0);
    map_tiktok_event(app, join("j"), 0);
    map_tiktok_event(app, gift("Rose"), 0);
    // A row of another session, to show that a clear is limited to the current one.
    app.event_writer->hand_over(stored_event("other", 1, Json::object()));
    ASSERT_TRUE(app.event_writer->flush().has_value());
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.liveSessionKey, "default-dock-session"); });

    auto first = clear_tiktok_messages_body(app).value();
    // This clear finds nothing left to remove and still raises clearSeq.
    auto second = clear_tiktok_messages_body(app).value();
    EXPECT_EQ(to_compact_json(first), R"({"clearSeq":1,"latestSeq":0,"ok":true})");
    EXPECT_EQ(second["clearSeq"], 2);
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'default-dock-session'"), 0);
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_event_totals WHERE live_session_id = 'default-dock-session'"), 0);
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
    // Joins, totals and seqs were reset but the session stayed connected, so the next chat is
    // taken as usual and starts the numbering over.
    map_tiktok_event(app, chat("b"), 0);
    EXPECT_EQ(harness.emitted().back().payload["seq"], 1);

    testing::break_lock(harness.state->db);
    // The clear reports the database failure, but its in-memory part is done by then: clearSeq
    // goes to 3 and the list is empty. A caller must not take the error to mean that nothing
    // changed.
    EXPECT_EQ(clear_tiktok_messages_body(app).error().text(), "Database lock failed.");
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.clearSeq, 3);
        EXPECT_TRUE(state.messages.empty());
    });
}

// Twenty-four threads add events while four others make 40 clears in all. Events from before the
// last clear may rightly be gone, so the checks look at what remains after it and at replies known
// to be later.
TEST(ClearAndHighlight, ClearsRacingEventsKeepSeqsUniqueAndLoseNothingAcknowledgedAfter)
{
    SessionHarness harness;
    harness.activate("race-1");
    auto& app = *harness.app;
    constexpr int WRITERS = 24;
    constexpr int CLEARERS = 4;
    constexpr int CLEARS_EACH = 10;
    constexpr int TOTAL_CLEARS = CLEARERS * CLEARS_EACH;
    // Goes up after a clear has returned, so a reading of 40 means that no clear is still running.
    std::atomic<int> clears_done { 0 };

    struct Acknowledged {
        std::int64_t seq;
        bool after_every_clear;
    };
    // One list per writer, so the threads can add to them without a lock. They are read after the
    // threads have been joined.
    std::vector<std::vector<Acknowledged>> acknowledged(WRITERS);
    std::vector<std::thread> threads;
    for (int writer = 0; writer < WRITERS; ++writer) {
        threads.emplace_back([&, writer] {
            int after_last_clear = 0;
            // A writer goes on for 15 rounds after the last clear, so that some events outlive it.
            // The bound of 2'000 ends the loop if a clearer stops early on a failed assertion and
            // the count never reaches 40.
            for (int round = 0; round < 2'000 && after_last_clear < 15; ++round) {
                // Read before the event is posted. Read afterwards, it could be true for an event
                // that the last clear had already removed.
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
                // The pauses spread the clears over the writers' work instead of letting them all
                // run at the start.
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
        // The surrounding block ends the statement and frees the database lock before count_rows
        // below takes that lock again.
        auto database = harness.state->db.lock();
        auto rows = (*database)->prepare("SELECT seq FROM live_events WHERE live_session_id = 'race-1' ORDER BY seq");
        while (rows->step().value())
            stored.push_back(rows->column_int64(0));
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t seq = 1; seq <= latest; ++seq)
        expected.push_back(seq);
    // A seq given twice, a gap, or a row left over from before the clear would break this
    // equality.
    EXPECT_EQ(stored, expected);
    // Rows and totals are kept in separate tables, so this catches a clear that reset one of them
    // without the other.
    EXPECT_EQ(harness.count_rows("SELECT SUM(total) FROM live_event_totals WHERE live_session_id = 'race-1'"), latest);
    std::set<std::int64_t> stored_set(stored.begin(), stored.end());
    for (auto const& acknowledgements : acknowledged) {
        for (auto const& event : acknowledgements) {
            // An event acknowledged earlier may have been cleared since and its seq given out
            // again, so nothing is expected of it here.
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

// A test event tells the streamer it is stored, so its reply waits for the commit; a room's
// event goes on at once and is committed with the next batch.
TEST(TestEvents, AnswerOnlyOnceTheEventIsCommitted)
{
    SessionHarness harness;
    harness.activate("budi-1");
    auto& app = *harness.app;
    // Recorded first, so the events below do not need the database on their own while another
    // thread holds it.
    ASSERT_TRUE(record_active_dock_session(app, "budi-1", "").has_value());
    std::atomic<bool> holding { false };
    std::atomic<bool> release { false };
    std::thread holder([&] {
        // The lock is held until this lambda returns, which keeps the writer from storing anything
        // in the meantime.
        auto held = harness.state->db.lock();
        holding = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Without this wait the test event could be posted before the lock is taken, and be committed
    // and answered at once.
    while (!holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> answered { false };
    std::int64_t acknowledged = 0;
    std::thread poster([&] {
        auto reply = push_tiktok_test_event_body(app, "gift-alert", Json::object());
        ASSERT_TRUE(reply.has_value());
        // Stored before answered is set, and read on the main thread after the poster has been
        // joined.
        acknowledged = (*reply)["latestSeq"].get<std::int64_t>();
        answered = true;
    });
    // The room's events do not wait for the database the test event waits for.
    for (int i = 0; i < 20; ++i)
        emit_tiktok_message(app, "like", nullptr, "menyukai live", Json::object());
    // Gives the poster time to hand over its event and reach its wait. A reply that did not wait
    // for the commit would be in by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered.load());
    // The 20 likes and the one test event, none of them stored yet.
    EXPECT_EQ(app.event_writer->waiting(), 21u);

    release = true;
    holder.join();
    poster.join();
    ASSERT_TRUE(answered.load());
    // Seen by another connection of the file, which sees committed rows only; no flush first.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((harness.folder / "vanto.db").c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT event_type FROM live_events WHERE live_session_id = 'budi-1' AND seq = ?1", -1, &row, nullptr),
        SQLITE_OK);
    // The test event competes with the likes for its seq, so its row is looked up by the seq from
    // the reply. SQLite counts bound parameters from 1 but result columns from 0.
    sqlite3_bind_int64(row, 1, acknowledged);
    EXPECT_EQ(sqlite3_step(row), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(row, 0)), "gift");
    // The statement has to go first, because sqlite3_close refuses to close a connection that
    // still has open statements.
    sqlite3_finalize(row);
    sqlite3_close(other);
}

TEST(ConnectAndDisconnect, DisconnectAnswersOnceTheEventsAreStored)
{
    SessionHarness harness;
    harness.activate("budi-1");
    auto& app = *harness.app;
    // Once the dock record names the session, events need the database only through the
    // writer. Another thread holds the database lock, so the events wait, and lets go while
    // the disconnect is under way.
    ASSERT_TRUE(record_active_dock_session(app, "budi-1", "").has_value());
    std::atomic<bool> holding { false };
    std::atomic<bool> release { false };
    std::thread holder([&] {
        auto held = harness.state->db.lock();
        holding = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 300; ++i)
        emit_tiktok_message(app, "like", nullptr, "menyukai live", Json::object());
    // All 300 are still waiting, so emitting them did not block on the database lock.
    EXPECT_EQ(app.event_writer->waiting(), 300u);
    // Another thread has to let go of the lock, as the disconnect below blocks this one until the
    // events are stored.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    ASSERT_TRUE(disconnect_tiktok_body(harness.app).has_value());
    holder.join();
    releaser.join();
    EXPECT_EQ(app.event_writer->waiting(), 0u);
    // Read directly and not through count_rows, whose flush would store late events and so hide a
    // disconnect that returned too early.
    auto database = harness.state->db.lock();
    auto rows = (*database)->prepare("SELECT COUNT(*), MAX(seq) FROM live_events WHERE live_session_id = 'budi-1'");
    ASSERT_TRUE(rows->step().value());
    EXPECT_EQ(rows->column_int64(0), 300);
    EXPECT_EQ(rows->column_int64(1), 300);
}

// A highlight is a new event on the in-memory list with a seq of its own. It is not stored, not
// emitted and not added to messageCount, so the single chat stays the one row and the one emission
// to the end.
TEST(ClearAndHighlight, HighlightCopiesOrCompletesAMessage)
{
    SessionHarness harness;
    harness.activate();
    auto& app = *harness.app;
    map_tiktok_event(app, chat("a"), 0);
    // Seq 1 is on the list, so it is copied and the message passed along is not used.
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
    // A highlight can itself be highlighted, and the copy takes seq 3.
    EXPECT_TRUE(highlight_tiktok_message_body(app, 2, std::nullopt).has_value());
    // Seq 99 is not on the list, so the supplied message is used. It has no actions of its own and
    // gets the default ones.
    auto supplied = highlight_tiktok_message_body(app, 99, Json { { "message", "m" } }).value();
    EXPECT_EQ(supplied["latestSeq"], 4);
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.messages.back()["actions"], default_event_actions()); });
    // No message, a plain text and an array are refused alike. latestSeq stays at 4, so a refusal
    // uses up no seq.
    for (auto message : { std::optional<Json> {}, std::optional<Json> { Json("text") }, std::optional<Json> { Json::array() } }) {
        auto missing = highlight_tiktok_message_body(app, 99, message).value();
        EXPECT_EQ(to_compact_json(missing), R"({"error":"message-not-found","latestSeq":4,"ok":false})");
    }
    EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events"), 1);
    EXPECT_EQ(harness.emitted().size(), 1u);
    // Highlights pass an events filter and never a paged query.
    auto filtered = messages_query(harness, args_with([](MessagesQueryArgs& a) { a.events = std::vector<std::string> { "gift" }; }));
    // The three highlights at seqs 2, 3 and 4. The chat at seq 1 does not pass the gift filter.
    EXPECT_EQ(filtered["messages"].size(), 3u);
    EXPECT_EQ(messages_query(harness, args_with([](MessagesQueryArgs& a) { a.limit = 50; }))["messages"].size(), 1u);
}

// A fresh harness for each case keeps the message seq at 1 and the join seq at 0 or 1. The target
// chooses the event type unless the options name one that is known.
TEST(TestEvents, EveryTarget)
{
    struct Case {
        char const* target;
        Json options;
        char const* event_type;
        char const* message;
        bool adds_join;
    };
    // The last four cases are the exceptions. Targets are matched with their case, so "Gift-Alert"
    // becomes a plain message. The option " like " is trimmed and used, "Like" is not known and
    // leaves the choice to the target, and a valid "message" overrides the target's own type.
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
        SessionHarness harness;
        // A marker value: it stays at 50 unless the target adds a join, which sets the count to
        // that single join.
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
            EXPECT_EQ(payload["manualHighlight"], std::string(test.target) == "chat-highlight");
            EXPECT_EQ(payload["displayName"], "VANTO Test");
            EXPECT_EQ(payload["badgeLevelUser"], 8);
            // START_MS modulo 999 is 766, so the manual clock makes this name vanto_766.
            EXPECT_EQ(payload["username"], "vanto_" + std::to_string(testing::START_MS % 999));
            // Room events have this key even when it is blank, but test events go without it.
            EXPECT_FALSE(payload["actions"].contains("debugEvent"));
            if (std::string(test.target) == "absen-heart-me") {
                // This holds for the overridden case too: absent follows the target and not the
                // event type.
                EXPECT_EQ(payload["actions"]["absent"], true);
            }
            EXPECT_EQ(state.joins.size(), test.adds_join ? 1u : 0u);
            EXPECT_EQ(state.viewerCount, test.adds_join ? 1 : 50);
            EXPECT_EQ(state.liveSessionKey, "default-dock-session");
        });
        // The session was never activated, yet the test event is stored under the default session,
        // where a room event would have been dropped.
        EXPECT_EQ(harness.count_rows("SELECT COUNT(*) FROM live_events WHERE live_session_id = 'default-dock-session'"), 1);
        // Test events reach the list and the store, but they are neither emitted nor passed to the
        // song request detection.
        EXPECT_TRUE(harness.emitted().empty());
        EXPECT_TRUE(harness.detected().empty());
    }
}

TEST(TestEvents, GiftAndLikeOptions)
{
    SessionHarness harness;
    auto& app = *harness.app;
    // The blank target becomes "chat-box", and eventType turns the event into a gift. The name and
    // the id are trimmed, a count of 0 becomes 1, and the fractional diamond count gives way to
    // 1000.
    auto gift_reply = push_tiktok_test_event_body(app, "  ",
        Json { { "eventType", "gift" }, { "giftName", " Galaksi " }, { "giftCount", 0 }, { "giftId", " 7 " }, { "diamondCount", 2.5 } });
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
    // Unlike the gift count, a like count below 1 is kept as it was given.
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.messages.back()["actions"]["likeCount"], -4); });
    (void)push_tiktok_test_event_body(app, "like-alert", Json("not an object"));
    harness.with_state([](TikTokState& state) {
        // Options that are not an object count as empty, which leaves the default of 120 likes.
        EXPECT_EQ(state.messages.back()["actions"]["likeCount"], 120);
        EXPECT_EQ(state.eventTotals.at("like"), 2);
    });
}

// A started client whose events come from a script: each is handed over only when the
// session task takes it (an unbuffered channel), then the channel ends unless kept open.
asio::awaitable<live::LiveResult<live::LiveClientHandle>> scripted_client(std::vector<webcast::LiveEvent> script, bool keep_open = false)
{
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<live::LiveEventChannel>(executor, 0);
    // The feeder gets what it needs as parameters, which are kept in the coroutine's frame.
    // Captures would live in the lambda object, which is gone once this function ends while the
    // feeder is still running.
    auto feeder = [](std::shared_ptr<live::LiveEventChannel> channel, std::vector<webcast::LiveEvent> script, bool keep_open) -> asio::awaitable<void> {
        for (auto& event : script) {
            // as_tuple hands back the error instead of throwing it, so the feeder ends quietly if
            // the channel is closed while it waits.
            auto [error] = co_await channel->async_send(boost::system::error_code {}, std::move(event), asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
        }
        // With keep_open the session sees no end of events, so its task goes on until something
        // else, such as a disconnect, ends it.
        if (!keep_open)
            channel->close();
    };
    // Spawned and not awaited: the session cannot take events before it has the handle, so waiting
    // here for the script to finish would never end.
    asio::co_spawn(executor, feeder(channel, std::move(script), keep_open), asio::detached);
    co_return live::LiveClientHandle(channel, nullptr);
}

TEST(ConnectAndDisconnect, StateTransitions)
{
    LiveSessionAppOptions options;
    options.start_client = [](live::LiveClientConfig config) -> asio::awaitable<live::LiveResult<live::LiveClientHandle>> {
        EXPECT_EQ(config.language, "id");
        EXPECT_EQ(config.region, "ID");
        EXPECT_EQ(config.max_retries, 8u);
        std::vector<webcast::LiveEvent> script;
        script.push_back(events::Connected { "room-1" });
        co_return co_await scripted_client(std::move(script), true);
    };
    SessionHarness harness(std::move(options));
    // A recognisable value to show that a connect carries clearSeq over although it sets up a new
    // session.
    harness.with_state([](TikTokState& state) { state.clearSeq = 7; });

    // Nothing is left of this name once the spaces and @ signs are gone. That is answered with ok
    // set to false instead of an error result, and it uses up no generation: the connect below
    // still gets 1.
    auto empty = connect_tiktok_body(harness.app, " @@ ").value();
    EXPECT_EQ(empty["ok"], false);
    EXPECT_EQ(empty["error"], "TikTok username wajib diisi.");
    EXPECT_EQ(empty["status"]["status"], "disconnected");

    // The name is taken out of the link with its capital letter kept, and the session key is that
    // name with the clock's time added.
    auto reply = connect_tiktok_body(harness.app, "https://www.tiktok.com/@Budi/live").value();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["username"], "Budi");
    EXPECT_EQ(reply["status"]["status"], "connecting");
    EXPECT_EQ(reply["status"]["liveSessionKey"], "Budi-" + std::to_string(testing::START_MS));
    EXPECT_EQ(get_active_dock_session(*harness.state).value(), "Budi-" + std::to_string(testing::START_MS));
    // The client's events arrive on the runtime thread, so the state has to be polled. Each look
    // takes the lock briefly and leaves room for the session task.
    ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.with_state([](TikTokState& s) { return s.status == "connected"; }); }));
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.roomId, "room-1");
        EXPECT_EQ(state.generation, 1u);
        EXPECT_EQ(state.clearSeq, 7);
    });

    // The disconnect keeps the username, clears the room id and raises the generation to 2, which
    // makes anything still coming from the old task stale.
    auto status = disconnect_tiktok_body(harness.app).value();
    EXPECT_EQ(status["status"], "disconnected");
    EXPECT_EQ(status["username"], "Budi");
    EXPECT_EQ(status["roomId"], "");
    // The old session's task ends at once, without another event from the server.
    ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.app->sessions.running() == 0; }));
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.generation, 2u);
        EXPECT_FALSE(state.active);
        EXPECT_EQ(state.lastWarning, "");
    });
}

TEST(ConnectAndDisconnect, SessionTaskEndsAndRecordsWhy)
{
    struct Case {
        std::vector<webcast::LiveEvent> script;
        char const* warning;
    };
    std::vector<Case> cases;
    // An empty script closes the channel before any Connected event, which has a text different
    // from an end after connecting.
    cases.push_back({ {}, CLOSED_BEFORE_CONNECTING_TEXT });
    {
        std::vector<webcast::LiveEvent> script;
        script.push_back(events::Connected { "r" });
        script.push_back(chat("hi"));
        cases.push_back({ std::move(script), ENDED_AFTER_CONNECTING_TEXT });
    }
    {
        std::vector<webcast::LiveEvent> script;
        script.push_back(events::Connected { "r" });
        script.push_back(events::Reconnecting { 2, 1, 8 });
        // The reason given here has to survive the close of the channel that follows it, which
        // would otherwise bring in the general text for an ended session.
        script.push_back(events::Disconnected { "WebSocket closed by peer" });
        cases.push_back({ std::move(script), "Koneksi WebSocket ke TikTok gagal" });
    }
    for (auto& test : cases) {
        // The lambda moves the script out when it runs, so this client serves a single connect.
        auto script = std::make_shared<std::vector<webcast::LiveEvent>>(std::move(test.script));
        LiveSessionAppOptions options;
        options.start_client = [script](live::LiveClientConfig) -> asio::awaitable<live::LiveResult<live::LiveClientHandle>> {
            co_return co_await scripted_client(std::move(*script));
        };
        SessionHarness harness(std::move(options));
        ASSERT_TRUE(connect_tiktok_body(harness.app, "budi").has_value());
        // The task has to be over before the warning is read, since it may still write the state
        // while it ends.
        ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.app->sessions.running() == 0; }));
        harness.with_state([&](TikTokState& state) {
            EXPECT_EQ(state.status, "disconnected");
            EXPECT_TRUE(state.lastWarning.starts_with(test.warning)) << state.lastWarning;
        });
    }
}

TEST(ConnectAndDisconnect, FailedStartAndStaleGeneration)
{
    // Shared with the client lambda, so the test can choose the next failure between connects on
    // the same harness.
    auto outcome = std::make_shared<std::optional<live::LiveClientError>>(live::LiveClientError::host_not_online("no active room"));
    LiveSessionAppOptions options;
    options.start_client = [outcome](live::LiveClientConfig) -> asio::awaitable<live::LiveResult<live::LiveClientHandle>> {
        co_return std::unexpected(**outcome);
    };
    SessionHarness harness(std::move(options));
    harness.with_state([](TikTokState& state) { state.lastWarning = "old"; });
    ASSERT_TRUE(connect_tiktok_body(harness.app, "budi").has_value());
    ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.with_state([](TikTokState& s) { return s.status == "error"; }); }));
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.lastError, "Akun TikTok ditemukan, tapi live stream sedang offline.");
        EXPECT_FALSE(state.isConnecting);
        EXPECT_FALSE(state.active);
    });

    struct FailureCase {
        live::LiveClientError error;
        char const* text;
    };
    // connection_closed has no readable text and comes through as it is. Some of the other texts
    // go on with the technical detail, so the loop compares just their start.
    std::vector<FailureCase> failures {
        { live::LiveClientError::user_not_found("budi"), "Room TikTok Live tidak ditemukan." },
        { live::LiveClientError::room_id_missing(), "Room TikTok Live tidak ditemukan." },
        { live::LiveClientError::host_not_online("no active room"), "Akun TikTok ditemukan, tapi live stream sedang offline." },
        { live::LiveClientError::device_blocked(), "TikTok menolak koneksi sementara." },
        { live::LiveClientError::http("challenge page returned"), "TikTok menolak koneksi sementara." },
        { live::LiveClientError::websocket("upgrade refused"), "Koneksi WebSocket ke TikTok gagal atau ditutup paksa." },
        { live::LiveClientError::connection_closed(), "connection closed" },
    };
    for (auto const& failure : failures) {
        *outcome = failure.error;
        (void)connect_tiktok_body(harness.app, "budi");
        // The connect has already moved the status to "connecting", so the error of the round
        // before cannot satisfy this wait.
        ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.with_state([](TikTokState& s) { return s.status == "error"; }); }));
        harness.with_state([&](TikTokState& state) { EXPECT_TRUE(state.lastError.starts_with(failure.text)) << state.lastError; });
    }

    // A start failure after a disconnect leaves the newer state alone.
    *outcome = live::LiveClientError::user_not_found("budi");
    harness.with_state([](TikTokState& state) { state.generation = 100; });
    (void)connect_tiktok_body(harness.app, "budi");
    (void)disconnect_tiktok_body(harness.app);
    // Waits for the task and not for the status, which the disconnect sets at once and which would
    // say nothing about a failure that arrives later.
    ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.app->sessions.running() == 0; }));
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.status, "disconnected");
        EXPECT_EQ(state.lastError, "");
    });

    // Events of a replaced session are not mapped and its end changes nothing.
    harness.activate();
    harness.with_state([](TikTokState& state) { state.generation = 200; });
    // With the state at 200, a task of generation 199 belongs to a replaced session. Finishing it
    // must leave the status at "connected".
    EXPECT_FALSE(is_current_tiktok_session(*harness.app, 199));
    finish_tiktok_session(*harness.app, 199, true, std::nullopt);
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.status, "connected"); });
}

}
}
