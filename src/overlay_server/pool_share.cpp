#include "overlay_server/pool_share.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

namespace vanto::overlay {

struct PoolShare::Line {
    std::size_t places = 0;
    std::size_t queue = 0;
    WorkerPool::Log log;
    std::stop_token pool_stop;
    std::mutex mutex;
    std::size_t running = 0;
    std::deque<WorkerPool::Job> waiting;
    bool stopping = false;

    // In a place taken for `job`, on a thread of the pool: runs it, then each job that waits
    // for a place, until none does.
    void run_in_place(WorkerPool::Job job);
    // The next waiting job, which takes the place over, or none, and the place is free again.
    // Moving a job out of the line allocates nothing, so that no place can be lost here.
    WorkerPool::Job hand_on() noexcept;
    // A place taken for a job that the pool did not take.
    void give_back() noexcept;
    // Drops, unrun, the waiting jobs that no place will come to: the share or its pool stops,
    // or no job runs that would hand its place on. One at a time, each outside the lock (a
    // job's captures may hold what posts here), and without a container to move them to, whose
    // making could fail.
    void drop_stranded() noexcept;
    WorkerPool::Job take_stranded() noexcept;
};

void PoolShare::Line::run_in_place(WorkerPool::Job job)
{
    while (job) {
        try {
            job();
        } catch (...) {
            log_failed_job(log);
        }
        // Its captures go before the next job runs: what it held for its request is free then.
        job = nullptr;
        job = hand_on();
    }
}

WorkerPool::Job PoolShare::Line::hand_on() noexcept
{
    {
        std::lock_guard lock(mutex);
        if (!stopping && !pool_stop.stop_requested() && !waiting.empty()) {
            auto next = std::move(waiting.front());
            waiting.pop_front();
            return next;
        }
        --running;
    }
    drop_stranded();
    return {};
}

void PoolShare::Line::give_back() noexcept
{
    {
        std::lock_guard lock(mutex);
        --running;
    }
    // Jobs wait only while every place is taken; with none left running, no place would ever
    // come to them. The pool has just refused a job (or memory ran out handing it over), so
    // they are refused with it, and their owners answer busy as they go.
    drop_stranded();
}

void PoolShare::Line::drop_stranded() noexcept
{
    while (auto job = take_stranded()) { }
}

WorkerPool::Job PoolShare::Line::take_stranded() noexcept
{
    std::lock_guard lock(mutex);
    if (waiting.empty() || !(stopping || pool_stop.stop_requested() || running == 0))
        return {};
    auto job = std::move(waiting.front());
    waiting.pop_front();
    return job;
}

PoolShare::PoolShare(WorkerPool& pool, Options options)
    : m_pool(pool)
    , m_line(std::make_shared<Line>())
{
    m_line->places = std::max<std::size_t>(options.places, 1);
    m_line->queue = options.queue;
    m_line->log = std::move(options.log);
    m_line->pool_stop = pool.stop_token();
}

PoolShare::~PoolShare() { stop(); }

bool PoolShare::try_post(WorkerPool::Job job)
{
    {
        std::lock_guard lock(m_line->mutex);
        if (m_line->stopping)
            return false;
        if (m_line->running >= m_line->places) {
            if (m_line->waiting.size() >= m_line->queue)
                return false;
            m_line->waiting.push_back(std::move(job));
            return true;
        }
        ++m_line->running;
    }
    bool taken = false;
    try {
        taken
            = m_pool.try_post([line = m_line, job = std::move(job)]() mutable { line->run_in_place(std::move(job)); });
    } catch (...) {
        m_line->give_back();
        throw;
    }
    if (!taken)
        m_line->give_back();
    return taken;
}

void PoolShare::stop()
{
    {
        std::lock_guard lock(m_line->mutex);
        m_line->stopping = true;
    }
    m_line->drop_stranded();
}

}
