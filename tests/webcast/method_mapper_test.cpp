/*
 * Checks how a method name and a payload become live events. The mapper matches the name exactly,
 * decodes the payload into the record for that method and returns its event, sometimes followed by
 * a second event derived from one field. An unknown name or an undecodable payload gives a single
 * Unknown event that keeps the name and the octets. Diagnostics go to an optional sink, which the
 * tests replace with RecordingSink to compare the lines and their order. Names in those lines are
 * escaped, while the event keeps them as received.
 */
#include "support/carried_record.hpp"
#include "test_support.hpp"
#include "webcast/method_mapper.hpp"

#include <gtest/gtest.h>
#include <set>

namespace vanto::webcast {
namespace {

using testing::from_hex;
using testing::varint;

// Keeps each diagnostic as "level message" in order of arrival, so a test can compare the whole
// log with a list of strings.
class RecordingSink : public DiagnosticSink {
public:
    void emit(Diagnostic const& diagnostic) override
    {
        // Checked here so that each test that passes a sink also verifies the target.
        EXPECT_EQ(diagnostic.target, MAPPER_TARGET);
        lines.push_back(std::string(diagnostic_level_name(diagnostic.level)) + " " + diagnostic.message);
    }
    std::vector<std::string> lines;
};

// Reduces events to their names, which lets the tables compare the count, order and kind of events
// in one step.
std::vector<std::string> names_of(std::vector<LiveEvent> const& events)
{
    std::vector<std::string> names;
    for (auto const& event : events)
        names.emplace_back(live_event_name(event));
    return names;
}

using Names = std::vector<std::string>;

using test_support::carried_record;

TEST(Mapper, KnowsSixtyFiveMethodsEachGivingItsVariant)
{
    auto const methods = known_method_names();
    ASSERT_EQ(methods.size(), 65u);
    std::set<std::string> variants;
    for (auto const method : methods) {
        // An empty payload decodes to a fresh record. Its fields are zero, so no derived event
        // joins in and one event is expected for each method.
        auto const events = map_webcast_message(method, "");
        ASSERT_EQ(events.size(), 1u) << method;
        auto const name = std::string(live_event_name(events[0]));
        EXPECT_NE(name, "Unknown") << method;
        variants.insert(name);
        // The variant is the method name without "Webcast" and a trailing "Message".
        std::string expected(method);
        // Both cuts depend on the name: WebcastChatMessage becomes ChatMessage and then Chat,
        // WebcastLinkMicBattle has no suffix to lose, and RoomVerifyMessage has no prefix.
        if (expected.starts_with("Webcast"))
            expected.erase(0, 7);
        if (expected.ends_with("Message"))
            expected.erase(expected.size() - 7);
        EXPECT_EQ(name, expected) << method;
    }
    EXPECT_EQ(variants.size(), 64u); // RoomVerifyMessage shares RoomVerify
}

TEST(Mapper, ChatMessageYieldsOneChatEvent)
{
    RecordingSink sink;
    // Field 2 is the user, whose field 3 is the nickname "a" (five octets); field 3 is the comment
    // "hi" (four octets). That gives the 9 bytes in the trace line.
    auto const payload = from_hex("12 03 1a 01 61 1a 02 68 69");
    auto const events = map_webcast_message("WebcastChatMessage", payload, &sink);
    ASSERT_EQ(events.size(), 1u);
    auto const& chat = std::get<events::Chat>(events[0]);
    EXPECT_EQ(chat.message->comment, "hi");
    EXPECT_EQ(chat.message->user->nickname, "a");
    EXPECT_EQ(sink.lines, Names { "trace decoding WebcastChatMessage (9 bytes)" });
}

struct NearMiss {
    char const* method;
};

class UnknownMethods : public ::testing::TestWithParam<char const*> { };

// The payload must survive untouched in the event, so a caller can still look at a message the
// mapper does not know.
TEST_P(UnknownMethods, YieldOneUnknownAfterATrace)
{
    std::string const method = GetParam();
    RecordingSink sink;
    auto const payload = from_hex("1a 02 68 69");
    auto const events = map_webcast_message(method, payload, &sink);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::Unknown>(events[0]), (events::Unknown { method, payload }));
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[1], "trace unknown message type: " + escape_for_diagnostic(method));
}

// These names differ from known ones by letter case, a blank, a line break or a missing part.
// WebcastLinkMicBattleTaskMessage, for example, is unknown because the known name spells Linkmic
// with a small m.
INSTANTIATE_TEST_SUITE_P(NearMisses, UnknownMethods,
    ::testing::Values("webcastchatmessage", "WebcastChatMessage ", "", "WebcastChat", "WebcastLinkMicBattleMessage",
        "WebcastLinkMicBattleTaskMessage", "WebcastMarqueeMessage", "WebcastRoomVerify", "roomVerifyMessage", "Webcast",
        "WebcastLinkMicFanTicketMethodMessage", " WebcastGiftMessage", "WebcastGiftMessage\n"));

TEST(Mapper, ControlCharactersInMethodNamesAreEscapedInDiagnostics)
{
    RecordingSink sink;
    // Written raw, the line break in this name would make the rest look like a separate warning
    // line in a log. Doubling the backslash keeps a real one apart from the escapes themselves.
    std::string const method = "Evil\nwarning forged\x7f\\";
    map_webcast_message(method, "", &sink);
    EXPECT_EQ(sink.lines,
        (Names { "trace decoding Evil\\x0awarning forged\\x7f\\\\ (0 bytes)",
            "trace unknown message type: Evil\\x0awarning forged\\x7f\\\\" }));
    // c2 85 is the control character U+0085 and is escaped as a code point. ff is not UTF-8 and is
    // escaped as an octet, while the valid letter c3 a9 passes through. The literal is split
    // because "\x85b" would be read as one hex escape.
    EXPECT_EQ(escape_for_diagnostic("a\xc2\x85"
                                    "b\xff\xc3\xa9"),
        "a\\u{0085}b\\xff\xc3\xa9");
}

TEST(Mapper, UndecodablePayloadYieldsUnknownAfterAWarning)
{
    RecordingSink sink;
    // The varint after key 10 has 7f as its tenth octet, where only one bit of a 64-bit number is
    // left, so gift_id cannot be read.
    auto const payload = from_hex("10 ff ff ff ff ff ff ff ff ff 7f");
    auto const events = map_webcast_message("WebcastGiftMessage", payload, &sink);
    ASSERT_EQ(events.size(), 1u);
    // The failed decode yields no Gift event; the original 11 octets are handed on instead.
    EXPECT_EQ(std::get<events::Unknown>(events[0]), (events::Unknown { "WebcastGiftMessage", payload }));
    EXPECT_EQ(sink.lines,
        (Names { "trace decoding WebcastGiftMessage (11 bytes)",
            "warning failed to decode WebcastGiftMessage: failed to decode Protobuf message: "
            "WebcastGiftMessage.gift_id: invalid varint" }));
}

// The expected names are in order: the event of the method itself first, then the derived one, if
// there is one.
struct DerivedCase {
    char const* method;
    std::string payload;
    Names events;
};

// Wire type 0 is the zero in the low three bits, so the key is just the shifted number: field 4
// with value 1 gives 20 01.
std::string field_varint(std::uint32_t field, std::uint64_t value) { return varint(field << 3) + varint(value); }

// Social action 1 means Follow, while 2, 3 and 5 give Share and 0 and 6 give nothing. Member
// action 1 adds Join. Control value 3 adds LiveEnded, also when sent as 4294967299, which is 2^32
// + 3 and keeps its low 32 bits.
std::vector<DerivedCase> const derived_cases = {
    { "WebcastSocialMessage", field_varint(4, 1), { "Social", "Follow" } },
    { "WebcastSocialMessage", field_varint(4, 2), { "Social", "Share" } },
    { "WebcastSocialMessage", field_varint(4, 3), { "Social", "Share" } },
    { "WebcastSocialMessage", field_varint(4, 5), { "Social", "Share" } },
    { "WebcastSocialMessage", field_varint(4, 0), { "Social" } },
    { "WebcastSocialMessage", field_varint(4, 6), { "Social" } },
    { "WebcastSocialMessage", "", { "Social" } },
    // action is an int64 there: 2^32 + 1 stays whole and is no follow.
    { "WebcastSocialMessage", field_varint(4, 4294967297), { "Social" } },
    { "WebcastMemberMessage", field_varint(10, 1), { "Member", "Join" } },
    // action is an int32 there: 2^32 + 1 is held as 1.
    { "WebcastMemberMessage", field_varint(10, 4294967297), { "Member", "Join" } },
    { "WebcastMemberMessage", field_varint(10, 2), { "Member" } },
    { "WebcastMemberMessage", "", { "Member" } },
    { "WebcastControlMessage", field_varint(2, 3), { "Control", "LiveEnded" } },
    { "WebcastControlMessage", field_varint(2, 4294967299), { "Control", "LiveEnded" } },
    { "WebcastControlMessage", field_varint(2, 4), { "Control" } },
    { "WebcastControlMessage", "", { "Control" } },
};

class DerivedEvents : public ::testing::TestWithParam<DerivedCase> { };

TEST_P(DerivedEvents, FollowTheTestedField)
{
    auto const& test_case = GetParam();
    auto const events = map_webcast_message(test_case.method, test_case.payload);
    EXPECT_EQ(names_of(events), test_case.events) << test_case.method;
    if (events.size() == 2) {
        // Both events carry equal, separately owned records.
        auto const first = carried_record(events[0]);
        auto const second = carried_record(events[1]);
        ASSERT_TRUE(first.record && second.record) << test_case.method;
        // The types must agree before first.equal is applied to both records, hence the fatal
        // check.
        ASSERT_EQ(first.type, second.type) << "different records";
        EXPECT_TRUE(first.equal(first.record, second.record));
        // This compares the identity of the records, not their contents, which were just found
        // equal.
        EXPECT_NE(first.record, second.record);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DerivedEvents, ::testing::ValuesIn(derived_cases));

TEST(Mapper, RoomVerifyAliasesGiveEqualEvents)
{
    auto const payload = from_hex("10 02 1a 01 78 28 01");
    auto const first = map_webcast_message("RoomVerifyMessage", payload);
    auto const second = map_webcast_message("WebcastRoomVerifyMessage", payload);
    ASSERT_EQ(names_of(first), Names { "RoomVerify" });
    // The two calls decode the payload separately, so this equality has to look at record contents
    // and not at where the records live.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::get<events::RoomVerify>(first[0]).message->close_room);
}

TEST(Mapper, CommonMethodTextIsNeverConsulted)
{
    // A chat payload whose common record names another method is still a chat.
    auto const payload = from_hex("0a 14 0a 12") + "WebcastGiftMessage" + from_hex("1a 01 78");
    auto const events = map_webcast_message("WebcastChatMessage", payload);
    ASSERT_EQ(names_of(events), Names { "Chat" });
    EXPECT_EQ(std::get<events::Chat>(events[0]).message->common->method, "WebcastGiftMessage");
}

TEST(Mapper, GiftWithoutDetailsIsStillAGift)
{
    // The keys 10, 28, 48 and 58 are fields 2, 5, 9 and 11. Field 15 is absent, so gift_details
    // stays unset and has to be tested before use.
    auto const events = map_webcast_message("WebcastGiftMessage", from_hex("10 05 28 03 48 01 58 2a"));
    ASSERT_EQ(names_of(events), Names { "Gift" });
    auto const& gift = *std::get<events::Gift>(events[0]).message;
    EXPECT_EQ(gift.gift_id, 5);
    EXPECT_EQ(gift.repeat_count, 3);
    EXPECT_EQ(gift.repeat_end, 1);
    EXPECT_EQ(gift.group_id, 42);
    EXPECT_FALSE(gift.gift_details);
}

TEST(Mapper, GiftDetailsAreFieldFifteen)
{
    // The keys are 58 for field 11, 60 for field 12 and the two octets 82 01 for field 16, since
    // 16 << 3 | 2 = 130 no longer fits in seven bits. The 04 is the length of "Rose".
    auto const details = from_hex("58 01 60 05 82 01 04") + "Rose";
    auto const events = map_webcast_message("WebcastGiftMessage", testing::length_delimited(15, details));
    // A reference into events, so events has to stay alive for the rest of the test.
    auto const& gift = *std::get<events::Gift>(events.at(0)).message;
    ASSERT_TRUE(gift.gift_details);
    EXPECT_EQ(gift.gift_details->gift_type, 1);
    EXPECT_EQ(gift.gift_details->diamond_count, 5);
    EXPECT_EQ(gift.gift_details->gift_name, "Rose");
    EXPECT_FALSE(gift.to_user);
}

TEST(Mapper, LinkMicNamesAreMatchedExactly)
{
    // The spelling differs between related methods, with LinkMic in one and Linkmic in the other,
    // and the event names keep that difference.
    EXPECT_EQ(names_of(map_webcast_message("WebcastLinkMicBattle", "")), Names { "LinkMicBattle" });
    EXPECT_EQ(names_of(map_webcast_message("WebcastLinkmicBattleTaskMessage", "")), Names { "LinkmicBattleTask" });
    EXPECT_EQ(names_of(map_webcast_message("WebcastMarqueeAnnouncementMessage", "")), Names { "MarqueeAnnouncement" });
}

}
}
