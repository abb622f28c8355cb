#include "overlay_server/pool_share.hpp"
#include "overlay_server/worker_pool.hpp"
#include "support/failing_allocator.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vanto::overlay;
using vanto::test_support::allocation_failures::allow_on_this_thread;
using vanto::test_support::allocation_failures::fail_on_this_thread;
using vanto::test_support::allocation_failures::failed_on_this_thread;

namespace {

// From here on this process can start no thread: its user may own no more processes. Root
// is above that limit, so root first becomes nobody.
bool forbid_new_threads()
{
    constexpr uid_t NOBODY = 65534;
    if (::geteuid() == 0 && (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
        return false;
    rlimit const none { 0, 0 };
    return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

}

// A job that throws is a fault in the job: the pool logs what was thrown (its type, never
// its text) and its thread goes on with the next job.
TEST(WorkerPool, AThrowingJobIsLoggedAndTheThreadGoesOn)
{
    std::mutex mutex;
    std::vector<std::string> logged;
    WorkerPool::Options options;
    options.threads = 1;
    options.queue = 2;
    options.log = [&](std::string const& line) {
        std::lock_guard lock(mutex);
        logged.push_back(line);
    };
    WorkerPool pool(options);
    ASSERT_TRUE(pool.try_post([] { throw std::runtime_error("token=hidden"); }));
    ASSERT_TRUE(pool.try_post([] { throw 42; }));
    std::promise<void> after;
    ASSERT_TRUE(pool.try_post([&] { after.set_value(); }));
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(logged,
        (std::vector<std::string> {
            "overlay worker job failed: std::runtime_error thrown", "overlay worker job failed: int thrown" }));
}

// Running and waiting jobs together never pass threads + queue: the one beyond is refused at
// once, and room comes back as jobs finish. Stopping drops what still waits, unrun, and
// asks the running job to stop through its token.
TEST(WorkerPool, RefusesBeyondItsBoundAndDropsQueuedJobsOnStop)
{
    WorkerPool::Options options;
    options.threads = 2;
    options.queue = 1;
    WorkerPool pool(options);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started { 0 };
    std::atomic<int> ran_after_stop { 0 };
    auto token = pool.stop_token();
    auto blocking = [&] {
        ++started;
        released.wait();
    };
    ASSERT_TRUE(pool.try_post(blocking));
    ASSERT_TRUE(pool.try_post(blocking));
    for (int i = 0; i < 500 && started.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started.load(), 2);
    EXPECT_TRUE(pool.try_post([&] { ++ran_after_stop; }));
    EXPECT_FALSE(pool.try_post([&] { ++ran_after_stop; }));

    std::thread stopper([&] { pool.stop(); });
    for (int i = 0; i < 500 && !token.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(token.stop_requested());
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran_after_stop.load(), 0);
    EXPECT_FALSE(pool.try_post([] {}));
}

// A share runs at most its own number of jobs on the other pool's threads; as many more wait
// their turn without a thread and take a place, in order, as each running job ends; one beyond
// that is refused at once. Stopping the share drops what still waits, unrun.
TEST(PoolShare, RunsItsJobsInItsPlacesAndTheWaitingOnesInTurn)
{
    WorkerPool::Options base_options;
    base_options.threads = 8;
    WorkerPool base(base_options);
    base.start();
    PoolShare share(base, { .places = 2, .queue = 2 });

    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running { 0 };
    std::atomic<int> most_running { 0 };
    std::promise<void> releases[4];
    std::shared_future<void> released[4];
    for (int i = 0; i < 4; ++i)
        released[i] = releases[i].get_future().share();
    auto job = [&](int index) {
        return [&, index] {
            int now = ++running;
            int most = most_running.load();
            while (now > most && !most_running.compare_exchange_weak(most, now)) { }
            {
                std::lock_guard lock(mutex);
                order.push_back(index);
            }
            released[index].wait();
            --running;
        };
    };
    auto seen = [&](std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (order.size() >= count)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(share.try_post(job(i))) << i;
    EXPECT_FALSE(share.try_post([] { ADD_FAILURE() << "a job beyond the share's places and line ran"; }));
    ASSERT_TRUE(seen(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(running.load(), 2) << "a waiting job took a thread before a place was free";

    releases[1].set_value();
    ASSERT_TRUE(seen(3));
    releases[0].set_value();
    ASSERT_TRUE(seen(4));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order[2], 2);
        EXPECT_EQ(order[3], 3);
    }
    std::atomic<int> dropped_ran { 0 };
    EXPECT_TRUE(share.try_post([&] { ++dropped_ran; }));
    share.stop();
    releases[2].set_value();
    releases[3].set_value();
    base.stop();
    EXPECT_EQ(most_running.load(), 2);
    EXPECT_EQ(dropped_ran.load(), 0);
}

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// What a request's job holds for it (its handler slot, its body's share), counted while held:
// a job dropped unrun gives it back as it goes.
class Held {
public:
    explicit Held(std::atomic<int>& count)
        : m_count(&count)
    {
        ++count;
    }
    Held(Held&& other) noexcept
        : m_count(std::exchange(other.m_count, nullptr))
    {
    }
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held()
    {
        if (m_count)
            --*m_count;
    }

private:
    std::atomic<int>* m_count;
};

// Jobs that stay in their place until let go, and say when they have begun.
struct Blockers {
    std::atomic<int> begun { 0 };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    WorkerPool::Job job()
    {
        return [this] {
            ++begun;
            released.wait();
        };
    }
    bool have_begun(int count) const
    {
        auto const limit = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (begun.load() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return begun.load() == count;
    }
};

}

// The job that ends hands its place to the next waiting one on its own thread, with nothing to
// allocate: with every allocation of that thread failing from the moment the first returns,
// the next two still run in turn, and the share still has its place afterwards.
TEST(PoolShare, HandsItsPlaceOnWithNoMemoryToBeHad)
{
    // Before the pool, which its jobs reach until its threads are joined.
    Blockers first;
    std::atomic<std::size_t> failed_before_second { 99 };
    std::promise<void> third_ran;
    std::promise<void> later_ran;
    WorkerPool base({ .threads = 4 });
    base.start();
    PoolShare share(base, { .places = 1, .queue = 2 });
    ASSERT_TRUE(share.try_post([&first] {
        first.released.wait();
        fail_on_this_thread(std::numeric_limits<std::size_t>::max());
    }));
    ASSERT_TRUE(share.try_post([&failed_before_second] {
        failed_before_second = failed_on_this_thread();
        allow_on_this_thread();
    }));
    ASSERT_TRUE(share.try_post([&third_ran] { third_ran.set_value(); }));
    first.release.set_value();
    ASSERT_EQ(third_ran.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
    EXPECT_EQ(failed_before_second.load(), 0u) << "the hand-on allocated";

    ASSERT_TRUE(share.try_post([&later_ran] { later_ran.set_value(); }));
    EXPECT_EQ(later_ran.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
}

// Each allocation a post makes fails in turn: the post throws, its job is dropped with what it
// held, and the place it had taken is free again, so that the share still runs as many jobs
// at once as it has places.
TEST(PoolShare, APostThatRunsOutOfMemoryLeavesThePlaceItTookFree)
{
    // Before the pool, whose jobs hold them until its threads are joined.
    Blockers blockers;
    std::atomic<int> held { 0 };
    WorkerPool base({ .threads = 4 });
    base.start();
    PoolShare share(base, { .places = 2, .queue = 0 });
    std::size_t failures = 0;
    for (std::size_t skipped = 0;; ++skipped) {
        ASSERT_LT(skipped, 100u);
        bool threw = false;
        fail_on_this_thread(1, skipped);
        try {
            ASSERT_TRUE(share.try_post([job = blockers.job(), token = Held(held)]() mutable { job(); }));
        } catch (std::bad_alloc const&) {
            threw = true;
        }
        allow_on_this_thread();
        if (!threw)
            break;
        ++failures;
        EXPECT_EQ(held.load(), 0) << "after failing allocation " << skipped;
    }
    EXPECT_GT(failures, 1u) << "the post itself never ran out of memory";
    ASSERT_TRUE(share.try_post(blockers.job()));
    EXPECT_TRUE(blockers.have_begun(2)) << "a place was lost";
    EXPECT_FALSE(share.try_post([] {}));
    blockers.release.set_value();
}

// A job refused at once or dropped after it was taken, unrun, gives back what it held, and
// whatever place was taken for it is free again.
TEST(PoolShare, AJobRefusedOrDroppedUnrunGivesBackWhatItHeld)
{
    enum class Way : std::uint8_t {
        EveryPlaceAndTheQueueTaken,
        ThePoolFull,
        WaitingBehindAPostThatRanOutOfMemory,
        WaitingWhenTheShareStops,
        WaitingWhenThePoolStops,
    };
    struct Case {
        char const* name;
        Way way;
        bool accepted; // what try_post answered for the job
    };
    Case const cases[] = {
        { "every place and the queue taken", Way::EveryPlaceAndTheQueueTaken, false },
        { "the pool full", Way::ThePoolFull, false },
        { "waiting behind a post that ran out of memory", Way::WaitingBehindAPostThatRanOutOfMemory, true },
        { "waiting when the share stops", Way::WaitingWhenTheShareStops, true },
        { "waiting when the pool stops", Way::WaitingWhenThePoolStops, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Before the pool, whose jobs hold them until its threads are joined.
        Blockers blockers;
        std::atomic<int> held { 0 };
        std::atomic<int> ran { 0 };
        WorkerPool base({ .threads = 2 });
        base.start();
        bool const queue = c.way != Way::EveryPlaceAndTheQueueTaken;
        PoolShare share(base, { .places = 1, .queue = queue ? 1U : 0U });
        auto counted = [&] { return [token = Held(held), &ran] { ++ran; }; };
        std::optional<bool> accepted;
        switch (c.way) {
        case Way::EveryPlaceAndTheQueueTaken:
            ASSERT_TRUE(share.try_post(blockers.job()));
            accepted = share.try_post(counted());
            break;
        case Way::ThePoolFull:
            ASSERT_TRUE(base.try_post(blockers.job()));
            ASSERT_TRUE(base.try_post(blockers.job()));
            ASSERT_TRUE(blockers.have_begun(2));
            accepted = share.try_post(counted());
            break;
        case Way::WaitingBehindAPostThatRanOutOfMemory: {
            // The job is queued at the very moment the post before it, which took the only
            // place, runs out of memory.
            struct Moment {
                PoolShare& share;
                std::function<WorkerPool::Job()> job;
                std::optional<bool> accepted;
            } moment { share, counted, {} };
            auto taking_the_place = blockers.job();
            fail_on_this_thread(
                1, 0,
                [](void* context) {
                    auto& moment = *static_cast<Moment*>(context);
                    moment.accepted = moment.share.try_post(moment.job());
                },
                &moment);
            EXPECT_THROW((void)share.try_post(std::move(taking_the_place)), std::bad_alloc);
            allow_on_this_thread();
            accepted = moment.accepted;
            break;
        }
        case Way::WaitingWhenTheShareStops:
            ASSERT_TRUE(share.try_post(blockers.job()));
            accepted = share.try_post(counted());
            share.stop();
            break;
        case Way::WaitingWhenThePoolStops: {
            ASSERT_TRUE(share.try_post(blockers.job()));
            ASSERT_TRUE(blockers.have_begun(1));
            accepted = share.try_post(counted());
            std::thread stopper([&base] { base.stop(); });
            auto const token = base.stop_token();
            while (!token.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            blockers.release.set_value();
            stopper.join();
            break;
        }
        }
        ASSERT_TRUE(accepted);
        EXPECT_EQ(*accepted, c.accepted);
        EXPECT_EQ(held.load(), 0) << "what the job held was not given back";
        if (c.way == Way::WaitingWhenThePoolStops || c.way == Way::WaitingWhenTheShareStops) {
            if (c.way == Way::WaitingWhenTheShareStops)
                blockers.release.set_value();
            base.stop();
            EXPECT_EQ(ran.load(), 0);
            continue;
        }
        // The place is free again once the blockers go: a job posted then runs.
        blockers.release.set_value();
        std::promise<void> later_ran;
        auto const limit = std::chrono::steady_clock::now() + WAIT_LIMIT;
        // The pool's threads come back from the blockers in their own time.
        while (!share.try_post([&later_ran] { later_ran.set_value(); }))
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the place was lost";
        EXPECT_EQ(later_ran.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
        // Joined before the promise goes, which the job may still be leaving.
        base.stop();
        EXPECT_EQ(ran.load(), 0);
    }
}

// Under a limit on threads, a job is either run or refused, never queued with no thread to
// run it: it waits for a thread that already runs, and a pool with none refuses it. The
// limit holds for the whole process, so the pools live in a copy of this test (a death
// test) that reports what it saw by its exit code.
TEST(WorkerPool, AJobIsRunOrRefusedWhenNoThreadCanStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const run = [] {
        WorkerPool::Options options;
        options.threads = 2;
        options.queue = 2;
        WorkerPool running(options);
        std::promise<void> first_started;
        std::promise<void> release;
        auto released = release.get_future().share();
        bool const first = running.try_post([&] {
            first_started.set_value();
            released.wait();
        });
        if (!first || first_started.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            std::_Exit(2);
        if (!forbid_new_threads())
            std::_Exit(3);

        std::promise<void> second_ran;
        bool const second = running.try_post([&] { second_ran.set_value(); });
        release.set_value();
        bool const ran_after_first
            = second && second_ran.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;

        WorkerPool idle(options);
        bool const refused = !idle.try_post([] {});
        std::fprintf(stderr, "second accepted %d, ran after the first %d, refused without a thread %d\n", second,
            ran_after_first, refused);
        std::_Exit(ran_after_first && refused ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A pool whose first thread the system refuses counts no thread: its start throws, and a job
// posted later is refused (or run, should a thread be had by then), never queued for a thread
// that does not exist. In a copy of this test, as above.
TEST(WorkerPool, AJobAfterARefusedStartIsRefusedNotLeftWaiting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const run = [] {
        if (!forbid_new_threads())
            std::_Exit(3);
        WorkerPool::Options options;
        options.threads = 2;
        options.queue = 2;
        WorkerPool pool(options);
        bool start_refused = false;
        try {
            pool.start();
        } catch (std::system_error const&) {
            start_refused = true;
        }
        std::promise<void> ran;
        bool const accepted = pool.try_post([&] { ran.set_value(); });
        bool const left_waiting
            = accepted && ran.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready;
        std::fprintf(
            stderr, "start refused %d, job accepted %d, left waiting %d\n", start_refused, accepted, left_waiting);
        std::_Exit(start_refused && !left_waiting ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}
