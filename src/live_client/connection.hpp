#pragma once

#include "live_client/config.hpp"
#include "live_client/detail/asio.hpp"
#include "live_client/errors.hpp"
#include "live_client/push_loop.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vanto::live {

// What one attempt needs besides its texts: the service settings and the time limit of each
// step (connect, CONNECT exchange, TLS handshake, upgrade).
struct ConnectSettings {
    LiveServiceSettings service;
    std::chrono::nanoseconds step_time_limit = std::chrono::seconds(10);
};

// One WebSocket session, from the address check to the end of the frame loop.
asio::awaitable<LiveResult<WsLoopEnd>> connect_once(std::string address, std::string cookie_header,
    std::string user_agent, std::string room_id, std::string accept_language, std::shared_ptr<LiveEventChannel> sender,
    std::optional<std::string> proxy_url, std::chrono::nanoseconds heartbeat_interval,
    std::chrono::nanoseconds stale_timeout, ConnectSettings settings);

// The wait before the next attempt, in seconds: 2 after a blocked device, else 2^attempt
// capped at 30.
std::uint64_t backoff_seconds(std::uint32_t attempt, bool quick_retry);

// The connection task: attempts until more than max_retries have ended, Reconnecting between
// them and Disconnected last. An attempt whose connection delivered a push frame starts the
// count afresh, so a long live is not given up after a few drops spread over hours.
asio::awaitable<void> connect_with_retry(
    LiveClientConfig config, std::string room_id, std::shared_ptr<LiveEventChannel> sender);

}
