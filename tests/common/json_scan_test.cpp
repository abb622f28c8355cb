/*
 * Checks a scanner that finds values in JSON text without building a tree, through two tables of
 * cases. One asks for the text of the member "item" in a whole document, the other for the offset
 * at which a single value ends. In both, an empty optional is the one answer for input that is cut
 * short or malformed, and the first table expects it for a missing member too.
 */
#include "common/json_scan.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string_view>

using namespace vanto;

namespace {

// `found` is the raw slice of the document: a string keeps its quotes and escapes, and an array
// its inner spaces, while white space around the value is left out.
struct MemberCase {
    char const* name;
    std::string_view document;
    std::optional<std::string_view> found; // the member "item"'s text
};

}

// What a parse of the whole document would say the member is, told without the parse.
TEST(JsonScan, FindsAMembersTextAsAParseOfTheWholeReadsIt)
{
    MemberCase const cases[] = {
        { "a number", R"({"item":12})", "12" },
        { "spaced", " {\n \"item\" :\t[1, 2] \r\n} ", "[1, 2]" },
        { "after other members", R"({"a":{"b":[1,{"c":"}"}]},"item":true})", "true" },
        { "an object of nested values", R"({"item":{"a":[{"b":[]}],"c":{}},"d":0})", R"({"a":[{"b":[]}],"c":{}})" },
        { "brackets inside strings", R"({"item":["]","}","[{"],"x":"{"})", R"(["]","}","[{"])" },
        { "an escaped quote in a string", R"({"x":"a\"}","item":"b\\"})", R"("b\\")" },
        { "an escaped key", R"({"it\u0065m":"e"})", R"("e")" },
        { "a key with an escaped quote is another key", R"({"item\"":1})", std::nullopt },
        { "named twice: the last", R"({"item":1,"x":2,"item":[3]})", "[3]" },
        { "another member's key is not its value", R"({"x":"item","y":{"item":1}})", std::nullopt },
        { "an empty object", "{}", std::nullopt },
        { "no object", R"(["item",1])", std::nullopt },
        { "empty text", "", std::nullopt },
        { "cut in a key", R"({"ite)", std::nullopt },
        { "cut before the value", R"({"item":)", std::nullopt },
        { "cut in a string value", R"({"item":"abc)", std::nullopt },
        { "cut in a nested value", R"({"item":{"a":[1,2)", std::nullopt },
        { "cut after the value", R"({"item":1)", std::nullopt },
        { "cut after a backslash", R"({"item":"a\)", std::nullopt },
        { "no value", R"({"item":})", std::nullopt },
        { "no value before a comma", R"({"item":,"x":1})", std::nullopt },
        { "no colon", R"({"item" 1})", std::nullopt },
        { "no comma", R"({"x":1 "item":2})", std::nullopt },
    };
    for (auto const& row : cases)
        EXPECT_EQ(json_member_text(row.document, "item"), row.found) << row.name;
}

// Where a value ends: just past its closing bracket or quote, or where a number or word stops.
TEST(JsonScan, TellsWhereAValueEnds)
{
    struct Case {
        std::string_view text;
        std::optional<std::size_t> end;
    };
    // Ends are offsets one past the value. In "a\"b"x the escaped quote does not close the string,
    // so the end is 6; in "a\\"x the backslash is itself escaped, so the next quote closes it at
    // 5. Brackets inside strings do not count towards nesting. A leading space is not skipped: the
    // value must begin at the given offset.
    Case const cases[] = {
        { R"("ab")", 4 },
        { R"("a\"b"x)", 6 },
        { R"("a\\"x)", 5 },
        { R"("ab)", std::nullopt },
        { R"([1,[2,"]"],{}] ,)", 14 },
        { R"({"a":"}"})", 9 },
        { "[[1]", std::nullopt },
        { "-12.5e3,", 7 },
        { "true}", 4 },
        { "null", 4 },
        { "", std::nullopt },
        { "}", std::nullopt },
        { " 1", std::nullopt },
    };
    for (auto const& [text, end] : cases)
        EXPECT_EQ(json_value_end(text, 0), end) << text;
}
