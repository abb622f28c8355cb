#pragma once

#include "common/json.hpp"
#include "song_requests/player_state.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::song_requests {

// The operations on the player record. Every one expects the caller to hold the YouTube state
// lock for the whole call and for the building of its answer, and takes the time as `now_ms`
// so that one request reads the clock once.

inline constexpr char const* OVERLAY_AUDIO = "overlay-audio";
inline constexpr char const* MAIN_APP_AUDIO = "main-app-audio";

// "main-app-audio" only for exactly that text; everything else plays through an overlay.
std::string normalize_playback_mode(std::string_view mode);

// Prepares the player for a new current entry: no owner, nothing playing, visuals cleared.
// Leaves current, queue, seq, playbackSeq and lastError alone.
void reset_audio_player(YoutubeState& player, std::int64_t now_ms);

// The object every YouTube route answers with. The dashboard's own player is hidden while an
// overlay plays the audio.
Json audio_player_state_json(YoutubeState const& player);
Json player_visuals_json(YoutubeState const& player);

// The oldest waiting entry (or none) becomes current. An entry left behind with a player error
// is kept in lastError ("<title>: <error>"), so that the pages can still name the failure once
// the queue has moved on; an entry left behind without one ends that note.
void advance_youtube_queue(YoutubeState& player, std::int64_t now_ms);

// A request to move on (PATCH of the queue). A body with a whole-number "playbackSeq" moves on
// only while that entry is still the current one: a player skipping a track that failed, and
// the streamer's "next" at the same moment, skip one track, not two. Any other body moves on
// at once. Answers the state object.
Json advance_youtube_queue_on_request(YoutubeState& player, Json const& body, std::int64_t now_ms);

// Empties the waiting list and lastError; with `stop` the current entry ends too. Answers the
// state object.
Json clear_youtube_queue(YoutubeState& player, bool stop, std::int64_t now_ms);

// Makes a resolved entry current (into an empty player) or queues it behind the current one,
// keeping at most `max_queue` waiting entries (the oldest go first; 0 keeps none, the new
// entry included). Stamps the entry with its id, requester, source and time, and answers it.
Json enqueue_youtube_track(
    YoutubeState& player, Json track, Json const& body, std::uint64_t max_queue, std::int64_t now_ms);

// How many entries may wait behind the current one: an app rule, read with app_rule_limit.
inline constexpr char const* MAX_QUEUE_RULE = "youtube-playlist.maxQueue";
inline constexpr std::uint64_t MAX_QUEUE_DEFAULT = 50;

// The search text after a chat trigger prefix ("play" when the prefix is blank), in the
// comment's own letter case, or the empty text when the comment does not start with it.
std::string parse_youtube_trigger_comment(std::string_view comment, std::string_view prefix);

// The levels a player page reports in "audioBands": the first 32 elements are looked at;
// finite numbers become levels clamped to 0..1, anything else is skipped but still counts
// towards the 32 (JSON cannot carry a non-finite number back out to the pages).
std::vector<double> collect_audio_bands(Json const& array);

// One playback report of a player page (claim, heartbeat, release, ended, error, visuals or a
// plain progress update). Answers the whole reply object.
Json youtube_playback_control(YoutubeState& player, Json const& body, std::int64_t now_ms);

}
