#include "common/json.hpp"

#include <gtest/gtest.h>

using namespace vanto;

TEST(Json, CompactTextHasKeysInByteOrder)
{
    Json value = { { "b", 1 }, { "B", 2 }, { "a", Json::array({ 1, "x" }) }, { "\xc3\xa9", true } };
    EXPECT_EQ(to_compact_json(value), R"({"B":2,"a":[1,"x"],"b":1,"é":true})");
}

TEST(Json, ParseErrorsCarryTheirPosition)
{
    auto result = parse_json("{\n  \"a\": }");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Json);
    EXPECT_NE(result.error().text().find(" at line 2 column "), std::string::npos) << result.error().text();
}

TEST(Json, DepthAndSizeAreBounded)
{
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
        auto value = *parse_json(text);
        EXPECT_EQ(json_written_integer(value), written_integer) << text;
        EXPECT_EQ(json_whole_number(value), whole_number) << text;
    }
}
