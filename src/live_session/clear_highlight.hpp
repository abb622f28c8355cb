#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "live_session/live_session_app.hpp"
#include "store/database.hpp"

#include <cstdint>
#include <optional>

namespace vanto::live_session {

// How long a clear waits at most, its waits together (for a write under way on the database
// lock, for another program that holds the file), counted from its start on app.wait_clock.
inline constexpr auto CLEAR_WAIT = store::BUSY_WAIT;

// Empties the lists, totals and counters, raises clearSeq, and deletes the session's stored
// events and totals: both, or neither when the deletion fails or CLEAR_WAIT runs out first.
Result<Json> clear_tiktok_messages_body(LiveSessionApp const& app);

// Appends a highlighted copy of the buffered message with sequence value `seq` (or of the
// supplied message object) under the next seq; in memory only.
Result<Json> highlight_tiktok_message_body(LiveSessionApp const& app, std::int64_t seq, std::optional<Json> message);

}
