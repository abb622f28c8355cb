#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::live {

// RFC 6455 framing, both directions: the client masks what it sends, servers never mask.
enum class WsOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// The largest message the client accepts; a longer one ends the connection.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 16 * 1024 * 1024;

struct WsFrame {
    bool fin = true;
    WsOpcode opcode = WsOpcode::Binary;
    bool masked = false;
    std::string payload; // unmasked
};

enum class WsMessageKind { Text, Binary, Ping, Pong, Close };

struct WsMessage {
    WsMessageKind kind = WsMessageKind::Binary;
    std::string payload;
};

using WsMask = std::array<std::uint8_t, 4>;

// One frame; masked with `mask` when given (client to server).
std::string encode_ws_frame(WsOpcode opcode, std::string_view payload, std::optional<WsMask> mask, bool fin = true);

struct ParsedWsFrame {
    WsFrame frame;
    std::size_t consumed = 0;
};

enum class ExpectMask { Masked, Unmasked };

// Parses the frame at the front of `buffer`: nothing while it is incomplete, an error text
// for a frame that breaks the protocol or is larger than `max_payload`.
std::expected<std::optional<ParsedWsFrame>, std::string> parse_ws_frame(
    std::string_view buffer, std::size_t max_payload, ExpectMask expect);

// Joins fragments into messages; control frames pass between fragments.
class WsMessageAssembler {
public:
    explicit WsMessageAssembler(std::size_t max_message = MAX_WS_MESSAGE_BYTES)
        : m_max_message(max_message)
    {
    }

    std::expected<std::optional<WsMessage>, std::string> add(WsFrame frame);

private:
    std::size_t m_max_message;
    std::optional<WsMessageKind> m_partial_kind;
    std::string m_partial;
};

// The Sec-WebSocket-Accept value the server must answer for `key`.
std::string websocket_accept_for(std::string_view key);

std::string base64_encode(std::string_view bytes);

}
