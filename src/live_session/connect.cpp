/*
 * Reads a user name out of typed text, and starts, reports on and ends a live session. Connecting
 * and disconnecting both change the TikTok state under its lock and raise `generation` there,
 * which turns the previous session's number into an old one. The number then goes to the session
 * control and the lookup task, so that later events can be matched with the session they belong
 * to. Storing the dock record, starting or stopping the task and flushing events happen after the
 * lock is released.
 */
#include "live_session/connect.hpp"

#include "common/text.hpp"
#include "live_session/message_path.hpp"
#include "live_session/session_task.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fmt/format.h>
#include <new>

namespace vanto::live_session {

namespace {

std::string_view trim_leading_at_signs(std::string_view text)
{
    while (text.starts_with('@'))
        text.remove_prefix(1);
    return text;
}

// Streamers paste addresses of the public web site, whatever origin the client is
// configured to reach (tests point it at a loopback fake).
constexpr std::string_view PROFILE_WEB_HOST = "tiktok.com";

constexpr auto DISCONNECT_FLUSH_LIMIT = std::chrono::seconds(5);

}

std::string parse_tiktok_username(std::string_view typed, std::string_view web_host)
{
    std::string_view text = trim_white_space(trim_leading_at_signs(trim_white_space(typed)));
    if (text.empty())
        return {};

    auto host = to_ascii_lowercase(web_host);
    std::array<std::string, 6> prefixes {
        "https://www." + host + "/@",
        "https://" + host + "/@",
        "http://www." + host + "/@",
        "http://" + host + "/@",
        "www." + host + "/@",
        host + "/@",
    };
    // The lowered copy is for matching only. Lowering ASCII letters keeps the length, so the
    // prefix size fits `text` as well.
    auto folded = to_ascii_lowercase(text);
    for (auto const& prefix : prefixes) {
        if (folded.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    // Each cut works on what the one before left: "name?x=/live" becomes "name?x=" and then
    // "name".
    for (std::string_view cut : { "/live", "?", "#" }) {
        auto position = to_ascii_lowercase(text).find(cut);
        if (position != std::string::npos)
            text = text.substr(0, position);
    }
    // A cut can bare new edges: "name ?x" leaves a trailing space and "name/?x" a trailing slash.
    text = trim_leading_at_signs(trim_white_space(text));
    while (text.starts_with('/'))
        text.remove_prefix(1);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

bool is_possible_tiktok_username(std::string_view username)
{
    if (username.empty() || username.size() > USERNAME_LONGEST)
        return false;
    // Plain byte ranges do not depend on the locale, and each byte of a non-ASCII UTF-8 letter
    // falls outside them.
    return std::ranges::all_of(username, [](char byte) {
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == '.' || byte == '_';
    });
}

Result<Json> get_tiktok_status_body(LiveSessionApp const& app)
{
    auto locked = TRY(app.state->tiktok.lock_for_reading());
    return tiktok_status_json(*locked);
}

Result<Json> connect_tiktok_body(LiveSessionHandle const& app, std::string_view typed)
{
    auto username = parse_tiktok_username(typed, PROFILE_WEB_HOST);
    if (!is_possible_tiktok_username(username)) {
        auto status = get_tiktok_status_body(*app);
        // With the lock broken, the refusal still carries a status object, built from a
        // disconnected state instead of the shared one.
        Json status_object = status ? std::move(*status) : tiktok_status_json(set_tiktok_disconnected(app->clock()));
        return Json { { "error", username.empty() ? USERNAME_REQUIRED_TEXT : USERNAME_INVALID_TEXT }, { "ok", false },
            { "status", std::move(status_object) } };
    }

    Json status;
    std::uint64_t generation = 0;
    {
        auto locked = TRY(app->state->tiktok.lock());
        auto& state = *locked;
        auto now = app->now_ms();
        // From here on, connection events and viewer counts that carry the earlier number are
        // ignored by the event mapping.
        state.generation += 1;
        state.listsEpoch += 1;
        state.username = username;
        state.roomId.clear();
        // Name and time together tell two sessions of one streamer apart: "budi" at 1700000000000
        // gives "budi-1700000000000".
        state.liveSessionKey = fmt::format("{}-{}", username, now);
        set_connection_phase(state, ConnectionPhase::Connecting);
        state.active = true;
        state.lastError.clear();
        state.lastWarning.clear();
        state.messageCount = 0;
        state.joinCount = 0;
        state.viewerCount = 0;
        state.totalViewerCount = 0;
        state.lastMessageAt = 0;
        state.messageSeq = 0;
        state.messagesCoverFrom = 1;
        // map_join raises this before using it, so the first join of the new session has seq 1.
        state.joinSeq = 0;
        state.messages.clear();
        state.joins.clear();
        state.eventTotals.clear();
        state.updatedAt = app->now_ms();
        // Status and generation are copied while the lock is held. Read after the release, they
        // could already belong to another connect.
        status = tiktok_status_json(state);
        generation = state.generation;
    }

    // A failure here is only logged; the connect goes on without the record.
    app->state->store().log_if_failed(
        record_active_dock_session(*app, status["liveSessionKey"].get<std::string>(), username, DockRecordWriter::User),
        "recording the dock's active session");
    // The control is registered under this generation before the task starts, so a disconnect that
    // follows can find the session by its number.
    auto control = app->sessions.begin(generation);
    asio::co_spawn(app->executor, room_lookup_task(app, username, generation, std::move(control)), asio::detached);
    return Json { { "ok", true }, { "status", std::move(status) }, { "username", username } };
}

// The user name, session key, counters and lists are kept, so the status still describes the
// session that just ended.
Result<Json> disconnect_tiktok_body(LiveSessionHandle const& app)
{
    Json status;
    std::uint64_t generation = 0;
    bool ran_out = false;
    {
        auto locked = TRY(app->state->tiktok.lock());
        auto& state = *locked;
        // If the connect got 7, this makes it 8 and session 7 is stopped below as older. A connect
        // that slips in after the lock is released gets 9 and is left running.
        state.generation += 1;
        set_connection_phase(state, ConnectionPhase::Disconnected);
        state.active = false;
        state.roomId.clear();
        state.lastError.clear();
        state.lastWarning.clear();
        state.updatedAt = app->now_ms();
        generation = state.generation;
        // The state is whole by now: running out of memory for the answer is let out once the
        // lock is released, since a holder that unwinds would leave the lock failed.
        try {
            status = tiktok_status_json(state);
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
    }
    // The old session's connection is closed now rather than at its next event.
    app->sessions.stop_older_than(generation);
    // Thrown only after the old session was told to stop, so running out of memory does not keep
    // its connection open. The flush below is skipped in that case.
    if (ran_out)
        throw std::bad_alloc();
    // What the session received is in the database when the disconnect answers. A store
    // that keeps failing is logged by the writer, which keeps trying; the disconnect stands.
    app->state->store().log_if_failed(
        app->event_writer->flush(DISCONNECT_FLUSH_LIMIT), "storing the live events at disconnect");
    return status;
}

}
