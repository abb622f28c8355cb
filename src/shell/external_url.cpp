#include "shell/external_url.hpp"

#include "common/text.hpp"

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

bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

enum class EncodeSet { Userinfo, Path, Query, Fragment };

bool needs_encoding(unsigned char byte, EncodeSet set)
{
    if (byte < 0x20 || byte >= 0x7F)
        return true;
    switch (set) {
    case EncodeSet::Fragment:
        return byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
    case EncodeSet::Query:
        return byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>' || byte == '\'';
    case EncodeSet::Path:
        return byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>' || byte == '?' || byte == '`'
            || byte == '{' || byte == '}';
    case EncodeSet::Userinfo:
        return byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>' || byte == '?' || byte == '`'
            || byte == '{' || byte == '}' || byte == '/' || byte == ':' || byte == ';' || byte == '=' || byte == '@'
            || byte == '[' || byte == '\\' || byte == ']' || byte == '^' || byte == '|';
    }
    return true;
}

std::string percent_encode(std::string_view text, EncodeSet set)
{
    std::string encoded;
    encoded.reserve(text.size());
    for (unsigned char byte : text) {
        if (needs_encoding(byte, set))
            encoded += fmt::format("%{:02X}", byte);
        else
            encoded.push_back(static_cast<char>(byte));
    }
    return encoded;
}


Result<std::string> domain_to_ascii(std::string const& domain)
{
    UErrorCode status = U_ZERO_ERROR;
    auto* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status))
        return fail_message(INVALID_IDNA);
    std::vector<char> output(domain.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    auto length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), output.data(),
        static_cast<int32_t>(output.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and label lengths are not errors for a browser's URL parser.
    auto const tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG
        | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~tolerated) != 0 || length <= 0)
        return fail_message(INVALID_IDNA);
    return std::string(output.data(), static_cast<std::size_t>(length));
}

Result<std::string> parse_host(std::string_view raw_host)
{
    if (raw_host.empty())
        return fail_message(EMPTY_HOST);
    if (raw_host.front() == '[') {
        if (raw_host.back() != ']' || raw_host.size() < 4)
            return fail_message(INVALID_IPV6);
        std::string host;
        for (char c : raw_host.substr(1, raw_host.size() - 2)) {
            if (!(hex_digit_value(c) || c == ':' || c == '.'))
                return fail_message(INVALID_IPV6);
            host.push_back(to_ascii_lowercase(c));
        }
        return "[" + host + "]";
    }
    auto decoded = decode_percent_escapes(raw_host);
    bool ascii = true;
    for (unsigned char byte : decoded)
        ascii = ascii && byte < 0x80;
    std::string host;
    if (ascii) {
        for (char c : decoded)
            host.push_back(to_ascii_lowercase(c));
    } else {
        if (!is_valid_utf8(decoded))
            return fail_message(INVALID_IDNA);
        host = TRY(domain_to_ascii(decoded));
    }
    for (unsigned char byte : host) {
        static constexpr std::string_view FORBIDDEN = " #%/:<>?@[\\]^|";
        if (byte <= 0x20 || byte == 0x7F || FORBIDDEN.find(static_cast<char>(byte)) != std::string_view::npos)
            return fail_message(INVALID_DOMAIN_CHARACTER);
    }
    if (host.empty())
        return fail_message(EMPTY_HOST);
    return host;
}

bool is_single_dot(std::string_view segment)
{
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment)
{
    if (segment == "..")
        return true;
    auto lowered = to_ascii_lowercase(segment);
    return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path after the authority, "/" separated, with dot segments resolved.
std::string normalize_path(std::string_view raw_path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    if (!raw_path.empty() && raw_path.front() == '/')
        start = 1;
    while (true) {
        auto end = raw_path.find('/', start);
        auto segment = raw_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool last = end == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!segments.empty())
                segments.pop_back();
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, EncodeSet::Path));
        }
        if (last)
            break;
        start = end + 1;
    }
    std::string path;
    for (auto const& segment : segments)
        path.append("/").append(segment);
    return path.empty() ? "/" : path;
}

}

Result<std::string> normalize_external_url(std::string_view address)
{
    std::string input;
    for (char c : trim_white_space(address)) {
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    }

    auto colon = input.find(':');
    bool has_scheme = colon != std::string::npos && colon > 0 && is_ascii_alpha(input.front());
    for (std::size_t index = 1; has_scheme && index < colon; ++index) {
        char c = input[index];
        has_scheme = is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    }
    if (!has_scheme)
        return fail_message(RELATIVE_WITHOUT_BASE);
    std::string scheme;
    for (char c : std::string_view(input).substr(0, colon))
        scheme.push_back(to_ascii_lowercase(c));
    if (scheme != "http" && scheme != "https")
        return fail_message(URL_SCHEME_REFUSED);

    std::string rest;
    for (char c : std::string_view(input).substr(colon + 1))
        rest.push_back(c == '\\' ? '/' : c);
    std::size_t position = 0;
    while (position < rest.size() && rest[position] == '/')
        ++position;
    auto authority_end = rest.find_first_of("/?#", position);
    std::string_view authority = std::string_view(rest).substr(position, authority_end == std::string::npos ? std::string::npos : authority_end - position);
    std::string_view tail = authority_end == std::string::npos ? std::string_view {} : std::string_view(rest).substr(authority_end);

    std::string userinfo;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = percent_encode(authority.substr(0, at), EncodeSet::Userinfo);
        // The password separator stays a separator.
        if (auto separator = authority.substr(0, at).find(':'); separator != std::string_view::npos)
            userinfo = percent_encode(authority.substr(0, separator), EncodeSet::Userinfo) + ":"
                + percent_encode(authority.substr(separator + 1, at - separator - 1), EncodeSet::Userinfo);
        authority.remove_prefix(at + 1);
    }

    std::string_view raw_host = authority;
    std::string_view raw_port;
    auto bracket = authority.rfind(']');
    if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        raw_host = authority.substr(0, port_colon);
        raw_port = authority.substr(port_colon + 1);
    }
    auto host = TRY(parse_host(raw_host));

    std::string port;
    if (!raw_port.empty()) {
        std::uint32_t value = 0;
        for (char c : raw_port) {
            if (!is_ascii_digit(c))
                return fail_message(INVALID_PORT);
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535)
                return fail_message(INVALID_PORT);
        }
        bool is_default = (scheme == "http" && value == 80) || (scheme == "https" && value == 443);
        if (!is_default)
            port = std::to_string(value);
    }

    auto query_start = tail.find_first_of("?#");
    auto path = normalize_path(tail.substr(0, query_start));
    std::string serialized = scheme + "://";
    if (!userinfo.empty())
        serialized += userinfo + "@";
    serialized += host;
    if (!port.empty())
        serialized += ":" + port;
    serialized += path;
    if (query_start != std::string_view::npos) {
        auto after = tail.substr(query_start);
        auto hash = after.find('#');
        if (after.front() == '?') {
            serialized += "?" + percent_encode(after.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1), EncodeSet::Query);
        }
        if (hash != std::string_view::npos)
            serialized += "#" + percent_encode(after.substr(hash + 1), EncodeSet::Fragment);
    }
    return serialized;
}

}
