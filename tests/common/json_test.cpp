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

TEST(Json, WholeNumbersOnlyBecomeIntegers)
{
    struct Case {
        char const* text;
        std::optional<std::int64_t> expected;
    };
    for (auto const& [text, expected] : std::vector<Case> {
             { "3", 3 }, { "-7", -7 }, { "3.0", 3 }, { "3.5", std::nullopt }, { "1e300", std::nullopt },
             { "9223372036854775807", INT64_MAX }, { "18446744073709551615", std::nullopt }, { "\"3\"", std::nullopt } }) {
        EXPECT_EQ(json_as_i64(*parse_json(text)), expected) << text;
    }
}
