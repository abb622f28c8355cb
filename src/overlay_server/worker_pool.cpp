#include "overlay_server/worker_pool.hpp"

#include "common/app_error.hpp"

#include <algorithm>
#include <fmt/format.h>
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
    if (m_options.share_of)
        return;
    // Counted once the system has made it, as start_thread counts a thread: a refused start
    // leaves no thread counted that a job would then wait for. The lock is held across, so
    // that the thread, which takes it first, finds itself counted.
    std::lock_guard lock(m_mutex);
    if (!m_threads.spawn([this](std::stop_token token) { run(token); }))
        throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    ++m_alive;
}

bool WorkerPool::try_post(std::function<void()> job)
{
    if (m_options.share_of)
        return post_on_share(std::move(job));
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

namespace {

// A share's place, taken for one job and given back when the job is done or dropped unrun.
class SharePlace {
public:
    SharePlace(std::shared_ptr<std::atomic<std::size_t>> running, std::size_t limit)
        : m_running(std::move(running))
    {
        if (m_running->fetch_add(1) < limit)
            return;
        m_running->fetch_sub(1);
        m_running.reset();
    }
    SharePlace(SharePlace const&) = delete;
    SharePlace& operator=(SharePlace const&) = delete;
    ~SharePlace()
    {
        if (m_running)
            m_running->fetch_sub(1);
    }

    explicit operator bool() const { return m_running != nullptr; }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_running;
};

}

bool WorkerPool::post_on_share(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
    }
    auto place = std::make_shared<SharePlace>(m_share_running, m_options.threads);
    if (!*place)
        return false;
    return m_options.share_of->try_post([place, job = std::move(job)] { job(); });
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
            // Nothing may end the thread, and nothing may pass unseen, unless the line itself
            // cannot be made for want of memory.
            try {
                if (m_options.log)
                    m_options.log(fmt::format(
                        "overlay worker job failed: {} thrown", thrown_type_name(std::current_exception())));
            } catch (...) {
            }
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
