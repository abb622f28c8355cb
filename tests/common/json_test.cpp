/*
 * Checks how the JSON layer writes, bounds and reads documents. Most tests send literal text
 * through parse_json and hand the parsed value to the function under test, so a parser change can
 * surface in the reader tests as well. The readers differ along two lines: whether a float such as
 * 4.0 passes for an integer, and whether null counts as a present member. The last test instead
 * arms a failing allocator while parsed and hand-built values are destroyed, and has to disarm it
 * before it asserts anything.
 */
#include "common/json.hpp"
#include "support/failing_allocator.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace vanto;

TEST(Json, CompactTextHasKeysInByteOrder)
{
    Json value = { { "b", 1 }, { "B", 2 }, { "a", Json::array({ 1, "x" }) }, { "\xc3\xa9", true } };
    EXPECT_EQ(to_compact_json(value), R"({"B":2,"a":[1,"x"],"b":1,"é":true})");
}

TEST(Json, ParseErrorsCarryTheirPosition)
{
    // The brace that stands where a value is due is on the second line. The check stops after the
    // word "column", so the exact column is left open.
    auto result = parse_json("{\n  \"a\": }");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Json);
    EXPECT_NE(result.error().text().find(" at line 2 column "), std::string::npos) << result.error().text();
}

TEST(Json, DepthAndSizeAreBounded)
{
    // The 200 nested arrays exceed the default limits but pass with max_depth 200, so a depth
    // equal to the limit is accepted. The last text is 7 bytes long and one level deep, so only
    // max_bytes can refuse it.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(parse_json(deep).has_value());
    EXPECT_TRUE(parse_json(deep, { .max_bytes = 1024, .max_depth = 200 }).has_value());
    EXPECT_FALSE(parse_json("[1,2,3]", { .max_bytes = 3, .max_depth = 8 }).has_value());
}

TEST(Json, TheStrictReaderTakesWrittenIntegersAndTheLaxOneWholeValues)
{
    struct Case {
        char const* text;
        std::optional<std::int64_t> written_integer;
        std::optional<std::int64_t> whole_number;
    };
    auto const none = std::optional<std::int64_t>();
    // "3.0" and "3e0" are written as floats, so only the lax reader takes them.
    // 9223372036854775808 is one more than INT64_MAX and 9.3e18 is a whole number above it: both
    // readers refuse these instead of wrapping or clamping.
    for (auto const& [text, written_integer, whole_number] : std::vector<Case> {
             { "3", 3, 3 },
             { "-7", -7, -7 },
             { "0", 0, 0 },
             { "3.0", none, 3 },
             { "3e0", none, 3 },
             { "-2.0", none, -2 },
             { "3.5", none, none },
             { "1e300", none, none },
             { "9223372036854775807", INT64_MAX, INT64_MAX },
             { "-9223372036854775808", INT64_MIN, INT64_MIN },
             { "9223372036854775808", none, none },
             { "18446744073709551615", none, none },
             { "9.3e18", none, none },
             { "\"3\"", none, none },
             { "true", none, none },
             { "null", none, none },
         }) {
        // Each row's text has to be valid JSON, because the result is dereferenced without a
        // check.
        auto value = *parse_json(text);
        EXPECT_EQ(json_written_integer(value), written_integer) << text;
        EXPECT_EQ(json_whole_number(value), whole_number) << text;
    }
}

// Each member reader under the same inputs: a present member of the right kind, of another
// kind, a missing member, and a holder that is not an object.
TEST(Json, MemberReadersTreatAbsentWrongKindAndNonObjectAlike)
{
    auto const object = *parse_json(R"({"text":"  hi \u3000","blank":" \t","number":3,"float":2.5,"whole":4.0,)"
                                    R"("flag":true,"off":false,"list":[1],"null":null,"big":18446744073709551615})");
    // The array's one element spells a key of the object, so a reader that matched elements
    // instead of member names would be caught.
    auto const array = *parse_json("[\"text\"]");

    EXPECT_EQ(string_member_if_string(object, "text"), "  hi \u3000");
    EXPECT_EQ(string_member_if_string(object, "number"), std::nullopt);
    EXPECT_EQ(string_member_if_string(array, "text"), std::nullopt);
    // For this reader a missing member and a null one are the same; member_or further down tells
    // them apart.
    EXPECT_EQ(string_member_or(object, "missing", "fallback"), "fallback");
    EXPECT_EQ(string_member_or(object, "null", "fallback"), "fallback");
    EXPECT_EQ(string_member_or_empty(object, "blank"), " \t");
    EXPECT_EQ(string_member_or_empty(array, "text"), "");

    // The ideographic space U+3000 is trimmed too, and a text of nothing but white space counts as
    // no text.
    EXPECT_EQ(string_member_trimmed_if_not_blank(object, "text"), "hi");
    EXPECT_EQ(string_member_trimmed_if_not_blank(object, "blank"), std::nullopt);
    EXPECT_EQ(string_member_trimmed_or(object, "blank", "fallback"), "fallback");
    EXPECT_EQ(string_member_trimmed_or(object, "text", "fallback"), "hi");
    EXPECT_EQ(string_member_trimmed_or_empty(object, "blank"), "");
    EXPECT_EQ(string_member_trimmed_or_empty(object, "list"), "");

    EXPECT_EQ(integer_member_if_written_integer(object, "number"), 3);
    // "whole" is written 4.0: the strict reader refuses it, and the whole-number reader below
    // answers 4.
    EXPECT_EQ(integer_member_if_written_integer(object, "whole"), std::nullopt);
    EXPECT_EQ(integer_member_if_written_integer(object, "big"), std::nullopt);
    EXPECT_EQ(integer_member_written_or(object, "text", -1), -1);
    EXPECT_EQ(integer_member_if_whole_number(object, "whole"), 4);
    EXPECT_EQ(integer_member_if_whole_number(object, "float"), std::nullopt);
    EXPECT_EQ(integer_member_if_whole_number(array, "number"), std::nullopt);

    EXPECT_EQ(number_member_or(object, "float", 9), 2.5);
    EXPECT_EQ(number_member_or(object, "number", 9), 3);
    EXPECT_EQ(number_member_or(object, "text", 9), 9);
    EXPECT_EQ(number_member_if_finite(object, "float"), 2.5);
    EXPECT_EQ(number_member_if_finite(object, "flag"), std::nullopt);
    // JSON text has no spelling for infinity, so this value is built by hand.
    Json infinite = { { "value", std::numeric_limits<double>::infinity() } };
    EXPECT_EQ(number_member_if_finite(infinite, "value"), std::nullopt);

    EXPECT_TRUE(bool_member_is_true(object, "flag"));
    EXPECT_FALSE(bool_member_is_true(object, "off"));
    // Only a real true counts; the number 3 is not converted.
    EXPECT_FALSE(bool_member_is_true(object, "number"));
    EXPECT_FALSE(bool_member_is_true(array, "flag"));

    EXPECT_EQ(array_member_or_empty(object, "list"), Json::array({ 1 }));
    EXPECT_EQ(array_member_or_empty(object, "text"), Json::array());
    // A null member is present, so its null is returned and the fallback 7 is not used.
    EXPECT_EQ(member_or(object, "null", 7), Json(nullptr));
    EXPECT_EQ(member_or(object, "missing", 7), Json(7));
    EXPECT_EQ(member_or(array, "text", 7), Json(7));
    EXPECT_TRUE(has_member(object, "null"));
    EXPECT_FALSE(has_member(array, "text"));
    EXPECT_EQ(find_member(object, "missing"), nullptr);
}

// Destroying a value allocates nothing, however large or deep it is, so that one destroyed while
// memory is short (a reply's document unwinding from a failed allocation) cannot end the program
// from a destructor. Every allocation fails while the values go.
TEST(Json, ValuesAreDestroyedWithoutAllocating)
{
    namespace failures = vanto::test_support::allocation_failures;
    // The string in each of the 100,000 objects is too long for the short-string buffer, so each
    // owns heap memory. The empty array at the end takes up the last comma.
    std::string many = "[";
    for (int i = 0; i < 100'000; ++i)
        many += R"({"k":1,"s":"a text longer than a short string's room"},)";
    many += "[]]";
    // Each of the 120 rounds opens an object and an array, which makes 240 levels, within the
    // max_depth of 512 passed below.
    std::string deep;
    for (int i = 0; i < 120; ++i)
        deep += R"({"a":[1,)";
    deep += "2";
    for (int i = 0; i < 120; ++i)
        deep += "]}";
    struct Case {
        char const* name;
        std::string text;
    };
    for (auto const& row : { Case { "many small values", many }, Case { "nested deeper than the kept way", deep } }) {
        SCOPED_TRACE(row.name);
        // max_bytes is the text's exact size, which has to be accepted.
        auto value = parse_json(row.text, { .max_bytes = row.text.size(), .max_depth = 512 });
        ASSERT_TRUE(value);
        OrderedJson ordered = OrderedJson::parse(row.text);
        // Built deeper than the parser lets a page send.
        Json built = 1;
        // Each round wraps the value in an array and an object, so it ends 2,000 levels deep.
        for (int i = 0; i < 1'000; ++i)
            built = Json { { "a", Json::array({ std::move(built), 2 }) } };
        // From here to disarm() nothing but the three destructions may run. Assigning null
        // destroys the old value at a known point, and the assertions wait until after disarm()
        // because they may allocate themselves.
        failures::arm(1, failures::Failing::FromThenOn);
        *value = nullptr;
        ordered = nullptr;
        built = nullptr;
        auto const allocated = failures::disarm();
        EXPECT_FALSE(failures::fired());
        EXPECT_EQ(allocated, 0u);
    }
}
