/*
 * Pins down the wire decoder: which octets it accepts, what the decoded record looks like and the
 * exact text of its errors. Table rows go through decode_to_text, which finds a codec by record
 * name and returns either a dump or an error text, so one string comparison covers both outcomes.
 * A second table holds the edges of UTF-8 and is run through a text field and then a bytes field
 * of a push frame. The remaining tests call decode_record on generated input to find the limits on
 * nesting and decoded size, with top_fans_chain building the deep records.
 */
#include "test_support.hpp"
#include "webcast/envelopes.hpp"
#include "webcast/records.hpp"

#include <gtest/gtest.h>

namespace vanto::webcast {
namespace {

using testing::decode_to_text;
using testing::from_hex;
using testing::length_delimited;
using testing::varint;

// The start shared by the expected error texts; err puts it in front of the field path and the
// reason.
constexpr std::string_view P = "failed to decode Protobuf message: ";

// A row says: decode hex as record and expect this text. Success and failure can share one field
// because a dump starts with a brace and an error starts with the prefix in P.
struct WireCase {
    // Printed only when the row fails; no check depends on it.
    char const* rule;
    // Has to match a registered codec name exactly. Otherwise the outcome is "no such record" and
    // the row fails.
    char const* record;
    // In "08 96 01" the key 08 is field 1 with wire type 0, and 96 01 is 0x16 + (1 << 7) = 22 +
    // 128 = 150, so the dump shows seq_id: 150. An empty string is a valid input and gives a fresh
    // record.
    char const* hex;
    // A dump leaves out zero numbers, false and empty text, so an explicit "48 00" gives {}. A
    // nested record that was met is shown even when it is empty, as in {time_info: {}}, and so are
    // map entries and repeated records.
    std::string expected;
};

// The path in rest runs from the innermost field outwards: a bad api_recv_time_ms is named before
// the time_info that holds it. An error in reading a key belongs to no field, so its text names
// only the enclosing fields, or has no path at all on the top level.
std::string err(std::string_view rest) { return std::string(P) + std::string(rest); }

// Hex input -> the decoded record's dump or the exact error text.
std::vector<WireCase> const wire_cases = {
    // Varints of 1 to 11 bytes.
    { "empty input is a fresh record", "WebcastPushFrame", "", "{}" },
    { "one-byte varint", "WebcastPushFrame", "08 01", "{seq_id: 1}" },
    { "two-byte varint", "WebcastPushFrame", "08 96 01", "{seq_id: 150}" },
    { "three-byte varint", "WebcastPushFrame", "08 80 80 01", "{seq_id: 16384}" },
    { "five-byte varint", "WebcastPushFrame", "08 ff ff ff ff 0f", "{seq_id: 4294967295}" },
    { "nine-byte varint", "WebcastPushFrame", "08 ff ff ff ff ff ff ff ff 7f", "{seq_id: 9223372036854775807}" },
    { "ten-byte varint of minus one", "WebcastPushFrame", "08 ff ff ff ff ff ff ff ff ff 01", "{seq_id: -1}" },
    { "non-minimal varint", "WebcastPushFrame", "08 81 80 80 00", "{seq_id: 1}" },
    { "tenth byte above 1", "WebcastPushFrame", "08 ff ff ff ff ff ff ff ff ff 02",
        err("WebcastPushFrame.seq_id: invalid varint") },
    { "eleven-byte varint", "WebcastPushFrame", "08 ff ff ff ff ff ff ff ff ff 81 01",
        err("WebcastPushFrame.seq_id: invalid varint") },
    { "last byte keeps the high bit", "WebcastPushFrame", "08 80", err("WebcastPushFrame.seq_id: invalid varint") },
    { "varint cut at the end", "WebcastPushFrame", "08", err("WebcastPushFrame.seq_id: invalid varint") },
    { "key varint cut", "WebcastPushFrame", "88", err("invalid varint") },
    { "eleven-byte key", "WebcastPushFrame", "88 80 80 80 80 80 80 80 80 80 01", err("invalid varint") },
    // Keys, tags and wire types.
    { "key above 32 bits", "WebcastPushFrame", "80 80 80 80 10", err("invalid key value: 4294967296") },
    { "largest key", "WebcastPushFrame", "f8 ff ff ff 0f 01", "{}" },
    { "wire type 6", "WebcastPushFrame", "0e", err("invalid wire type value: 6") },
    { "wire type 7", "WebcastPushFrame", "0f", err("invalid wire type value: 7") },
    { "tag 0", "WebcastPushFrame", "00", err("invalid tag value: 0") },
    { "tag 0 with wire type 2", "WebcastPushFrame", "02 00", err("invalid tag value: 0") },
    { "int64 sent length-delimited", "WebcastPushFrame", "0a 00",
        err("WebcastPushFrame.seq_id: invalid wire type: LengthDelimited (expected Varint)") },
    { "int64 sent as fixed64", "WebcastPushFrame", "09 00 00 00 00 00 00 00 00",
        err("WebcastPushFrame.seq_id: invalid wire type: SixtyFourBit (expected Varint)") },
    { "int64 sent as fixed32", "WebcastPushFrame", "0d 00 00 00 00",
        err("WebcastPushFrame.seq_id: invalid wire type: ThirtyTwoBit (expected Varint)") },
    { "int64 sent as group start", "WebcastPushFrame", "0b 0c",
        err("WebcastPushFrame.seq_id: invalid wire type: StartGroup (expected Varint)") },
    { "int64 sent as group end", "WebcastPushFrame", "0c",
        err("WebcastPushFrame.seq_id: invalid wire type: EndGroup (expected Varint)") },
    { "string sent as varint", "WebcastPushFrame", "38 01",
        err("WebcastPushFrame.payload_type: invalid wire type: Varint (expected LengthDelimited)") },
    { "bytes sent as varint", "WebcastPushFrame", "40 01",
        err("WebcastPushFrame.payload: invalid wire type: Varint (expected LengthDelimited)") },
    { "later scalar replaces", "WebcastPushFrame", "08 01 08 02", "{seq_id: 2}" },
    { "later text replaces", "WebcastResponse", "12 01 61 12 01 62", "{cursor: \"b\"}" },
    { "bool is any non-zero varint", "WebcastResponse", "48 02", "{needs_ack: true}" },
    { "bool from a high bit only", "WebcastResponse", "48 80 80 80 80 10", "{needs_ack: true}" },
    { "bool zero", "WebcastResponse", "48 00", "{}" },
    { "int32 keeps the low 32 bits", "WebcastResponse", "30 81 80 80 80 10", "{fetch_type: 1}" },
    { "int32 of 4294967295 is -1", "WebcastGiftMessage", "10 ff ff ff ff 0f", "{gift_id: -1}" },
    { "int32 of ten-byte minus one", "WebcastSubNotifyMessage", "20 ff ff ff ff ff ff ff ff ff 01", "{sub_month: -1}" },
    // Lengths: underflow against the whole input, overrun of a body.
    { "length above what is left", "WebcastPushFrame", "3a 05 61",
        err("WebcastPushFrame.payload_type: buffer underflow") },
    { "length varint cut", "WebcastPushFrame", "3a", err("WebcastPushFrame.payload_type: invalid varint") },
    { "zero-length text", "WebcastPushFrame", "3a 00", "{}" },
    { "inner field runs past its body", "WebcastResponse", "0a 02 12 05 61 62 63 64 65",
        err("WebcastResponse.messages: delimited length exceeded") },
    { "inner field runs past the input", "WebcastResponse", "0a 02 12 09 61",
        err("WebcastMessage.payload: WebcastResponse.messages: buffer underflow") },
    { "body longer than the input", "WebcastResponse", "0a 05 08 01",
        err("WebcastResponse.messages: buffer underflow") },
    { "inner varint runs past its body", "WebcastResponse", "0a 01 18 96 01",
        err("WebcastResponse.messages: delimited length exceeded") },
    { "tag 0 inside a message", "WebcastResponse", "0a 01 00", err("WebcastResponse.messages: invalid tag value: 0") },
    { "messages in order", "WebcastResponse", "0a 03 0a 01 61 0a 03 0a 01 62 48 01",
        "{messages: [{type: \"a\"}, {type: \"b\"}], needs_ack: true}" },
    { "payload takes any octets", "WebcastResponse", "0a 03 12 01 ff", "{messages: [{payload: \"\\xff\"}]}" },
    { "method name must be UTF-8", "WebcastResponse", "0a 03 0a 01 ff",
        err("WebcastMessage.type: WebcastResponse.messages: invalid string value: data is not UTF-8 encoded") },
    // Unknown fields of every wire type are skipped, groups included.
    { "skips unknown varint", "WebcastPushFrame", "48 96 01 08 01", "{seq_id: 1}" },
    { "skips unknown fixed64", "WebcastPushFrame", "49 01 02 03 04 05 06 07 08 08 01", "{seq_id: 1}" },
    { "skips unknown fixed32", "WebcastPushFrame", "4d 01 02 03 04 08 01", "{seq_id: 1}" },
    { "skips unknown length-delimited", "WebcastPushFrame", "4a 02 ff ff 08 01", "{seq_id: 1}" },
    { "skips a group with nested fields", "WebcastPushFrame", "08 01 4b 08 05 12 01 ff 5b 60 01 5c 4c 10 02",
        "{seq_id: 1, log_id: 2}" },
    { "skips an empty group", "WebcastPushFrame", "4b 4c 08 01", "{seq_id: 1}" },
    { "group closed by another number", "WebcastPushFrame", "4b 54", err("unexpected end group tag") },
    { "group end outside a group", "WebcastPushFrame", "4c", err("unexpected end group tag") },
    { "group never closed", "WebcastPushFrame", "4b 08 01", err("invalid varint") },
    { "fixed64 cut", "WebcastPushFrame", "49 01 02 03", err("buffer underflow") },
    { "fixed32 cut", "WebcastPushFrame", "4d 01 02 03", err("buffer underflow") },
    { "unknown length above the input", "WebcastPushFrame", "4a 05 01", err("buffer underflow") },
    { "unknown field inside a message body", "WebcastResponse", "0a 05 38 01 0a 01 61", "{messages: [{type: \"a\"}]}" },
    // Maps.
    { "map entries in key order, second value wins", "WebcastPushFrame",
        "2a 06 0a 01 62 12 01 31 2a 03 0a 01 61 2a 06 0a 01 62 12 01 32", "{headers: {\"a\": \"\", \"b\": \"2\"}}" },
    { "map entry with only a value", "WebcastPushFrame", "2a 03 12 01 76", "{headers: {\"\": \"v\"}}" },
    { "empty map entry", "WebcastPushFrame", "2a 00", "{headers: {\"\": \"\"}}" },
    { "map entry skips other numbers", "WebcastPushFrame", "2a 07 18 05 0a 01 6b 12 00", "{headers: {\"k\": \"\"}}" },
    { "map occurrence sent as varint", "WebcastPushFrame", "28 01",
        err("WebcastPushFrame.headers: invalid wire type: Varint (expected LengthDelimited)") },
    { "map key with the wrong wire type", "WebcastPushFrame", "2a 02 08 01",
        err("WebcastPushFrame.headers: invalid wire type: Varint (expected LengthDelimited)") },
    { "map key not UTF-8", "WebcastPushFrame", "2a 03 0a 01 ff",
        err("WebcastPushFrame.headers: invalid string value: data is not UTF-8 encoded") },
    { "int64 map keys in numeric order", "WebcastLinkMicBattle",
        "52 04 08 07 12 00 52 04 08 03 12 00 52 0d 08 ff ff ff ff ff ff ff ff ff 01 12 00 52 02 08 00",
        "{anchor_info: {-1: {}, 0: {}, 3: {}, 7: {}}}" },
    { "int64 map entry value replaced", "WebcastLinkMicBattle",
        "52 09 08 07 12 05 0a 03 1a 01 61 52 09 08 07 12 05 0a 03 1a 01 62",
        "{anchor_info: {7: {user: {nickname: \"b\"}}}}" },
    { "int64 map key sent length-delimited", "WebcastLinkMicBattle", "52 04 0a 02 08 01",
        err("WebcastLinkMicBattle.anchor_info: invalid wire type: LengthDelimited (expected Varint)") },
    { "record map value sent as varint", "WebcastLinkMicBattle", "52 04 08 01 10 01",
        err("WebcastLinkMicBattle.anchor_info: invalid wire type: Varint (expected LengthDelimited)") },
    { "failure inside a map value", "WebcastLinkMicBattle", "52 06 08 01 12 02 08 00",
        err("BattleUserInfo.user: WebcastLinkMicBattle.anchor_info: invalid wire type: Varint (expected "
            "LengthDelimited)") },
    { "keys-only map skips the values' fields", "WebcastLinkMicArmies", "1a 08 08 05 12 04 08 01 10 02",
        "{battle_items: {5: {}}}" },
    { "keys-only map sent as varint", "WebcastLinkMicBattle", "28 01",
        err("WebcastLinkMicBattle.battle_result: invalid wire type: Varint (expected LengthDelimited)") },
    { "repeated empty records count", "WebcastLinkMicBattle", "72 00 72 02 08 01 72 00", "{team_users: [{}, {}, {}]}" },
    { "map<string, record> entry", "FansClubMember", "12 07 0a 01 6b 12 02 0a 00", "{prefer_data: {\"k\": {}}}" },
    { "map<string, record> inner failure", "FansClubMember", "12 06 0a 01 6b 12 01 ff",
        err("FansClubMember.prefer_data: invalid varint") },
    // Repeated numbers: packed and single, mixed.
    { "packed then single", "UserIdentity", "e2 03 02 01 02 e0 03 03", "{commerce_webcast_config_ids: [1, 2, 3]}" },
    { "packed int32 keeps low bits", "WebcastChatMessage", "a2 01 06 01 81 80 80 80 10 a0 01 03",
        "{comment_tag: [1, 1, 3]}" },
    { "repeated number as fixed32", "GiftIMPriority", "0d 00 00 00 00",
        err("GiftIMPriority.queue_sizes: invalid wire type: ThirtyTwoBit (expected Varint)") },
    { "packed run past its body", "GiftIMPriority", "0a 01 96 01",
        err("GiftIMPriority.queue_sizes: delimited length exceeded") },
    { "packed run past the input", "GiftIMPriority", "0a 03 01", err("GiftIMPriority.queue_sizes: buffer underflow") },
    { "empty packed run", "GiftIMPriority", "0a 00", "{}" },
    // Nested records: absent until met, merged on a second occurrence.
    { "empty nested record is present", "WebcastMsgDetectMessage", "22 00", "{time_info: {}}" },
    { "second occurrence merges", "UserIdentity", "9a 04 02 08 05 9a 04 02 30 09",
        "{pay_grade: {total_diamond_count: 5, level: 9}}" },
    { "nested failure path", "WebcastMsgDetectMessage", "22 02 12 00",
        err("MsgDetectTimeInfo.api_recv_time_ms: WebcastMsgDetectMessage.time_info: invalid wire type: LengthDelimited "
            "(expected Varint)") },
    { "record sent as varint", "WebcastChatMessage", "10 01",
        err("WebcastChatMessage.user: invalid wire type: Varint (expected LengthDelimited)") },
    { "operator keeps its schema name in paths", "WebcastMemberMessage", "22 02 18 01",
        err("UserIdentity.nickname: WebcastMemberMessage.operator: invalid wire type: Varint (expected "
            "LengthDelimited)") },
    { "operator decodes", "WebcastMemberMessage", "22 03 1a 01 61 50 01", "{operator: {nickname: \"a\"}, action: 1}" },
    { "blob takes any octets", "WebcastBarrageMessage", "12 02 ff fe", "{event_blob: \"\\xff\\xfe\"}" },
    { "a text with the same octets fails", "WebcastBarrageMessage", "12 02 ff fe b2 01 01 ff",
        err("WebcastBarrageMessage.schema: invalid string value: data is not UTF-8 encoded") },
    { "text piece user path", "Text", "22 06 aa 01 03 0a 01 18",
        err("UserIdentity.nickname: TextPieceUser.user: TextPiece.user_value: Text.pieces: invalid wire type: Varint "
            "(expected LengthDelimited)") },
};

// Number rows rest on 64-bit varints. Nine octets carry 63 bits, so the tenth may add only bit 63:
// nine ff and 01 make -1, while 02 in that place is an invalid varint. A key has to fit in 32
// bits, so 80 80 80 80 10 (2^32) is refused, yet f8 ff ff ff 0f, field 536870911, is skipped as
// unknown. Narrowing depends on the type: 2^32 makes a bool true, but 2^32 + 1 in an int32 becomes
// 1.
class WireRules : public ::testing::TestWithParam<WireCase> { };

// What a second occurrence does depends on the kind of field. A scalar or text is replaced. A
// nested record is merged, so pay_grade sent as 08 05 and then as 30 09 keeps both numbers. A map
// value is replaced whole, even when it is a record. Repeated fields grow, and numbers may come
// packed and single in the same input: 02 01 02 followed by a single 03 gives [1, 2, 3].
TEST_P(WireRules, DecodesToTheDumpOrTheExactErrorText)
{
    // Two length errors look alike but differ in the rows. A length above what is left of the
    // whole input is a buffer underflow at the inner field: 12 09 61 announces nine octets and has
    // one. A length that fits the input but passes the end of the enclosing body is reported by
    // the enclosing field as delimited length exceeded, so 0a 02 12 05 with five octets after it
    // names only WebcastResponse.messages.
    auto const& test_case = GetParam();
    // Groups of unknown fields are skipped but must close by number: 4b opens field 9, 5b opens
    // field 11 inside it, 5c and 4c close them, and reading goes on with 10 02. Closing 4b with
    // 54, the end of field 10, is an error. If the end tag never comes, the next key is read at
    // the end of the input, hence "invalid varint".
    EXPECT_EQ(decode_to_text(test_case.record, from_hex(test_case.hex)), test_case.expected)
        << test_case.rule << " [" << test_case.hex << "]";
}

// The generated test names end in the row's index, so a row added in the middle renumbers those
// after it. The rule text printed on failure stays the same.
INSTANTIATE_TEST_SUITE_P(Table, WireRules, ::testing::ValuesIn(wire_cases));

// Each row is tried on a text field, where valid decides the outcome, and on a bytes field, where
// it plays no part.
struct Utf8Case {
    // Neighbouring rows mark a border from both sides. ed 9f bf is U+D7FF and passes, while ed a0
    // 80 would be the surrogate U+D800. f4 8f bf bf is U+10FFFF, the last code point, and f4 90 80
    // 80 is one above it. e0 9f bf is an overlong form of U+07FF, which fits in two octets.
    char const* hex;
    bool valid;
};

// Edges of standard UTF-8: the first and last sequence of each length, overlong forms,
// surrogates, code points above U+10FFFF, stray and missing continuation bytes.
std::vector<Utf8Case> const utf8_cases = {
    { "", true },
    { "7f", true },
    { "c2 80", true },
    { "df bf", true },
    { "e0 a0 80", true },
    { "ed 9f bf", true },
    { "ee 80 80", true },
    { "ef bf bf", true },
    { "f0 90 80 80", true },
    { "f4 8f bf bf", true },
    { "61 62 63 64 65 66 67 68 c3 a9", true },
    { "80", false },
    { "bf", false },
    { "c0 80", false },
    { "c1 bf", false },
    { "e0 9f bf", false },
    { "ed a0 80", false },
    { "ed bf bf", false },
    { "f0 8f bf bf", false },
    { "f4 90 80 80", false },
    { "f5 80 80 80", false },
    { "ff", false },
    { "c2", false },
    { "e2 82", false },
    { "f0 9f 98", false },
    { "c2 41", false },
    { "e2 28 a1", false },
    { "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 ff", false },
};

// Two rows place their non-ASCII octets behind eight and sixteen ASCII letters. A check that takes
// ASCII in blocks still has to judge what follows the block.
class Utf8Edges : public ::testing::TestWithParam<Utf8Case> { };

TEST_P(Utf8Edges, StringFieldsAcceptExactlyWellFormedUtf8)
{
    auto const text = from_hex(GetParam().hex);
    // Field 7 is payload_type, so c2 80 becomes 3a 02 c2 80. The length covers only these octets,
    // so a sequence that is cut short, such as e2 82, ends with the field and cannot borrow the
    // octets after it.
    auto const frame = length_delimited(7, text);
    auto const decoded = decode_push_frame(frame);
    if (GetParam().valid) {
        ASSERT_TRUE(decoded.has_value()) << GetParam().hex;
        // Valid text comes back unchanged, with no normalising; the empty row gives an empty
        // string.
        EXPECT_EQ(decoded->payload_type, text);
    } else {
        ASSERT_FALSE(decoded.has_value()) << GetParam().hex;
        // The text is the same for overlong, surrogate, stray and cut sequences; it names the
        // field but not the position of the bad octet.
        EXPECT_EQ(decoded.error().text(),
            err("WebcastPushFrame.payload_type: invalid string value: data is not UTF-8 encoded"));
    }
    // The same octets in a bytes field are kept as received.
    auto const payload = decode_push_frame(length_delimited(8, text));
    // Runs for the invalid rows too, since the two branches above end without returning on
    // success. UTF-8 is a rule of text fields, not of length-delimited data as such.
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->payload, text);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Edges, ::testing::ValuesIn(utf8_cases));

// A UserIdentity whose top_fans chain nests `levels` records below the outermost one, the
// innermost holding `innermost`.
std::string top_fans_chain(int levels, std::string const& innermost = {})
{
    // Built from the inside out, because a length can be written only once its body is complete.
    std::string body = innermost;
    // Each round wraps the body as field 45. With two levels and nothing innermost the result is
    // ea 02 03 ea 02 00. The outermost record gets no key or length of its own, as decode_record
    // takes the whole input as its body.
    for (int level = 0; level < levels; ++level)
        body = length_delimited(45, body);
    return body;
}

// The outermost record starts with a budget of 100 and each nested record takes one. The hundredth
// therefore decodes with 0 left, and the next one down is refused.
TEST(NestingBudget, HundredLevelsDecodeAndHundredAndOneFail)
{
    EXPECT_TRUE(decode_record<UserIdentity>(top_fans_chain(100)).has_value());
    auto const deep = decode_record<UserIdentity>(top_fans_chain(101));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind, WebcastDecodeError::Kind::RecursionLimit);
    // One step for each field entered, counting the one that was refused.
    ASSERT_EQ(deep.error().path.size(), 101u);
    // The steps in this chain all name the same field, so the check does not depend on which end
    // of the path comes first.
    EXPECT_EQ(deep.error().path.front(), (DecodePathStep { "UserIdentity", "top_fans" }));
    // Only the end is compared, as the full text repeats the step 101 times before the reason.
    EXPECT_TRUE(deep.error().text().ends_with("UserIdentity.top_fans: recursion limit reached"));
}

// A record at budget 0 is not an error in itself; only what it contains can still ask for more.
TEST(NestingBudget, InnermostRecordReadsKnownScalarsButSkipsNothing)
{
    // At the hundredth level the budget is 0: known scalars decode, unknown fields need budget.
    EXPECT_TRUE(decode_record<UserIdentity>(top_fans_chain(100, from_hex("08 01"))).has_value());
    // 10 01 is field 2, which UserIdentity does not know. Skipping it asks for budget even though
    // it is a plain varint, while field 1 in the line above is read directly.
    auto const skip = decode_record<UserIdentity>(top_fans_chain(100, from_hex("10 01")));
    ASSERT_FALSE(skip.has_value());
    EXPECT_EQ(skip.error().kind, WebcastDecodeError::Kind::RecursionLimit);
    // The same unknown field one level higher finds a budget of 1 and is skipped.
    EXPECT_TRUE(decode_record<UserIdentity>(top_fans_chain(99, from_hex("10 01"))).has_value());
}

// 13 and 14 are the start and end tags of field 2, unknown here, so the whole group is skipped.
TEST(NestingBudget, GroupsTakeOneLevelForTheirFields)
{
    // At the 99th level the budget is 1: a group may start, but a field inside it needs
    // budget 1 itself, and an empty group needs none.
    EXPECT_TRUE(decode_record<UserIdentity>(top_fans_chain(99, from_hex("13 14"))).has_value());
    // The group takes the last unit, and the 08 01 inside it is then met with a budget of 0. Field
    // 1 is known to UserIdentity, but inside a skipped group it counts as one more field to skip.
    auto const inner = decode_record<UserIdentity>(top_fans_chain(99, from_hex("13 08 01 14")));
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().kind, WebcastDecodeError::Kind::RecursionLimit);
    // At level 98 the budget is 2: one unit goes to the group, and the other is there for the
    // field inside it.
    EXPECT_TRUE(decode_record<UserIdentity>(top_fans_chain(98, from_hex("13 08 01 14"))).has_value());
}

// Checks that an ordinary entry fits the budget; the depth at which a map fails is not tested
// here.
TEST(NestingBudget, MapValuesTakeTwoLevels)
{
    // anchor_info of WebcastLinkMicBattle: the entry takes one level, its record value another.
    auto const entry = length_delimited(10, from_hex("08 01") + length_delimited(2, ""));
    auto const battle = decode_record<WebcastLinkMicBattle>(entry);
    ASSERT_TRUE(battle.has_value());
    // The input is 52 04 08 01 12 00: key 1 with an empty record as its value. An empty value
    // still makes an entry, so the size is 1 and not 0.
    EXPECT_EQ(battle->anchor_info.size(), 1u);
}

// The records sit side by side, so the nesting budget does not stop them; the limit on decoded
// size has to.
TEST(MemoryBound, EmptyNestedRecordsCannotGrowWithoutLimit)
{
    // Three bytes per empty UserIdentity would otherwise cost far more than the input.
    std::string many;
    // ea 02 00 is top_fans with length zero. 40000 of them are only 120000 octets of input, but
    // each one creates a full record.
    for (int index = 0; index < 40000; ++index)
        many += from_hex("ea 02 00");
    auto const decoded = decode_record<UserIdentity>(many);
    ASSERT_FALSE(decoded.has_value());
    // The path has a single step because the limit is hit while the outermost record adds an
    // element. The last check keeps 3 * 500 octets, a cut that falls between two records and
    // leaves 500 of them.
    EXPECT_EQ(decoded.error().text(), err("UserIdentity.top_fans: decoded size limit exceeded"));
    // A realistic count still decodes.
    EXPECT_TRUE(decode_record<UserIdentity>(many.substr(0, 3 * 500)).has_value());
}

}
}
