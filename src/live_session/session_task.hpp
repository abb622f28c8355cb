#pragma once

#include "live_client/config.hpp"
#include "live_session/live_session_app.hpp"
#include "webcast/live_event.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

namespace vanto::live_session {

struct GiftStreakEntry {
    std::int32_t repeat_count = 0;
    std::int64_t stored_at_monotonic_ms = 0;
};

// The last repeat count of each running gift streak, by group id. Lives as long as the
// session, across reconnections of the connection task.
using GiftStreakTable = std::map<std::uint64_t, GiftStreakEntry>;

inline constexpr std::int64_t GIFT_STREAK_FORGET_MS = 60'000;

// The number of new gifts one Gift event adds (never negative); updates the table. Entries
// stored 60 s or more before `now_monotonic_ms` are forgotten first.
std::int32_t track_gift_streak(
    GiftStreakTable& table, webcast::WebcastGiftMessage const& gift, std::int64_t now_monotonic_ms);

// The client settings of a session: the defaults for the user name with the session's
// time-outs, heartbeat, retries and the Indonesian locale.
live::LiveClientConfig session_client_config(LiveSessionApp const& app, std::string const& username);

// One live session from the room lookup to its close; started detached by connect.
asio::awaitable<void> room_lookup_task(
    LiveSessionHandle app, std::string username, std::uint64_t generation, std::shared_ptr<SessionControl> control);

}
