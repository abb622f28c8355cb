/*
 * Validates the configured base URL and builds the endpoint from it. The text is split into its
 * parts, each part is checked, and the accepted text is kept as written, apart from one trailing
 * slash. A bad value is an error rather than a silent return to the default.
 */
#include "song_requests/groq_endpoint.hpp"

#include "common/port_number.hpp"
#include "common/url.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace vanto::song_requests {

namespace {

bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}

Result<std::string> parse_groq_base_url(std::string_view text)
{
    auto invalid = [&] {
        return fail_message(fmt::format("Invalid classifier base URL \"{}\": expected http(s)://host[:port]", text));
    };
    auto parts = split_url(text);
    if (!parts || !parts->has_authority)
        return invalid();
    // The scheme as written: "HTTPS://" has never been taken here.
    auto written_scheme = text.substr(0, parts->scheme.size());
    if (written_scheme != "http" && written_scheme != "https")
        return invalid();
    // Anything beyond the origin is refused because a fixed path is appended later; a query such
    // as "?a=1" would swallow that path.
    if (parts->userinfo || parts->query || parts->fragment || (!parts->path.empty() && parts->path != "/"))
        return invalid();
    // A name or IPv4 address of plain characters: no IP literal, no percent escape.
    if (parts->host.empty() || !std::ranges::all_of(parts->host, is_host_char))
        return invalid();
    // The length is limited separately, so a port padded with zeros to six digits, such as
    // "000443", is refused.
    if (parts->port && (parts->port->size() > 5 || !parse_port_number(*parts->port)))
        return invalid();
    std::string_view origin = text;
    if (origin.ends_with('/'))
        origin.remove_suffix(1);
    return std::string(origin);
}

Result<GroqEndpoint> groq_endpoint_with_base_url(std::optional<std::string> const& base_url)
{
    GroqEndpoint endpoint;
    if (!base_url || base_url->empty())
        return endpoint;
    auto parsed = parse_groq_base_url(*base_url);
    if (!parsed)
        return fail_message(fmt::format("VANTO_GROQ_BASE_URL: {}", parsed.error().text()));
    endpoint.base_url = std::move(*parsed);
    return endpoint;
}

}
