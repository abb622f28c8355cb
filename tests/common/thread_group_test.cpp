#include "common/clock.hpp"
#include "common/thread_group.hpp"
#include "support/failing_allocator.hpp"
#include "support/thread_refusal.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <system_error>

using namespace vanto;
using namespace std::chrono_literals;

namespace {

// A thread pausing for an hour on the system clock ends as soon as its group stops, and its
// pause reports the stop.
TEST(ThreadGroup, StoppingEndsLongPausesAndJoinsEveryThread)
{
    std::atomic<int> ended = 0;
    std::atomic<int> paused_fully = 0;
    auto started = std::chrono::steady_clock::now();
    {
        ThreadGroup group;
        for (int index = 0; index < 3; ++index) {
            ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
                if (system_clock()->sleep_unless_stopped(std::chrono::hours(1), stop))
                    ++paused_fully;
                ++ended;
            }));
        }
        group.stop_and_join();
        // Joined: every body has run to its end before stop_and_join returned.
        EXPECT_EQ(ended.load(), 3);
        EXPECT_FALSE(group.spawn([&](std::stop_token) { ++ended; }));
    }
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(paused_fully.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A thread reports itself finished after its body returned, where a failed allocation could
// only end the program: every allocation fails from the body's last step on, and the thread
// still ends and is joined without one.
TEST(ThreadGroup, AThreadEndsWithoutAllocatingOnceItsBodyReturned)
{
    namespace failures = test_support::allocation_failures;
    ThreadGroup group;
    ASSERT_TRUE(group.spawn([](std::stop_token) { failures::arm(1, failures::Failing::FromThenOn); }));
    group.stop_and_join();
    failures::disarm();
    EXPECT_FALSE(failures::fired());
}

TEST(ThreadGroup, APauseWithoutAStopRunsItsFullLength)
{
    std::stop_source never;
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(system_clock()->sleep_unless_stopped(50ms, never.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // A clock that only moves when told to moves instead of waiting, and reports a stop
    // requested meanwhile.
    ManualClock manual(0, 0);
    EXPECT_TRUE(manual.sleep_unless_stopped(5s, never.get_token()));
    EXPECT_EQ(manual.monotonic_ms(), 5'000);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(manual.sleep_unless_stopped(5s, stopped.get_token()));
}

// A group whose owner drops its last handle on one of the group's own threads ends that
// thread without waiting for itself.
TEST(ThreadGroup, AGroupDestroyedByItsOwnThreadDoesNotWaitForItself)
{
    struct Owner {
        ThreadGroup group;
    };
    auto owner = std::make_shared<Owner>();
    std::promise<void> released;
    std::promise<void> finished;
    ASSERT_TRUE(owner->group.spawn([held = owner, &released, &finished](std::stop_token) mutable {
        released.get_future().wait();
        held.reset();
        finished.set_value();
    }));
    owner.reset();
    released.set_value();
    EXPECT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
}

// A start whose thread `refused` the system will not make wakes and joins the threads it had
// started, which wait for work that never comes, and throws the refusal; under a limit that
// leaves room, every thread runs. Each run is a child process whose threads past `allowed` are
// refused; one that is still running after its limit hung in the start.
TEST(ThreadGroup, AStartRefusedAThreadJoinsTheStartedOnesAndThrows)
{
    if (!test_support::can_refuse_threads())
        GTEST_SKIP() << "needs root, to run a child as a user of its own under a process limit";
    enum Ending : int { Refused = 0, AllStarted = 1, OtherError = 2, LeftRunning = 3, WrongCount = 4 };
    struct Case {
        char const* name;
        unsigned allowed;
        Ending ending;
    };
    Case const cases[] = {
        { "the first thread refused", 0, Refused },
        { "the second refused", 1, Refused },
        { "the last refused", 4, Refused },
        { "room for all", 5, AllStarted },
    };
    constexpr std::size_t COUNT = 5;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto run = test_support::run_with_threads_refused_after(row.allowed, [&row]() -> int {
            std::atomic<unsigned> running = 0;
            std::atomic<unsigned> ended = 0;
            std::mutex mutex;
            std::condition_variable_any work;
            ThreadGroup group;
            try {
                group.start(COUNT, [&](std::size_t, std::stop_token const& stop) {
                    ++running;
                    std::unique_lock lock(mutex);
                    // Work that never comes: only the group's stop ends the wait.
                    work.wait(lock, stop, [] { return false; });
                    ++ended;
                });
            } catch (std::system_error const& error) {
                if (error.code() != std::errc::resource_unavailable_try_again)
                    return OtherError;
                // Every thread that had started has ended before the refusal came up.
                if (ended.load() != running.load())
                    return LeftRunning;
                return running.load() == row.allowed ? Refused : WrongCount;
            }
            return AllStarted;
        });
        ASSERT_TRUE(run.ended) << "the start hung";
        EXPECT_EQ(run.exit_code, row.ending);
    }
}

}
