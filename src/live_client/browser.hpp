#pragma once

#include "live_client/config.hpp"
#include "live_client/errors.hpp"
#include "platform/http_client.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::live {

// The browser identities the client presents, one drawn per client or attempt.
inline constexpr std::array<std::string_view, 6> USER_AGENT_POOL = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:138.0) Gecko/20100101 Firefox/138.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14.7; rv:139.0) Gecko/20100101 Firefox/139.0",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/132.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36",
};

// Bodies of the room lookup larger than this are refused.
inline constexpr std::size_t MAX_LOOKUP_BODY_BYTES = 8 * 1024 * 1024;

std::string_view pick_user_agent();

// The room lookup's client: the options' user agent (or a pick), the service's Referer,
// the options' time-out, and the options' proxy (else the environment's).
LiveResult<HttpClient> build_http_client(HttpOptions const& options, LiveServiceSettings const& service);

// The value of a "ttwid=" set-cookie text, or nothing.
std::optional<std::string> extract_ttwid(std::string_view set_cookie);

// Milliseconds of a duration, at least 1 (libcurl reads 0 as "no limit").
std::chrono::milliseconds http_time_limit(std::chrono::nanoseconds duration);

}
