// What a connection holds beside its socket, as values: its place among the connection
// places, its share of the body budget, and how many places the descriptors allow.
#include "overlay_server/detail/body_budget.hpp"
#include "overlay_server/detail/connection_bound.hpp"
#include "overlay_server/detail/connection_registry.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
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

namespace {

using namespace std::chrono_literals;

// Long enough for any machine: a wait this long was never ended.
constexpr auto NO_TURN_WITHIN = std::chrono::minutes(1);

bool reached(std::function<bool()> const& predicate)
{
    auto const deadline = std::chrono::steady_clock::now() + NO_TURN_WITHIN;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A read of `bytes` taken on a thread of its own, which may wait its turn there.
struct WaitingRead {
    std::future<BodyBudget::Lease> lease;
    WaitingRead(BodyBudget& budget, std::uint64_t bytes)
        : lease(std::async(std::launch::async, [&budget, bytes] { return budget.take_read(bytes); }))
    {
    }
};

}

// A read larger than the readers' share passes beside no other read while the bodies hold no more
// than their own quarter, which they may hold beside it anyway; a body over that quarter, or
// another read, makes it wait.
TEST(BodyBudget, AReadBeyondTheReadersShareNeedsNoOtherReadAndTheBodiesWithinTheirQuarter)
{
    struct Case {
        char const* name;
        std::uint64_t body; // held by a request with a body
        std::uint64_t other_read;
        bool passes;
    };
    Case const cases[] = {
        { "nothing beside it", 0, 0, true },
        { "a small change", 1, 0, true },
        { "the bodies' whole quarter", 25, 0, true },
        { "a body over the bodies' quarter", 26, 0, false },
        { "another read", 0, 1, false },
    };
    for (auto const& row : cases) {
        BodyBudget budget;
        budget.set_size(100);
        budget.set_read_wait(0ms);
        auto body = budget.try_take(row.body);
        auto other = budget.take_read(row.other_read);
        auto read = budget.take_read(500);
        EXPECT_EQ(static_cast<bool>(read), row.passes) << row.name;
        if (read) {
            // The bodies count it only up to the readers' share: their quarter is still theirs.
            auto more = budget.try_take(25 - row.body);
            EXPECT_TRUE(more) << row.name;
            EXPECT_FALSE(budget.try_take(1)) << row.name;
        }
    }
}

// Two reads at once: the second comes after the first has looked at what is held and before it
// has taken its bytes. The second, taken first, is the read beside which the first is judged:
// never do both pass as the one read beside no other.
TEST(BodyBudget, ASecondReadBetweenTheFirstsLookAndItsTakeIsJudgedBesideIt)
{
    struct Case {
        char const* name;
        std::uint64_t first;
        std::uint64_t second;
        bool first_passes;
    };
    // The budget is 100: the readers' share 75, the bodies' quarter 25.
    Case const cases[] = {
        { "both beyond the readers' share", 500, 500, false },
        { "the first within the bodies' quarter, the second beyond the rest of the share", 20, 70, false },
        { "the first beyond the share, the second small", 500, 10, false },
        { "both within the share together", 30, 30, true },
    };
    for (auto const& row : cases) {
        BodyBudget budget;
        budget.set_size(100);
        budget.set_read_wait(0ms);
        BodyBudget::Lease second;
        bool came_between = false;
        budget.on_read_look([&] {
            if (!std::exchange(came_between, true))
                second = budget.take_read(row.second);
        });
        auto first = budget.take_read(row.first);
        ASSERT_TRUE(came_between) << row.name;
        EXPECT_TRUE(second) << row.name; // nothing was taken when it looked
        EXPECT_EQ(static_cast<bool>(first), row.first_passes) << row.name;
        EXPECT_EQ(budget.held(), row.second + (row.first_passes ? row.first : 0)) << row.name;
    }
}

// A read that finds no room waits, and is served once room comes, before a read that came after
// it; while it waits the bodies keep to their own quarter, and one alone still passes.
TEST(BodyBudget, AReadWithoutRoomWaitsItsTurn)
{
    BodyBudget budget;
    budget.set_size(100);
    budget.set_read_wait(std::chrono::duration_cast<std::chrono::milliseconds>(NO_TURN_WITHIN));
    auto change = budget.take_held(10);
    ASSERT_TRUE(change.grow_to(60)); // alone, beyond the bodies' quarter
    WaitingRead first(budget, 500);
    ASSERT_TRUE(reached([&] { return budget.waiting_reads() == 1; }));
    WaitingRead second(budget, 1);
    ASSERT_TRUE(reached([&] { return budget.waiting_reads() == 2; }));
    // A small read that would fit waits behind the first all the same.
    EXPECT_EQ(second.lease.wait_for(0s), std::future_status::timeout);

    EXPECT_FALSE(budget.try_take(1)); // within the budget, but past the bodies' quarter
    EXPECT_TRUE(change.grow_to(61)); // a body alone still passes

    change.shrink_to(20); // the change taken: its parsed body gone, its text still held
    auto first_lease = first.lease.get();
    ASSERT_TRUE(first_lease);
    EXPECT_EQ(budget.held(), 520u);
    // The second waits for the first, which is a read beyond the share.
    ASSERT_TRUE(reached([&] { return budget.waiting_reads() == 1; }));
    EXPECT_TRUE(budget.try_take(5)); // the bodies' quarter is theirs, read waiting or not
    first_lease.release();
    EXPECT_TRUE(second.lease.get());
    EXPECT_EQ(budget.waiting_reads(), 0u);
}

// A wait ends: when its time is up, when the server stops, or at once when too many wait already
// or the read could never fit.
TEST(BodyBudget, AReadsWaitEnds)
{
    {
        BodyBudget budget;
        budget.set_size(100);
        budget.set_read_wait(1ms);
        auto other = budget.take_read(70);
        EXPECT_FALSE(budget.take_read(10)); // its time is up
        EXPECT_EQ(budget.waiting_reads(), 0u);
    }
    {
        BodyBudget budget;
        budget.set_size(100);
        budget.set_read_wait(std::chrono::duration_cast<std::chrono::milliseconds>(NO_TURN_WITHIN));
        auto other = budget.take_read(70);
        std::vector<std::unique_ptr<WaitingRead>> waiting;
        for (std::size_t i = 0; i < BodyBudget::MAX_WAITING_READS; ++i)
            waiting.push_back(std::make_unique<WaitingRead>(budget, 10));
        ASSERT_TRUE(reached([&] { return budget.waiting_reads() == BodyBudget::MAX_WAITING_READS; }));
        EXPECT_FALSE(budget.take_read(10)); // no place to wait in
        budget.stop_waits();
        for (auto& read : waiting)
            EXPECT_FALSE(read->lease.get());
        EXPECT_FALSE(budget.take_read(10));
    }
    {
        BodyBudget budget;
        budget.set_size(100, BodyBudget::Alone::MayNot);
        budget.set_read_wait(std::chrono::duration_cast<std::chrono::milliseconds>(NO_TURN_WITHIN));
        EXPECT_FALSE(budget.take_read(76)); // never fits: refused at once
        EXPECT_TRUE(budget.take_read(75));
    }
}
