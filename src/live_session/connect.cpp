#include "live_session/connect.hpp"

#include "common/text.hpp"
#include "live_session/message_path.hpp"
#include "live_session/session_task.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace vanto::live_session {

namespace {

std::string ascii_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& byte : lowered) {
        if (byte >= 'A' && byte <= 'Z')
            byte = static_cast<char>(byte + ('a' - 'A'));
    }
    return lowered;
}

std::string_view trim_leading_at_signs(std::string_view text)
{
    while (text.starts_with('@'))
        text.remove_prefix(1);
    return text;
}

// Streamers paste addresses of the public web site, whatever origin the client is
// configured to reach (tests point it at a loopback fake).
constexpr std::string_view PROFILE_WEB_HOST = "tiktok.com";


}

std::string parse_tiktok_username(std::string_view typed, std::string_view web_host)
{
    std::string_view text = trim_white_space(trim_leading_at_signs(trim_white_space(typed)));
    if (text.empty())
        return {};

    auto host = ascii_lower(web_host);
    std::array<std::string, 6> prefixes {
        "https://www." + host + "/@", "https://" + host + "/@", "http://www." + host + "/@",
        "http://" + host + "/@", "www." + host + "/@", host + "/@",
    };
    auto folded = ascii_lower(text);
    for (auto const& prefix : prefixes) {
        if (folded.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    for (std::string_view cut : { "/live", "?", "#" }) {
        auto position = ascii_lower(text).find(cut);
        if (position != std::string::npos)
            text = text.substr(0, position);
    }
    text = trim_leading_at_signs(trim_white_space(text));
    while (text.starts_with('/'))
        text.remove_prefix(1);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

Result<Json> get_tiktok_status_body(LiveSessionApp const& app)
{
    auto locked = TRY(app.state->tiktok.lock_for_reading());
    return tiktok_status_json(*locked);
}

Result<Json> connect_tiktok_body(LiveSessionHandle const& app, std::string_view typed)
{
    auto username = parse_tiktok_username(typed, PROFILE_WEB_HOST);
    if (username.empty()) {
        auto status = get_tiktok_status_body(*app);
        Json status_object = status ? std::move(*status) : tiktok_status_json(set_tiktok_disconnected(app->clock()));
        return Json { { "error", USERNAME_REQUIRED_TEXT }, { "ok", false }, { "status", std::move(status_object) } };
    }

    Json status;
    std::uint64_t generation = 0;
    {
        auto locked = TRY(app->state->tiktok.lock());
        auto& state = *locked;
        auto now = app->now_ms();
        state.generation += 1;
        state.username = username;
        state.roomId.clear();
        state.liveSessionKey = fmt::format("{}-{}", username, now);
        state.status = "connecting";
        state.isConnected = false;
        state.isConnecting = true;
        state.active = true;
        state.lastError.clear();
        state.lastWarning.clear();
        state.messageCount = 0;
        state.joinCount = 0;
        state.viewerCount = 0;
        state.totalViewerCount = 0;
        state.lastMessageAt = 0;
        state.messageSeq = 0;
        state.joinSeq = 0;
        state.messages.clear();
        state.joins.clear();
        state.eventTotals.clear();
        state.updatedAt = app->now_ms();
        status = tiktok_status_json(state);
        generation = state.generation;
    }

    (void)set_active_dock_session(*app->state, status["liveSessionKey"].get<std::string>(), username);
    auto control = app->sessions.begin(generation);
    asio::co_spawn(app->executor, room_lookup_task(app, username, generation, std::move(control)), asio::detached);
    return Json { { "ok", true }, { "status", std::move(status) }, { "username", username } };
}

Result<Json> disconnect_tiktok_body(LiveSessionHandle const& app)
{
    Json status;
    std::uint64_t generation = 0;
    {
        auto locked = TRY(app->state->tiktok.lock());
        auto& state = *locked;
        state.generation += 1;
        state.status = "disconnected";
        state.isConnected = false;
        state.isConnecting = false;
        state.active = false;
        state.roomId.clear();
        state.lastError.clear();
        state.lastWarning.clear();
        state.updatedAt = app->now_ms();
        status = tiktok_status_json(state);
        generation = state.generation;
    }
    // The old session's connection is closed now rather than at its next event.
    app->sessions.stop_older_than(generation);
    return status;
}

}
