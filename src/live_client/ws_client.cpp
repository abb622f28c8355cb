/*
 * Opens a WebSocket client connection over plain TCP or TLS and then carries messages on it. The
 * calls build on each other: an authority is split into host and port, tcp_connect yields a
 * socket, and ws_handshake takes that socket, adds TLS if asked, sends the upgrade request and
 * checks the answer. Bytes that arrive behind the answer are preloaded into the connection's
 * buffer. From then on read() takes frames from that buffer and refills it from the socket, while
 * send() masks and writes one frame at a time.
 */
#include "live_client/ws_client.hpp"

#include "common/port_number.hpp"
#include "common/url.hpp"
#include "live_client/detail/random.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <fmt/format.h>

namespace vanto::live {

namespace {

// Tested before each read of up to 4096 bytes, so the text can pass it by one chunk: at 16383
// bytes another read is still made, which can bring it to 20479.
constexpr std::size_t MAX_UPGRADE_RESPONSE_BYTES = 16 * 1024;

// Also strips a carriage return, but only at the end. The result is a view into the argument and
// lives no longer than that text.
std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Compares whole comma-separated items without regard to case: "keep-alive, Upgrade" contains
// "upgrade", but "upgraded" does not. For the last item comma is npos, so substr takes all that is
// left.
bool has_token(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        auto comma = list.find(',');
        if (boost::beast::iequals(trim_spaces(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A 101 may only name an extension or subprotocol the request offered (RFC 6455 section 4.1):
// the server would otherwise frame its messages (compressed, say) or speak a protocol this
// client cannot read. The push channel's request offers neither, so any such answer fails,
// with the header as the server sent it in the error.
std::optional<std::string> unoffered_negotiation(
    std::vector<HttpHeader> const& offered, std::vector<HttpHeader> const& answered)
{
    for (std::string_view name : { "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol" }) {
        // Header names are compared without regard to case. A name the request did offer is
        // skipped here, and its answer is not examined.
        bool was_offered = std::ranges::any_of(
            offered, [&](HttpHeader const& header) { return boost::beast::iequals(header.name, name); });
        if (was_offered)
            continue;
        for (auto const& header : answered) {
            if (boost::beast::iequals(header.name, name) && !trim_spaces(header.value).empty())
                return fmt::format("the upgrade answer names {}: {}, which the client did not ask for", name,
                    trim_spaces(header.value));
        }
    }
    return std::nullopt;
}

struct ParsedHead {
    int status = 0;
    std::vector<HttpHeader> headers;
};

// Expects the head without its closing blank line. "HTTP/1.1 101 Switching Protocols" has its
// first space at index 8, so at least 12 characters are needed and the code is "101". A header
// line without a colon is skipped, not treated as an error.
std::optional<ParsedHead> parse_response_head(std::string_view head)
{
    auto line_end = head.find("\r\n");
    auto status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/"))
        return std::nullopt;
    auto space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4)
        return std::nullopt;
    ParsedHead parsed;
    auto code = status_line.substr(space + 1, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), parsed.status).ec != std::errc {})
        return std::nullopt;
    auto rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        parsed.headers.push_back(
            { std::string(trim_spaces(line.substr(0, colon))), std::string(trim_spaces(line.substr(colon + 1))) });
    }
    return parsed;
}

// Answers the first header of that name. The view points into the vector's strings, so the vector
// must stay alive and unchanged while it is used.
std::optional<std::string_view> find_header(std::vector<HttpHeader> const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (boost::beast::iequals(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

bool is_ip_literal(std::string const& host)
{
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

}

WsConnection::WsConnection(tcp::socket socket)
    : m_stream(std::move(socket))
{
}

// Keeps the TLS context together with the stream that was built from it.
WsConnection::WsConnection(std::unique_ptr<TlsStream> stream, std::shared_ptr<asio::ssl::context> tls)
    : m_tls(std::move(tls))
    , m_stream(std::move(stream))
{
}

WsConnection::~WsConnection() { close(); }

tcp::socket& WsConnection::socket()
{
    if (auto* plain = std::get_if<tcp::socket>(&m_stream))
        return *plain;
    return std::get<std::unique_ptr<TlsStream>>(m_stream)->next_layer();
}

void WsConnection::close()
{
    // Moving a TLS connection leaves a null stream pointer behind, and the destructor still calls
    // close() on that object; without this test socket() would dereference null.
    if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&m_stream); tls && !*tls)
        return;
    boost::system::error_code ignored;
    // Closes the TCP socket directly: neither a WebSocket close frame nor a TLS shutdown is sent
    // from here. Closing again is harmless, as the error is dropped.
    socket().close(ignored);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> WsConnection::read_some(asio::mutable_buffer buffer)
{
    if (auto* plain = std::get_if<tcp::socket>(&m_stream))
        co_return co_await plain->async_read_some(buffer, use_tuple);
    co_return co_await std::get<std::unique_ptr<TlsStream>>(m_stream)->async_read_some(buffer, use_tuple);
}

// The bytes are not copied, so the caller keeps them alive until the write completes. async_write
// may take several partial writes, so two calls must not overlap on one connection.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> WsConnection::write_all(std::string_view bytes)
{
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (auto* plain = std::get_if<tcp::socket>(&m_stream))
        co_return co_await asio::async_write(*plain, buffer, use_tuple);
    co_return co_await asio::async_write(*std::get<std::unique_ptr<TlsStream>>(m_stream), buffer, use_tuple);
}

asio::awaitable<boost::system::error_code> WsConnection::send(WsOpcode opcode, std::string_view payload)
{
    // RFC 6455 requires a client to mask each frame with a fresh, unpredictable key. The
    // distribution uses int because the standard does not allow it a character-sized type.
    WsMask mask;
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : mask)
        b = static_cast<std::uint8_t>(byte(detail::thread_random()));
    auto frame = encode_ws_frame(opcode, payload, mask);
    auto [error, written] = co_await write_all(frame);
    (void)written;
    co_return error;
}

asio::awaitable<std::expected<std::optional<WsMessage>, std::string>> WsConnection::read()
{
    while (true) {
        // The buffer is tried before the socket, since one read can bring several frames and the
        // handshake may have preloaded some. Only when no whole frame is present does the loop go
        // on to read.
        auto parsed = parse_ws_frame(m_buffer, MAX_WS_MESSAGE_BYTES, ExpectMask::Unmasked);
        if (!parsed)
            co_return std::unexpected(parsed.error());
        if (*parsed) {
            auto consumed = (*parsed)->consumed;
            auto message = m_assembler.add(std::move((*parsed)->frame));
            // The frame's bytes are dropped before the assembler's result is looked at, so the
            // buffer begins at the next frame whatever the outcome. An empty result means the
            // message is not complete yet, and the loop goes on.
            m_buffer.erase(0, consumed);
            if (!message)
                co_return std::unexpected(message.error());
            if (*message)
                co_return std::move(*message);
            continue;
        }
        // Reached when read() is called again after the end was seen: the answer is "no more
        // messages" and the socket is left alone.
        if (m_ended)
            co_return std::nullopt;
        char chunk[16 * 1024];
        auto [error, count] = co_await read_some(asio::buffer(chunk));
        // A TLS peer that drops the connection without a TLS shutdown yields stream_truncated,
        // which counts as an ordinary end. What matters is whether bytes of an unfinished frame
        // remain: none gives nullopt, some give an error.
        if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
            m_ended = true;
            if (m_buffer.empty())
                co_return std::nullopt;
            co_return std::unexpected(std::string("connection ended inside a frame"));
        }
        if (error)
            co_return std::unexpected(error.message());
        m_buffer.append(chunk, count);
    }
}

// Examples: "[::1]:8080" gives host "::1" and port 8080, while "example.com:" has an empty port
// and takes the default. A port that parse_port_number rejects fails the whole split and does not
// fall back to the default.
std::optional<HostAndPort> split_host_port(std::string_view authority, std::uint16_t default_port)
{
    auto parts = split_authority(authority);
    // User information would be sent in the Host header but not used to connect.
    if (!parts || parts->userinfo || parts->host.empty())
        return std::nullopt;
    HostAndPort result { parts->host, default_port };
    // The resolver takes an IP literal without its brackets.
    if (parts->host_kind == UrlHostKind::Ipv6 || parts->host_kind == UrlHostKind::IpFuture)
        result.host = result.host.substr(1, result.host.size() - 2);
    if (parts->port && !parts->port->empty()) {
        auto port = parse_port_number(*parts->port);
        if (!port)
            return std::nullopt;
        result.port = *port;
    }
    return result;
}

asio::awaitable<LiveResult<tcp::socket>> tcp_connect(std::string host, std::uint16_t port)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (resolve_error || endpoints.empty())
        co_return fail_live(LiveClientError::io("could not resolve to any address"));
    tcp::socket socket(executor);
    // Tries the resolved endpoints in turn until one accepts. The error reported is therefore that
    // of the last attempt.
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    (void)endpoint;
    if (connect_error)
        co_return fail_live(LiveClientError::io(connect_error.message()));
    co_return std::move(socket);
}

// Verification of the peer is required, and the extra file adds to the system's default roots.
// Errors while loading are not reported here; a root that is missing as a result shows up later as
// a failed TLS handshake.
std::shared_ptr<asio::ssl::context> make_tls_context(std::optional<std::string> const& extra_ca_file)
{
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ignored;
    context->set_default_verify_paths(ignored);
    if (extra_ca_file)
        context->load_verify_file(*extra_ca_file, ignored);
    return context;
}

// The request is held by reference and must outlive the await. The time limit applies to the TLS
// handshake and to the upgrade separately, so with 10 seconds each the two together may take up to
// 20.
asio::awaitable<std::expected<WsConnection, WsClientError>> ws_handshake(tcp::socket socket,
    UpgradeRequest const& request, bool tls, std::string host, std::optional<std::string> extra_ca_file,
    std::chrono::nanoseconds time_limit)
{
    std::optional<WsConnection> connection;
    if (tls) {
        auto context = make_tls_context(extra_ca_file);
        auto stream = std::make_unique<TlsStream>(std::move(socket), *context);
        // Server name indication is for DNS names only (RFC 6066), so it is left out for an IP
        // address. The certificate is still checked against the host below.
        if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(stream->native_handle(), host.c_str()))
            co_return std::unexpected(WsClientError { "TLS: the server name could not be set", std::nullopt });
        stream->set_verify_callback(asio::ssl::host_name_verification(host));
        // The coroutine reaches its captures through the lambda object, so the lambda is a named
        // local that lives until the await is over. The same holds for upgrade below.
        auto handshake = [&]() -> asio::awaitable<boost::system::error_code> {
            auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
            co_return error;
        };
        auto handshaking = with_time_limit(handshake(), time_limit);
        auto outcome = co_await std::move(handshaking);
        // An empty outcome means the time ran out; a present one carries the handshake's own error
        // code, which may be success.
        if (!outcome)
            co_return std::unexpected(WsClientError { "TLS handshake timed out", std::nullopt });
        if (*outcome)
            co_return std::unexpected(WsClientError { fmt::format("TLS error: {}", outcome->message()), std::nullopt });
        connection.emplace(std::move(stream), std::move(context));
    } else {
        connection.emplace(std::move(socket));
    }

    auto upgrade = [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        auto request_text = serialize_upgrade_request(request);
        auto [write_error, written] = co_await connection->write_all(request_text);
        (void)written;
        if (write_error)
            co_return std::unexpected(write_error.message());
        std::string received;
        // Reads until the blank line that ends the headers, since the head may arrive in several
        // pieces.
        while (received.find("\r\n\r\n") == std::string::npos) {
            if (received.size() >= MAX_UPGRADE_RESPONSE_BYTES)
                co_return std::unexpected(std::string("upgrade response headers too large"));
            char chunk[4096];
            auto [read_error, count] = co_await connection->read_some(asio::buffer(chunk));
            if (read_error == asio::error::eof || read_error == asio::ssl::error::stream_truncated)
                co_return std::unexpected(std::string("connection closed before the upgrade response"));
            if (read_error)
                co_return std::unexpected(read_error.message());
            received.append(chunk, count);
        }
        co_return received;
    };
    auto upgrading = with_time_limit(upgrade(), time_limit);
    auto answer = co_await std::move(upgrading);
    if (!answer)
        co_return std::unexpected(WsClientError { "upgrade timed out", std::nullopt });
    if (!*answer)
        co_return std::unexpected(WsClientError { (*answer).error(), std::nullopt });
    auto& received = **answer;
    auto head_end = received.find("\r\n\r\n");
    auto head = parse_response_head(std::string_view(received).substr(0, head_end));
    if (!head)
        co_return std::unexpected(WsClientError { "malformed upgrade response", std::nullopt });
    // Judged before the upgrade headers, because a refusal usually lacks them. The status and
    // headers go along in UpgradeRefusal so that the caller can inspect the refusal.
    if (head->status != 101)
        co_return std::unexpected(WsClientError {
            fmt::format("HTTP error: {}", head->status), UpgradeRefusal { head->status, std::move(head->headers) } });
    auto upgrade_header = find_header(head->headers, "Upgrade");
    auto connection_header = find_header(head->headers, "Connection");
    if (!upgrade_header || !boost::beast::iequals(*upgrade_header, "websocket") || !connection_header
        || !has_token(*connection_header, "upgrade"))
        co_return std::unexpected(
            WsClientError { "upgrade response lacks the websocket upgrade headers", std::nullopt });
    auto accept = find_header(head->headers, "Sec-WebSocket-Accept");
    // The expected value is derived from the key this request sent, so an answer that does not
    // belong to it, such as a cached one, is rejected.
    if (!accept || *accept != websocket_accept_for(request.key))
        co_return std::unexpected(WsClientError { "Sec-WebSocket-Accept mismatch", std::nullopt });
    if (auto unoffered = unoffered_negotiation(request.headers, head->headers))
        co_return std::unexpected(WsClientError { std::move(*unoffered), std::nullopt });
    // The server may send frames right after its answer. The 4 skips the blank line's "\r\n\r\n":
    // with head_end at 150, the bytes from 154 on are the start of the first frame and would be
    // lost if not handed over.
    connection->preload(received.substr(head_end + 4));
    co_return std::move(*connection);
}

}
