/*
 * Runs the WebSocket framing on bytes in memory: frames are encoded and parsed back, malformed
 * ones are refused, and fragments are joined into messages. Parser and assembler answer in two
 * layers: a failed result is a protocol error, while an empty optional inside a good result means
 * more input is needed.
 */
#include "live_client/ws_frame.hpp"

#include <gtest/gtest.h>

namespace vanto::live {
namespace {

ParsedWsFrame parse_one(std::string const& bytes, ExpectMask expect)
{
    auto parsed = parse_ws_frame(bytes, MAX_WS_MESSAGE_BYTES, expect);
    EXPECT_TRUE(parsed && *parsed);
    return **parsed;
}

TEST(WsFramer, MaskedClientFramesRoundTripAtEveryLengthForm)
{
    // 125 is the last size that fits the 7-bit length; 126 and 65535 take the 16-bit form, and
    // 65536 takes the 64-bit one.
    for (std::size_t size : { 0u, 125u, 126u, 65535u, 65536u }) {
        std::string payload(size, 'x');
        auto bytes = encode_ws_frame(WsOpcode::Binary, payload, WsMask { 1, 2, 3, 4 });
        auto parsed = parse_one(bytes, ExpectMask::Masked);
        EXPECT_EQ(parsed.consumed, bytes.size());
        EXPECT_EQ(parsed.frame.payload, payload);
        EXPECT_TRUE(parsed.frame.masked);
        // Every prefix is incomplete, not an error.
        auto partial = parse_ws_frame(
            std::string_view(bytes).substr(0, bytes.size() - 1), MAX_WS_MESSAGE_BYTES, ExpectMask::Masked);
        ASSERT_TRUE(partial);
        EXPECT_FALSE(*partial);
    }
}

TEST(WsFramer, RefusesProtocolBreaks)
{
    struct Case {
        std::string bytes;
        ExpectMask expect;
    };
    // In order: a masked frame where unmasked is due, the reverse, a reserved bit (0xC2), an
    // undefined opcode (3), a ping above 125 bytes, a fragmented ping, and a length of 0x01000001
    // = 16777217 bytes, refused from the header alone before any payload has come.
    Case const cases[] = {
        { encode_ws_frame(WsOpcode::Binary, "a", WsMask { 1, 1, 1, 1 }), ExpectMask::Unmasked },
        { encode_ws_frame(WsOpcode::Binary, "a", std::nullopt), ExpectMask::Masked },
        { std::string("\xC2\x00", 2), ExpectMask::Unmasked },
        { std::string("\x83\x00", 2), ExpectMask::Unmasked },
        { encode_ws_frame(WsOpcode::Ping, std::string(126, 'p'), std::nullopt), ExpectMask::Unmasked },
        { encode_ws_frame(WsOpcode::Ping, "p", std::nullopt, false), ExpectMask::Unmasked },
        { std::string("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10), ExpectMask::Unmasked },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(parse_ws_frame(c.bytes, MAX_WS_MESSAGE_BYTES, c.expect));
}

TEST(WsFramer, JoinsFragmentsAroundControlFramesAndCapsSize)
{
    WsMessageAssembler assembler(10);
    EXPECT_FALSE(*assembler.add({ false, WsOpcode::Binary, false, "abc" }));
    auto ping = assembler.add({ true, WsOpcode::Ping, false, "p" });
    ASSERT_TRUE(ping && *ping);
    EXPECT_EQ((*ping)->kind, WsMessageKind::Ping);
    EXPECT_FALSE(*assembler.add({ false, WsOpcode::Continuation, false, "def" }));
    auto whole = assembler.add({ true, WsOpcode::Continuation, false, "g" });
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->payload, "abcdefg");
    EXPECT_EQ((*whole)->kind, WsMessageKind::Binary);

    // The final fragment above closed the message, so this continuation has nothing to join.
    EXPECT_FALSE(assembler.add({ true, WsOpcode::Continuation, false, "x" }));
    // Each fragment fits the cap of 4 by itself, but 3 + 2 = 5 bytes together do not.
    WsMessageAssembler capped(4);
    EXPECT_FALSE(*capped.add({ false, WsOpcode::Binary, false, "abc" }));
    EXPECT_FALSE(capped.add({ true, WsOpcode::Continuation, false, "de" }));
}

TEST(WsFramer, AcceptKeyOfTheStandardExample)
{
    // The pair is the sample handshake of RFC 6455.
    EXPECT_EQ(websocket_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}
}
