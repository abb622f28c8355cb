/*
 * Builds the addresses of the shell's own pages and brings other addresses into a form that can be
 * compared. parse_page_url() splits the text, lowercases the host and drops a default port;
 * page_origin_of() relies on that form, comparing scheme and host by plain equality. Text that
 * does not parse ends up remote.
 */
#include "platform/shell/page_url.hpp"

#include "common/port_number.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

#include <fmt/format.h>

namespace vanto {

namespace {

bool is_default_port(std::string_view scheme, std::uint16_t port)
{
    if (port == 80)
        return scheme == "http" || scheme == "ws";
    if (port == 443)
        return scheme == "https" || scheme == "wss";
    return false;
}

}

std::string app_page_url(std::string_view page_path)
{
    while (page_path.starts_with('/'))
        page_path.remove_prefix(1);
    return fmt::format("{}://{}/{}", APP_PAGE_SCHEME, APP_PAGE_HOST, page_path);
}

std::optional<ParsedUrl> parse_page_url(std::string_view url)
{
    auto parts = split_url(url);
    if (!parts)
        return std::nullopt;

    ParsedUrl parsed;
    parsed.scheme = std::move(parts->scheme);
    parsed.has_authority = parts->has_authority;
    if (parts->has_authority) {
        parsed.host = to_ascii_lowercase(parts->host);
        // An empty port is the scheme's default, as a web view reads it.
        if (parts->port && !parts->port->empty()) {
            auto port = parse_port_number(*parts->port);
            if (!port)
                return std::nullopt;
            // For http, 8080 is kept as "8080" while 80 leaves the port empty, so an address with
            // its default port written out equals the one without.
            if (!is_default_port(parsed.scheme, *port))
                parsed.port = std::to_string(*port);
        }
    }
    parsed.path = std::move(parts->path);
    if (parsed.has_authority && parsed.path.empty())
        parsed.path.push_back('/');
    parsed.query = parts->query.value_or(std::string {});
    parsed.fragment = parts->fragment.value_or(std::string {});
    return parsed;
}

PageOrigin page_origin_of(std::string_view top_level_url)
{
    auto parsed = parse_page_url(top_level_url);
    // An address with the right scheme and host but a port left after parsing is remote.
    if (parsed && parsed->has_authority && parsed->scheme == APP_PAGE_SCHEME && parsed->host == APP_PAGE_HOST
        && parsed->port.empty())
        return { PageOrigin::Kind::Local, std::string(top_level_url) };
    return { PageOrigin::Kind::Remote, std::string(top_level_url) };
}

}
