/*
 * Reads one HTTP request from bytes that arrive in pieces. take() collects the head until its
 * blank line, then finish_head() checks it with a strict grammar of its own before Beast parses
 * it, and take_body() feeds Beast until the body is whole. A refusal or a completed request is
 * final: later calls give the same outcome and read nothing more. ReplyMethod works beside this on
 * the first bytes alone, so that the form of a reply can be told even when the head never parses.
 */
#include "overlay_server/request_reader.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vanto::overlay {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";

// How a HEAD request begins.
constexpr std::string_view HEAD_START = "HEAD ";

bool is_token_char(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

// Visible ASCII only: a browser escapes everything else in a URL.
bool is_target(std::string_view text)
{
    // A byte above 0x7F fails whether char is signed or not: it is either negative or past the
    // upper bound.
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

// Tab, space, visible ASCII and the bytes above it (obs-text); no other control character.
bool is_field_value(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) {
        // Compared as unsigned, since where char is signed the bytes from 0x80 up would be
        // negative and fail the lower bound.
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

bool is_request_line(std::string_view line)
{
    auto first_space = line.find(' ');
    if (first_space == std::string_view::npos || !is_token(line.substr(0, first_space)))
        return false;
    auto rest = line.substr(first_space + 1);
    auto second_space = rest.find(' ');
    if (second_space == std::string_view::npos || !is_target(rest.substr(0, second_space)))
        return false;
    auto version = rest.substr(second_space + 1);
    // The exact length also refuses a trailing blank or a further word, as in "GET / HTTP/1.1 x".
    return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' && version[7] <= '9';
}

bool has_bare_carriage_return(std::string_view bytes)
{
    for (auto at = bytes.find('\r'); at != std::string_view::npos; at = bytes.find('\r', at + 1)) {
        // A carriage return as the very last byte counts as bare too, so this suits only a text
        // that is whole.
        if (at + 1 >= bytes.size() || bytes[at + 1] != '\n')
            return true;
    }
    return false;
}

// An origin-form path, or an absolute URL that the Host gate then checks; never "*" or an
// authority alone.
bool is_served_target(std::string_view target)
{
    return target.starts_with('/') || target.find("://") != std::string_view::npos;
}

}

// Checks a whole head, its closing blank line included. The bare CR and LF checks come first, so
// that splitting at CR LF afterwards finds every line there is.
std::optional<RequestRefusal> check_head_grammar(std::string_view head)
{
    if (!head.ends_with(HEAD_END) || has_bare_line_feed(head) || has_bare_carriage_return(head))
        return BAD_REQUEST;
    auto lines = head.substr(0, head.size() - HEAD_END.size());
    auto next_line = [&lines] {
        auto end = lines.find("\r\n");
        auto line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
        return line;
    };
    if (!is_request_line(next_line()))
        return BAD_REQUEST;
    std::size_t fields = 0;
    while (!lines.empty()) {
        auto line = next_line();
        // A folded line is refused rather than joined: whoever forwarded the request may
        // have read it as a field of its own.
        auto colon = line.find(':');
        // The name must be a token right up to the colon, so "Host : a" is refused for its blank,
        // and so is a line that starts with one.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))
            || !is_field_value(line.substr(colon + 1)))
            return BAD_REQUEST;
        if (++fields > MAX_HEADER_FIELDS)
            return HEAD_TOO_LARGE;
    }
    return std::nullopt;
}

struct RequestReader::Parser {
    http::request_parser<http::string_body> beast;
};

RequestReader::RequestReader(std::size_t max_request_bytes)
    : m_parser(std::make_unique<Parser>())
    , m_max_request_bytes(max_request_bytes)
{
    // take() refuses a head past MAX_HEAD_BYTES itself; Beast's limit only backs that up.
    m_parser->beast.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES + HEAD_END.size()));
    m_parser->beast.eager(true);
}

RequestReader::~RequestReader() = default;

// Gives NeedMore until the head has ended, HeadDone once when it has and the body is still short,
// and after that NeedMore or Complete.
std::expected<RequestReader::Progress, RequestRefusal> RequestReader::take(std::string_view bytes)
{
    if (m_refused)
        return std::unexpected(*m_refused);
    if (m_complete)
        return Progress::Complete;
    m_taken += bytes.size();
    if (m_head_done)
        return take_body(bytes);
    auto previous_size = m_head.size();
    m_head.append(bytes.substr(0, MAX_HEAD_BYTES + HEAD_END.size()));
    // The blank line may straddle two calls: if the last one ended in CR LF CR, only the LF is
    // new. Stepping back three bytes finds it without searching the whole head again.
    auto search_from = previous_size >= 3 ? previous_size - 3 : 0;
    auto end = m_head.find(HEAD_END, search_from);
    // Cut at the blank line when there is one, so that line feeds in the body and the body's size
    // do not count against the head.
    auto head_bytes = std::string_view(m_head).substr(0, end == std::string::npos ? m_head.size() : end + 4);
    // A head with a bare line feed never ends with CR LF CR LF: refused as soon as it is
    // seen instead of being waited for.
    auto refusal = has_bare_line_feed(head_bytes, std::min(previous_size, head_bytes.size()))
        ? std::optional(BAD_REQUEST)
        : std::nullopt;
    // Applies before the head has ended as well, so a sender cannot make it grow without end.
    if (!refusal && head_bytes.size() > MAX_HEAD_BYTES)
        refusal = HEAD_TOO_LARGE;
    if (refusal) {
        m_refused = refusal;
        return std::unexpected(*refusal);
    }
    if (end == std::string::npos)
        return Progress::NeedMore;
    auto head_size = end + HEAD_END.size();
    // A copy, because finish_head() empties m_head.
    auto rest = std::string(std::string_view(m_head).substr(head_size));
    auto done = finish_head(head_size);
    if (!done || *done == Progress::Complete)
        return done;
    // The bytes that came with the head belong to the body.
    auto body = take_body(rest);
    // The caller has not yet heard that the head is done, so this call reports that instead of the
    // missing body.
    if (body && *body == Progress::NeedMore)
        return Progress::HeadDone;
    return body;
}

ReplyMethod::ReplyMethod(std::string_view method)
{
    take(method);
    // The blank closes the word: "HEAD" then matches in full, while "HEA" fails at its fourth byte
    // and "HEADER" at its fifth.
    take(" ");
}

// Matches byte by byte and remembers how far it got, so the method may arrive in pieces. Once the
// answer is settled, further bytes change nothing.
void ReplyMethod::take(std::string_view bytes)
{
    for (char byte : bytes) {
        if (m_other || m_matched == HEAD_START.size())
            return;
        auto upper = byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte;
        if (upper != HEAD_START[m_matched]) {
            m_other = true;
            return;
        }
        ++m_matched;
    }
}

// "GET" stands for every method other than HEAD. After "HE" there is no answer yet; "POST" is
// settled at its first byte, and "head " gives "HEAD", as case is ignored.
std::optional<std::string_view> ReplyMethod::known() const
{
    if (m_other)
        return "GET";
    if (m_matched == HEAD_START.size())
        return "HEAD";
    return std::nullopt;
}

ReplyMethod RequestReader::reply_method() const
{
    // m_head is emptied once the head is done, so the method then comes from the parsed request.
    // Until then, and after a refused head, the raw bytes are still there to match.
    if (m_head_done)
        return ReplyMethod(m_request.method);
    ReplyMethod method;
    method.take(m_head);
    return method;
}

std::expected<RequestReader::Progress, RequestRefusal> RequestReader::finish_head(std::size_t head_size)
{
    auto refuse = [this](RequestRefusal refusal) -> std::expected<Progress, RequestRefusal> {
        m_refused = refusal;
        return std::unexpected(refusal);
    };
    auto head = std::string_view(m_head).substr(0, head_size);
    if (auto refusal = check_head_grammar(head))
        return refuse(*refusal);
    auto& parser = m_parser->beast;
    // The body may use what the head left of the request's limit: with a limit of 1000, a head of
    // 200 leaves 800. The min keeps the unsigned subtraction from wrapping when the head alone is
    // larger. A declared length beyond this fails in the put below, before any body is read.
    parser.body_limit(m_max_request_bytes - std::min(m_max_request_bytes, head_size));
    boost::system::error_code error;
    auto used = parser.put(boost::asio::buffer(head.data(), head.size()), error);
    if (error == http::error::body_limit)
        return refuse(REQUEST_TOO_LARGE);
    if (error == http::error::header_limit)
        return refuse(HEAD_TOO_LARGE);
    // Beast must use exactly the bytes that passed the grammar check; if it stops elsewhere, the
    // two disagree on where the head ends.
    if (error || used != head.size() || !parser.is_header_done())
        return refuse(BAD_REQUEST);
    auto const& message = parser.get();
    // Even two equal Hosts or lengths are refused: whoever forwarded the request may have
    // read either one. Beast takes a list of equal lengths in one field ("2, 2") as one
    // length; it is refused like two fields.
    if (message.count(http::field::transfer_encoding) > 0 || message.count(http::field::host) > 1
        || message.count(http::field::origin) > 1 || message.count(http::field::content_length) > 1)
        return refuse(BAD_REQUEST);
    if (auto length = message.find(http::field::content_length);
        length != message.end() && !std::ranges::all_of(length->value(), is_digit))
        return refuse(BAD_REQUEST);
    auto target = std::string_view(message.target());
    if (!is_served_target(target))
        return refuse(BAD_REQUEST);

    m_request.method = to_ascii_uppercase(std::string_view(message.method_string()));
    set_origin_form_target(m_request, std::string(target));
    // Assignment, so of a field sent more than once the last value stays. Host, Origin and
    // Content-Length cannot get here twice.
    for (auto const& field : message)
        m_request.headers[to_ascii_lowercase(std::string_view(field.name_string()))] = std::string(field.value());
    m_head_done = true;
    m_head_size = head_size;
    m_head = {};
    // A request that declares no body is complete with its head, and its body stays empty.
    if (parser.is_done()) {
        m_complete = true;
        return Progress::Complete;
    }
    return Progress::HeadDone;
}

std::expected<RequestReader::Progress, RequestRefusal> RequestReader::take_body(std::string_view bytes)
{
    auto& parser = m_parser->beast;
    // One put may use only part of the bytes, so the rest is offered again. A put that wants more
    // and used nothing ends the loop, which would otherwise never finish. Bytes left after the
    // body's end are ignored.
    while (!bytes.empty() && !parser.is_done()) {
        boost::system::error_code error;
        auto used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        if (error == http::error::need_more && used == 0)
            break;
        if (error && error != http::error::need_more) {
            m_refused = error == http::error::body_limit ? REQUEST_TOO_LARGE : BAD_REQUEST;
            return std::unexpected(*m_refused);
        }
        bytes.remove_prefix(used);
    }
    if (!parser.is_done())
        return Progress::NeedMore;
    // Moved out of the parser, which is not used again: m_complete makes take() return early from
    // here on.
    m_request.body = std::move(parser.get().body());
    m_complete = true;
    return Progress::Complete;
}

// A refusal is the error; an empty optional means that the reader did not reach Complete, which is
// no error in itself.
std::expected<std::optional<OverlayRequest>, RequestRefusal> read_whole_request(std::string_view bytes)
{
    RequestReader reader;
    auto progress = reader.take(bytes);
    if (!progress)
        return std::unexpected(progress.error());
    if (*progress != RequestReader::Progress::Complete)
        return std::optional<OverlayRequest>();
    return std::optional(std::move(reader.request()));
}

}
