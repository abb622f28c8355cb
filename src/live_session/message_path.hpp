#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "live_session/live_session_app.hpp"
#include "webcast/records.hpp"

#include <string>
#include <string_view>

namespace vanto::live_session {

inline constexpr char const* DEFAULT_DOCK_SESSION = "default-dock-session";

// The dock's active session: the recorded sessionId (as stored, never blank), or
// "default-dock-session" when none is recorded or the record no longer opens (sealed under a
// key that was replaced); the database's error otherwise.
Result<std::string> get_active_dock_session(LiveSessionState const& state);
// The same, read on the given store (the polls read on a connection of their own).
Result<std::string> get_active_dock_session(store::StoreRef store);
Result<void> set_active_dock_session(
    LiveSessionState const& state, std::string const& session_id, std::string const& username);

// Who asks for the dock's record to be written: the user, by connecting to a live, or the
// program, by storing an event under the session it is on.
enum class DockRecordWriter { User, Program };

// Writes the dock's active-session record unless this process last wrote the same session
// and user name. The user's record is written at once, and a failed write is tried again by
// the next call. The program's is handed to the event writer, which stores it with the events
// of that session and tries it again with them, so that an event never waits on the file for
// it. The program never writes over a record that no longer opens: it may still be read again
// with the key it was sealed under, and only the user's connecting replaces it.
Result<void> record_active_dock_session(
    LiveSessionApp const& app, std::string const& session_id, std::string const& username, DockRecordWriter writer);

// "dock-session-<now ms>": the session id when the dock's record cannot be read.
std::string fallback_dock_session(LiveSessionApp const& app);

// The one path of every app event of a live session: numbered, counted, kept, pushed to the
// pages, stored under the live session and offered to song-request detection. Dropped when
// the session is not active or the TikTok state lock has failed; reports nothing.
void emit_tiktok_message(LiveSessionApp const& app, std::string const& event_type, webcast::UserIdentity const* sender,
    std::string message, Json actions);

// Adds each of the ten base action members that `actions` lacks, with its default.
void complete_event_actions(Json& actions);

}
