/*
 * Feeds gift messages through track_gift_streak against one table at hand-set times and checks how
 * many new gifts each adds. A streak message carries a running total, so its result depends on the
 * count stored by earlier calls, and the calls of a test must stay in order.
 */
#include "live_session/session_task.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

webcast::WebcastGiftMessage streak_gift(
    std::int64_t group, std::int32_t repeat, std::int32_t end = 0, std::int32_t type = 1)
{
    webcast::WebcastGiftMessage gift;
    gift.gift_details.ensure().gift_type = type;
    gift.group_id = group;
    gift.repeat_count = repeat;
    gift.repeat_end = end;
    return gift;
}

TEST(GiftStreaks, CountsNewGiftsPerGroupAndForgetsAfter60Seconds)
{
    GiftStreakTable table;
    std::int64_t now = 1'000;
    std::vector<std::int32_t> counts;
    for (auto gift : { streak_gift(1, 1), streak_gift(1, 2), streak_gift(1, 3), streak_gift(1, 3, 1) })
        counts.push_back(track_gift_streak(table, gift, now));
    // The totals 1, 2 and 3 add one gift each; the closing message repeats 3, so it adds 0 and its
    // group leaves the table.
    EXPECT_EQ(counts, (std::vector<std::int32_t> { 1, 1, 1, 0 }));
    EXPECT_TRUE(table.empty());

    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 5), now), 5);
    EXPECT_EQ(track_gift_streak(table, streak_gift(3, 2), now), 2);
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 7), now + 59'999), 2);
    // 60 s after its last message the streak is forgotten and counts in full.
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 9), now + 59'999 + 60'000), 9);
    // Group 3 is gone without another message of its own, 119,999 ms after its only one.
    EXPECT_FALSE(table.contains(3));
    // A smaller count replaces the stored one and adds nothing.
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 4), now + 120'000), 0);
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 6), now + 120'000), 2);
}

TEST(GiftStreaks, NonStreakGiftsAlwaysCountOne)
{
    GiftStreakTable table;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(track_gift_streak(table, streak_gift(9, 10, 0, 2), 0), 1);
    // Without gift_details the repeat_count of 50 is ignored.
    webcast::WebcastGiftMessage without_details;
    without_details.repeat_count = 50;
    EXPECT_EQ(track_gift_streak(table, without_details, 0), 1);
    EXPECT_TRUE(table.empty());
}

}
}
