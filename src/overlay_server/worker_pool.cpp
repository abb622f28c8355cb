#include "overlay_server/worker_pool.hpp"

#include "common/app_error.hpp"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace vanto::overlay {

WorkerPool::WorkerPool(Options options)
    : m_options(std::move(options))
{
    m_options.threads = std::max<std::size_t>(m_options.threads, 1);
    // The first thread, started with the pool, stays: a pool that once had a thread never
    // finds itself with none to start again.
    m_options.kept_threads = std::clamp<std::size_t>(m_options.kept_threads, 1, m_options.threads);
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start()
{
    // Counted once the system has made it, as start_thread counts a thread: a refused start
    // leaves no thread counted that a job would then wait for. The lock is held across, so
    // that the thread, which takes it first, finds itself counted.
    std::lock_guard lock(m_mutex);
    if (!m_threads.spawn([this](std::stop_token token) { run(token); }))
        throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    ++m_alive;
}

bool WorkerPool::try_post(Job job)
{
    std::unique_lock lock(m_mutex);
    if (m_stopping || m_busy + m_jobs.size() >= m_options.threads + m_options.queue)
        return false;
    bool const wants_thread = m_jobs.size() + 1 > m_alive - m_busy && m_alive < m_options.threads;
    // Started under the lock, so that whether a thread is there to take the job is known
    // before it is queued: a job queued with no thread alive would wait for ever.
    bool const started = wants_thread && start_thread();
    if (m_alive == 0)
        return false;
    m_jobs.push_back(std::move(job));
    lock.unlock();
    if (!started)
        m_wake.notify_one();
    return true;
}

bool WorkerPool::start_thread()
{
    try {
        if (!m_threads.spawn([this](std::stop_token token) { run(token); }))
            return false;
    } catch (std::system_error const&) {
        // No thread to be had (a limit on threads or memory): the job waits for a running
        // one, or is refused when none runs.
        return false;
    } catch (std::bad_alloc const&) {
        return false;
    }
    ++m_alive;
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
            log_failed_job(m_options.log);
        }
        job = nullptr;
        lock.lock();
        --m_busy;
    }
    --m_alive;
}

void WorkerPool::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Released outside the lock, one at a time: a job's captures may hold what posts jobs here,
    // and a container to move them to could not be made without memory.
    while (true) {
        Job dropped;
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.empty())
                break;
            dropped = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
    }
    m_wake.notify_all();
    m_threads.stop_and_join();
}

void log_failed_job(WorkerPool::Log const& log) noexcept
{
    try {
        if (log)
            log(fmt::format("overlay worker job failed: {} thrown", thrown_type_name(std::current_exception())));
    } catch (...) {
        // The line itself could not be made for want of memory.
    }
}

}
