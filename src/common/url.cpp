#include "common/url.hpp"

#include "common/text.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>

namespace vanto {

namespace {

UrlHostKind host_kind_of(boost::urls::host_type type)
{
    switch (type) {
    case boost::urls::host_type::name:
        return UrlHostKind::Name;
    case boost::urls::host_type::ipv4:
        return UrlHostKind::Ipv4;
    case boost::urls::host_type::ipv6:
        return UrlHostKind::Ipv6;
    case boost::urls::host_type::ipvfuture:
        return UrlHostKind::IpFuture;
    case boost::urls::host_type::none:
        break;
    }
    return UrlHostKind::None;
}

std::string ascii_lowercase(std::string_view text)
{
    std::string lowered(text);
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    }
    return lowered;
}

// The characters a query holds as they are; with "%" they make up the whole query grammar.
constexpr auto QUERY_CHARACTERS = boost::urls::pchars + '/' + '?';

// The raw query with every byte that the query grammar refuses escaped, so that the
// parser reads it and its decoding gives back that byte.
std::string escaped_for_query_parser(std::string_view query)
{
    auto is_escape_at = [&](std::size_t index) { return next_hex_byte(query, index + 1).has_value(); };
    std::string escaped;
    escaped.reserve(query.size());
    // Bytes kept as they are go over in runs: a query may be megabytes long, and it is escaped
    // once for each parameter a route reads.
    std::size_t kept_from = 0;
    for (std::size_t index = 0; index < query.size(); ++index) {
        char character = query[index];
        if ((character == '%' && is_escape_at(index)) || (character != '%' && QUERY_CHARACTERS(character)))
            continue;
        escaped.append(query.substr(kept_from, index - kept_from));
        escaped += boost::urls::encode(std::string_view(&query[index], 1), boost::urls::unreserved_chars);
        kept_from = index + 1;
    }
    escaped.append(query.substr(kept_from));
    return escaped;
}

// The authority's fields, from a whole address or from an authority alone.
template<class View> void read_authority(View const& view, UrlParts& parts)
{
    if (view.has_userinfo())
        parts.userinfo = std::string(view.encoded_userinfo());
    parts.host_kind = host_kind_of(view.host_type());
    parts.host = std::string(view.encoded_host());
    if (view.has_port())
        parts.port = std::string(view.port());
}

}

std::optional<UrlParts> split_url(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return std::nullopt;
    auto const& url = *parsed;
    // Boost.URL 1.81 lets an authority run into a path that does not start with "/"
    // ("http://a@b@c/" gives host "b" and path "@c/", "http://h:80a/" port 80 and path
    // "a/"); RFC 3986 does not, and neither may we, or a host could hide behind another.
    if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/'))
        return std::nullopt;

    UrlParts parts;
    parts.scheme = ascii_lowercase(url.scheme());
    parts.has_authority = url.has_authority();
    read_authority(url, parts);
    parts.path = std::string(url.encoded_path());
    if (url.has_query())
        parts.query = std::string(url.encoded_query());
    if (url.has_fragment())
        parts.fragment = std::string(url.encoded_fragment());
    return parts;
}

std::optional<UrlParts> split_authority(std::string_view text)
{
    auto parsed = boost::urls::parse_authority(text);
    if (!parsed)
        return std::nullopt;
    UrlParts parts;
    parts.has_authority = true;
    read_authority(*parsed, parts);
    return parts;
}

std::optional<WrittenAuthority> written_authority(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    auto start = scheme_end + 3;
    auto text = url.substr(start, url.find_first_of("/?#", start) - start);
    WrittenAuthority written { text, std::nullopt };
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find_first_of("@]", colon) == std::string_view::npos)
        written.port = text.substr(colon + 1);
    return written;
}

std::optional<std::string> percent_decoded(std::string_view text)
{
    for (auto index = text.find('%'); index != std::string_view::npos; index = text.find('%', index + 3)) {
        if (!next_hex_byte(text, index + 1))
            return std::nullopt;
    }
    return decode_percent_escapes(text);
}

std::optional<std::string> query_parameter(std::string_view query, std::string_view name)
{
    auto escaped = escaped_for_query_parser(query);
    auto params = boost::urls::parse_query(escaped);
    if (!params)
        return std::nullopt;
    boost::urls::encoding_opts plus_as_space;
    plus_as_space.space_as_plus = true;
    for (auto const& param : *params) {
        if (param.key.decode(plus_as_space) != name)
            continue;
        return param.has_value ? param.value.decode(plus_as_space) : std::string();
    }
    return std::nullopt;
}

std::optional<std::string> query_text_parameter(std::string_view query, std::string_view name)
{
    auto value = query_parameter(query, name);
    if (!value)
        return std::nullopt;
    return utf8_lossy(*value);
}

}
