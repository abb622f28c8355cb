#pragma once

#include "common/json.hpp"
#include "webcast/records.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace vanto::live_session {

inline constexpr char const* IMAGE_PLACEHOLDER = "/img_placeholder.png";

// The user block of an app event or a join: id, username, displayName, avatar,
// badgeLevelUser, badgeImageUrl, time and receivedAt. Peer texts are copied as they are;
// the pages render them as text.
Json build_event_user_payload(webcast::UserIdentity const* user, std::int64_t received_at);

// likeCount, giftName, giftCount, giftId, giftImageUrl, diamondCount, absent, followed,
// shared with their defaults (no debugEvent).
Json default_event_actions();

// The first address that is not blank, in the order of the images and their url lists;
// "/img_placeholder.png" when there is none.
std::string first_image_url(std::array<webcast::Image const*, 4> const& images);

// "HH:MM:SS" of a Unix ms time in UTC; times before 1970 wrap into the day.
std::string utc_time_of_day(std::int64_t unix_ms);

}
