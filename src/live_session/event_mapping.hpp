#pragma once

#include "live_session/live_session_app.hpp"
#include "webcast/live_event.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vanto::live_session {

inline constexpr char const* LIVE_ENDED_TEXT = "Live TikTok sudah berakhir.";
inline constexpr char const* JOIN_MESSAGE = "bergabung ke live";

// "Koneksi TikTok terputus, mencoba ulang <attempt>/<max> dalam <delay> detik."
std::string reconnecting_warning(webcast::events::Reconnecting const& event);

// One event of a live session into the application's reaction: connection phase and viewer
// counts in the state, joins in memory, and room traffic through the message path. A Gift
// counts `gift_count` new gifts when given (the session task's streak count), else 1; a
// count of 0 or below emits nothing. Kinds not named here are dropped.
void map_tiktok_event(LiveSessionApp const& app, webcast::LiveEvent event, std::uint64_t generation,
    std::optional<std::int32_t> gift_count = std::nullopt);

}
