/*
 * Pins the exact octets of the frames that are sent: heartbeat, room entry and acknowledgement.
 * Each builder encodes an inner payload where it has one and wraps it in a push frame with
 * encoding "pb" and a type such as "hb". Fields with a default value are left out, which the
 * expected strings show. Room ids are accepted as numbers or as decimal text, and both ways must
 * give the same frame. The last group hands the octets to protoc, so the encoder is also checked
 * by a reader that shares none of its code.
 */
#include "test_support.hpp"
#include "webcast/envelopes.hpp"
#include "webcast/frames.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>

namespace vanto::webcast {
namespace {

using testing::from_hex;
using testing::to_hex;

TEST(Frames, HeartbeatForRoomSeven)
{
    // 32 is field 6 ("pb"), 3a is field 7 ("hb") and 42 is field 8, whose two octets 08 07 are the
    // inner record with room_id 7.
    EXPECT_EQ(to_hex(build_heartbeat_frame(7)), "32 02 70 62 3a 02 68 62 42 02 08 07");
}

TEST(Frames, HeartbeatForRoomZeroHasNoPayload)
{
    // A zero room_id is not written, so the inner record is empty, and an empty payload is not
    // written either.
    EXPECT_EQ(to_hex(build_heartbeat_frame(0)), "32 02 70 62 3a 02 68 62");
}

TEST(Frames, EnterRoomCarriesFourFields)
{
    auto const payload = encode_enter_room(make_enter_room_request(7));
    // The fields are room_id 7, live_id 12 (20 0c), identity "audience" and text_9 "0". The last
    // is the character 30, not the number zero, so it is not left out as a default.
    EXPECT_EQ(to_hex(payload), "08 07 20 0c 2a 08 61 75 64 69 65 6e 63 65 4a 01 30");
    // The payload is 2 + 2 + 10 + 3 = 17 octets, hence the length 11 after the key 42.
    EXPECT_EQ(to_hex(build_enter_room_frame(7)),
        "32 02 70 62 3a 0d 69 6d 5f 65 6e 74 65 72 5f 72 6f 6f 6d 42 11 " + to_hex(payload));
}

TEST(Frames, EnterRoomWritesEveryFieldThatIsSet)
{
    EnterRoomRequest request;
    request.room_id = 1;
    request.text_2 = "a";
    request.text_3 = "b";
    request.live_id = 2;
    request.identity = "c";
    request.text_6 = "d";
    request.number_7 = 3;
    request.number_8 = 4;
    request.text_9 = "e";
    request.flag_10 = true;
    EXPECT_EQ(to_hex(encode_enter_room(request)),
        "08 01 12 01 61 1a 01 62 20 02 2a 01 63 32 01 64 38 03 40 04 4a 01 65 50 01");
}

TEST(Frames, AcknowledgementEchoesLogIdAndInternalExt)
{
    // 300 is written as ac 02: the low seven bits 2c with the high bit set, then 300 >> 7 = 2. The
    // ext text is itself the payload, with no record around it.
    EXPECT_EQ(to_hex(build_ack_frame(300, "xy")), "10 ac 02 32 02 70 62 3a 03 61 63 6b 42 02 78 79");
    EXPECT_EQ(to_hex(build_ack_frame(0, "x")), "32 02 70 62 3a 03 61 63 6b 42 01 78");
}

TEST(Frames, HeadersInKeyOrderWithEmptyPartsLeftOut)
{
    WebcastPushFrame frame;
    // "b" is inserted first, yet "a" must come out first. The entry for "a" holds only its key, as
    // the empty value is left out.
    frame.headers["b"] = "2";
    frame.headers["a"] = "";
    EXPECT_EQ(to_hex(encode_push_frame(frame)), "2a 03 0a 01 61 2a 06 0a 01 62 12 01 32");
}

TEST(Frames, DefaultFrameIsEmptyAndNegativeNumbersTakeTenBytes)
{
    EXPECT_TRUE(encode_push_frame(WebcastPushFrame {}).empty());
    WebcastPushFrame frame;
    frame.seq_id = -1;
    frame.method = 1;
    // A negative number is sent as its 64-bit pattern. Seven bits per octet need ten octets, the
    // last holding only bit 63.
    EXPECT_EQ(to_hex(encode_push_frame(frame)), "08 ff ff ff ff ff ff ff ff ff 01 20 01");
}

TEST(Frames, LargestRoomIdRoundTrips)
{
    auto const frame = build_heartbeat_frame(UINT64_MAX);
    auto const decoded = decode_push_frame(std::span(frame));
    ASSERT_TRUE(decoded.has_value());
    auto const heartbeat = decode_record<HeartbeatRequest>(decoded->payload);
    ASSERT_TRUE(heartbeat.has_value());
    // The same 64 bits read as signed would be -1, so the comparison is made on the unsigned
    // value.
    EXPECT_EQ(static_cast<std::uint64_t>(heartbeat->room_id), UINT64_MAX);
}

struct RoomIdCase {
    char const* text;
    char const* error; // nullptr: parses to `value`
    // Used only when error is null; the failing rows put 0 here.
    std::uint64_t value;
};

// One leading plus and leading zeros are accepted, blanks are not. The two long rows are 2^64 - 1,
// the largest id, and 2^64, the first that is too large.
std::vector<RoomIdCase> const room_id_cases = {
    { "7", nullptr, 7 },
    { "+7", nullptr, 7 },
    { "007", nullptr, 7 },
    { "18446744073709551615", nullptr, UINT64_MAX },
    { "18446744073709551616", "number too large to fit in target type", 0 },
    { "", "cannot parse integer from empty string", 0 },
    { "+", "invalid digit found in string", 0 },
    { "-1", "invalid digit found in string", 0 },
    { " 7", "invalid digit found in string", 0 },
    { "7 ", "invalid digit found in string", 0 },
    { "7a", "invalid digit found in string", 0 },
    { "++7", "invalid digit found in string", 0 },
};

class RoomIds : public ::testing::TestWithParam<RoomIdCase> { };

TEST_P(RoomIds, ParseAsUnsigned64BitDecimal)
{
    auto const& test_case = GetParam();
    // The text overloads return a result that may hold an error, while the numeric ones return the
    // frame itself.
    auto const heartbeat = build_heartbeat_frame(std::string_view(test_case.text));
    auto const enter = build_enter_room_frame(std::string_view(test_case.text));
    if (test_case.error == nullptr) {
        ASSERT_TRUE(heartbeat.has_value());
        // The numeric overload is pinned octet by octet above, so equality with it is enough here.
        EXPECT_EQ(*heartbeat, build_heartbeat_frame(test_case.value));
        ASSERT_TRUE(enter.has_value());
        EXPECT_EQ(*enter, build_enter_room_frame(test_case.value));
        return;
    }
    std::string const expected = std::string("room_id parse u64: ") + test_case.error;
    ASSERT_FALSE(heartbeat.has_value());
    EXPECT_EQ(heartbeat.error().text(), expected);
    ASSERT_FALSE(enter.has_value());
    EXPECT_EQ(enter.error().text(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RoomIds, ::testing::ValuesIn(room_id_cases));

// protoc, given our schema, is an independent reader of the frames we build.
std::string protoc_decode(std::string_view type, std::vector<std::uint8_t> const& bytes)
{
    // The process id keeps test processes that run at the same time from sharing a file.
    auto const input = std::filesystem::temp_directory_path() / ("webcast-frame-" + std::to_string(::getpid()));
    {
        // The inner scope closes the stream, so the octets are flushed before protoc opens the
        // file.
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Standard error is merged into the output, so a complaint from protoc shows up in the failed
    // comparison.
    std::string const command = std::string(VANTO_PROTOC) + " -I" + VANTO_WEBCAST_SCHEMA_DIR + " --decode=webcast."
        + std::string(type) + " webcast.proto < " + input.string() + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        output.append(buffer, read);
    // Closing the pipe waits for protoc to end, and only then is its input file removed.
    pipe.reset();
    std::filesystem::remove(input);
    return output;
}

TEST(FramesAgainstProtoc, HeartbeatFrame)
{
    // To protoc the payload is plain bytes, so it prints 08 07 as octal escapes. The inner record
    // needs a decode of its own, done next with an id above 32 bits.
    EXPECT_EQ(protoc_decode("WebcastPushFrame", build_heartbeat_frame(7)),
        "payload_encoding: \"pb\"\npayload_type: \"hb\"\npayload: \"\\010\\007\"\n");
    EXPECT_EQ(protoc_decode("HeartbeatRequest", encode_heartbeat(HeartbeatRequest { 123456789012 })),
        "room_id: 123456789012\n");
}

TEST(FramesAgainstProtoc, EnterRoomPayload)
{
    EXPECT_EQ(protoc_decode("EnterRoomRequest", encode_enter_room(make_enter_room_request(7493827349853))),
        "room_id: 7493827349853\nlive_id: 12\nidentity: \"audience\"\ntext_9: \"0\"\n");
}

TEST(FramesAgainstProtoc, AcknowledgementWithHeaders)
{
    auto const ack = build_ack_frame(99, "ext");
    EXPECT_EQ(protoc_decode("WebcastPushFrame", ack),
        "log_id: 99\npayload_encoding: \"pb\"\npayload_type: \"ack\"\npayload: \"ext\"\n");
    WebcastPushFrame frame;
    frame.seq_id = 5;
    frame.headers = { { "a", "" }, { "b", "2" } };
    // protoc prints value: "" for header "a" although the frame holds no value field for it.
    EXPECT_EQ(protoc_decode("WebcastPushFrame", encode_push_frame(frame)),
        "seq_id: 5\nheaders {\n  key: \"a\"\n  value: \"\"\n}\nheaders {\n  key: \"b\"\n  value: \"2\"\n}\n");
}

}
}
