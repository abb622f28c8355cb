#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vanto {

// Time as the system sees it. Injected everywhere a rule depends on time (timers, streak
// windows, watchdogs, game phases) so that tests move time instead of waiting for it.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since 1970-01-01T00:00:00Z; a clock set before 1970 gives 0.
    virtual std::int64_t unix_ms() const = 0;
    // A monotonic reading in milliseconds, for intervals and deadlines.
    virtual std::int64_t monotonic_ms() const = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
    // Sleeps like sleep_for, but a stop request ends the sleep early: background loops wait
    // with it so that the application's end does not wait out their pauses. Answers whether
    // the whole duration passed without a stop request. A clock that only moves when told to
    // keeps its plain sleep, which tests release themselves.
    virtual bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token const& stop) const;
};

class SystemClock final : public Clock {
public:
    std::int64_t unix_ms() const override;
    std::int64_t monotonic_ms() const override;
    void sleep_for(std::chrono::milliseconds duration) const override;
    bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token const& stop) const override;
};

// A clock that only moves when told to; sleep_for advances it instead of blocking.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000, std::int64_t monotonic_ms = 1'000);
    std::int64_t unix_ms() const override;
    std::int64_t monotonic_ms() const override;
    void sleep_for(std::chrono::milliseconds duration) const override;
    void advance(std::chrono::milliseconds duration);
    void set_unix_ms(std::int64_t unix_ms);

private:
    mutable std::mutex m_mutex;
    mutable std::int64_t m_unix_ms;
    mutable std::int64_t m_monotonic_ms;
};

// The system's monotonic reading in milliseconds, which SystemClock::monotonic_ms answers.
// Socket deadlines use it directly: poll waits in real time, so a deadline on a test clock
// that only moves when told to would never pass.
std::int64_t monotonic_now_ms();

// Unix ms of a system-clock time point, 0 before 1970.
std::int64_t unix_ms_of(std::chrono::system_clock::time_point time);

// The process-wide system clock, for callers that are not given one.
std::shared_ptr<Clock const> system_clock();

}
