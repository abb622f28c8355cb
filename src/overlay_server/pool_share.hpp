#pragma once

#include "overlay_server/worker_pool.hpp"

#include <cstddef>
#include <memory>

namespace vanto::overlay {

// A share of a worker pool's threads for a kind of job that may wait long on something outside:
// at most `places` of its jobs run at once on that pool, and `queue` more wait their turn
// without a thread, so that many of them at once cannot take every thread of the pool. A job
// that returns hands its place to the next waiting one on the same thread, in order: the hand-on
// needs nothing that could fail, so a place is never lost, and no waiting job is dropped for
// want of a thread.
class PoolShare {
public:
    struct Options {
        std::size_t places = 1;
        std::size_t queue = 0;
        // Hears of a job that threw, as the pool's own log does.
        WorkerPool::Log log {};
    };

    // `pool` outlives every job posted here; this share may go before its jobs have run.
    PoolShare(WorkerPool& pool, Options options);
    ~PoolShare();
    PoolShare(PoolShare const&) = delete;
    PoolShare& operator=(PoolShare const&) = delete;

    // Runs the job in a free place, or queues it for the next one; refuses it (false, the job is
    // dropped unrun) when every place and the queue are taken, when the share stops, or when the
    // pool will not take it. What it throws (out of memory) drops the job too, and the place it
    // had taken is free again.
    bool try_post(WorkerPool::Job job);
    // Drops the jobs still waiting, unrun; the running ones end with the pool's stop. Jobs posted
    // from then on are refused.
    void stop();

    // The places and the waiting jobs, which the running jobs hold too.
    struct Line;

private:
    WorkerPool& m_pool;
    std::shared_ptr<Line> m_line;
};

}
