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

    EXPECT_THROW(player.with([](int& value) {
        value = 1;
        throw std::runtime_error("boom");
    }),
        std::runtime_error);

    auto broken = player.lock();
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text(), "YouTube state lock failed.");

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

namespace vanto {
namespace {

TEST(LockOrder, SongListThenDatabaseIsAllowedAndTheReverseIsCaught)
{
    Guarded<int> song_list(0, "song list", LockRank::SongList);
    Guarded<int> database(0, "database", LockRank::Database);
    {
        auto list = song_list.lock();
        auto db = database.lock();
        EXPECT_TRUE(list.has_value());
        EXPECT_TRUE(db.has_value());
    }
#ifndef NDEBUG
    EXPECT_DEATH(
        {
            auto db = database.lock();
            auto list = song_list.lock();
        },
        "out of order");
#endif
}

}
}
