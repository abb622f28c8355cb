#include "overlay_server/worker_pool.hpp"

#include "common/app_error.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace vanto::overlay {

WorkerPool::WorkerPool(Options options)
    : m_options(std::move(options))
{
    m_options.threads = std::max<std::size_t>(m_options.threads, 1);
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::try_post(std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    if (m_stopping || m_busy + m_jobs.size() >= m_options.threads + m_options.queue)
        return false;
    m_jobs.push_back(std::move(job));
    bool start_thread = m_jobs.size() > m_alive - m_busy && m_alive < m_options.threads;
    if (start_thread)
        ++m_alive;
    lock.unlock();
    if (!start_thread) {
        m_wake.notify_one();
        return true;
    }
    try {
        if (m_threads.spawn([this](std::stop_token token) { run(token); }))
            return true;
    } catch (std::system_error const&) {
        // No thread to be had: the job waits for a running one, if any.
    }
    lock.lock();
    --m_alive;
    return true;
}

void WorkerPool::run(std::stop_token const& token)
{
    std::unique_lock lock(m_mutex);
    while (true) {
        bool woken = m_wake.wait_for(lock, token, m_options.idle_exit, [&] { return !m_jobs.empty() || m_stopping; });
        if (m_stopping || token.stop_requested())
            break;
        if (!woken) {
            if (m_alive > m_options.kept_threads)
                break;
            continue;
        }
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_busy;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Nothing may end the thread, and nothing may pass unseen.
            if (m_options.log)
                m_options.log(
                    fmt::format("overlay worker job failed: {} thrown", thrown_type_name(std::current_exception())));
        }
        job = nullptr;
        lock.lock();
        --m_busy;
    }
    --m_alive;
}

void WorkerPool::stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
    }
    // Released outside the lock: a job's captures may hold what posts jobs here.
    dropped.clear();
    m_wake.notify_all();
    m_threads.stop_and_join();
}

}
