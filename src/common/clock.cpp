/*
 * Gives wall time and monotonic time from either the system's clocks or two numbers moved by hand.
 * Wall time is cut off at 0 when read; monotonic time is passed on as it is. Sleeping on the
 * system clock blocks the thread, while on the manual clock it moves both numbers forward and
 * returns at once.
 */
#include "common/clock.hpp"

#include <condition_variable>
#include <thread>

namespace vanto {

std::int64_t unix_ms_of(std::chrono::system_clock::time_point time)
{
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return since_epoch < 0 ? 0 : since_epoch;
}

std::int64_t SystemClock::unix_ms() const { return unix_ms_of(std::chrono::system_clock::now()); }

std::int64_t monotonic_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t SystemClock::monotonic_ms() const { return monotonic_now_ms(); }

bool Clock::sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token const& stop) const
{
    // The stop is looked at only after the whole sleep, so a request made meanwhile changes the
    // answer but not the wait.
    sleep_for(duration);
    return !stop.stop_requested();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

bool SystemClock::sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token const& stop) const
{
    // Nobody else uses this mutex or notifies the condition variable: they exist because the wait
    // that takes a stop token needs them.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Only a stop request ends the wait early; a spurious wake-up waits on. The wait answers
    // the predicate, false either way, so the stop is asked for itself.
    (void)woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

ManualClock::ManualClock(std::int64_t unix_ms, std::int64_t monotonic_ms)
    : m_unix_ms(unix_ms)
    , m_monotonic_ms(monotonic_ms)
{
}

std::int64_t ManualClock::unix_ms() const
{
    std::lock_guard lock(m_mutex);
    // Only the answer is cut off, not the stored value: from -500, an advance of 700 ms reads 200.
    return m_unix_ms < 0 ? 0 : m_unix_ms;
}

std::int64_t ManualClock::monotonic_ms() const
{
    std::lock_guard lock(m_mutex);
    return m_monotonic_ms;
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) const
{
    std::lock_guard lock(m_mutex);
    m_unix_ms += duration.count();
    m_monotonic_ms += duration.count();
}

void ManualClock::advance(std::chrono::milliseconds duration) { sleep_for(duration); }

void ManualClock::set_unix_ms(std::int64_t unix_ms)
{
    // The monotonic reading stays put, so intervals being measured do not jump with the wall time.
    std::lock_guard lock(m_mutex);
    m_unix_ms = unix_ms;
}

std::shared_ptr<Clock const> system_clock()
{
    static auto const clock = std::make_shared<SystemClock const>();
    return clock;
}

}
