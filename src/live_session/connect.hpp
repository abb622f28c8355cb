#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "live_session/live_session_app.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto::live_session {

// A connect refused for the name: nothing typed, or a name that cannot be a user name of the
// live service. The pages tell the two apart by these texts.
inline constexpr char const* USERNAME_REQUIRED_TEXT = "TikTok username wajib diisi.";
inline constexpr std::size_t USERNAME_LONGEST = 64;
inline constexpr char const* USERNAME_INVALID_TEXT
    = "Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), paling banyak 64 karakter.";

// The bare user name in what the user typed: a name, "@name", or a profile address of the
// live service (`web_host`, e.g. "tiktok.com") with "/live", a query or a fragment.
std::string parse_tiktok_username(std::string_view typed, std::string_view web_host = "tiktok.com");

// Whether a parsed name can be a user name of the live service: 1 to 64 characters, each an
// ASCII letter or digit, "." or "_". Anything else would become the session key of every
// stored event and of every status reply.
bool is_possible_tiktok_username(std::string_view username);

// The status object under the TikTok state lock; "TikTok state lock failed." when broken.
Result<Json> get_tiktok_status_body(LiveSessionApp const& app);

// Resets the live part of the state for a new session, records the dock session and starts
// the session task; answers at once, before the room is found. An empty name, or one that
// cannot be a user name, answers `ok` false with its own text and changes nothing.
Result<Json> connect_tiktok_body(LiveSessionHandle const& app, std::string_view typed);

// Marks the session as no longer wanted and stops its task.
Result<Json> disconnect_tiktok_body(LiveSessionHandle const& app);

}
