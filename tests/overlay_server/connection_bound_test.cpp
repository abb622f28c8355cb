// What a connection holds beside its socket, as values: its place among the connection
// places, its share of the body budget, and how many places the descriptors allow.
#include "overlay_server/detail/body_budget.hpp"
#include "overlay_server/detail/connection_bound.hpp"
#include "overlay_server/detail/connection_registry.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace vanto::overlay::detail;

TEST(ConnectionBound, FollowsWhatTheProcessMayStillOpen)
{
    struct Case {
        std::uint64_t limit;
        std::uint64_t open;
        std::size_t connections; // 0: the server cannot start
    };
    Case const cases[] = {
        { 1U << 20, 60, 1024 }, // as many as asked for
        { 1024, 52, 844 }, // less what is open, and a sixteenth each for draining and later needs
        { 1024, 300, 596 }, // a program holding more has fewer
        { 64, 52, 4 }, // the least that serves overlays
        { 64, 53, 0 },
        { 48, 52, 0 }, // more open than the limit
        { 32, 24, 0 },
    };
    for (auto const& [limit, open, connections] : cases) {
        auto shares = descriptor_shares(limit, open, 1024);
        if (connections == 0) {
            ASSERT_FALSE(shares) << limit << " " << open;
            auto const& text = shares.error().text();
            EXPECT_NE(text.find(std::to_string(limit)), std::string::npos) << text;
            EXPECT_NE(text.find("ulimit -n"), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            continue;
        }
        ASSERT_TRUE(shares) << limit << " " << open << ": " << shares.error().text();
        EXPECT_EQ(shares->connections, connections) << limit << " " << open;
        EXPECT_LE(open + shares->connections + static_cast<std::uint64_t>(shares->draining), limit);
    }
}

// A place is given back once, by whoever holds it last, however it was moved.
TEST(ConnectionPlaces, APlaceGoesBackOnceWhoeverHoldsItLast)
{
    std::atomic<std::size_t> count { 0 };
    ConnectionRegistry registry;
    registry.configure(count, 2, std::chrono::milliseconds(0), {});
    {
        auto first = registry.take_free_place();
        auto second = registry.take_free_place();
        auto third = registry.take_free_place();
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
        EXPECT_FALSE(third);
        EXPECT_EQ(count.load(), 2u);
        // Passed on, as an evicted connection's place goes to its newcomer.
        ConnectionPlace newcomer = std::move(first);
        EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move): a moved place holds nothing
        EXPECT_EQ(count.load(), 2u);
        second.give_back();
        second.give_back();
        EXPECT_EQ(count.load(), 1u);
        newcomer = registry.take_free_place();
        EXPECT_EQ(count.load(), 1u);
    }
    EXPECT_EQ(count.load(), 0u);
    EXPECT_EQ(registry.extra_give_backs(), 0u);
}

// Downloads may hold three quarters of the places, rounded down, and at least one: a bound so
// small that the share rounds to none still serves a download, and from two places up one is
// left to everything else. A download's place goes back once, like a connection's.
TEST(ConnectionPlaces, DownloadsHoldAtMostTheirShare)
{
    struct Case {
        std::size_t bound;
        std::size_t share;
    };
    Case const cases[] = { { 0, 0 }, { 1, 1 }, { 2, 1 }, { 3, 2 }, { 4, 3 }, { 7, 5 }, { 8, 6 }, { 1024, 768 } };
    for (auto const& [bound, share] : cases) {
        std::atomic<std::size_t> count { 0 };
        ConnectionRegistry registry;
        registry.configure(count, bound, std::chrono::milliseconds(0), {});
        EXPECT_EQ(registry.download_share(), share) << bound;
        std::vector<DownloadPlace> downloads;
        while (auto place = registry.take_download_place())
            downloads.push_back(std::move(place));
        EXPECT_EQ(downloads.size(), share) << bound;
        // A download's place is not a connection's: the connection places are all still free.
        EXPECT_EQ(count.load(), 0u);
        if (!downloads.empty()) {
            downloads.front().give_back();
            downloads.front().give_back();
            auto again = registry.take_download_place();
            EXPECT_TRUE(again) << bound;
            EXPECT_FALSE(registry.take_download_place()) << bound;
        }
        EXPECT_EQ(registry.extra_give_backs(), 0u);
    }
}

// A lease grows with what is read and never past the budget, except for a body alone in it.
TEST(BodyBudget, ALeaseGrowsWithWhatIsHeld)
{
    BodyBudget budget;
    budget.set_size(100);
    auto slow = budget.take_held(10);
    EXPECT_TRUE(slow.grow_to(40));
    EXPECT_EQ(budget.held(), 40u);
    auto other = budget.try_take(50);
    ASSERT_TRUE(other);
    EXPECT_FALSE(slow.grow_to(61)); // 111 would pass the budget
    EXPECT_EQ(slow.bytes(), 40u);
    EXPECT_TRUE(slow.grow_to(50));
    EXPECT_TRUE(slow.grow_to(20)); // never shrinks
    EXPECT_EQ(budget.held(), 100u);
    other.release();
    EXPECT_TRUE(slow.grow_to(500)); // alone, a body may pass the budget
    EXPECT_FALSE(budget.try_take(1));
    slow.release();
    EXPECT_EQ(budget.held(), 0u);
}
