#pragma once

#include "live_client/config.hpp"
#include "live_client/detail/asio.hpp"
#include "live_client/errors.hpp"
#include "platform/http_client.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::live {

// Trims white space at both ends, then removes every leading "@".
std::string clean_unique_id(std::string_view unique_id);

// The public pages visited for the cookie, in order: the user's live page when a name is
// left after cleaning (percent-encoded), then explore, foryou, login and the root.
std::vector<std::string> build_cookie_pages(std::string_view web_origin, std::optional<std::string> const& unique_id);

// Visits the pages one by one with a fresh client (no redirects followed, no cookie store)
// and answers the first ttwid value set; blocking, `abort` ends it early.
LiveResult<std::string> fetch_ttwid_blocking(std::chrono::nanoseconds time_limit,
    std::optional<std::string> const& unique_id, std::optional<std::string> const& user_agent,
    std::optional<std::string> const& proxy_url, LiveServiceSettings const& service,
    std::atomic<bool> const* abort = nullptr);

asio::awaitable<LiveResult<std::string>> fetch_ttwid(std::chrono::nanoseconds time_limit,
    std::optional<std::string> unique_id, std::optional<std::string> user_agent, std::optional<std::string> proxy_url,
    LiveServiceSettings service);

}
