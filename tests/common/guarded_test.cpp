#include "common/guarded.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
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

// A value that can be made whole again is brought back by the next lock after a holder
// unwound; while its recovery fails (or throws) the lock answers its failure text, and each
// later lock tries again.
struct Rebuildable {
    int value = 0;
    int recoveries_refused = 0;
    bool recovery_throws = false;
    int recoveries = 0;

    bool recover_after_unwind()
    {
        ++recoveries;
        if (recovery_throws) {
            recovery_throws = false;
            throw std::runtime_error("still broken");
        }
        if (recoveries_refused > 0) {
            --recoveries_refused;
            return false;
        }
        value = 0;
        return true;
    }
};

TEST(Guarded, AValueThatRecoversIsBroughtBackByTheNextLock)
{
    struct Case {
        char const* what;
        int recoveries_refused;
        bool recovery_throws;
        int failed_locks;
    };
    std::vector<Case> const cases = {
        { "recovers at once", 0, false, 0 },
        { "refuses twice", 2, false, 2 },
        { "throws once", 0, true, 1 },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.what);
        Guarded<Rebuildable> guarded({}, "Database lock failed.");
        EXPECT_THROW((void)guarded.with([&](Rebuildable& held) {
            held.value = 7;
            held.recoveries_refused = item.recoveries_refused;
            held.recovery_throws = item.recovery_throws;
            throw std::bad_alloc();
        }),
            std::bad_alloc);
        EXPECT_TRUE(guarded.failed());
        for (int attempt = 0; attempt < item.failed_locks; ++attempt) {
            auto locked = guarded.lock();
            ASSERT_FALSE(locked.has_value());
            EXPECT_EQ(locked.error().text(), "Database lock failed.");
        }
        auto locked = guarded.lock();
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ((*locked)->value, 0);
        EXPECT_EQ((*locked)->recoveries, item.failed_locks + 1);
    }
    EXPECT_FALSE(RecoversAfterUnwind<int>);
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

// The locks that rank before the database, each with the text it fails with: any of them may
// be held while the database lock is taken, and none may be taken while it is held.
struct LockBeforeTheDatabase {
    std::string name;
    LockRank rank;
    std::string failed_text;
};

class GuardedLockOrder : public ::testing::TestWithParam<LockBeforeTheDatabase> { };

TEST_P(GuardedLockOrder, MayBeHeldWhileTheDatabaseLockIsTaken)
{
    Guarded<int> outer_lock(0, GetParam().failed_text, GetParam().rank);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    auto outer = outer_lock.lock();
    ASSERT_TRUE(outer);
    auto inner = database.lock();
    EXPECT_TRUE(inner);
}

#ifndef NDEBUG
// Debug builds stop at the first lock taken against the order, so that a path that could
// deadlock under load fails in the first test that walks it.
using GuardedLockOrderDeathTest = GuardedLockOrder;

TEST_P(GuardedLockOrderDeathTest, TakingItWhileHoldingTheDatabaseLockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> ranked(0, GetParam().failed_text, GetParam().rank);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    EXPECT_DEATH(
        {
            auto held = database.lock();
            auto reversed = ranked.lock();
        },
        "ordered locks taken out of order");
}
#endif

std::vector<LockBeforeTheDatabase> const LOCKS_BEFORE_THE_DATABASE {
    { "TikTok", LockRank::TikTok, "TikTok state lock failed." },
    { "Youtube", LockRank::Youtube, "YouTube state lock failed." },
    { "SongList", LockRank::SongList, "Song request list lock failed." },
};

std::string lock_name(::testing::TestParamInfo<LockBeforeTheDatabase> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Locks, GuardedLockOrder, ::testing::ValuesIn(LOCKS_BEFORE_THE_DATABASE), lock_name);
#ifndef NDEBUG
INSTANTIATE_TEST_SUITE_P(Locks, GuardedLockOrderDeathTest, ::testing::ValuesIn(LOCKS_BEFORE_THE_DATABASE), lock_name);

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

// The keeper of dashboard changes takes its lock inside a transaction it holds on the writing
// connection: that order passes, a wait on a condition releases and takes it again, and the
// reverse (a database lock, writing or reading, taken while the keeper's is held) is a
// lock-order bug.
TEST(RankedMutex, TheKeepersLockMayBeTakenWhileTheDatabaseLockIsHeld)
{
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    RankedMutex keeper(LockRank::KeptChanges);
    std::condition_variable_any woken;
    auto held = database.lock();
    ASSERT_TRUE(held);
    std::unique_lock lock(keeper);
    EXPECT_FALSE(woken.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
}

#ifndef NDEBUG
TEST(RankedMutexDeathTest, TakingADatabaseLockWhileHoldingTheKeepersAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RankedMutex keeper(LockRank::KeptChanges);
    Guarded<int> database(0, "Database lock failed.", LockRank::Database);
    EXPECT_DEATH(
        {
            std::lock_guard held(keeper);
            auto reversed = database.lock();
        },
        "ordered locks taken out of order");
}
#endif
