#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "live_session/live_session_app.hpp"
#include "live_session/tiktok_state.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::live_session {

struct MessagesQueryArgs {
    std::optional<std::int64_t> since {};
    std::optional<std::vector<std::string>> events {};
    std::optional<std::string> event_type {};
    std::optional<std::int64_t> limit {};
    std::optional<std::int64_t> offset {};
};

// Items of `events` whose trimmed text is not empty, kept exactly as given.
std::set<std::string> parse_event_type_set(std::optional<std::vector<std::string>> const& events);

// The recent joins newer than `since`, the status, latestSeq and clearSeq.
Result<Json> get_tiktok_joins_body(LiveSessionApp const& app, std::optional<std::int64_t> since);

// The session's stored events (newest page, ascending) merged with the in-memory list
// when the query is not paged, the stored totals, latestSeq and clearSeq.
Result<Json> get_tiktok_messages_body(LiveSessionApp const& app, MessagesQueryArgs const& args);

// The same body written as compact JSON, byte for byte what writing the body gives, with
// the in-memory events' texts reused rather than written again.
Result<std::string> get_tiktok_messages_text(LiveSessionApp const& app, MessagesQueryArgs const& args);

// What the polling replies show, as two change counts: of the TikTok state and of the
// writing connection, each counted when its lock is let go, so that a count read before a
// change is never paired with the changed data. Equal counts mean equal replies. Both are
// read from memory, without a lock: an event loop asks for them on every poll, and a write
// may hold the database lock for as long as another process keeps the file. Nothing while
// the database lock has failed.
struct PollCounts {
    std::uint64_t live_state = 0;
    std::uint64_t store = 0;
};
std::optional<PollCounts> poll_counts(LiveSessionApp const& app);

struct EventsQueryArgs {
    bool joins = true;
    bool messages = true;
    std::optional<std::int64_t> join_since {};
    MessagesQueryArgs messages_args {};
};

// Joins and messages in one reply; a list that is not wanted answers empty with zero seqs.
Result<Json> get_tiktok_events_body(LiveSessionApp const& app, EventsQueryArgs const& args);

// The live session whose stored rows a query or a clear works on: liveSessionKey when it is
// not blank, else the dock's active session. Called with the TikTok state lock held.
Result<std::string> query_session_id(LiveSessionState const& session_state, TikTokState const& state);

}
