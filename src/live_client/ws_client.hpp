#pragma once

#include "live_client/detail/asio.hpp"
#include "live_client/errors.hpp"
#include "live_client/ws_frame.hpp"
#include "live_client/ws_request.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vanto::live {

using TlsStream = asio::ssl::stream<tcp::socket>;

// One open WebSocket (after the upgrade) over TCP or TLS: our own RFC 6455 framer with
// masked client frames, fragments joined, and a message size cap.
class WsConnection {
public:
    explicit WsConnection(tcp::socket socket);
    WsConnection(std::unique_ptr<TlsStream> stream, std::shared_ptr<asio::ssl::context> tls);
    WsConnection(WsConnection&&) noexcept = default;
    WsConnection& operator=(WsConnection&&) noexcept = default;
    ~WsConnection();

    // Bytes that arrived together with the upgrade response, read before the socket.
    void preload(std::string bytes) { m_buffer = std::move(bytes); }

    asio::awaitable<boost::system::error_code> send(WsOpcode opcode, std::string_view payload);
    // The next message; nothing at the end of the stream; an error text when reading
    // failed or the peer broke the protocol.
    asio::awaitable<std::expected<std::optional<WsMessage>, std::string>> read();

    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(std::string_view bytes);

    // Closes the socket at once (no Close message).
    void close();
    tcp::socket& socket();

private:
    std::shared_ptr<asio::ssl::context> m_tls;
    std::variant<tcp::socket, std::unique_ptr<TlsStream>> m_stream;
    std::string m_buffer;
    WsMessageAssembler m_assembler;
    bool m_ended = false;
};

// Runs `operation` with a time limit; nothing when the limit passed first.
template<class T>
asio::awaitable<std::optional<T>> with_time_limit(asio::awaitable<T> operation, std::chrono::nanoseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto race = std::move(operation) || timer.async_wait(asio::use_awaitable);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0)
        co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

struct HostAndPort {
    std::string host; // without brackets
    std::uint16_t port = 0;
};

// Splits "host[:port]" (IPv6 in brackets); `default_port` when none is written.
std::optional<HostAndPort> split_host_port(std::string_view authority, std::uint16_t default_port);

// Resolves the name and tries every address in turn. Io errors: "could not resolve to any
// address", or the last refusal's text.
asio::awaitable<LiveResult<tcp::socket>> tcp_connect(std::string host, std::uint16_t port);

// A TLS client context: system roots plus `extra_ca_file`, peer verification on.
std::shared_ptr<asio::ssl::context> make_tls_context(std::optional<std::string> const& extra_ca_file);

// TLS (when `tls`) with SNI and host-name checks for `host`, then the exact upgrade request
// and the server's answer. A refusal carries the status and headers.
asio::awaitable<std::expected<WsConnection, WsClientError>> ws_handshake(tcp::socket socket,
    UpgradeRequest const& request, bool tls, std::string host, std::optional<std::string> extra_ca_file,
    std::chrono::nanoseconds time_limit);

}
