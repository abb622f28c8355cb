#pragma once

#include "live_session/queries.hpp"
#include "session_fixture.hpp"
#include "store/live_event_writer.hpp"
#include "webcast/live_event.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

// Room events as the live client hands them over, and the messages poll as the overlay route
// answers it, shared by the live session's tests.
namespace vanto::live_session::testing {

namespace events = webcast::events;

inline webcast::UserIdentity user_named(std::string unique_id)
{
    webcast::UserIdentity user;
    user.unique_id = std::move(unique_id);
    user.nickname = "Nick " + user.unique_id;
    user.user_id = 77;
    return user;
}

inline webcast::LiveEvent chat(std::string comment, std::string user = "budi")
{
    webcast::WebcastChatMessage message;
    message.user = webcast::Box<webcast::UserIdentity>(user_named(user));
    message.comment = std::move(comment);
    return events::Chat { webcast::Box<webcast::WebcastChatMessage>(std::move(message)) };
}

inline webcast::LiveEvent gift(std::string name, std::int32_t diamonds = 0, std::int32_t gift_id = 5655)
{
    webcast::WebcastGiftMessage message;
    message.user = webcast::Box<webcast::UserIdentity>(user_named("gifter"));
    message.gift_id = gift_id;
    auto& details = message.gift_details.ensure();
    details.gift_name = std::move(name);
    details.diamond_count = diamonds;
    webcast::Image icon;
    icon.url_list = { "", "https://img/gift.png" };
    details.icon = webcast::Box<webcast::Image>(icon);
    return events::Gift { webcast::Box<webcast::WebcastGiftMessage>(std::move(message)) };
}

inline webcast::LiveEvent like(std::int32_t count)
{
    webcast::WebcastLikeMessage message;
    message.like_count = count;
    return events::Like { webcast::Box<webcast::WebcastLikeMessage>(std::move(message)) };
}

inline webcast::LiveEvent join(std::string user)
{
    webcast::WebcastMemberMessage message;
    message.user = webcast::Box<webcast::UserIdentity>(user_named(std::move(user)));
    return events::Join { webcast::Box<webcast::WebcastMemberMessage>(std::move(message)) };
}

inline webcast::LiveEvent viewers(std::int64_t viewer_count, std::int64_t total)
{
    webcast::WebcastRoomUserSeqMessage message;
    message.viewer_count = viewer_count;
    message.total_user = total;
    return events::RoomUserSeq { webcast::Box<webcast::WebcastRoomUserSeqMessage>(std::move(message)) };
}

template<class Setup> inline MessagesQueryArgs args_with(Setup setup)
{
    MessagesQueryArgs args;
    setup(args);
    return args;
}

inline Json messages_query(SessionHarness& harness, MessagesQueryArgs args = {})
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

// A message event for the session's own writer, which stores every live event.
inline store::PendingLiveEvent stored_event(std::string session, std::int64_t seq, Json payload)
{
    return store::PendingLiveEvent { .live_session_id = std::move(session),
        .seq = seq,
        .event_type = "message",
        .payload = std::make_shared<Json const>(std::move(payload)),
        .handed_over_ms = 0,
        .payload_text = nullptr };
}

}
