/*
 * Obtains a ttwid cookie by requesting a list of public pages until one of them sets it. The page
 * list starts with the user's own live page when a usable name is given, and the blocking fetch
 * walks it in order with a single client. Each attempt without a result is recorded, so the final
 * error tells what happened on every page. The awaitable version runs the same fetch through
 * run_blocking and passes on its abort flag.
 */
#include "live_client/session_cookie.hpp"

#include "common/text.hpp"
#include "live_client/browser.hpp"
#include "live_client/ws_request.hpp"

#include <fmt/format.h>

namespace vanto::live {

namespace {

// Accepts tab and 0x20 to 0x7E. The loop variable is unsigned because a byte such as 0xC3 could be
// negative as a plain char and would then be compared wrongly.
bool is_printable_header(std::string_view value)
{
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

}

std::string clean_unique_id(std::string_view unique_id)
{
    // White space is trimmed once, before the "@" signs go: " @@name " gives "name", while "@
    // name" keeps its inner space and gives " name".
    auto cleaned = trim_white_space(unique_id);
    while (cleaned.starts_with('@'))
        cleaned.remove_prefix(1);
    return std::string(cleaned);
}

std::vector<std::string> build_cookie_pages(std::string_view web_origin, std::optional<std::string> const& unique_id)
{
    std::vector<std::string> pages;
    // For the name "@anna" the first page is the origin followed by "/@anna/live" and the list has
    // five entries. Without a name, or with one that is only "@", it has four.
    if (unique_id) {
        auto cleaned = clean_unique_id(*unique_id);
        // Encoded so that a name cannot change the path or add a query.
        if (!cleaned.empty())
            pages.push_back(fmt::format("{}/@{}/live", web_origin, percent_encode(cleaned)));
    }
    for (std::string_view page : { "explore", "foryou", "login" })
        pages.push_back(fmt::format("{}/{}", web_origin, page));
    pages.push_back(fmt::format("{}/", web_origin));
    return pages;
}

LiveResult<std::string> fetch_ttwid_blocking(std::chrono::nanoseconds time_limit,
    std::optional<std::string> const& unique_id, std::optional<std::string> const& user_agent,
    std::optional<std::string> const& proxy_url, LiveServiceSettings const& service, std::atomic<bool> const* abort)
{
    HttpClientOptions options;
    options.user_agent = user_agent ? *user_agent : std::string(pick_user_agent());
    // The same limit bounds connecting and the request as a whole.
    options.connect_timeout = http_time_limit(time_limit);
    options.total_timeout = http_time_limit(time_limit);
    options.follow_redirects = FollowRedirects::No;
    options.proxy_url = proxy_url;
    options.extra_ca_file = service.extra_ca_file;
    auto client = HttpClient::create(std::move(options));
    if (!client)
        return fail_live(LiveClientError::http(client.error().text()));

    std::vector<std::string> records;
    for (auto const& page : build_cookie_pages(service.web_origin, unique_id)) {
        // Checked before each page, so a cancelled fetch does not start another request; the flag
        // also goes into send for the one under way.
        if (abort && abort->load())
            return fail_live(LiveClientError::http("request cancelled"));
        HttpRequest request;
        request.url = page;
        // Only the response headers are searched, so the body is not needed.
        request.read_body = ReadBody::No;
        auto response = client->send(request, abort);
        if (!response) {
            // A failed page is noted and skipped, so one unreachable page does not end the search.
            records.push_back(fmt::format("{} -> request error: {}", page, response.error().text()));
            continue;
        }
        records.push_back(
            fmt::format("{} -> http {} {}", page, response->status, http_reason_phrase(response->status)));
        // The status is not consulted: a redirect or an error page that sets the cookie serves as
        // well as a 200. A header with other bytes is passed over, and the next one is tried.
        for (auto value : response->headers_named("Set-Cookie")) {
            if (!is_printable_header(value))
                continue;
            if (auto ttwid = extract_ttwid(value))
                return std::move(*ttwid);
        }
    }
    return fail_live(LiveClientError::invalid_response(
        fmt::format("no ttwid cookie in {} responses (attempts: {})", service.web_domain(), fmt::join(records, ", "))));
}

asio::awaitable<LiveResult<std::string>> fetch_ttwid(std::chrono::nanoseconds time_limit,
    std::optional<std::string> unique_id, std::optional<std::string> user_agent, std::optional<std::string> proxy_url,
    LiveServiceSettings service)
{
    // Captures copies of all parameters, so the blocking work reads its own strings and settings.
    std::function<LiveResult<std::string>(std::atomic<bool> const&)> fetch = [=](std::atomic<bool> const& abort) {
        return fetch_ttwid_blocking(time_limit, unique_id, user_agent, proxy_url, service, &abort);
    };
    auto ttwid = co_await detail::run_blocking(std::move(fetch));
    co_return ttwid;
}

}
