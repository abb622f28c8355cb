// Differential tests against libprotobuf, given the same schema: for well-formed input both
// decoders must agree on the content; for damaged input they may differ only where our
// decoding rules are deliberately stricter than libprotobuf's. Those differences are:
//
//   1. A known field number met with another wire type fails here ("invalid wire type");
//      libprotobuf keeps it as an unknown field. The same holds inside map entries.
//   2. The nesting budget counts unknown groups and skipping as well ("recursion limit
//      reached"); libprotobuf counts nested messages only.
//   3. A tenth varint byte above 1 fails here ("invalid varint"); libprotobuf drops the
//      excess bits.
//   4. Decoded records are bounded in memory ("decoded size limit exceeded").
//   5. A key above 32 bits fails here ("invalid key value"); libprotobuf keeps its low 32 bits.
//   6. A key written in more than five bytes is read here as long as its value fits 32 bits;
//      libprotobuf refuses it.
// Everything else, including which inputs fail at all, must agree.

#include "test_support.hpp"
#include "webcast.pb.h"
#include "webcast/detail/dump_text.hpp"
#include "webcast/record_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>

namespace vanto::webcast {
namespace {

namespace pb = google::protobuf;
using Kind = WebcastDecodeError::Kind;

// The dump text of our records, produced from a libprotobuf message by reflection.
void dump_message(std::string& out, pb::Message const& message);

// Appends one value to the dump: element `index` of a repeated field, or the singular field itself
// when `index` is -1. Reflection has separate getters for the two cases and treats the wrong one
// as a fatal error, so the caller must pass an index exactly when the field is repeated.
void dump_scalar(std::string& out, pb::Message const& message, pb::FieldDescriptor const* field, int index)
{
    auto const* reflection = message.GetReflection();
    bool const repeated = index >= 0;
    switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
        out += std::to_string(
            repeated ? reflection->GetRepeatedInt64(message, field, index) : reflection->GetInt64(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_INT32:
        out += std::to_string(
            repeated ? reflection->GetRepeatedInt32(message, field, index) : reflection->GetInt32(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
        out += (repeated ? reflection->GetRepeatedBool(message, field, index) : reflection->GetBool(message, field))
            ? "true"
            : "false";
        return;
    // Both string and bytes fields arrive here, as libprotobuf gives them the same C++ type.
    case pb::FieldDescriptor::CPPTYPE_STRING:
        detail::append_quoted(out,
            repeated ? reflection->GetRepeatedString(message, field, index) : reflection->GetString(message, field));
        return;
    // Recurses through dump_message, so a nested record is written by the same rules as the
    // outermost one.
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        dump_message(out,
            repeated ? reflection->GetRepeatedMessage(message, field, index) : reflection->GetMessage(message, field));
        return;
    // FAIL() leaves only this function: the callers go on and finish a dump that lacks this value,
    // with the test already marked as failed.
    default:
        FAIL() << "unexpected field type in the schema: " << field->full_name();
    }
}

// Decides whether dump_message leaves a singular field out. Scalars and texts are judged by value,
// so a zero that was sent explicitly counts as absent; a nested message is judged by presence, so
// one that was sent empty still appears as "{}". Repeated fields must not come here, since these
// getters are for singular fields.
bool holds_default(pb::Message const& message, pb::FieldDescriptor const* field)
{
    auto const* reflection = message.GetReflection();
    switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
        return reflection->GetInt64(message, field) == 0;
    case pb::FieldDescriptor::CPPTYPE_INT32:
        return reflection->GetInt32(message, field) == 0;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
        return !reflection->GetBool(message, field);
    case pb::FieldDescriptor::CPPTYPE_STRING:
        return reflection->GetString(message, field).empty();
    default:
        return !reflection->HasField(message, field);
    }
}

// Writes a map sorted by key, because libprotobuf promises no order for its entries. Reflection
// shows a map as a repeated field of entry messages, each with a key and a value field. Numeric
// keys sort as numbers: 10 and 9 give "{9: ..., 10: ...}", where sorting as text would put 10
// first.
void dump_map(std::string& out, pb::Message const& message, pb::FieldDescriptor const* field)
{
    auto const* reflection = message.GetReflection();
    auto const* key_field = field->message_type()->map_key();
    auto const* value_field = field->message_type()->map_value();
    struct Entry {
        std::int64_t number;
        std::string text;
        std::string dump;
    };
    std::vector<Entry> entries;
    for (int index = 0; index < reflection->FieldSize(message, field); ++index) {
        auto const& entry = reflection->GetRepeatedMessage(message, field, index);
        // The braces zero `number`. With text keys it stays 0 in each entry, so the sort below
        // finds the numbers equal and goes on to compare the texts.
        Entry item {};
        if (key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING)
            item.text = entry.GetReflection()->GetString(entry, key_field);
        else
            item.number = entry.GetReflection()->GetInt64(entry, key_field);
        // An entry's value is a singular field, hence -1. It is written even when it is unset or
        // zero, unlike a field of a record, so a key never stands without a value.
        dump_scalar(item.dump, entry, value_field, -1);
        entries.push_back(std::move(item));
    }
    std::ranges::sort(entries, [](Entry const& left, Entry const& right) {
        return left.number != right.number ? left.number < right.number : left.text < right.text;
    });
    out += '{';
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (index != 0)
            out += ", ";
        if (key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING)
            detail::append_quoted(out, entries[index].text);
        else
            out += std::to_string(entries[index].number);
        out += ": " + entries[index].dump;
    }
    out += '}';
}

// Writes the fields that hold something, by ascending number: a field `a` of 5 and a list `b` of 1
// and 2 give "{a: 5, b: [1, 2]}". Only fields of the schema are visited, so unknown fields that
// libprotobuf keeps do not show up as a difference.
void dump_message(std::string& out, pb::Message const& message)
{
    auto const* descriptor = message.GetDescriptor();
    auto const* reflection = message.GetReflection();
    std::vector<pb::FieldDescriptor const*> fields;
    for (int index = 0; index < descriptor->field_count(); ++index)
        fields.push_back(descriptor->field(index));
    // The descriptor lists fields in the order the schema declares them, which need not be the
    // order of their numbers.
    std::ranges::sort(fields, {}, &pb::FieldDescriptor::number);
    out += '{';
    bool first = true;
    for (auto const* field : fields) {
        // Maps count as repeated too, so an empty map is left out by its size just as an empty
        // list is.
        if (field->is_repeated() ? reflection->FieldSize(message, field) == 0 : holds_default(message, field))
            continue;
        // A flag rather than the loop position decides on the comma, since any number of leading
        // fields may have been skipped.
        if (!first)
            out += ", ";
        first = false;
        out += field->name() + ": ";
        // Must be asked before is_repeated(), which is true for maps as well; otherwise a map
        // would be written as a list of entry records.
        if (field->is_map()) {
            dump_map(out, message, field);
        } else if (field->is_repeated()) {
            out += '[';
            for (int index = 0; index < reflection->FieldSize(message, field); ++index) {
                if (index != 0)
                    out += ", ";
                dump_scalar(out, message, field, index);
            }
            out += ']';
        } else {
            dump_scalar(out, message, field, -1);
        }
    }
    out += '}';
}

std::string dump_of(pb::Message const& message)
{
    std::string out;
    dump_message(out, message);
    return out;
}

// Random instances: every field set with some chance, lists and maps of 0 to 3 elements,
// numbers small, large and negative, texts with multi-byte characters, arbitrary bytes.
class InstanceMaker {
public:
    // The same seed gives the same instances on every run. Values are taken with `%` from the
    // engine, whose sequence the standard fixes, and not through the library's distributions,
    // whose results may vary between implementations.
    explicit InstanceMaker(std::uint64_t seed)
        : m_random(seed)
    {
    }

    // Fills `message` at random, with `depth` as the number of message levels that may still
    // follow below it. From depth 3 the nested messages get 2, 1 and 0, and at 0 plain message
    // fields are left out, which ends the recursion for records that contain themselves.
    void fill(pb::Message& message, int depth)
    {
        auto const* descriptor = message.GetDescriptor();
        for (int index = 0; index < descriptor->field_count(); ++index) {
            auto const* field = descriptor->field(index);
            if (chance(2))
                continue;
            // Maps pass at depth 0 although their entries are messages, so that maps of plain
            // values appear at the deepest level too. A message as map value is then filled with
            // depth -1.
            if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && depth <= 0 && !field->is_map())
                continue;
            if (field->is_repeated()) {
                auto const count = static_cast<int>(m_random() % 4);
                for (int element = 0; element < count; ++element)
                    add(message, field, depth);
            } else {
                set(message, field, depth);
            }
        }
    }

private:
    // True once in `one_in` draws on average; `one_in` must not be 0.
    bool chance(unsigned one_in) { return m_random() % one_in == 0; }

    // One fifth of the draws each gives 0, a value from 0 to 299 and one from -300 to -1; the
    // other two fifths spread over all 64 bits. The small range passes 127, the largest value a
    // varint holds in one byte.
    std::int64_t number()
    {
        switch (m_random() % 5) {
        case 0:
            return 0;
        case 1:
            return static_cast<std::int64_t>(m_random() % 300);
        case 2:
            return -static_cast<std::int64_t>(m_random() % 300) - 1;
        default:
            return static_cast<std::int64_t>(m_random());
        }
    }

    // Joins up to five whole pieces, so the result is always valid UTF-8. The quote, the backslash
    // and the control character make the quoting in the dump matter.
    std::string text()
    {
        static constexpr std::string_view pieces[]
            = { "a", "Z", "0", " ", "é", "✨", "👋", "\x7f", "日本", "\"", "\\" };
        std::string out;
        auto const count = m_random() % 6;
        for (std::size_t index = 0; index < count; ++index)
            out += pieces[m_random() % std::size(pieces)];
        return out;
    }

    // Up to five bytes of any value, zero and invalid UTF-8 included, which only bytes fields may
    // carry.
    std::string bytes()
    {
        std::string out(m_random() % 6, '\0');
        for (auto& byte : out)
            byte = static_cast<char>(m_random());
        return out;
    }

    // Gives a singular field a random value; add() is the counterpart that appends one element to
    // a repeated field.
    void set(pb::Message& message, pb::FieldDescriptor const* field, int depth)
    {
        auto const* reflection = message.GetReflection();
        switch (field->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT64:
            reflection->SetInt64(&message, field, number());
            break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
            // The cast keeps the low 32 bits, so the large draws still cover the whole range of
            // the narrower type.
            reflection->SetInt32(&message, field, static_cast<std::int32_t>(number()));
            break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
            reflection->SetBool(&message, field, chance(2));
            break;
        case pb::FieldDescriptor::CPPTYPE_STRING:
            // cpp_type() does not tell string from bytes, so the declared type picks the
            // generator.
            reflection->SetString(&message, field, field->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
            break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
            // MutableMessage marks the field as present even if fill() then sets nothing, so empty
            // nested records are compared too.
            fill(*reflection->MutableMessage(&message, field), depth - 1);
            break;
        default:
            FAIL() << "unexpected field type";
        }
    }

    void add(pb::Message& message, pb::FieldDescriptor const* field, int depth)
    {
        auto const* reflection = message.GetReflection();
        switch (field->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT64:
            reflection->AddInt64(&message, field, number());
            break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
            reflection->AddInt32(&message, field, static_cast<std::int32_t>(number()));
            break;
        case pb::FieldDescriptor::CPPTYPE_STRING:
            reflection->AddString(&message, field, field->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
            break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
            auto* element = reflection->AddMessage(&message, field);
            if (field->is_map()) {
                // Key and value are set directly instead of through fill(), which would skip the
                // key half of the time. A quarter of the entries gets no value, so that default
                // map values are compared as well.
                auto const* entry = field->message_type();
                set(*element, entry->map_key(), depth);
                if (!chance(4))
                    set(*element, entry->map_value(), depth);
            } else {
                fill(*element, depth - 1);
            }
            break;
        }
        default:
            FAIL() << "unexpected field type";
        }
    }

    // One sequence serves all draws, so an added or removed draw, or a field added to the schema,
    // changes every instance after it.
    std::mt19937_64 m_random;
};

// The libprotobuf side of the comparison: makes empty messages by the bare record names that the
// codecs carry.
class Oracle {
public:
    // A null handler silences libprotobuf's log for the whole process; damaged input would
    // otherwise fill the test output with parse errors.
    Oracle() { pb::SetLogHandler(nullptr); }

    pb::Descriptor const* descriptor(std::string_view name) const
    {
        // Any generated message leads to the schema file, and this one serves just for that. The
        // lookup takes names without the package and gives null for an unknown one.
        return ::webcast::WebcastPushFrame::descriptor()->file()->FindMessageTypeByName(std::string(name));
    }
    std::unique_ptr<pb::Message> make(std::string_view name) const
    {
        auto const* type = descriptor(name);
        // Null is passed on instead of dereferenced, so that a test can report which record the
        // schema lacks. The prototype belongs to the factory; New() makes a copy that the caller
        // owns.
        return type == nullptr
            ? nullptr
            : std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
    }
};

// Tells whether five bytes in a row have the continuation bit set, as in any varint of six bytes
// or more: 80 80 80 80 80 01 does, 80 80 80 80 7f does not. The scan knows nothing of field
// boundaries, so a text such as "日本", six bytes above 0x7f, counts as well.
bool has_long_varint(std::string_view bytes)
{
    int run = 0;
    for (char const character : bytes) {
        run = (static_cast<unsigned char>(character) & 0x80) ? run + 1 : 0;
        if (run >= 5)
            return true;
    }
    return false;
}

// Checks one input against both decoders; returns a description of a disallowed difference.
std::string compare(Oracle const& oracle, RecordCodec const& codec, std::string_view bytes)
{
    auto const ours = codec.decode_and_dump(bytes);
    auto theirs = oracle.make(codec.name);
    bool const theirs_ok = theirs->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    if (ours && theirs_ok) {
        auto const expected = dump_of(*theirs);
        return *ours == expected ? "" : "content differs:\n ours:   " + *ours + "\n theirs: " + expected;
    }
    // Only the fact of failing is compared; the two decoders may give different reasons.
    if (!ours && !theirs_ok)
        return "";
    if (!ours) {
        auto const kind = ours.error().kind;
        // Rules 1, 2, 4 and 5 are known by the error kind alone. An invalid varint needs a long
        // run besides, since rule 3 concerns overlong values only and a short one must be judged
        // alike by both.
        bool const allowed = kind == Kind::UnexpectedWireType || kind == Kind::RecursionLimit
            || kind == Kind::MemoryLimit || kind == Kind::InvalidKey
            || (kind == Kind::InvalidVarint && has_long_varint(bytes));
        return allowed ? "" : "only ours fails: " + ours.error().text();
    }
    // Rule 6 is the one case in which libprotobuf alone may refuse: a key of more than five bytes
    // starts with at least five continuation bytes.
    return has_long_varint(bytes) ? "" : "only libprotobuf fails; ours: " + *ours;
}

TEST(Differential, RandomInstancesOfEveryRecordDecodeToEqualContent)
{
    Oracle oracle;
    InstanceMaker maker(20261213);
    for (auto const& codec : record_codecs()) {
        auto prototype = oracle.make(codec.name);
        ASSERT_NE(prototype, nullptr) << codec.name;
        for (int instance = 0; instance < 25; ++instance) {
            auto message = oracle.make(codec.name);
            maker.fill(*message, 3);
            std::string bytes;
            ASSERT_TRUE(message->SerializeToString(&bytes));
            // Parsed back, so that map entries built with repeated keys are merged as on the wire.
            auto theirs = oracle.make(codec.name);
            ASSERT_TRUE(theirs->ParseFromString(bytes)) << codec.name;
            auto const ours = codec.decode_and_dump(bytes);
            // Well-formed input has no permitted failure, so a refusal ends the test here, before
            // `ours` is dereferenced; differing content is reported and the loop goes on.
            ASSERT_TRUE(ours.has_value()) << codec.name << ": " << ours.error().text() << "\n"
                                          << message->DebugString();
            EXPECT_EQ(*ours, dump_of(*theirs)) << codec.name;
        }
    }
}

TEST(Differential, DamagedInstancesDifferOnlyByTheListedRules)
{
    Oracle oracle;
    InstanceMaker maker(7);
    // Damage draws from a generator of its own, so that changing the mutations leaves the
    // instances as they were.
    std::mt19937_64 random(11);
    int differences = 0;
    for (auto const& codec : record_codecs()) {
        for (int instance = 0; instance < 8; ++instance) {
            auto message = oracle.make(codec.name);
            maker.fill(*message, 2);
            std::string const original = message->SerializeAsString();
            for (int mutation = 0; mutation < 24; ++mutation) {
                // Each mutation starts from the intact bytes, so an input carries a single damage.
                std::string bytes = original;
                // An empty record has no byte to pick, and `% 0` would be undefined; position 0
                // still suits the cut and the insertion.
                auto const position = bytes.empty() ? 0 : random() % bytes.size();
                switch (random() % 4) {
                case 0:
                    if (!bytes.empty())
                        bytes[position] = static_cast<char>(random());
                    break;
                case 1:
                    // The position lies below the size, so at least one byte is cut from any input
                    // that is not empty.
                    bytes.resize(position);
                    break;
                case 2:
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(position), static_cast<char>(random()));
                    break;
                // Flips a single bit, which often hits a key in a telling way: 08 with bit 1
                // flipped becomes 0a, the same field 1 but with a length-delimited wire type.
                default:
                    if (!bytes.empty())
                        bytes[position] = static_cast<char>(bytes[position] ^ (1 << (random() % 8)));
                    break;
                }
                auto const difference = compare(oracle, codec, bytes);
                // The count goes up for every difference while only the first ten are printed:
                // with 15, ten appear in full and the final check shows the total.
                if (!difference.empty() && ++differences <= 10)
                    ADD_FAILURE() << codec.name << " [" << testing::to_hex(bytes) << "]: " << difference;
            }
        }
    }
    EXPECT_EQ(differences, 0);
}

struct Fixture {
    char const* file;
    char const* record;
};

class TextFixtures : public ::testing::TestWithParam<Fixture> { };

// protoc encodes the fixture from protobuf text format; both decoders read the bytes.
TEST_P(TextFixtures, DecodeLikeLibprotobuf)
{
    std::string const path = std::string(VANTO_WEBCAST_FIXTURES) + "/" + GetParam().file;
    // The command goes through the shell for its input redirection, and the paths are not quoted,
    // so they must hold no spaces or shell characters.
    std::string const command = std::string(VANTO_PROTOC) + " -I" + VANTO_WEBCAST_SCHEMA_DIR + " --encode=webcast."
        + GetParam().record + " webcast.proto < " + path;
    // Owns the pipe so that an assertion that leaves early still closes it and collects the child.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_NE(pipe, nullptr);
    std::string bytes;
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        bytes.append(buffer, read);
    // release() first, or the owner would close the pipe a second time. The status is known only
    // after the output was read to its end, and is 0 only if protoc succeeded.
    ASSERT_EQ(::pclose(pipe.release()), 0) << command;
    // Two empty records would agree trivially; this makes sure that the fixture carries content.
    ASSERT_GT(bytes.size(), 20u);

    Oracle oracle;
    auto const* codec = testing::find_codec(GetParam().record);
    ASSERT_NE(codec, nullptr);
    auto theirs = oracle.make(GetParam().record);
    ASSERT_TRUE(theirs->ParseFromString(bytes));
    auto const ours = codec->decode_and_dump(bytes);
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    EXPECT_EQ(*ours, dump_of(*theirs));
}

INSTANTIATE_TEST_SUITE_P(Files, TextFixtures,
    ::testing::Values(Fixture { "gift_message.txtpb", "WebcastGiftMessage" },
        Fixture { "chat_message.txtpb", "WebcastChatMessage" },
        Fixture { "battle_message.txtpb", "WebcastLinkMicBattle" },
        Fixture { "push_frame.txtpb", "WebcastPushFrame" }));

TEST(Differential, TheListedRuleDifferencesExist)
{
    // Pins each listed difference, so that the list stays true.
    Oracle oracle;
    // Requires both halves of a difference: ours refuses with exactly this kind, and libprotobuf
    // accepts the same bytes. An ASSERT leaves just the lambda, so the later checks still run.
    auto check = [&](std::string_view record, std::string const& bytes, Kind kind) {
        auto const* codec = testing::find_codec(record);
        auto const ours = codec->decode_and_dump(bytes);
        ASSERT_FALSE(ours.has_value()) << record;
        EXPECT_EQ(ours.error().kind, kind) << record;
        EXPECT_TRUE(oracle.make(record)->ParseFromString(bytes)) << record << " [" << testing::to_hex(bytes) << "]";
    };
    // 0a is field 1 with wire type 2, here of length 0, where the record expects a varint.
    check("WebcastPushFrame", testing::from_hex("0a 00"), Kind::UnexpectedWireType);
    // The outer key 2a, field 5 with a length, is right; the mismatch is inside the entry, where
    // 08 gives the map key as a varint.
    check("WebcastPushFrame", testing::from_hex("2a 02 08 01"), Kind::UnexpectedWireType);
    // Nine bytes of seven bits fill 63 bits, which leaves the tenth room for one; 7f has seven
    // set.
    check("WebcastPushFrame", testing::from_hex("08 ff ff ff ff ff ff ff ff ff 7f"), Kind::InvalidVarint);
    // The fifth byte adds 7f shifted by 28, which reaches bit 34. The low 32 bits, f0000000, are
    // still a valid key of an unknown varint field, and 01 is its value.
    check("WebcastPushFrame", testing::from_hex("80 80 80 80 7f 01"), Kind::InvalidKey);
    // An unknown field in the hundredth nested record: no budget is left here to skip it.
    std::string chain = testing::from_hex("10 01");
    // Builds from the inside out, each turn wrapping the previous bytes as field 45. The 100
    // levels just fit libprotobuf's default limit of 100.
    for (int level = 0; level < 100; ++level)
        chain = testing::length_delimited(45, chain);
    check("UserIdentity", chain, Kind::RecursionLimit);
}

}
}
