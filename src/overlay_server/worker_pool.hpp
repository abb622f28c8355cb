#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vanto::overlay {

// Persistent threads that run the overlay server's answers. A few stay for the life of the
// server; more are started when every thread is busy, up to the limit, and end again after
// a while without work, so that slow answers (a download, a held lock) never queue the
// quick ones while the thread count stays small on an idle server.
class WorkerPool {
public:
    struct Options {
        std::size_t kept_threads = 4;
        std::chrono::milliseconds idle_exit { 5000 };
        // Hears of a job that threw, which the thread survives. Jobs handle their own
        // failures, so a line here is a fault in a job.
        std::function<void(std::string const& line)> log;
    };

    explicit WorkerPool(Options options);
    ~WorkerPool();
    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    // The most threads at once (at least one).
    void set_limit(std::size_t limit);
    // Queues the job; it runs on one of the threads. Jobs posted after stop() never run.
    void post(std::function<void()> job);
    // Runs the jobs already queued, then ends and joins every thread.
    void stop();

private:
    void run();

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    std::vector<std::thread::id> m_finished;
    std::size_t m_limit = 48;
    std::size_t m_running = 0;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

}
