/*
 * Builds the addresses of cloud requests from the settings and sends those requests. A path is
 * joined to the trimmed base, a client with the shared limits carries the request, and a transport
 * failure is logged in detail while the caller gets a shorter text. A reply with an error status
 * is still a successful result here, so callers must check the status themselves.
 */
#include "cloud/endpoints.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace vanto::cloud {

std::string cloud_base_url(CloudSettings const& settings)
{
    std::string_view base = trim_white_space(settings.base_url);
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return std::string(base);
}

bool cloud_configured(CloudSettings const& settings)
{
    // The host is cut out step by step: "Cloud.Invalid.:443/v1" loses the path, the port and the
    // last dot, becomes "cloud.invalid" and gives false.
    std::string_view host = trim_white_space(settings.base_url);
    if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos)
        host.remove_prefix(scheme_end + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    // User information ends at the last "@", and it must go before the port is cut, since it may
    // hold a ":" itself.
    if (auto at = host.rfind('@'); at != std::string_view::npos)
        host.remove_prefix(at + 1);
    if (host.starts_with('[')) // An IPv6 literal is never under .invalid.
        return true;
    host = host.substr(0, host.find(':'));
    while (host.ends_with('.'))
        host.remove_suffix(1);
    if (host.empty())
        return false;
    auto host_name = to_ascii_lowercase(host);
    return host_name != "invalid" && !host_name.ends_with(".invalid");
}

std::string cloud_url(CloudSettings const& settings, std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return fmt::format("{}/{}", cloud_base_url(settings), path);
}

std::string resolve_cloud_url(CloudSettings const& settings, std::string_view url_or_path)
{
    auto trimmed = trim_white_space(url_or_path);
    // The schemes are matched in lower case only; other text is taken as a path.
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        return std::string(trimmed);
    return cloud_url(settings, trimmed);
}

Result<HttpClient> build_cloud_http_client()
{
    HttpClientOptions options;
    options.total_timeout = CLOUD_REQUEST_TIMEOUT;
    options.connect_timeout = CLOUD_REQUEST_TIMEOUT;
    options.follow_redirects = FollowRedirects::Yes;
    options.max_response_bytes = MAX_CLOUD_DOWNLOAD_BYTES;
    return HttpClient::create(std::move(options));
}

Result<HttpResponse> send_to_cloud(
    store::StoreRef store, HttpClient const& client, HttpRequest const& request, std::string_view what)
{
    auto response = client.send(request);
    if (response)
        return response;
    // The detailed text goes to the log alone; the returned failure is built separately from the
    // same error.
    store.log_line(fmt::format("{} failed: {}", what, response.error().text()));
    return fail_message(http_failure_text("cloud", response.error()));
}

Result<HttpResponse> get_from_cloud(
    store::StoreRef store, HttpClient const& client, std::string url, std::string_view what)
{
    HttpRequest request;
    request.url = std::move(url);
    return send_to_cloud(store, client, request, what);
}

std::string status_failure(std::string_view prefix, long status)
{
    return fmt::format("{}{} {}", prefix, status, http_reason_phrase(status));
}

}
