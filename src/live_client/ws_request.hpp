#pragma once

#include "live_client/config.hpp"
#include "live_client/errors.hpp"
#include "platform/http_client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto::live {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The 28 query pairs of the push channel's address, in wire order.
QueryPairs build_ws_query_pairs(std::string_view room_id, std::string_view time_zone, LiveClientConfig const& config);

// "wss://" host "/webcast/im/ws_proxy/ws_reuse_supplement/?" and the encoded pairs.
std::string build_ws_url(
    std::string_view host, std::string_view room_id, std::string_view time_zone, LiveClientConfig const& config);

// key=value per pair, both sides percent-encoded (only A-Z a-z 0-9 - . _ ~ stay).
std::vector<std::string> build_query_string(QueryPairs const& pairs);
std::string percent_encode(std::string_view text);

std::string build_accept_language(LiveClientConfig const& config);

// 16 random bytes in padded Base64: 24 characters.
std::string generate_websocket_key();

// The host (with any port) of a ws:// or wss:// address.
LiveResult<std::string> check_ws_url(std::string_view address);

// A response header made safe for an error text: "?" when absent or not printable ASCII.
std::string sanitize_header_value(std::vector<HttpHeader> const& headers, std::string_view name);

// The "ttwid=..." Cookie header value, with the configured cookie text after it.
std::string build_cookie_header(std::string_view ttwid, std::optional<std::string> const& extra_cookie);

struct UpgradeRequest {
    std::string address;
    std::string key;
    std::vector<HttpHeader> headers;
};

// The GET request with the twelve headers in their order; a header value holding a control
// character other than tab fails with InvalidResponse "ws request build: ...".
LiveResult<UpgradeRequest> build_upgrade_request(std::string_view address, std::string_view user_agent,
    std::string_view accept_language, std::string_view cookie_header, LiveServiceSettings const& service);

// The request as it goes on the wire: "GET <path and query> HTTP/1.1", the headers, a blank line.
std::string serialize_upgrade_request(UpgradeRequest const& request);

// A server's answer to the upgrade other than 101.
struct UpgradeRefusal {
    int status = 0;
    std::vector<HttpHeader> headers;
};

// A failure of the WebSocket client: its own text, and the refusal when the server answered.
struct WsClientError {
    std::string text;
    std::optional<UpgradeRefusal> refusal;
};

LiveClientError judge_ws_client_error(WsClientError const& error);

template<class Stream> LiveResult<Stream> check_handshake_response(std::expected<Stream, WsClientError> outcome)
{
    if (outcome)
        return std::move(*outcome);
    return std::unexpected(judge_ws_client_error(outcome.error()));
}

}
