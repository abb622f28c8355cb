// Reads arbitrary text as every address the program is handed: split it, decode it as a percent
// escape and look a parameter up in it as a query. A split address joined again reads back the
// same text (the scheme lower-cased) and splits the same way; an address that could be read two
// ways (white space, control bytes, a second "@") is refused whole and yields no host.
// The input is "address\0name": the text after the first NUL is the parameter looked up.
#include "common/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vanto;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool is_hex_digit(char character)
{
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f')
        || (character >= 'A' && character <= 'F');
}

char lowered(char character)
{
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character + 32) : character;
}

std::string joined(UrlParts const& parts)
{
    std::string text = parts.scheme + ":";
    if (parts.has_authority) {
        text += "//";
        if (parts.userinfo)
            text += *parts.userinfo + "@";
        text += parts.host;
        if (parts.port)
            text += ":" + *parts.port;
    }
    text += parts.path;
    if (parts.query)
        text += "?" + *parts.query;
    if (parts.fragment)
        text += "#" + *parts.fragment;
    return text;
}

bool same_parts(UrlParts const& left, UrlParts const& right)
{
    return left.scheme == right.scheme && left.has_authority == right.has_authority && left.userinfo == right.userinfo
        && left.host_kind == right.host_kind && left.host == right.host && left.port == right.port
        && left.path == right.path && left.query == right.query && left.fragment == right.fragment;
}

void check_split(std::string_view text)
{
    auto parts = split_url(text);
    bool readable_two_ways = false;
    for (auto character : text)
        readable_two_ways = readable_two_ways || static_cast<unsigned char>(character) <= 0x20
            || static_cast<unsigned char>(character) >= 0x7F;
    if (!parts || readable_two_ways) {
        // A refusal is the whole answer: nothing of the text is handed on as a host.
        require(!parts);
        return;
    }

    auto again = joined(*parts);
    require(again.size() == text.size());
    for (std::size_t index = 0; index < text.size(); ++index)
        require(index < parts->scheme.size() ? again[index] == lowered(text[index]) : again[index] == text[index]);
    auto resplit = split_url(again);
    require(resplit && same_parts(*resplit, *parts));

    require(!parts->scheme.empty());
    if (!parts->has_authority)
        require(parts->host.empty() && !parts->userinfo && !parts->port && parts->host_kind == UrlHostKind::None);
    for (auto character : parts->host)
        require(character != '@' && character != '/' && character != '?' && character != '#');
    if (parts->userinfo)
        require(parts->userinfo->find('@') == std::string::npos);
    if (parts->port) {
        for (auto character : *parts->port)
            require(character >= '0' && character <= '9');
    }
}

void check_percent_decoded(std::string_view text)
{
    bool whole_escapes = true;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%')
            whole_escapes = whole_escapes && index + 2 < text.size() && is_hex_digit(text[index + 1])
                && is_hex_digit(text[index + 2]);
    }
    auto decoded = percent_decoded(text);
    require(decoded.has_value() == whole_escapes);
    if (!decoded)
        return;
    require(decoded->size() <= text.size());
    if (text.find('%') == std::string_view::npos)
        require(*decoded == text);
}

void check_query_parameter(std::string_view query, std::string_view name)
{
    auto value = query_parameter(query, name);
    // A value is decoded from the query's own bytes: it never grows.
    if (value)
        require(value->size() <= query.size());
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto separator = input.find('\0');
    auto address = input.substr(0, separator);
    auto name = separator == std::string_view::npos ? std::string_view("a") : input.substr(separator + 1);
    check_split(address);
    check_percent_decoded(address);
    check_query_parameter(address, name);
    return 0;
}
