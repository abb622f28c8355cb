/*
 * Builds the JSON blocks that app events are made of: who sent the event and when, and the default
 * action values. Each sender field falls back through several sources, so that a missing user or
 * blank names still give a complete block. Nothing here keeps state, and the receive time is
 * passed in by the caller.
 */
#include "live_session/payloads.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace vanto::live_session {

namespace {

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Blankness is tested on trimmed text, but the id is returned untrimmed, unlike the username. A
// user_id of 0 counts as not set.
std::string sender_id(webcast::UserIdentity const& user, std::int64_t received_at)
{
    if (!is_blank(user.id_str))
        return user.id_str;
    if (user.user_id != 0)
        return std::to_string(user.user_id);
    if (!is_blank(user.unique_id))
        return user.unique_id;
    return fmt::format("viewer-{}", received_at);
}

std::string sender_username(webcast::UserIdentity const& user)
{
    // The first candidate with text left after trimming wins, so a blank unique_id with id_str "
    // 42 " gives "42".
    for (auto const* candidate : { &user.unique_id, &user.id_str, &user.sec_uid, &user.nickname }) {
        auto text = trimmed(*candidate);
        if (!text.empty())
            return text;
    }
    return "viewer";
}

}

std::string utc_time_of_day(std::int64_t unix_ms)
{
    // Takes the whole days off the seconds: 90,061,000 ms is 90,061 - 86,400 = 3,661 s, so
    // "01:01:01". Division truncates toward zero, so -1,000 ms leaves -1, which the next step
    // turns into 86,399, "23:59:59".
    std::int64_t seconds = unix_ms / 1000 - (unix_ms / 86'400'000) * 86'400;
    if (seconds < 0)
        seconds += 86'400;
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

std::string first_image_url(std::array<webcast::Image const*, 4> const& images)
{
    for (auto const* image : images) {
        // An image the user does not carry arrives as null and is passed over.
        if (!image)
            continue;
        for (auto const& address : image->url_list) {
            if (!is_blank(address))
                return address;
        }
    }
    return IMAGE_PLACEHOLDER;
}

Json build_event_user_payload(webcast::UserIdentity const* user, std::int64_t received_at)
{
    Json payload = Json::object();
    if (!user) {
        payload["id"] = fmt::format("viewer-{}", received_at);
        payload["username"] = "viewer";
        payload["displayName"] = "viewer";
        payload["avatar"] = IMAGE_PLACEHOLDER;
    } else {
        auto username = sender_username(*user);
        auto display_name = trimmed(user->nickname);
        // The nickname comes first here but last in sender_username, so the two names differ when
        // both a nickname and a unique_id are set.
        if (display_name.empty())
            display_name = trimmed(user->unique_id);
        if (display_name.empty())
            display_name = username;
        payload["id"] = sender_id(*user, received_at);
        payload["username"] = std::move(username);
        payload["displayName"] = std::move(display_name);
        payload["avatar"] = first_image_url(
            { user->avatar_thumb.get(), user->avatar_medium.get(), user->avatar_large.get(), user->avatar_jpg.get() });
    }
    payload["badgeLevelUser"] = 0;
    payload["badgeImageUrl"] = "";
    payload["time"] = utc_time_of_day(received_at);
    payload["receivedAt"] = received_at;
    return payload;
}

Json default_event_actions()
{
    // complete_event_actions copies these into events that lack them, so a member removed here
    // goes missing from each event whose caller did not set it.
    return Json {
        { "likeCount", 0 },
        { "giftName", "" },
        { "giftCount", 0 },
        { "giftId", "" },
        { "giftImageUrl", "" },
        { "diamondCount", 0 },
        { "absent", false },
        { "followed", false },
        { "shared", false },
    };
}

}
