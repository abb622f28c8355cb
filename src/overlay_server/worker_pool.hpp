#pragma once

#include "common/thread_group.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vanto::overlay {

// Threads that run the overlay server's handlers, with a bound on the jobs it takes: at most
// `threads` run at once and `queue` more wait, and a job beyond that is refused at once, so
// that whoever posts it can answer "busy" instead of letting requests pile up behind a slow
// kind of work. Threads are started as jobs come and end again after a while without work,
// down to `kept_threads`, so an idle server keeps few.
//
// A pool may instead be a share of another: its jobs run on that pool's threads, at most
// `threads` of them at once and `queue` more waiting their turn without a thread, for a kind
// of job that may wait long on something outside, so that many of them at once cannot take
// every thread of that pool.
class WorkerPool {
public:
    struct Options {
        std::size_t threads = 4;
        std::size_t queue = 0;
        std::size_t kept_threads = 1;
        std::chrono::milliseconds idle_exit { 5000 };
        // Hears of a job that threw, which the thread survives. Jobs handle their own
        // failures, so a line here is a fault in a job.
        std::function<void(std::string const& line)> log;
        // Set: the pool is a share of this one, which must outlive every job posted here.
        WorkerPool* share_of = nullptr;
    };

    explicit WorkerPool(Options options);
    ~WorkerPool();
    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    // Starts the pool's first thread, which it keeps (`kept_threads` is at least one), so that a
    // pool that could never run a job is known at once: throws std::system_error when the
    // system refuses it. The others start as jobs come, and a job waits for a running thread
    // when the system refuses one then. A share has no thread of its own to start.
    void start();
    // Queues the job, or refuses it (false, the job is dropped unrun) when the pool is full
    // or stopping, or when no thread runs and none can be started.
    bool try_post(std::function<void()> job);
    // Drops the jobs still queued without running them, asks the running ones to stop
    // (their stop token) and joins every thread. Jobs posted from then on are refused.
    void stop();

    std::stop_token stop_token() const { return m_threads.stop_token(); }

    // A share's places and waiting jobs, which the jobs it runs hold too.
    struct ShareLine;

private:
    void run(std::stop_token const& token);
    // try_post of a share.
    bool post_on_share(std::function<void()> job);
    // Starts one more thread; false when none could be started. Called with m_mutex held.
    bool start_thread();

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_alive = 0;
    std::size_t m_busy = 0;
    // A share's places and the jobs waiting for one; shared with its jobs, since the pool they
    // run on may run or drop them after this one is gone.
    std::shared_ptr<ShareLine> m_share_line;
    bool m_stopping = false;
    // Last, so that its threads are joined before the members they use go away.
    ThreadGroup m_threads;
};

}
