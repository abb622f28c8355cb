/*
 * Turns address text into one canonical http or https URL in a run of stages, with no state kept
 * between calls. The text is stripped and its scheme checked, then everything after the leading
 * slashes is escaped so that split_url can divide it by strict rules. Host, port and path are then
 * checked or rewritten one by one and joined again, while user information, query and fragment go
 * through as escaped. A stage that fails ends the run with its own message.
 */
#include "shell/external_url.hpp"

#include "common/port_number.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

#include <algorithm>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse_path.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>
#include <vector>

namespace vanto {

namespace {

constexpr char const* RELATIVE_WITHOUT_BASE = "relative URL without a base";
constexpr char const* EMPTY_HOST = "empty host";
constexpr char const* INVALID_PORT = "invalid port number";
constexpr char const* INVALID_DOMAIN_CHARACTER = "invalid domain character";
constexpr char const* INVALID_IDNA = "invalid international domain name";
constexpr char const* INVALID_IPV6 = "invalid IPv6 address";
constexpr char const* INVALID_USERINFO = "invalid user information";

// The scheme before the first ":", when the text starts with one.
std::optional<std::string_view> scheme_of(std::string_view text)
{
    static constexpr boost::urls::grammar::lut_chars SCHEME_CHARACTERS(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.");
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    auto scheme = text.substr(0, colon);
    if (!boost::urls::grammar::alpha_chars(scheme.front()))
        return std::nullopt;
    if (boost::urls::grammar::find_if_not(scheme.data(), scheme.data() + scheme.size(), SCHEME_CHARACTERS)
        != scheme.data() + scheme.size())
        return std::nullopt;
    return scheme;
}

enum class Part { Authority, Path, Query, Fragment };

// A browser takes addresses that RFC 3986 refuses: spaces and other bytes outside the URL's
// sets, "\\" for "/" before the query, a second "#", a "%" that starts no escape. This escapes
// them, part by part, so that the RFC 3986 reader splits what a browser would. "[" and "]"
// stay only in the authority, where an IPv6 literal needs them.
std::string escaped_for_url_parser(std::string_view rest)
{
    static constexpr boost::urls::grammar::lut_chars NEVER_IN_URL("\"<>`{}|^");
    // The length test comes first, so a "%" among the last two characters is not an escape and
    // nothing past the end is read: a closing "%4" becomes "%254".
    auto is_escape_at = [&](std::size_t index) {
        return index + 2 < rest.size() && boost::urls::grammar::hexdig_chars(rest[index + 1])
            && boost::urls::grammar::hexdig_chars(rest[index + 2]);
    };
    std::string escaped;
    escaped.reserve(rest.size());
    Part part = Part::Authority;
    for (std::size_t index = 0; index < rest.size(); ++index) {
        char character = rest[index];
        if (character == '\\' && (part == Part::Authority || part == Part::Path))
            character = '/';
        // A separator counts only where it can still end the current part, so "/" in a query and
        // "?" in a fragment are ordinary characters. For example, "a.com\x y?q='1'#a#b" becomes
        // "a.com/x%20y?q=%271%27#a%23b".
        Part next = part;
        if (character == '/' && part == Part::Authority)
            next = Part::Path;
        else if (character == '?' && (part == Part::Authority || part == Part::Path))
            next = Part::Query;
        else if (character == '#' && part != Part::Fragment)
            next = Part::Fragment;
        if (next != part) {
            part = next;
            escaped.push_back(character);
            continue;
        }
        auto byte = static_cast<unsigned char>(character);
        bool escape = byte <= 0x20 || byte >= 0x7F || NEVER_IN_URL(character) || character == '\\' || character == '#'
            || (character == '%' && !is_escape_at(index))
            || ((character == '[' || character == ']') && part != Part::Authority)
            || (character == '\'' && part == Part::Query);
        if (escape)
            escaped += fmt::format("%{:02X}", byte);
        else
            escaped.push_back(character);
    }
    return escaped;
}

Result<std::string> domain_to_ascii(std::string const& domain)
{
    UErrorCode status = U_ZERO_ERROR;
    auto* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status))
        return fail_message(INVALID_IDNA);
    // Room for the ASCII form, which may be longer than the input; a result that still does not
    // fit sets a failure status and is refused below.
    std::vector<char> output(domain.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    auto length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), output.data(),
        static_cast<int32_t>(output.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and label lengths are not errors for a browser's URL parser.
    auto const tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG
        | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults of the call in status and faults of the name in info.errors, so both are
    // tested, the second with the tolerated bits masked out.
    if (U_FAILURE(status) || (info.errors & ~tolerated) != 0 || length <= 0)
        return fail_message(INVALID_IDNA);
    return std::string(output.data(), static_cast<std::size_t>(length));
}

Result<std::string> host_of(UrlParts const& parts)
{
    // An IPv6 literal leaves here because the character check further down refuses the colons it
    // is made of.
    if (parts.host_kind == UrlHostKind::Ipv6)
        return to_ascii_lowercase(parts.host);
    if (parts.host_kind == UrlHostKind::IpFuture)
        return fail_message(INVALID_IPV6);
    if (parts.host.empty())
        return fail_message(EMPTY_HOST);
    // Non-ASCII host bytes arrive as escapes ("é" as "%C3%A9") because the strict reader takes no
    // others; they are decoded so that ICU sees the real name.
    auto decoded = percent_decoded(parts.host);
    if (!decoded)
        return fail_message(INVALID_DOMAIN_CHARACTER);
    bool ascii = std::ranges::all_of(*decoded, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string host;
    if (ascii) {
        host = to_ascii_lowercase(*decoded);
    } else {
        if (!is_valid_utf8(*decoded))
            return fail_message(INVALID_IDNA);
        host = TRY(domain_to_ascii(*decoded));
    }
    // Checked after decoding and mapping, since these can bring out a delimiter: "a%2Fb.com"
    // decodes to "a/b.com", which written back would make "a" the host.
    for (unsigned char byte : host) {
        static constexpr std::string_view FORBIDDEN = " #%/:<>?@[\\]^|";
        if (byte <= 0x20 || byte == 0x7F || FORBIDDEN.find(static_cast<char>(byte)) != std::string_view::npos)
            return fail_message(INVALID_DOMAIN_CHARACTER);
    }
    if (host.empty())
        return fail_message(EMPTY_HOST);
    return host;
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_ascii_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment)
{
    auto lowered = to_ascii_lowercase(segment);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path with its dot segments resolved as a browser does (".%2e" is ".." too, and a
// trailing ".." leaves the "/" before it). Boost.URL 1.81's own normalisation decodes "%2F"
// into a separator and keeps "/../" at the root, so it is not used.
std::string resolved_path(std::string_view path)
{
    // Used as a stack: a plain segment is pushed as it stands, escapes included, and a double dot
    // takes the last one off, so "/a/b/../c" ends as "a", "c".
    std::vector<std::string> segments;
    auto parsed = boost::urls::parse_path(path);
    if (parsed) {
        auto count = parsed->size();
        std::size_t position = 0;
        for (auto segment : *parsed) {
            bool last = ++position == count;
            if (is_double_dot(segment)) {
                // At the root there is nothing to take off, so "/../a" gives "/a".
                if (!segments.empty())
                    segments.pop_back();
                // The empty last segment writes the closing slash: "/a/b/.." leaves "a" and "",
                // joined as "/a/".
                if (last)
                    segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last)
                    segments.emplace_back();
            } else {
                segments.emplace_back(segment);
            }
        }
    }
    std::string resolved;
    for (auto const& segment : segments)
        resolved.append("/").append(segment);
    return resolved.empty() ? "/" : resolved;
}

// Which part of a broken authority is at fault, for the text; the path, query and fragment
// cannot be once escaped.
char const* authority_fault(std::string_view escaped_rest)
{
    // Cut at the first separator, so that an "@" or a bracket in the path or query does not sway
    // the answer.
    auto authority = escaped_rest.substr(0, escaped_rest.find_first_of("/?#"));
    if (std::ranges::count(authority, '@') > 1)
        return INVALID_USERINFO;
    if (authority.find_first_of("[]") != std::string_view::npos)
        return INVALID_IPV6;
    // What is neither a second "@" nor a bracket is put down to the port, as in "a.com:8x".
    return INVALID_PORT;
}

}

Result<std::string> normalize_external_url(std::string_view address)
{
    std::string input;
    for (char c : trim_white_space(address)) {
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    }

    auto written_scheme = scheme_of(input);
    if (!written_scheme)
        return fail_message(RELATIVE_WITHOUT_BASE);
    auto scheme = to_ascii_lowercase(*written_scheme);
    if (scheme != "http" && scheme != "https")
        return fail_message(URL_SCHEME_REFUSED);

    // However many slashes follow the scheme, a browser reads an authority after them.
    std::string_view rest = std::string_view(input).substr(written_scheme->size() + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    auto escaped_rest = escaped_for_url_parser(rest);
    auto parts = split_url(scheme + "://" + escaped_rest);
    if (!parts)
        return fail_message(authority_fault(escaped_rest));

    auto host = TRY(host_of(*parts));
    std::string port;
    // A colon with nothing after it, as in "a.com:", counts as no port.
    if (parts->port && !parts->port->empty()) {
        auto number = parse_port_number(*parts->port);
        if (!number)
            return fail_message(INVALID_PORT);
        bool is_default = (scheme == "http" && *number == 80) || (scheme == "https" && *number == 443);
        if (!is_default)
            port = std::to_string(*number);
    }

    std::string serialized = scheme + "://";
    // An empty user part loses its "@", so "@a.com" gives the same address as "a.com".
    if (parts->userinfo && !parts->userinfo->empty())
        serialized += *parts->userinfo + "@";
    serialized += host;
    if (!port.empty())
        serialized += ":" + port;
    serialized += resolved_path(parts->path);
    // Presence decides, not length: a query or fragment that is there but empty keeps its "?" or
    // "#".
    if (parts->query)
        serialized += "?" + *parts->query;
    if (parts->fragment)
        serialized += "#" + *parts->fragment;
    return serialized;
}

}
