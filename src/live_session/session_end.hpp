#pragma once

#include "live_session/live_session_app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::live_session {

inline constexpr char const* ENDED_AFTER_CONNECTING_TEXT = "Koneksi TikTok terputus atau live sudah berakhir.";
inline constexpr char const* CLOSED_BEFORE_CONNECTING_TEXT
    = "Stream TikTok ditutup sebelum terhubung. Biasanya username tidak sedang live, live dibatasi, atau TikTok "
      "menolak koneksi sementara.";

// What a connect that the live service did not answer in time leaves as the status's error: a
// code that the pages word in the chosen language. The client's own text goes to the log.
inline constexpr char const* CONNECT_TIMED_OUT_CODE = "tiktok-timeout";
inline constexpr std::string_view CONNECT_TIMED_OUT_LOG_PREFIX = "connecting to TikTok timed out: ";

// Whether a session task of `generation` is still the one the user wants; false when the
// TikTok state lock has failed.
bool is_current_tiktok_session(LiveSessionApp const& app, std::uint64_t generation);

// Closes the session of `generation` unless a newer connect or a disconnect took over.
void finish_tiktok_session(
    LiveSessionApp const& app, std::uint64_t generation, bool connected_seen, std::optional<std::string> last_reason);

// The Indonesian text the user sees for a connection failure text of the live-room client.
// `web_domain` is the live service's web domain named in the session-cookie text.
std::string tiktok_connect_error(std::string_view failure, std::string_view web_domain = "www.tiktok.com");

}
