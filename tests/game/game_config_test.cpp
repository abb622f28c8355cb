/*
 * Pins down how the game's settings are read from JSON: the default configuration, the rules for
 * reading a single member, the effective settings built on them, and the time sums that must not
 * overflow. Most tests walk a table of JSON texts with the value each must give. The values are
 * parsed from text instead of being built in C++, because the rules depend on how a number was
 * written, so 3 and 3.0 can give different results.
 */
#include "game/game_config.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace vanto;
using namespace vanto::game;

namespace {

// Wraps one parsed value in an object, so that a test sees the effect of that member alone while
// every other member is missing.
Json config_with(char const* key, char const* json_text) { return Json { { key, Json::parse(json_text) } }; }

}

TEST(GameConfigDefaults, HoldExactlyTheDocumentedSettings)
{
    auto defaults = game_config_defaults();
    // Comparing the text is stricter than comparing values: it fixes the member order, and a 100
    // that turned into 100.0 would fail here although the two are equal as numbers.
    EXPECT_EQ(to_compact_json(defaults),
        R"({"audio":{"crowdVolume":0.18,"enabled":true,"sfxVolume":0.42},"autoResetSeconds":10,"autoStartMatch":false,)"
        R"("contestants":{"left":{"accentColor":"#006600","beamColor":"#d71920","countryCode":"PT","countryName":"Portugal",)"
        R"("displayName":"Rafael Costa"},"right":{"accentColor":"#f6c445","beamColor":"#59b7ff","countryCode":"AR",)"
        R"("countryName":"Argentina","displayName":"Lucía Fernández"}},"countdownSeconds":3,)"
        R"("giftRules":[{"fixedPercent":0,"giftId":"","giftName":"Mawar","id":"left-rose","maxGainPercent":12,)"
        R"("percentPerCoin":1,"side":"left"},{"fixedPercent":0,"giftId":"","giftName":"Doughnut","id":"right-doughnut",)"
        R"("maxGainPercent":12,"percentPerCoin":1,"side":"right"}],"id":"game-interactive-main","name":"Game Interactive",)"
        R"("showConfetti":true,"targetPercent":100,"template":"energy-duel"})");
    EXPECT_TRUE(defaults["targetPercent"].is_number_integer());
    EXPECT_TRUE(defaults["audio"]["sfxVolume"].is_number_float());

    // Each call must hand out a value of its own; if callers shared one, this edit would show up
    // in the next call's defaults.
    auto changed = game_config_defaults();
    changed["contestants"]["left"]["displayName"] = "other";
    EXPECT_EQ(game_config_defaults(), defaults);
}

TEST(GameReadingRules, IntegersAreOnlyWholeNumbersWrittenAsSuch)
{
    struct Case {
        char const* json_text;
        std::optional<std::int64_t> expected;
    };
    // The two limits of the 64-bit range are accepted, and one past the maximum is refused instead
    // of wrapping to a negative number. 3.0 and 1e3 are whole in value but written as floating
    // point, so they are no integers here.
    Case const cases[] = {
        { "3", 3 },
        { "-4", -4 },
        { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() },
        { "9223372036854775808", std::nullopt },
        { "3.0", std::nullopt },
        { "1e3", std::nullopt },
        { "2.5", std::nullopt },
        { "\"5\"", std::nullopt },
        { "true", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& test_case : cases) {
        auto value = Json::parse(test_case.json_text);
        EXPECT_EQ(integer_member_if_written_integer(Json { { "field", value } }, "field"), test_case.expected)
            << test_case.json_text;
    }
    // A missing member gives the caller's fallback.
    EXPECT_EQ(integer_member_written_or(Json::object(), "field", 7), 7);
}

TEST(GameReadingRules, FieldsTextsNumbersAndFlags)
{
    // Only objects have fields.
    EXPECT_EQ(find_member(Json::parse(R"(["a"])"), "a"), nullptr);
    EXPECT_EQ(find_member(Json("a"), "a"), nullptr);
    // A member that holds null is present, so a caller can tell it from a missing one.
    EXPECT_NE(find_member(Json::parse(R"({"a":null})"), "a"), nullptr);

    struct TextCase {
        char const* json_text;
        char const* expected;
    };
    // Trimming covers Unicode spaces too: the second case has a no-break space and an ideographic
    // space before the x and an em space after it. Text that is blank after trimming gives the
    // fallback, and so does a number, which is not turned into text.
    TextCase const texts[] = {
        { R"("  hello ")", "hello" },
        { "\"\\u00a0\\u3000x\\u2003\"", "x" },
        { R"("   ")", "fallback" },
        { R"("")", "fallback" },
        { "5", "fallback" },
    };
    for (auto const& test_case : texts) {
        auto value = Json::parse(test_case.json_text);
        EXPECT_EQ(string_member_trimmed_or(Json { { "field", value } }, "field", "fallback"), test_case.expected)
            << test_case.json_text;
    }

    auto fraction = Json::parse("2.5");
    auto whole = Json::parse("4");
    auto text = Json::parse(R"("50")");
    // Numbers are read whichever way they are written, so 4 gives 4.0, but the text "50" is not
    // converted and gives the fallback 9.
    EXPECT_EQ(number_member_or(Json { { "field", fraction } }, "field", 0), 2.5);
    EXPECT_EQ(number_member_or(Json { { "field", whole } }, "field", 0), 4.0);
    EXPECT_EQ(number_member_or(Json { { "field", text } }, "field", 9), 9.0);

    // Only the JSON value true sets a flag; neither 1 nor the text "true" counts.
    for (char const* not_set : { "false", "1", "\"true\"", "null", "{}" }) {
        auto value = Json::parse(not_set);
        EXPECT_FALSE(bool_member_is_true(Json { { "field", value } }, "field")) << not_set;
    }
    auto set = Json(true);
    EXPECT_TRUE(bool_member_is_true(Json { { "field", set } }, "field"));
    EXPECT_FALSE(bool_member_is_true(Json::object(), "field"));
}

TEST(GameEffectiveSettings, CountdownIsAWholeNumberOfSecondsUpToTen)
{
    struct Case {
        char const* json_text;
        std::int64_t seconds;
    };
    // Integers are clamped to 0 through 10, so 25 gives 10 and -4 gives 0. Anything not written as
    // an integer gives the default 3, not a rounded value: 1e1 reads as 3, not as 10.
    Case const cases[] = { { "2.5", 3 }, { "25", 10 }, { "-4", 0 }, { "\"5\"", 3 }, { "0", 0 }, { "7", 7 },
        { "3.0", 3 }, { "1e1", 3 } };
    for (auto const& test_case : cases)
        EXPECT_EQ(effective_countdown_seconds(config_with("countdownSeconds", test_case.json_text)), test_case.seconds)
            << test_case.json_text;
    EXPECT_EQ(effective_countdown_seconds(Json::object()), 3);
}

TEST(GameEffectiveSettings, TargetIsAnyNumberButNeverBelowOne)
{
    struct Case {
        char const* json_text;
        double target;
    };
    // Unlike the countdown, the target accepts fractions and exponents, so 1e3 gives 1000. Numbers
    // below 1 are raised to 1, and a text gives the default 100.
    Case const cases[]
        = { { "0", 1 }, { "-20", 1 }, { "0.5", 1 }, { "150.5", 150.5 }, { "\"50\"", 100 }, { "1e3", 1000 } };
    for (auto const& test_case : cases)
        EXPECT_EQ(effective_target_percent(config_with("targetPercent", test_case.json_text)), test_case.target)
            << test_case.json_text;
}

TEST(GameEffectiveSettings, AutoResetAndAutoStart)
{
    struct Case {
        char const* json_text;
        std::optional<std::int64_t> seconds;
    };
    // Zero and negative integers switch the automatic reset off, shown as no value. A fraction or
    // a text does not switch it off but gives the default 10.
    Case const cases[]
        = { { "0", std::nullopt }, { "-5", std::nullopt }, { "1.5", 10 }, { "30", 30 }, { "\"30\"", 10 } };
    for (auto const& test_case : cases)
        EXPECT_EQ(effective_auto_reset_seconds(config_with("autoResetSeconds", test_case.json_text)), test_case.seconds)
            << test_case.json_text;
    EXPECT_EQ(effective_auto_reset_seconds(Json::object()), 10);

    for (char const* not_set : { "\"true\"", "1", "false" })
        EXPECT_FALSE(effective_auto_start_match(config_with("autoStartMatch", not_set))) << not_set;
    EXPECT_TRUE(effective_auto_start_match(config_with("autoStartMatch", "true")));
}

TEST(GameEffectiveSettings, ConfigurationsThatAreNoObjectsTakeEveryDefault)
{
    // A value that is no object has no members, so each setting falls back as if its member were
    // missing.
    for (char const* json_text : { "[1,2]", "\"text\"", "null", "7" }) {
        auto config = Json::parse(json_text);
        EXPECT_EQ(effective_countdown_seconds(config), 3) << json_text;
        EXPECT_EQ(effective_target_percent(config), 100) << json_text;
        EXPECT_EQ(effective_auto_reset_seconds(config), 10) << json_text;
        EXPECT_FALSE(effective_auto_start_match(config)) << json_text;
    }
}

TEST(GameTimeArithmetic, SumsSaturateOrReportTheyLeaveTheRange)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // The sum stops at the limit in either direction instead of wrapping.
    EXPECT_EQ(saturating_add(max, 1), max);
    EXPECT_EQ(saturating_add(max - 1, 1), max);
    EXPECT_EQ(saturating_add(min, -1), min);
    EXPECT_EQ(saturating_add(40, 1), 41);

    // Start time in milliseconds plus a delay in seconds: 1000 + 30 * 1000 = 31000.
    EXPECT_EQ(time_after_seconds(1'000, 30), 31'000);
    // 10 seconds are 10000 ms, so this sum lands exactly on the maximum and is still valid. One
    // millisecond later it no longer fits, and the result is empty, not saturated, so the caller
    // can tell that there is no such time.
    EXPECT_EQ(time_after_seconds(max - 10'000, 10), max);
    EXPECT_EQ(time_after_seconds(max - 9'999, 10), std::nullopt);
    // Here the conversion to milliseconds already leaves the range, even from time zero.
    EXPECT_EQ(time_after_seconds(0, max / 1000 + 1), std::nullopt);
    EXPECT_EQ(time_after_seconds(0, max), std::nullopt);
}
