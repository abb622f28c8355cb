#include "overlay_server/worker_pool.hpp"

#include "common/app_error.hpp"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace vanto::overlay {

// A share's places, taken for one job each, and the jobs waiting for one. A place goes from a
// job that is done (or dropped unrun) to the next waiting one, so the share's jobs keep their
// order and never run more than `limit` at once.
struct WorkerPool::ShareLine {
    WorkerPool* pool = nullptr;
    std::size_t limit = 0;
    std::size_t queue = 0;
    std::mutex mutex;
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
    bool stopping = false;
};

WorkerPool::WorkerPool(Options options)
    : m_options(std::move(options))
{
    m_options.threads = std::max<std::size_t>(m_options.threads, 1);
    // The first thread, started with the pool, stays: a pool that once had a thread never
    // finds itself with none to start again.
    m_options.kept_threads = std::clamp<std::size_t>(m_options.kept_threads, 1, m_options.threads);
    if (m_options.share_of) {
        m_share_line = std::make_shared<ShareLine>();
        m_share_line->pool = m_options.share_of;
        m_share_line->limit = m_options.threads;
        m_share_line->queue = m_options.queue;
    }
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

// Runs `job` on the share's pool, in a place already taken; the place goes on when the job is
// done or dropped unrun.
bool run_in_place(std::shared_ptr<WorkerPool::ShareLine> const& line, std::function<void()> job);

// One place of a share, held by the job that runs in it.
class SharePlace {
public:
    explicit SharePlace(std::shared_ptr<WorkerPool::ShareLine> line)
        : m_line(std::move(line))
    {
    }
    SharePlace(SharePlace const&) = delete;
    SharePlace& operator=(SharePlace const&) = delete;
    // The next waiting job takes the place; with none waiting, it is given back. A next job the
    // pool refuses is dropped (its owner answers busy) and hands the place on again.
    ~SharePlace()
    {
        std::function<void()> next;
        {
            std::lock_guard lock(m_line->mutex);
            if (m_line->stopping || m_line->waiting.empty()) {
                --m_line->running;
                return;
            }
            next = std::move(m_line->waiting.front());
            m_line->waiting.pop_front();
        }
        run_in_place(m_line, std::move(next));
    }

private:
    std::shared_ptr<WorkerPool::ShareLine> m_line;
};

bool run_in_place(std::shared_ptr<WorkerPool::ShareLine> const& line, std::function<void()> job)
{
    auto place = std::make_shared<SharePlace>(line);
    return line->pool->try_post([place = std::move(place), job = std::move(job)] { job(); });
}

}

bool WorkerPool::post_on_share(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
    }
    {
        std::lock_guard lock(m_share_line->mutex);
        if (m_share_line->stopping)
            return false;
        if (m_share_line->running >= m_share_line->limit) {
            if (m_share_line->waiting.size() >= m_share_line->queue)
                return false;
            m_share_line->waiting.push_back(std::move(job));
            return true;
        }
        ++m_share_line->running;
    }
    return run_in_place(m_share_line, std::move(job));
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
    if (m_share_line) {
        std::lock_guard lock(m_share_line->mutex);
        m_share_line->stopping = true;
        for (auto& job : m_share_line->waiting)
            dropped.push_back(std::move(job));
        m_share_line->waiting.clear();
    }
    // Released outside the lock: a job's captures may hold what posts jobs here.
    dropped.clear();
    m_wake.notify_all();
    m_threads.stop_and_join();
}

}
