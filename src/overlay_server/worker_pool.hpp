#pragma once

#include "common/thread_group.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vanto::overlay {

// Threads that run the overlay server's handlers, with a bound on the jobs it takes: at most
// `threads` run at once and `queue` more wait, and a job beyond that is refused at once, so
// that whoever posts it can answer "busy" instead of letting requests pile up behind a slow
// kind of work. Threads are started as jobs come and end again after a while without work,
// down to `kept_threads`, so an idle server keeps few.
class WorkerPool {
public:
    // Move-only, so that a job owns what it holds for its request (its handler slot, its body's
    // share of the budget) and a job dropped unrun gives all of it back as it goes.
    using Job = std::move_only_function<void()>;
    using Log = std::function<void(std::string const& line)>;

    struct Options {
        std::size_t threads = 4;
        std::size_t queue = 0;
        std::size_t kept_threads = 1;
        std::chrono::milliseconds idle_exit { 5000 };
        // Hears of a job that threw, which the thread survives. Jobs handle their own
        // failures, so a line here is a fault in a job.
        Log log {};
    };

    explicit WorkerPool(Options options);
    ~WorkerPool();
    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    // Starts the pool's first thread, which it keeps (`kept_threads` is at least one), so that a
    // pool that could never run a job is known at once: throws std::system_error when the
    // system refuses it. The others start as jobs come, and a job waits for a running thread
    // when the system refuses one then.
    void start();
    // Queues the job, or refuses it (false, the job is dropped unrun) when the pool is full
    // or stopping, or when no thread runs and none can be started. What it throws (out of
    // memory) drops the job too, and leaves the pool as it was.
    bool try_post(Job job);
    // Drops the jobs still queued without running them, asks the running ones to stop
    // (their stop token) and joins every thread. Jobs posted from then on are refused.
    void stop();

    std::stop_token stop_token() const { return m_threads.stop_token(); }

private:
    void run(std::stop_token const& token);
    // Starts one more thread; false when none could be started. Called with m_mutex held.
    bool start_thread();

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<Job> m_jobs;
    std::size_t m_alive = 0;
    std::size_t m_busy = 0;
    bool m_stopping = false;
    // Last, so that its threads are joined before the members they use go away.
    ThreadGroup m_threads;
};

// Tells `log` what the job being handled threw: its type, never its text, which may hold what
// a request carried. Called in the handler; the line is lost when no memory is left to make it.
void log_failed_job(WorkerPool::Log const& log) noexcept;

}
