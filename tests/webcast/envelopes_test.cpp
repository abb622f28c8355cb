/*
 * Checks how a response payload gets from plain or gzipped octets to a decoded record. A payload
 * that starts with the gzip magic is inflated under a size cap first, and the result is decoded
 * under a memory limit. A failure in either stage comes back as an error value whose text starts
 * with "gzip: " or "failed to decode Protobuf message: ". The tests compare that text, so
 * rewording an error breaks them. Compressed inputs come from the local gzip helper.
 */
#include "test_support.hpp"
#include "webcast/envelopes.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace vanto::webcast {
namespace {

using testing::from_hex;

// One deflate call with Z_FINISH can end the stream only because deflateBound sized the buffer for
// the worst case.
std::string gzip(std::string_view data, int level = 6)
{
    z_stream stream {};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer, so the output
    // starts with 1f 8b.
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Octets 0 to 6 are one whole message of type "a" with an empty payload; internal_ext "ex" and
// needs_ack follow. The test that splits this string at 7 gets one complete field in its first
// half.
std::string const response_bytes = from_hex("0a 05 0a 01 61 12 00 2a 02 65 78 48 01");

TEST(ResponsePayload, PlainPayloadDecodes)
{
    auto const response = decode_response_payload(response_bytes);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->messages.size(), 1u);
    EXPECT_EQ(response->messages[0].type, "a");
    EXPECT_EQ(response->internal_ext, "ex");
    EXPECT_TRUE(response->needs_ack);
}

TEST(ResponsePayload, GzippedPayloadIsInflatedFirst)
{
    auto const response = decode_response_payload(gzip(response_bytes));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->internal_ext, "ex");
    // Concatenated members form one stream.
    auto const two = gzip(response_bytes.substr(0, 7)) + gzip(response_bytes.substr(7));
    auto const joined = decode_response_payload(two);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->internal_ext, "ex");
}

TEST(ResponsePayload, OnlyTheMagicAtTheStartMeansGzip)
{
    EXPECT_FALSE(is_gzip_payload("\x1f"));
    EXPECT_FALSE(is_gzip_payload(""));
    EXPECT_TRUE(is_gzip_payload("\x1f\x8b"));
    // A lone 1F byte is decoded as it is: key 0x1f has wire type 7.
    EXPECT_EQ(decode_response_payload("\x1f").error().text(),
        "failed to decode Protobuf message: invalid wire type value: 7");
}

TEST(ResponsePayload, BrokenGzipFailsWithGzipText)
{
    auto truncated = gzip(response_bytes);
    // The gzip trailer has eight octets, so dropping six leaves the deflate data whole and cuts
    // only the trailer.
    truncated.resize(truncated.size() - 6);
    auto const cut = decode_response_payload(truncated);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().text(), "gzip: unexpected end of compressed data");
    // The ten header octets are valid; the first ff then asks for deflate's reserved block type 3.
    auto const garbage = decode_response_payload(from_hex("1f 8b 08 00 00 00 00 00 00 03 ff ff ff ff"));
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().text().starts_with("gzip: ")) << garbage.error().text();
}

TEST(ResponsePayload, InflatedSizeIsBounded)
{
    // One octet over the cap must fail, and exactly the cap must pass. gunzip_payload is called
    // directly because zeros would not decode: 00 is a key with tag 0.
    std::string const zeros(MAX_GUNZIPPED_PAYLOAD + 1, '\0');
    auto const bomb = gzip(zeros, 9);
    EXPECT_LT(bomb.size(), 100u * 1024);
    auto const result = gunzip_payload(bomb);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "gzip: decompressed payload exceeds 33554432 bytes");
    EXPECT_TRUE(gunzip_payload(gzip(zeros.substr(0, MAX_GUNZIPPED_PAYLOAD))).has_value());
}

TEST(ResponsePayload, SmallInputCannotDecodeIntoUnboundedMemory)
{
    // 8 MiB of empty messages, two bytes each, gzipped to a few kilobytes: decoded whole they
    // would take hundreds of megabytes.
    std::string empty_messages;
    for (int index = 0; index < 4 * 1024 * 1024; ++index)
        empty_messages += std::string_view("\x0a\x00", 2);
    // 4 Mi messages of two octets make 8 MiB, well below the 32 MiB inflate cap, so only the
    // decoder's own limit can stop this input.
    auto const bomb = gzip(empty_messages, 9);
    EXPECT_LT(bomb.size(), 64u * 1024);
    auto const result = decode_response_payload(bomb);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
        "failed to decode Protobuf message: WebcastResponse.messages: decoded size limit exceeded");
    // For 8 MiB the limit is 16 + 8 * 8 = 80 MiB. For 32 MiB the same sum would be 272 MiB, but
    // the limit stops at 256 MiB.
    EXPECT_EQ(decode_memory_limit(empty_messages.size()), (std::size_t { 16 } << 20) + 8 * empty_messages.size());
    EXPECT_EQ(decode_memory_limit(MAX_GUNZIPPED_PAYLOAD), std::size_t { 256 } << 20);
}

TEST(ResponsePayload, DecodeErrorsKeepTheirText)
{
    // The message body is the single octet 00. The error must not gain a "gzip: " prefix merely
    // because the payload was compressed.
    auto const result = decode_response_payload(gzip(from_hex("0a 01 00")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error().text(), "failed to decode Protobuf message: WebcastResponse.messages: invalid tag value: 0");
}

}
}
