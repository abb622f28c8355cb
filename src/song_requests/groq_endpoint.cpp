#include "song_requests/groq_endpoint.hpp"

#include "common/port_number.hpp"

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
    auto invalid = [&] { return fail_message(fmt::format("Invalid classifier base URL \"{}\": expected http(s)://host[:port]", text)); };
    std::string_view rest = text;
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    std::string_view scheme;
    if (rest.starts_with("https://"))
        scheme = "https://";
    else if (rest.starts_with("http://"))
        scheme = "http://";
    else
        return invalid();
    auto authority = rest.substr(scheme.size());
    auto host = authority;
    std::string_view port;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.starts_with('[')) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.size() > 5 || !parse_port_number(port))
            return invalid();
    }
    if (host.empty() || !std::ranges::all_of(host, is_host_char))
        return invalid();
    return std::string(rest);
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
