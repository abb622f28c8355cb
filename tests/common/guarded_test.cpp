#include "common/guarded.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vanto;

TEST(Guarded, AHolderThatUnwindsFailsOnlyItsOwnLock)
{
    Guarded<int> player(0, "YouTube state lock failed.");
    Guarded<int> game(0, "Game state lock failed");

    // The result never comes: the body throws.
    EXPECT_THROW((void)player.with([](int& value) {
        value = 1;
        throw std::runtime_error("boom");
    }),
        std::runtime_error);

    auto broken = player.lock();
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text(), "YouTube state lock failed.");
    // Callers branch on the reason, never on the text.
    EXPECT_TRUE(broken.error().is(AppError::Reason::LockFailed));

    auto other = game.with([](int& value) { return ++value; });
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, 1);
}

TEST(Guarded, SerialisesWritersFromManyThreads)
{
    Guarded<long> counter(0, "x");
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i)
                (void)counter.with([](long& value) { ++value; });
        });
    threads.clear();
    EXPECT_EQ(*counter.with([](long& value) { return value; }), 80'000);
}

TEST(Guarded, TheTikTokLockMayBeHeldWhileTheDatabaseLockIsTaken)
{
    Guarded<int> tiktok(0, "TikTok state lock failed.", LockRank::TikTok);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    auto outer = tiktok.lock();
    ASSERT_TRUE(outer);
    auto inner = database.lock();
    EXPECT_TRUE(inner);
}

TEST(Guarded, TheYoutubeLockMayBeHeldWhileTheDatabaseLockIsTaken)
{
    Guarded<int> player(0, "YouTube state lock failed.", LockRank::Youtube);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    auto outer = player.lock();
    ASSERT_TRUE(outer);
    auto inner = database.lock();
    EXPECT_TRUE(inner);
}

#ifndef NDEBUG
// Debug builds stop at the first lock taken against the order, so that a path that could
// deadlock under load fails in the first test that walks it.
TEST(GuardedDeathTest, TakingTheTikTokLockWhileHoldingTheDatabaseLockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> tiktok(0, "TikTok state lock failed.", LockRank::TikTok);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    EXPECT_DEATH(
        {
            auto held = database.lock();
            auto reversed = tiktok.lock();
        },
        "ordered locks taken out of order");
}

TEST(GuardedDeathTest, TakingTheYoutubeLockWhileHoldingTheDatabaseLockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> player(0, "YouTube state lock failed.", LockRank::Youtube);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    EXPECT_DEATH(
        {
            auto held = database.lock();
            auto reversed = player.lock();
        },
        "ordered locks taken out of order");
}

TEST(GuardedDeathTest, TakingAnOrderedLockTwiceOnOneThreadAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    Guarded<int> second(0, "Database lock failed.", LockRank::Database);
    EXPECT_DEATH(
        {
            auto held = database.lock();
            auto again = second.lock();
        },
        "ordered locks taken out of order");
}
#endif

TEST(Guarded, TheSongListLockMayBeHeldWhileTheDatabaseLockIsTaken)
{
    Guarded<int> song_list(0, "Song request list lock failed.", LockRank::SongList);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    auto outer = song_list.lock();
    ASSERT_TRUE(outer);
    auto inner = database.lock();
    EXPECT_TRUE(inner);
}

#ifndef NDEBUG
TEST(GuardedDeathTest, TakingTheSongListLockWhileHoldingTheDatabaseLockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> song_list(0, "Song request list lock failed.", LockRank::SongList);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    EXPECT_DEATH(
        {
            auto held = database.lock();
            auto reversed = song_list.lock();
        },
        "ordered locks taken out of order");
}
#endif
