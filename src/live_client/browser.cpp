/*
 * Prepares what the room lookup needs for HTTP: a client built from the session's options and the
 * service settings, and the parsing of a cookie text. build_http_client fills in a random user
 * agent when none is set, and turns a failed creation into a live client error.
 */
#include "live_client/browser.hpp"

#include "live_client/detail/random.hpp"

#include <algorithm>

namespace vanto::live {

std::string_view pick_user_agent()
{
    // The distribution includes both bounds, hence the size minus one.
    std::uniform_int_distribution<std::size_t> index(0, USER_AGENT_POOL.size() - 1);
    return USER_AGENT_POOL[index(detail::thread_random())];
}

std::chrono::milliseconds http_time_limit(std::chrono::nanoseconds duration)
{
    // Rounding up never shortens a limit: 1500 microseconds become 2 ms. Zero and negative
    // durations end up as 1 ms.
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(duration);
    return std::max(milliseconds, std::chrono::milliseconds(1));
}

LiveResult<HttpClient> build_http_client(HttpOptions const& options, LiveServiceSettings const& service)
{
    HttpClientOptions client;
    client.user_agent = options.user_agent ? *options.user_agent : std::string(pick_user_agent());
    client.default_headers.push_back({ "Referer", service.web_origin + "/" });
    client.connect_timeout = http_time_limit(options.timeout);
    client.total_timeout = http_time_limit(options.timeout);
    client.max_response_bytes = MAX_LOOKUP_BODY_BYTES;
    client.follow_redirects = FollowRedirects::Yes;
    client.proxy_url = options.proxy_url;
    client.extra_ca_file = service.extra_ca_file;
    auto built = HttpClient::create(std::move(client));
    if (!built)
        return fail_live(LiveClientError::http(built.error().text()));
    return std::move(*built);
}

std::optional<std::string> extract_ttwid(std::string_view set_cookie)
{
    constexpr std::string_view NAME = "ttwid=";
    if (!set_cookie.starts_with(NAME))
        return std::nullopt;
    auto value = set_cookie.substr(NAME.size());
    // Without a ';' the whole rest is kept; "ttwid=abc; Path=/" gives "abc".
    value = value.substr(0, value.find(';'));
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

}
