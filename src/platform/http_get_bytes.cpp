/*
 * Fetches one URL into memory through a client built for that call alone. The limits become client
 * options, and only a 2xx reply hands over its body and media type; a failure at any step returns
 * at once as an error.
 */
#include "platform/http_get_bytes.hpp"

#include "platform/http_client.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto {

namespace {

bool is_header_text(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

}

Result<FetchedBytes> http_get_bytes(std::string const& url, HttpGetBytesLimits limits)
{
    HttpClientOptions options;
    options.follow_redirects = FollowRedirects::Yes;
    options.total_timeout = limits.total_timeout;
    // The smaller value wins: a total limit of 2 s also cuts a longer connect time-out to 2 s.
    options.connect_timeout = std::min(options.connect_timeout, limits.total_timeout);
    options.max_response_bytes = limits.max_body_bytes;
    auto client = HttpClient::create(std::move(options));
    if (!client)
        return std::unexpected(client.error());
    auto response = client->get(url);
    if (!response)
        return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(AppError::http(fmt::format("HTTP {}", response->status)));
    FetchedBytes fetched;
    // A Content-Type that fails the check is dropped without an error, and the body is still
    // returned.
    if (auto content_type = response->header("Content-Type"); content_type && is_header_text(*content_type))
        fetched.content_type = std::string(*content_type);
    fetched.body = std::move(response->body);
    return fetched;
}

}
