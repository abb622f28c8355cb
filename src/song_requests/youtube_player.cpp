/*
 * Keeps the state of a YouTube player that a dashboard and overlay pages share: the current track,
 * the waiting queue, who holds playback, and the levels a visualizer draws. Each function works on
 * a YoutubeState owned by the caller and takes the time as an argument. Tracks enter through
 * enqueue_youtube_track and move up through advance_youtube_queue, while youtube_playback_control
 * takes in what the playing client reports. Whenever the current track is replaced or dropped,
 * reset_audio_player runs and playbackSeq is bumped, so that a late request about the previous
 * track can be recognised.
 */
#include "song_requests/youtube_player.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vanto::song_requests {

namespace {

constexpr std::size_t CLIENT_ID_CHARS = 80;
constexpr std::size_t PLAYER_ERROR_CHARS = 240;
constexpr std::size_t MAX_AUDIO_BANDS = 32;

// Counters only grow; a page polling them must never see one wrap to a negative value.
void bump(std::int64_t& counter)
{
    if (counter < std::numeric_limits<std::int64_t>::max())
        ++counter;
}

std::int64_t saturating_ms(double value)
{
    // Cut toward zero, then held inside the 64-bit range.
    double const whole = std::trunc(value);
    // The bound is 2^63, since a double cannot hold the largest 64-bit integer exactly. Every
    // value from there on, infinity included, must be caught before the cast, which is undefined
    // for values outside the range.
    if (whole >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (whole <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(whole);
}

void clear_playback(YoutubeState& player, std::int64_t now_ms)
{
    // Silences playback but leaves the track, position, holder and playerError alone; callers
    // change those themselves. Bumping visualizerSeq lets polling pages notice that the bands are
    // gone.
    player.isPlaying = false;
    player.audioBands.clear();
    player.audioLevel = 0;
    bump(player.visualizerSeq);
    player.visualsUpdatedAt = now_ms;
}

// The byte length of the character that starts at `index`; a stray byte counts as one.
std::size_t char_length(std::string_view text, std::size_t index)
{
    auto const lead = static_cast<unsigned char>(text[index]);
    std::size_t const length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence that is cut short or malformed counts as one byte, so the length never runs past
    // the text and a caller's loop always moves on.
    if (index + length > text.size() || !is_valid_utf8(text.substr(index, length)))
        return 1;
    return length;
}

}

std::string normalize_playback_mode(std::string_view mode)
{
    // Any text other than MAIN_APP_AUDIO, an empty or unknown one included, means overlay audio.
    return mode == MAIN_APP_AUDIO ? MAIN_APP_AUDIO : OVERLAY_AUDIO;
}

void reset_audio_player(YoutubeState& player, std::int64_t now_ms)
{
    // The current track, queue, seq, playbackSeq and lastError are left alone, so a caller that
    // changes the track must bump playbackSeq itself.
    player.startedAt.reset();
    player.activeClientId.clear();
    player.playbackOwner.clear();
    player.playbackMode = OVERLAY_AUDIO;
    player.isPlaying = false;
    player.audioBands.clear();
    player.currentTime = 0;
    player.duration = 0;
    player.audioLevel = 0;
    bump(player.visualizerSeq);
    player.visualsUpdatedAt = now_ms;
    player.playerError.clear();
}

Json audio_player_state_json(YoutubeState const& player)
{
    bool const overlay_mode = player.playbackMode == OVERLAY_AUDIO;
    Json state = Json::object();
    state["current"] = player.current ? *player.current : Json(nullptr);
    state["queue"] = Json::array();
    for (auto const& entry : player.queue)
        state["queue"].push_back(entry);
    state["seq"] = player.seq;
    state["playbackSeq"] = player.playbackSeq;
    state["lastError"] = player.lastError;
    state["startedAt"] = player.startedAt ? Json(*player.startedAt) : Json(nullptr);
    // In overlay mode the dashboard's own client id and owner name are shown as empty, so pages do
    // not take it for the holder. Only the answer is altered, not the stored state.
    state["activeClientId"]
        = overlay_mode && player.activeClientId == "main-youtube-player" ? std::string() : player.activeClientId;
    state["playbackOwner"] = overlay_mode && player.playbackOwner == "main-app" ? std::string() : player.playbackOwner;
    state["playbackMode"] = player.playbackMode;
    state["isPlaying"] = player.isPlaying;
    state["currentTime"] = player.currentTime;
    state["duration"] = player.duration;
    state["audioLevel"] = player.audioLevel;
    state["audioBands"] = player.audioBands;
    state["visualizerSeq"] = player.visualizerSeq;
    state["playerError"] = player.playerError;
    return state;
}

Json player_visuals_json(YoutubeState const& player)
{
    return Json {
        { "seq", player.visualizerSeq },
        { "t", player.visualsUpdatedAt },
        { "level", player.audioLevel },
        { "bands", player.audioBands },
        { "currentTime", player.currentTime },
        { "duration", player.duration },
        { "isPlaying", player.isPlaying },
    };
}

void advance_youtube_queue(YoutubeState& player, std::int64_t now_ms)
{
    if (player.current && !player.playerError.empty()) {
        // This must come before the track is replaced and reset_audio_player empties playerError.
        // A track titled "Song" that failed with "blocked" leaves "Song: blocked" for the pages to
        // show.
        auto const title = string_member_if_string(*player.current, "title").value_or("");
        player.lastError
            = take_chars(title.empty() ? player.playerError : title + ": " + player.playerError, PLAYER_ERROR_CHARS);
    } else if (player.current) {
        // A track left behind without a failure played (or was skipped by the streamer) after
        // the one that failed: that failure is no longer news for the pages.
        player.lastError.clear();
    }
    bump(player.seq);
    if (!player.queue.empty()) {
        player.current = std::move(player.queue.front());
        player.queue.erase(player.queue.begin());
    } else {
        // With nothing waiting the player goes idle, and both counters still move so that pages
        // see the change.
        player.current.reset();
    }
    reset_audio_player(player, now_ms);
    bump(player.playbackSeq);
}

Json advance_youtube_queue_on_request(YoutubeState& player, Json const& body, std::int64_t now_ms)
{
    // The optional playbackSeq keeps one track's end from skipping two tracks. If two pages both
    // send 7, the first advances the player to 8, and the second no longer matches and just gets
    // the state. A body without an integer playbackSeq advances unconditionally.
    auto const expected = body.is_object() ? body.find("playbackSeq") : body.end();
    bool const guarded = expected != body.end() && expected->is_number_integer();
    // playbackSeq never falls below 0, so an unsigned number is compared as such.
    bool const still_current = guarded
        && (expected->is_number_unsigned()
                ? expected->get<std::uint64_t>() == static_cast<std::uint64_t>(player.playbackSeq)
                : expected->get<std::int64_t>() == player.playbackSeq);
    if (!guarded || still_current)
        advance_youtube_queue(player, now_ms);
    return audio_player_state_json(player);
}

Json clear_youtube_queue(YoutubeState& player, bool stop, std::int64_t now_ms)
{
    bump(player.seq);
    player.lastError.clear();
    // Without `stop` the current track plays on with its position and playbackSeq unchanged; only
    // the waiting tracks go.
    if (stop) {
        player.current.reset();
        reset_audio_player(player, now_ms);
        bump(player.playbackSeq);
    }
    player.queue.clear();
    if (!stop)
        player.activeClientId.clear();
    return audio_player_state_json(player);
}

Json enqueue_youtube_track(
    YoutubeState& player, Json track, Json const& body, std::uint64_t max_queue, std::int64_t now_ms)
{
    // The next seq is worked out first because it is part of the track's id: with seq 4 at time
    // 1000 the id is "youtube-track-1000-5". It sets apart tracks added in the same millisecond.
    std::int64_t next_seq = player.seq;
    bump(next_seq);
    if (track.is_object()) {
        track["id"] = "youtube-track-" + std::to_string(now_ms) + "-" + std::to_string(next_seq);
        track["requestedBy"] = string_member_if_string(body, "requestedBy").value_or("Viewer");
        track["sourceEvent"] = string_member_if_string(body, "sourceEvent").value_or("manual");
        track["receivedAt"] = now_ms;
    }
    player.seq = next_seq;
    player.playbackMode
        = normalize_playback_mode(string_member_if_string(body, "playbackMode").value_or(OVERLAY_AUDIO));
    if (!player.current) {
        // The track is copied here and into the queue, because the answer below still needs it.
        player.current = track;
        reset_audio_player(player, now_ms);
        bump(player.playbackSeq);
    } else {
        player.queue.push_back(track);
        auto const limit
            = static_cast<std::size_t>(std::min<std::uint64_t>(max_queue, std::numeric_limits<std::size_t>::max()));
        // Overflow drops the oldest waiting tracks: with a limit of 3, a fourth entry pushes out
        // the first. The current track does not count, and a limit of 0 leaves the queue empty.
        if (player.queue.size() > limit)
            player.queue.erase(
                player.queue.begin(), player.queue.begin() + static_cast<std::ptrdiff_t>(player.queue.size() - limit));
    }
    return Json { { "ok", true }, { "track", std::move(track) }, { "state", audio_player_state_json(player) } };
}

std::string parse_youtube_trigger_comment(std::string_view comment, std::string_view prefix)
{
    comment = trim_white_space(comment);
    prefix = trim_white_space(prefix);
    if (prefix.empty())
        prefix = "play";
    std::string const lower_comment = to_lowercase_full(comment);
    std::string const lower_prefix = to_lowercase_full(prefix);
    // A comment that is just the prefix names no track, so it gives the same empty answer as one
    // that does not match.
    if (lower_comment == lower_prefix || !lower_comment.starts_with(lower_prefix))
        return {};
    // The cut falls after the comment's characters whose lower-cased form covers the prefix:
    // lower-casing can change a character's byte length ("ẞ" is three bytes, "ß" two), so a
    // byte count taken from the prefix could split a character.
    std::size_t cut = 0;
    std::size_t covered = 0;
    while (cut < comment.size() && covered < lower_prefix.size()) {
        std::size_t const length = char_length(comment, cut);
        covered += to_lowercase_full(comment.substr(cut, length)).size();
        cut += length;
    }
    // With the prefix "play", the comment "Play: My Song" is cut after 4 bytes, leaving ": My
    // Song", and the answer is "My Song" in its original case. Only one separator is removed.
    std::string_view rest = trim_white_space(comment.substr(cut));
    if (!rest.empty() && (rest.front() == '-' || rest.front() == ':'))
        rest.remove_prefix(1);
    return std::string(trim_white_space(rest));
}

std::vector<double> collect_audio_bands(Json const& array)
{
    std::vector<double> bands;
    if (!array.is_array())
        return bands;
    // The limit counts positions in the input, not accepted values. Elements that are not finite
    // numbers are skipped and later bands move down: [0.5, "x", 2] gives 0.5 and 1.0.
    for (std::size_t index = 0; index < array.size() && index < MAX_AUDIO_BANDS; ++index) {
        auto const& band = array[index];
        if (band.is_number() && std::isfinite(band.get<double>()))
            bands.push_back(std::clamp(band.get<double>(), 0.0, 1.0));
    }
    return bands;
}

Json youtube_playback_control(YoutubeState& player, Json const& body_value, std::int64_t now_ms)
{
    // A body that is not an object is treated as empty, which makes it a "claim" without a client
    // id.
    Json const body = body_value.is_object() ? body_value : Json::object();
    std::string const action = string_member_if_string(body, "action").value_or("claim");
    std::string const client_id = take_chars(string_member_if_string(body, "clientId").value_or(""), CLIENT_ID_CHARS);
    std::string owner;
    // An "owner" key wins over "playbackOwner" even when its value is not a text; it then counts
    // as "main-app".
    if (has_member(body, "owner"))
        owner = string_member_if_string(body, "owner").value_or("main-app");
    else
        owner = string_member_if_string(body, "playbackOwner").value_or("main-app");
    owner = take_chars(owner, CLIENT_ID_CHARS);
    // A request that names no mode keeps the one the player is in.
    std::string const mode = has_member(body, "playbackMode") && body["playbackMode"].is_string()
        ? normalize_playback_mode(body["playbackMode"].get<std::string>())
        : player.playbackMode;
    double const current_time = std::max(0.0, number_member_if_finite(body, "currentTime").value_or(0));
    double const duration = std::max(0.0, number_member_if_finite(body, "duration").value_or(0));
    auto const paused = body.find("paused");
    bool const is_paused = paused != body.end() && paused->is_boolean() && paused->get<bool>();
    auto const playing = body.find("isPlaying");
    // A boolean isPlaying decides; otherwise the action does (below).
    bool const playing_given = playing != body.end() && playing->is_boolean();
    bool const playing_sent = playing_given && playing->get<bool>();
    double const level = std::clamp(number_member_if_finite(body, "audioLevel").value_or(0), 0.0, 1.0);
    auto const sent_bands = body.find("audioBands");
    std::vector<double> const bands
        = sent_bands != body.end() ? collect_audio_bands(*sent_bands) : std::vector<double> {};

    // These helpers read the player when they are called, so each answer shows the changes made
    // before it.
    auto const skipped = [&](char const* reason) {
        return Json { { "ok", true }, { "skipped", reason }, { "state", audio_player_state_json(player) } };
    };
    auto const state_answer = [&] { return Json { { "ok", true }, { "state", audio_player_state_json(player) } }; };
    auto const visuals_answer = [&] { return Json { { "ok", true }, { "visuals", player_visuals_json(player) } }; };

    // An overlay's heartbeat must not take the player from another overlay that holds it.
    if (owner == "overlay" && action == "heartbeat" && player.playbackOwner == "overlay"
        && !player.activeClientId.empty() && player.activeClientId != client_id)
        return skipped("overlay-owner-active");

    // While an overlay plays the audio, the dashboard's player stays silent.
    if (owner == "main-app" && player.playbackMode != MAIN_APP_AUDIO && action != "release") {
        // The dashboard gives up only what it holds itself; an overlay's playback under another
        // client id is not disturbed. The early return covers every action but "release", so an
        // "ended" from the dashboard does not advance the queue in this mode.
        if (player.playbackOwner == "main-app" || player.activeClientId == client_id) {
            player.activeClientId.clear();
            player.playbackOwner.clear();
            player.currentTime = 0;
            player.duration = 0;
            clear_playback(player, now_ms);
        }
        return skipped("overlay-audio-active");
    }

    if (action == "ended") {
        advance_youtube_queue(player, now_ms);
        return state_answer();
    }
    if (action == "error") {
        // A failure does not advance the queue. The track stays current with its playerError until
        // advance_youtube_queue turns that into lastError.
        player.activeClientId = client_id;
        player.playbackOwner = owner;
        player.playbackMode = mode;
        player.currentTime = current_time;
        player.duration = duration;
        clear_playback(player, now_ms);
        player.playerError
            = take_chars(string_member_if_string(body, "error").value_or("YouTube playback error"), PLAYER_ERROR_CHARS);
        return state_answer();
    }
    // Only the holder's release lands here. The track and position are kept, so the state still
    // tells where playback stood.
    if (action == "release" && client_id == player.activeClientId) {
        player.activeClientId.clear();
        player.playbackOwner.clear();
        clear_playback(player, now_ms);
        return state_answer();
    }
    // A client without an id cannot hold the player, so it gets an answer and changes nothing.
    if (client_id.empty())
        return action == "visuals" ? visuals_answer() : state_answer();

    player.playbackMode = mode;
    player.activeClientId = client_id;
    player.playbackOwner = owner;
    player.audioLevel = level;
    bool const playing_default = !is_paused && (action == "claim" || action == "heartbeat");
    // Nothing counts as playing without a current track. Otherwise a boolean isPlaying decides,
    // and without one only an unpaused "claim" or "heartbeat" means playing.
    player.isPlaying = player.current.has_value() && (playing_given ? playing_sent : playing_default);
    player.currentTime = current_time;
    player.duration = duration;
    player.audioBands = bands;
    // A claim or heartbeat without bands does not move visualizerSeq, while "visuals" always does.
    if (!bands.empty() || action == "visuals") {
        bump(player.visualizerSeq);
        player.visualsUpdatedAt = now_ms;
    }
    // A report that gets this far withdraws an earlier error, so the next advance no longer treats
    // the track as failed.
    player.playerError.clear();
    // The start is reckoned back from the position: a claim at 100000 ms with currentTime 12.5
    // gives 87500. A client may send a huge position, hence the saturating conversion. Other
    // actions leave startedAt as it was.
    if (action == "claim" && player.current)
        player.startedAt = saturating_ms(static_cast<double>(now_ms) - current_time * 1000.0);
    return action == "visuals" ? visuals_answer() : state_answer();
}

}
