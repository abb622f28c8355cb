#include "platform/shell/page_url.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto {

namespace {

bool is_scheme_character(char character, bool first)
{
    bool letter = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
    if (first)
        return letter;
    return letter || (character >= '0' && character <= '9') || character == '+' || character == '-' || character == '.';
}

bool is_default_port(std::string_view scheme, std::string_view port)
{
    if (port == "80")
        return scheme == "http" || scheme == "ws";
    if (port == "443")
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
    if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return std::nullopt;

    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_scheme_character(url[i], i == 0))
            return std::nullopt;
    }

    ParsedUrl parsed;
    parsed.scheme = to_ascii_lowercase(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto authority_end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authority_end);
        rest = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);

        std::string_view host = authority;
        std::string_view port;
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (!after.starts_with(':'))
                    return std::nullopt;
                port = after.substr(1);
            }
        } else if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
            host = authority.substr(0, port_colon);
            port = authority.substr(port_colon + 1);
        }
        if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        while (port.size() > 1 && port.front() == '0')
            port.remove_prefix(1);

        parsed.has_authority = true;
        parsed.host = to_ascii_lowercase(host);
        parsed.port = is_default_port(parsed.scheme, port) ? std::string {} : std::string(port);
    }

    auto query_or_fragment = rest.find_first_of("?#");
    parsed.path = std::string(rest.substr(0, query_or_fragment));
    if (parsed.has_authority && parsed.path.empty())
        parsed.path.push_back('/');
    if (query_or_fragment != std::string_view::npos) {
        std::string_view tail = rest.substr(query_or_fragment);
        auto hash = tail.find('#');
        if (tail.starts_with('?'))
            parsed.query
                = std::string(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        if (hash != std::string_view::npos)
            parsed.fragment = std::string(tail.substr(hash + 1));
    }
    return parsed;
}

PageOrigin page_origin_of(std::string_view top_level_url)
{
    auto parsed = parse_page_url(top_level_url);
    if (parsed && parsed->has_authority && parsed->scheme == APP_PAGE_SCHEME && parsed->host == APP_PAGE_HOST
        && parsed->port.empty())
        return { PageOrigin::Kind::Local, std::string(top_level_url) };
    return { PageOrigin::Kind::Remote, std::string(top_level_url) };
}

}
