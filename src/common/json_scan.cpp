/*
 * Finds one member's value in a JSON object by skipping from token to token, so the values passed
 * over are measured but never built. json_member_text walks the top-level members, using
 * json_string_end to step over each key and json_value_end to step over each value. No state is
 * kept between calls. The text found is a view into the caller's document and must not outlive it.
 */
#include "common/json_scan.hpp"

#include "common/json.hpp"

#include <string>

namespace vanto {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t after_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_json_space(text[at]))
        ++at;
    return at;
}

// Whether the JSON string `quoted` (quotes included) says `name`.
bool says(std::string_view quoted, std::string_view name)
{
    // The key comes from json_string_end, so it has both quotes and the subtraction cannot wrap.
    auto const inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos)
        return inner == name;
    auto const decoded = Json::parse(quoted, nullptr, false);
    return decoded.is_string() && decoded.get_ref<std::string const&>() == name;
}

}

std::optional<std::size_t> json_string_end(std::string_view text, std::size_t at)
{
    for (auto next = at + 1;;) {
        auto const found = text.find_first_of("\"\\", next);
        if (found == std::string_view::npos)
            return std::nullopt;
        if (text[found] == '"')
            return found + 1;
        // Skips the backslash and the character it escapes: in "a\"b" the search resumes at b and
        // the result is 6.
        next = found + 2;
    }
}

std::optional<std::size_t> json_value_end(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return std::nullopt;
    if (text[at] == '"')
        return json_string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        // A number or a word; where one stops at once there is no value ("{\"a\":}").
        auto const end = text.find_first_of(",}] \t\r\n", at);
        if (end == at)
            return std::nullopt;
        // A number or word may run to the end of the text, so "12" ends at 2.
        return end == std::string_view::npos ? text.size() : end;
    }
    std::size_t depth = 0;
    for (auto next = at; next < text.size();) {
        auto const c = text[next];
        if (c == '"') {
            auto const after = json_string_end(text, next);
            if (!after)
                return std::nullopt;
            // Jumps over the whole string, so brackets inside it are not counted.
            next = *after;
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        // The first character is an opening bracket, so depth is at least 1 here and cannot wrap.
        if ((c == '}' || c == ']') && --depth == 0)
            return next + 1;
        ++next;
    }
    return std::nullopt;
}

std::optional<std::string_view> json_member_text(std::string_view document, std::string_view name)
{
    auto at = after_space(document, 0);
    if (at >= document.size() || document[at] != '{')
        return std::nullopt;
    std::optional<std::string_view> found;
    at = after_space(document, at + 1);
    if (at < document.size() && document[at] == '}')
        return std::nullopt;
    while (at < document.size() && document[at] == '"') {
        auto const key_end = json_string_end(document, at);
        if (!key_end)
            return std::nullopt;
        auto const key = document.substr(at, *key_end - at);
        at = after_space(document, *key_end);
        if (at >= document.size() || document[at] != ':')
            return std::nullopt;
        auto const value_at = after_space(document, at + 1);
        auto const end = json_value_end(document, value_at);
        if (!end)
            return std::nullopt;
        // The walk goes on after a match: {"a":1,"a":2} gives 2.
        if (says(key, name))
            found = document.substr(value_at, *end - value_at);
        at = after_space(document, *end);
        if (at < document.size() && document[at] == '}')
            return found;
        if (at >= document.size() || document[at] != ',')
            return std::nullopt;
        at = after_space(document, at + 1);
    }
    return std::nullopt;
}

}
