#pragma once

#include "common/clock.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace vanto::live_session {

// The one in-memory record of the live connection, held in the shared state behind the
// TikTok state lock. Field names follow the status object the pages see.
struct TikTokState {
    std::string username;
    std::string roomId;
    std::string liveSessionKey;
    std::string status = "disconnected";
    std::string lastError;
    std::string lastWarning;
    // Newest last; at most 500 messages and 300 joins are kept.
    std::deque<Json> messages;
    std::deque<Json> joins;
    std::map<std::string, std::int64_t> eventTotals;
    std::int64_t messageCount = 0;
    std::int64_t joinCount = 0;
    std::int64_t viewerCount = 0;
    std::int64_t totalViewerCount = 0;
    std::int64_t lastMessageAt = 0;
    std::int64_t updatedAt = 0;
    std::int64_t messageSeq = 0;
    std::int64_t joinSeq = 0;
    std::int64_t clearSeq = 0;
    // Every stored event of liveSessionKey numbered from here on was also put on `messages`
    // by this process (until the list drops it), so a poll from here needs no stored row.
    // Rows numbered below it may exist only in the store: from an earlier run that used the
    // same session, or stored before the key was adopted.
    std::int64_t messagesCoverFrom = 1;
    std::uint64_t generation = 0;
    bool isConnected = false;
    bool isConnecting = false;
    bool active = false;
};

// Where the connection stands. The status text and the two flags the pages read are set
// together by set_connection_phase, so that they never disagree.
enum class ConnectionPhase { Disconnected, Connecting, Connected, Error };

// status "disconnected", "connecting", "connected" or "error"; isConnected only when
// connected, isConnecting only while connecting.
void set_connection_phase(TikTokState& state, ConnectionPhase phase);

inline constexpr char const* TIKTOK_STATE_LOCK_FAILED = "TikTok state lock failed.";

// A fresh record in status "disconnected": empty texts, lists and totals, counters 0, and
// updatedAt the current Unix ms (0 before 1970).
TikTokState set_tiktok_disconnected();
TikTokState set_tiktok_disconnected(Clock const& clock);

// Bounds of the in-memory lists: the newest entries stay.
inline constexpr std::size_t MESSAGES_KEPT = 500;
inline constexpr std::size_t JOINS_KEPT = 300;

// The fourteen-key status object the pages and the overlay server see. Pure: the caller
// holds the lock or owns the record.
Json tiktok_status_json(TikTokState const& state);

// Appends a copy and drops the oldest entries beyond `bound`.
void push_bounded(std::deque<Json>& list, Json entry, std::size_t bound);

}
