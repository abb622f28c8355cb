/*
 * Turns the text of a request into what handlers work with: a target split into path and query,
 * query parameters as lists or integers, and a body as JSON. The two body parsers trim and parse
 * alike and part ways only on failure, where one falls back to an empty object and the other
 * returns an error. Nothing here keeps state between calls.
 */
#include "overlay_server/request.hpp"

#include "common/text.hpp"
#include "common/url.hpp"
#include "overlay_server/detail/numbers.hpp"

#include <algorithm>
#include <iterator>

namespace vanto::overlay {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

}

std::optional<std::string_view> OverlayRequest::header(std::string_view name) const
{
    // The lookup is exact and the stored names are lower-cased, so `name` must be lower-case too.
    // The view returned points into the map and lasts only as long as that entry is unchanged.
    auto found = headers.find(std::string(name));
    if (found == headers.end())
        return std::nullopt;
    return std::string_view(found->second);
}

bool has_bare_line_feed(std::string_view head_bytes, std::size_t from)
{
    for (auto at = head_bytes.find('\n', from); at != std::string_view::npos; at = head_bytes.find('\n', at + 1)) {
        if (at == 0 || head_bytes[at - 1] != '\r')
            return true;
    }
    return false;
}

void set_origin_form_target(OverlayRequest& request, std::string target)
{
    std::string_view text = target;
    // Split before decoding, so that an escaped question mark stays in the path: "/a%3Fb?c=1"
    // gives the path "/a?b" and the query "c=1".
    auto question = text.find('?');
    request.path = percent_decode(text.substr(0, question));
    request.query = question == std::string_view::npos ? std::string() : std::string(text.substr(question + 1));
    // Moved last, because `text` is a view of `target`.
    request.target = std::move(target);
}

std::string percent_decode(std::string_view text)
{
    return utf8_lossy(decode_percent_escapes(text, PlusSign::IsSpace));
}

std::optional<std::vector<std::string>> query_event_list(std::string_view query)
{
    auto value = query_text_parameter(query, "events");
    if (!value)
        return std::nullopt;
    return split_comma_list(*value);
}

std::vector<std::string> split_comma_list(std::string_view text) { return split_and_trim(text, ','); }

Json parse_json_body(std::string_view body)
{
    auto parsed = parse_json(trim_ascii(body));
    if (!parsed)
        return Json::object();
    return std::move(*parsed);
}

Result<Json> parse_document_body(std::string_view body)
{
    auto parsed = parse_json(trim_ascii(body));
    if (!parsed)
        return fail_message(std::string(INVALID_JSON_BODY));
    return std::move(*parsed);
}

std::optional<std::int64_t> query_i64(std::string_view query, std::string_view name)
{
    auto value = query_text_parameter(query, name);
    if (!value)
        return std::nullopt;
    // A '+' sign arrives decoded as a blank (form encoding), so "+5" reads as " 5".
    return detail::parse_i64(trim_white_space(*value));
}

}
