#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// What kind of host an address names; an IPv6 or future IP literal keeps its brackets in
// `UrlParts::host`.
enum class UrlHostKind { None, Name, Ipv4, Ipv6, IpFuture };

// An absolute address as RFC 3986 splits it: "scheme:", then an optional "//" authority
// (user information, host, port), a path, "?" query and "#" fragment. Every part is the text
// as written, percent escapes kept, except the scheme, which is lower-cased.
struct UrlParts {
    std::string scheme;
    bool has_authority = false;
    std::optional<std::string> userinfo;
    UrlHostKind host_kind = UrlHostKind::None;
    std::string host;
    // Present when a ":" follows the host, even with no digit after it; never anything but
    // digits, of any length: the caller reads it with parse_port_number.
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// None for text that is not an absolute address by RFC 3986: no scheme, white space or
// control characters, characters outside the sets of the part they stand in, a broken
// percent escape, a broken IP literal, a port with anything but digits, more than one "@".
std::optional<UrlParts> split_url(std::string_view text);

// A "[userinfo@]host[:port]" authority as RFC 3986 reads it, in the authority's fields of
// UrlParts (`has_authority` set, scheme, path, query and fragment empty); none when `text` is
// not one, by the same rules as split_url.
std::optional<UrlParts> split_authority(std::string_view text);

// Where an address's authority and its port are written, found without judging them: the
// text after "scheme://" up to the first "/", "?" or "#", and the text after the ":" that ends
// its host (one not followed by "@" or "]"). For a caller that explains an address split_url
// refuses in its own words.
struct WrittenAuthority {
    std::string_view text;
    std::optional<std::string_view> port;
};
std::optional<WrittenAuthority> written_authority(std::string_view url);

// The bytes a percent-encoded text stands for; none when a "%" is not followed by two
// hexadecimal digits. The same decoding as decode_percent_escapes (common/text), the lenient
// one the request path uses, which copies such a "%" instead.
std::optional<std::string> percent_decoded(std::string_view text);

// The value of the first parameter of a raw query ("a=1&b=2") whose key, percent-decoded
// with "+" as a space, equals `name`; a parameter without "=" has the empty value. Bytes that
// a query may not hold and "%" without two hexadecimal digits stand for themselves, as they
// always have for the pages that send them.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

// A query parameter that names something (a session, an overlay) and is read as text: the
// value of query_parameter with every maximal ill-formed UTF-8 part replaced by U+FFFD.
std::optional<std::string> query_text_parameter(std::string_view query, std::string_view name);

}
