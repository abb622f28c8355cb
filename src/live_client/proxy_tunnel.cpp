/*
 * Reaches the WebSocket host through an HTTP proxy: it connects to the proxy, sends a CONNECT
 * request and, once the answer has status 200, hands the open socket to the caller for its own
 * handshake. open_proxy_tunnel drives this and leaves the text work to parse_proxy_url,
 * build_connect_request and judge_connect_answer, which do no I/O. Each step needs the one before
 * it to have succeeded, and a failure comes back as a LiveClientError while the socket is closed
 * by its destructor.
 */
#include "live_client/proxy_tunnel.hpp"

#include "common/port_number.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "live_client/ws_client.hpp"
#include "platform/http_client.hpp"

#include <fmt/format.h>

namespace vanto::live {

namespace {

// The messages of a strict unsigned 16-bit decimal reader.
LiveResult<std::uint16_t> read_port(std::string_view text)
{
    auto fail_port = [](std::string_view reason) {
        return fail_live(LiveClientError::invalid_url(fmt::format("proxy port: {}", reason)));
    };
    if (text.empty())
        return fail_port("cannot parse integer from empty string");
    // One leading plus sign is allowed here, as the proxy settings have always taken it.
    auto port = parse_port_number(text.starts_with('+') ? text.substr(1) : text);
    if (port)
        return *port;
    // A number that does not fit has its own text; every other failure of the parser is reported
    // as a bad digit.
    if (port.error() == PortNumberError::TooLarge)
        return fail_port("number too large to fit in target type");
    return fail_port("invalid digit found in string");
}

}

LiveResult<ParsedProxy> parse_proxy_url(std::string_view proxy_url)
{
    // The scheme sets the port for a URL that names none.
    std::uint16_t default_port = 0;
    if (proxy_url.starts_with("http://")) {
        default_port = 8080;
    } else if (proxy_url.starts_with("https://")) {
        default_port = 443;
    } else {
        // The URL may carry a password: the text shows it without its user info.
        return fail_live(LiveClientError::invalid_url(
            fmt::format("proxy url must start with http:// or https://: {}", redact_url_credentials(proxy_url))));
    }

    auto parts = split_url(proxy_url);
    if (!parts) {
        // RFC 3986 takes only digits for a port. The proxy settings have always taken one
        // leading "+", and a port that is wrong otherwise keeps the port reader's own text.
        auto written = written_authority(proxy_url);
        if (written && written->port) {
            auto port_text = *written->port;
            // Only the early return matters here: a bad port leaves with the port reader's text,
            // and the value of a good one is dropped because it is read again below.
            TRY(read_port(port_text));
            if (port_text.starts_with('+')) {
                auto sign = static_cast<std::size_t>(port_text.data() - proxy_url.data());
                parts = split_url(std::string(proxy_url.substr(0, sign)) + std::string(proxy_url.substr(sign + 1)));
            }
        }
        if (!parts)
            return fail_live(LiveClientError::invalid_url(
                fmt::format("proxy url is malformed: {}", redact_url_credentials(proxy_url))));
    }
    if (parts->host.empty())
        return fail_live(LiveClientError::invalid_url("empty proxy host"));
    // The resolver takes an IPv6 address without its brackets.
    std::string host = parts->host;
    // The first and last characters are the brackets: "[::1]" has 5 characters, and the 3 from
    // index 1 are "::1".
    if (parts->host_kind == UrlHostKind::Ipv6)
        host = host.substr(1, host.size() - 2);
    if (!parts->port)
        return ParsedProxy { std::move(host), default_port };
    auto port = TRY(read_port(*parts->port));
    return ParsedProxy { std::move(host), port };
}

std::string build_connect_request(std::string_view ws_host)
{
    // Only the host is kept; an IP literal keeps its brackets.
    auto authority = split_authority(ws_host);
    // A text that split_authority refuses goes into the request whole.
    auto host = authority ? authority->host : std::string(ws_host);
    return fmt::format("CONNECT {}:443 HTTP/1.1\r\nHost: {}:443\r\n\r\n", host, host);
}

LiveResult<void> judge_connect_answer(std::string_view answer)
{
    // The check comes first because the failure text below quotes the first line of the answer.
    if (!is_valid_utf8(answer))
        return fail_live(LiveClientError::invalid_response("proxy response not utf8: invalid utf-8 sequence"));
    auto first_line = answer.substr(0, answer.find('\n'));
    if (first_line.ends_with('\r'))
        first_line.remove_suffix(1);
    // Only a status code of 200 counts: "HTTP/1.1 200 ..." and nothing that merely holds 200.
    auto space = first_line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11, and index 12 must be a space or
    // the end of the line, so "2000" fails. The index is read only after "200" has matched, which
    // proves that the line reaches at least that far.
    bool ok = first_line.starts_with("HTTP/") && space != std::string_view::npos
        && first_line.substr(space + 1, 3) == "200" && (first_line.size() == space + 4 || first_line[space + 4] == ' ');
    if (!ok)
        return fail_live(LiveClientError::invalid_response(fmt::format("proxy CONNECT failed: {}", first_line)));
    return {};
}

asio::awaitable<LiveResult<tcp::socket>> open_proxy_tunnel(
    std::string proxy_url, std::string ws_host, std::chrono::nanoseconds time_limit)
{
    auto proxy = parse_proxy_url(proxy_url);
    if (!proxy)
        co_return std::unexpected(proxy.error());
    auto connecting = with_time_limit(tcp_connect(proxy->host, proxy->port), time_limit);
    auto connected = co_await std::move(connecting);
    if (!connected)
        co_return fail_live(LiveClientError::io("connecting to the proxy timed out"));
    if (!*connected)
        co_return std::unexpected(connected->error());
    auto socket = std::move(**connected);

    // The closure is a named local because its coroutine reaches `socket` and `ws_host` through it
    // at each resume, so it has to outlive the exchange.
    auto exchange = [&]() -> asio::awaitable<LiveResult<void>> {
        auto request = build_connect_request(ws_host);
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
        if (write_error || written == 0)
            co_return fail_live(
                LiveClientError::io(write_error ? write_error.message() : std::string("failed to write whole buffer")));
        // The answer may arrive in pieces, so the reads append to one buffer of fixed size until
        // the blank line shows up.
        std::string buffer(PROXY_ANSWER_BYTES, '\0');
        std::size_t received = 0;
        while (true) {
            auto [read_error, count] = co_await socket.async_read_some(
                asio::buffer(buffer.data() + received, buffer.size() - received), use_tuple);
            if (read_error == asio::error::eof)
                co_return fail_live(
                    LiveClientError::invalid_response("proxy closed connection during CONNECT handshake"));
            if (read_error)
                co_return fail_live(LiveClientError::io(read_error.message()));
            received += count;
            // The search starts from the front each time, since the four bytes of the blank line
            // may be split between two reads.
            if (std::string_view(buffer.data(), received).find("\r\n\r\n") != std::string_view::npos)
                break;
            // This comes after the search, so an answer that fills the buffer exactly and holds
            // its blank line still passes. Without it the next read would have no room and the
            // loop could not advance.
            if (received == buffer.size())
                co_return fail_live(LiveClientError::invalid_response("proxy response headers too large"));
        }
        co_return judge_connect_answer(std::string_view(buffer.data(), received));
    };
    auto exchanging = with_time_limit(exchange(), time_limit);
    auto answered = co_await std::move(exchanging);
    // An empty `answered` means that the time limit ended the exchange; a refusal by the proxy or
    // an I/O error is the inner result checked next.
    if (!answered)
        co_return fail_live(LiveClientError::io("proxy CONNECT timed out"));
    if (!*answered)
        co_return std::unexpected(answered->error());
    co_return std::move(socket);
}

}
