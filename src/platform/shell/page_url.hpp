#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// The scheme and host under which the shell serves the embedded front end to its windows.
inline constexpr std::string_view APP_PAGE_SCHEME = "vanto";
inline constexpr std::string_view APP_PAGE_HOST = "localhost";

// "vanto://localhost/" followed by the page path without its leading "/".
std::string app_page_url(std::string_view page_path);

// The parts of an absolute address as a web view reports it. The scheme and host are lower
// case, a port is written without leading zeros and a default port (80 for http/ws, 443 for
// https/wss) is dropped, user information is dropped, and an address with an authority always
// has a path ("/" at least). A percent-encoded host stays encoded: it never equals a name.
struct ParsedUrl {
    std::string scheme;
    bool has_authority = false;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;
};

// None for text that is not an absolute address by RFC 3986 (white space, control characters,
// characters outside a part's set, broken escapes or IP literals, which a web view's own
// addresses never hold) or whose port is above 65535.
std::optional<ParsedUrl> parse_page_url(std::string_view url);

// Where a command call comes from, as the access check sees it: one of the shell's own
// pages (local), or any other page, identified by its full address.
struct PageOrigin {
    enum class Kind { Local, Remote };

    Kind kind = Kind::Remote;
    std::string url;

    bool is_local() const { return kind == Kind::Local; }
    bool operator==(PageOrigin const&) const = default;
};

// Classifies the address of a window's top-level page. Only the shell's own scheme and host
// count as local; everything else, unparsable text included, is remote.
PageOrigin page_origin_of(std::string_view top_level_url);

}
