#include "overlay_server/request.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "overlay_server/detail/numbers.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <span>
#include <sys/socket.h>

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

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> tokens;
    while (true) {
        auto trimmed = trim_white_space(text);
        if (trimmed.empty())
            return tokens;
        // Find the end of the first token: the first position where a space starts.
        std::size_t end = 0;
        while (end < trimmed.size()) {
            auto rest = trimmed.substr(end);
            if (trim_white_space(rest).size() != rest.size())
                break;
            std::size_t step = 1;
            while (end + step < trimmed.size() && (static_cast<unsigned char>(trimmed[end + step]) & 0xC0) == 0x80)
                ++step;
            end += step;
        }
        tokens.push_back(trimmed.substr(0, end));
        text = trimmed.substr(end);
    }
}

}

std::optional<std::string_view> OverlayRequest::header(std::string_view name) const
{
    auto found = headers.find(std::string(name));
    if (found == headers.end())
        return std::nullopt;
    return std::string_view(found->second);
}

std::vector<std::string_view> split_head_lines(std::string_view head)
{
    std::vector<std::string_view> lines;
    while (true) {
        auto newline = head.find('\n');
        auto line = head.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos)
            return lines;
        head.remove_prefix(newline + 1);
    }
}

std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t search_from)
{
    if (buffer.size() < 4)
        return std::nullopt;
    auto found = buffer.find("\r\n\r\n", search_from);
    if (found == std::string_view::npos)
        return std::nullopt;
    return found;
}

std::uint64_t declared_content_length(std::string_view head)
{
    auto text = utf8_lossy(head);
    for (auto line : split_head_lines(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (to_ascii_lowercase(trim_white_space(line.substr(0, colon))) != "content-length")
            continue;
        if (auto value = detail::parse_u64(trim_white_space(line.substr(colon + 1))))
            return *value;
    }
    return 0;
}

bool has_bare_line_feed(std::string_view head_bytes, std::size_t from)
{
    for (auto at = head_bytes.find('\n', from); at != std::string_view::npos; at = head_bytes.find('\n', at + 1)) {
        if (at == 0 || head_bytes[at - 1] != '\r')
            return true;
    }
    return false;
}

std::expected<std::uint64_t, RequestRefusal> check_request_head(std::string_view head, std::size_t max_bytes)
{
    if (has_bare_line_feed(head))
        return std::unexpected(BAD_REQUEST);
    auto text = utf8_lossy(head);
    auto lines = split_head_lines(text);
    if (split_white_space(lines.front()).size() < 2)
        return std::unexpected(BAD_REQUEST);
    int hosts = 0;
    int lengths = 0;
    std::uint64_t length = 0;
    for (auto line : std::span(lines).subspan(1)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto name = to_ascii_lowercase(trim_white_space(line.substr(0, colon)));
        auto value = trim_white_space(line.substr(colon + 1));
        if (name == "transfer-encoding")
            return std::unexpected(BAD_REQUEST);
        if (name == "host" && ++hosts > 1)
            return std::unexpected(BAD_REQUEST);
        if (name != "content-length")
            continue;
        // Even two equal lengths are refused: whoever forwarded the request may have read
        // either one.
        bool digits_only = !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
        auto parsed = digits_only ? detail::parse_u64(value) : std::nullopt;
        if (++lengths > 1 || !parsed)
            return std::unexpected(BAD_REQUEST);
        length = *parsed;
    }
    if (length > max_bytes || head.size() + 4 > max_bytes - length)
        return std::unexpected(REQUEST_TOO_LARGE);
    return length;
}

std::unordered_map<std::string, std::string> parse_header_map(std::vector<std::string_view> const& lines)
{
    std::unordered_map<std::string, std::string> headers;
    for (auto line : lines) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto name = to_ascii_lowercase(trim_white_space(line.substr(0, colon)));
        headers[std::move(name)] = std::string(trim_white_space(line.substr(colon + 1)));
    }
    return headers;
}

std::optional<OverlayRequest> parse_overlay_request(std::string_view buffer, std::size_t head_length)
{
    auto head = utf8_lossy(buffer.substr(0, head_length));
    auto lines = split_head_lines(head);
    auto tokens = split_white_space(lines.front());
    if (tokens.size() < 2)
        return std::nullopt;
    OverlayRequest request;
    request.method = to_uppercase_full(tokens[0]);
    request.target = std::string(tokens[1]);
    std::string_view target = request.target;
    auto question = target.find('?');
    request.path = percent_decode(target.substr(0, question));
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    lines.erase(lines.begin());
    request.headers = parse_header_map(lines);
    if (head_length + 4 <= buffer.size())
        request.body = std::string(buffer.substr(head_length + 4));
    return request;
}

std::optional<OverlayRequest> read_overlay_request(int socket_fd, ReadLimits const& limits)
{
    std::string buffer;
    std::optional<std::size_t> head_length;
    std::uint64_t body_length = 0;
    auto deadline = monotonic_now_ms() + limits.total_timeout.count();
    char chunk[READ_CHUNK_BYTES];
    while (true) {
        auto remaining = deadline - monotonic_now_ms();
        if (remaining <= 0)
            return std::nullopt;
        auto wait = std::min<std::int64_t>(remaining, limits.read_timeout.count());
        pollfd watched { socket_fd, POLLIN, 0 };
        int ready = ::poll(&watched, 1, static_cast<int>(wait));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        auto received = ::recv(socket_fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return std::nullopt;
        auto previous_size = buffer.size();
        buffer.append(chunk, static_cast<std::size_t>(received));
        if (!head_length) {
            head_length = find_head_end(buffer, previous_size >= 3 ? previous_size - 3 : 0);
            if (head_length)
                body_length = declared_content_length(std::string_view(buffer).substr(0, *head_length));
        }
        if (head_length && buffer.size() - *head_length - 4 >= body_length)
            return parse_overlay_request(buffer, *head_length);
        if (buffer.size() > limits.max_bytes)
            return std::nullopt;
    }
}

std::string percent_decode(std::string_view text)
{
    return utf8_lossy(decode_percent_escapes(text, PlusSign::IsSpace));
}

std::optional<std::string> get_query_param(std::string_view query, std::string_view name)
{
    while (true) {
        auto ampersand = query.find('&');
        auto piece = query.substr(0, ampersand);
        auto equals = piece.find('=');
        auto key = piece.substr(0, equals);
        if (percent_decode(key) == name)
            return equals == std::string_view::npos ? std::string() : percent_decode(piece.substr(equals + 1));
        if (ampersand == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(ampersand + 1);
    }
}

std::optional<std::vector<std::string>> query_event_list(std::string_view query)
{
    auto value = get_query_param(query, "events");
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
    auto value = get_query_param(query, name);
    if (!value)
        return std::nullopt;
    // A '+' sign arrives decoded as a blank (form encoding), so "+5" reads as " 5".
    return detail::parse_i64(trim_white_space(*value));
}

}
