/*
 * Checks how a gift gets its diamond value: a positive value in the message wins, otherwise the
 * name is normalised and looked up in the built-in list, and 1 is the last resort.
 */
#include "live_session/gift_values.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

TEST(GiftValues, DiamondValuesFromMessageOrDefaultList)
{
    struct Case {
        char const* name;
        std::int64_t message_value;
        std::int64_t expected;
    };
    // Zero and negative message values both count as missing, so "galaxy" with -2 still gives
    // 1000. Indonesian names such as "Mawar" find the same value as "Rose", and unknown or empty
    // names give 1.
    std::vector<Case> cases {
        { "Anything", 5, 5 },
        { "Rose", 0, 1 },
        { "Galaxy", 0, 1000 },
        { "galaxy", -2, 1000 },
        { "Galaksi", 0, 1000 },
        { "Mawar", 0, 1 },
        { "Love you", 0, 199 },
        { "TikTok Universe+", 0, 44999 },
        { "TikTok Universe", 0, 44999 },
        { "Lion", 0, 29999 },
        { "Whale diving", 0, 2150 },
        { "Finger Heart", 0, 5 },
        { "Doughnut", 0, 30 },
        { "Hat and Mustache!", 0, 99 },
        { "Side by Side", 0, 199 },
        { "Sweet Flutter", 0, 249 },
        { "Rosa", 0, 10 },
        { "Fairy wings", 0, 1000 },
        { "Candy Bouquet", 0, 349 },
        { "Surfing Penguin", 0, 499 },
        { "Level Ship", 0, 21000 },
        { "Not a gift", 0, 1 },
        { "", 0, 1 },
        { "!!!", 0, 1 },
        { "Gift", 0, 1 },
    };
    for (auto const& test : cases)
        EXPECT_EQ(gift_diamond_value(test.name, test.message_value), test.expected) << test.name;
}

// Pins the size of the built-in data: the text parses to 412 entries, while the lookup catalogue
// holds 401.
TEST(GiftValues, DefaultListShapeAndNormalisation)
{
    auto list = parse_json(default_gift_list_text());
    ASSERT_TRUE(list && list->is_array());
    EXPECT_EQ(default_gift_list_text().size(), 74'934u);
    EXPECT_EQ(list->size(), 412u);
    EXPECT_EQ(default_gift_catalog().size(), 401u);
    EXPECT_EQ((*list)[0]["name"], "Rose");
    EXPECT_EQ(list->back()["name"], "TikTok Universe");
    EXPECT_EQ(list->back()["coin"], 44999);
    EXPECT_EQ(normalize_gift_name("Heart Me"), "heart me");
    EXPECT_EQ(normalize_gift_name("Music  Album"), normalize_gift_name("Music Album"));
    // Outer spaces go, the dash becomes a space and letters turn lower case, but accents stay.
    EXPECT_EQ(normalize_gift_name("  Café—Crème "), "café crème");
}

TEST(GiftValues, HeartMeRecognition)
{
    for (auto name : { "Heart Me", "heart-me", "  HEARTME  " })
        EXPECT_TRUE(is_heart_me_gift(name)) << name;
    // Extra characters or a plural are enough to be refused.
    for (auto name : { "Heart Me 2", "Hearts Me", "Ĥêàŕţ", "" })
        EXPECT_FALSE(is_heart_me_gift(name)) << name;
}

}
}
