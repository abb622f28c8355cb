#pragma once

#include <cstddef>
#include <string_view>

namespace vanto {

// What the local HTTP API promises its pages, kept here because both the overlay server and
// the subsystems whose replies it carries (the cloud packages, the notification sounds) must
// say the same thing.

// The content type of every JSON reply.
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// The "error" of the 503 that a request gets when the server lacks room for it (every handler
// slot or connection place taken, or no descriptor or memory to open a file it serves); the
// page tries again later.
inline constexpr std::string_view OVERLAY_SERVER_BUSY = "overlay-server-busy";

// The overlay server's own host name, beside 127.0.0.1 and localhost.
inline constexpr std::string_view LOCAL_OVERLAY_HOST = "vanto.localhost";

// The path below which an installed overlay package's files are served: "<prefix><package
// id>/<version>/<file>".
inline constexpr std::string_view PACKAGE_ASSETS_PREFIX = "/api/overlay-packages/assets/";

// The longest notification-sound address that is fetched.
inline constexpr std::size_t MAX_SOUND_URL_BYTES = 1500;

// Whether a trimmed address may be fetched as a notification sound: plain http or https and
// no longer than MAX_SOUND_URL_BYTES.
constexpr bool is_sound_url(std::string_view trimmed)
{
    return trimmed.size() <= MAX_SOUND_URL_BYTES && (trimmed.starts_with("https://") || trimmed.starts_with("http://"));
}

}
