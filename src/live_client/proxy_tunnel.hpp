#pragma once

#include "live_client/detail/asio.hpp"
#include "live_client/errors.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vanto::live {

struct ParsedProxy {
    std::string host;
    std::uint16_t port = 0;
};

// "http://" or "https://", optional user info (dropped, never sent), host, optional port.
LiveResult<ParsedProxy> parse_proxy_url(std::string_view proxy_url);

// "CONNECT host:443 HTTP/1.1" with its Host header; a port on `ws_host` is not used.
std::string build_connect_request(std::string_view ws_host);

inline constexpr std::size_t PROXY_ANSWER_BYTES = 4096;

// Judges the bytes of the proxy's answer up to and including the blank line: only a status
// code of 200 opens the tunnel.
LiveResult<void> judge_connect_answer(std::string_view answer);

// Opens a TCP connection to the proxy and asks for a tunnel to the WebSocket host on port
// 443. Connecting and the CONNECT exchange each end after `time_limit`.
asio::awaitable<LiveResult<tcp::socket>> open_proxy_tunnel(
    std::string proxy_url, std::string ws_host, std::chrono::nanoseconds time_limit);

}
