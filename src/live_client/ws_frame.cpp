/*
 * Turns WebSocket messages into bytes and back, and computes the handshake's accept value. On the
 * way in, parse_ws_frame cuts one frame from the front of a buffer, and WsMessageAssembler::add
 * then hands out a whole message or holds a fragment back. Both report "not yet" as an empty
 * optional and a protocol breach as an error text. The only state kept between calls is the
 * assembler's partial message, so frames must reach it in the order they arrived.
 */
#include "live_client/ws_frame.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vanto::live {

namespace {

bool is_control(WsOpcode opcode) { return static_cast<std::uint8_t>(opcode) >= 0x8; }

bool is_known(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

}

std::string encode_ws_frame(WsOpcode opcode, std::string_view payload, std::optional<WsMask> mask, bool fin)
{
    std::string frame;
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
    std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    auto size = payload.size();
    // Lengths up to 125 fit beside the mask bit; 126 and 127 are markers for a 2-byte or 8-byte
    // big-endian length that follows. A payload of 300 bytes gives 126, 0x01, 0x2C.
    if (size < 126) {
        frame.push_back(static_cast<char>(mask_bit | size));
    } else if (size <= 0xFFFF) {
        frame.push_back(static_cast<char>(mask_bit | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
    if (!mask) {
        frame.append(payload);
        return frame;
    }
    for (auto byte : *mask)
        frame.push_back(static_cast<char>(byte));
    for (std::size_t i = 0; i < size; ++i)
        frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (*mask)[i % 4]));
    return frame;
}

std::expected<std::optional<ParsedWsFrame>, std::string> parse_ws_frame(
    std::string_view buffer, std::size_t max_payload, ExpectMask expect)
{
    // An empty result consumes nothing: the caller keeps the bytes and parses again from the same
    // start once more have arrived.
    if (buffer.size() < 2)
        return std::nullopt;
    auto first = static_cast<std::uint8_t>(buffer[0]);
    auto second = static_cast<std::uint8_t>(buffer[1]);
    if (first & 0x70)
        return std::unexpected(std::string("reserved bits set without a negotiated extension"));
    auto opcode_value = static_cast<std::uint8_t>(first & 0x0F);
    if (!is_known(opcode_value))
        return std::unexpected(fmt::format("unknown opcode {}", opcode_value));
    auto opcode = static_cast<WsOpcode>(opcode_value);
    bool fin = first & 0x80;
    bool masked = second & 0x80;
    if (masked != (expect == ExpectMask::Masked))
        return std::unexpected(std::string(masked ? "masked frame from server" : "unmasked frame from client"));
    std::uint64_t length = second & 0x7F;
    std::size_t offset = 2;
    if (length == 126) {
        if (buffer.size() < 4)
            return std::nullopt;
        length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buffer[2])) << 8)
            | static_cast<std::uint8_t>(buffer[3]);
        offset = 4;
    } else if (length == 127) {
        if (buffer.size() < 10)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i)
            length = (length << 8) | static_cast<std::uint8_t>(buffer[i]);
        if (length >> 63)
            return std::unexpected(std::string("frame length out of range"));
        offset = 10;
    }
    if (is_control(opcode) && (length > 125 || !fin))
        return std::unexpected(std::string("control frame fragmented or longer than 125 bytes"));
    // Judged from the header alone, so an oversized frame is refused before its payload has to be
    // buffered.
    if (length > max_payload)
        return std::unexpected(fmt::format("message larger than {} bytes", max_payload));
    WsMask mask {};
    if (masked) {
        if (buffer.size() < offset + 4)
            return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i)
            mask[i] = static_cast<std::uint8_t>(buffer[offset + i]);
        offset += 4;
    }
    // The size checks above guarantee that offset is at most buffer.size(), so the subtraction
    // cannot wrap.
    if (buffer.size() - offset < length)
        return std::nullopt;
    ParsedWsFrame parsed;
    parsed.frame.fin = fin;
    parsed.frame.opcode = opcode;
    parsed.frame.masked = masked;
    parsed.frame.payload.assign(buffer.substr(offset, length));
    if (masked) {
        for (std::size_t i = 0; i < parsed.frame.payload.size(); ++i)
            parsed.frame.payload[i]
                = static_cast<char>(static_cast<std::uint8_t>(parsed.frame.payload[i]) ^ mask[i % 4]);
    }
    // Header, mask and payload together: a masked 5-byte text gives 2 + 4 + 5 = 11, and the next
    // frame starts at that index.
    parsed.consumed = offset + length;
    return parsed;
}

std::expected<std::optional<WsMessage>, std::string> WsMessageAssembler::add(WsFrame frame)
{
    // Control frames return without touching the partial message, which lets a Ping arrive between
    // two fragments. Their fin flag is not looked at here, because parse_ws_frame refuses
    // fragmented ones.
    switch (frame.opcode) {
    case WsOpcode::Ping:
        return WsMessage { WsMessageKind::Ping, std::move(frame.payload) };
    case WsOpcode::Pong:
        return WsMessage { WsMessageKind::Pong, std::move(frame.payload) };
    case WsOpcode::Close:
        return WsMessage { WsMessageKind::Close, std::move(frame.payload) };
    case WsOpcode::Text:
    case WsOpcode::Binary: {
        if (m_partial_kind)
            return std::unexpected(std::string("new message before the previous one ended"));
        auto kind = frame.opcode == WsOpcode::Text ? WsMessageKind::Text : WsMessageKind::Binary;
        if (frame.fin)
            return WsMessage { kind, std::move(frame.payload) };
        // Continuation frames carry no kind of their own, so the first fragment's is kept; its
        // presence also marks a message as open, even when that fragment was empty.
        m_partial_kind = kind;
        m_partial = std::move(frame.payload);
        return std::nullopt;
    }
    case WsOpcode::Continuation: {
        if (!m_partial_kind)
            return std::unexpected(std::string("continuation frame without a message"));
        // parse_ws_frame limits single frames, not their sum. With a cap of 16 MiB, 10 MiB held
        // plus a 7 MiB fragment is refused before the append.
        if (m_partial.size() + frame.payload.size() > m_max_message)
            return std::unexpected(fmt::format("message larger than {} bytes", m_max_message));
        m_partial += frame.payload;
        if (!frame.fin)
            return std::nullopt;
        WsMessage message { *m_partial_kind, std::move(m_partial) };
        m_partial_kind.reset();
        m_partial.clear();
        return message;
    }
    }
    return std::unexpected(std::string("unknown opcode"));
}

std::string base64_encode(std::string_view bytes)
{
    // Each started group of 3 bytes becomes 4 characters: 16 bytes give 4 * 6 = 24.
    // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator and
    // is not in the returned count.
    std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
    auto written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
        reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

std::string websocket_accept_for(std::string_view key)
{
    // The key is hashed as the Base64 text that was sent, not decoded first, followed by RFC
    // 6455's fixed GUID. The 20-byte digest encodes to 28 characters.
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<unsigned char const*>(input.data()), input.size(), digest);
    return base64_encode(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest));
}

}
