#include "overlay_server/detail/server_shared.hpp"

#include <boost/asio/post.hpp>
#include <malloc.h>

namespace vanto::overlay::detail {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds TRIM_AFTER { 1000 };

}

void ServerShared::make_pools()
{
    auto log = [this](std::string const& line) { context.log(line); };
    for (std::size_t kind = 0; kind < WORK_KINDS; ++kind) {
        if (kind == static_cast<std::size_t>(WorkKind::TestEvent))
            continue;
        WorkerPool::Options pool_options;
        pool_options.log = log;
        if (kind == static_cast<std::size_t>(WorkKind::Local)) {
            // Never full while a handler slot is free: the slots bound it.
            pool_options.threads = options.handler_slots;
            pool_options.kept_threads = 4;
        } else {
            pool_options.threads = options.outside_threads;
            pool_options.queue = options.outside_queue;
        }
        pools[kind] = std::make_unique<WorkerPool>(std::move(pool_options));
    }
    test_events = std::make_unique<PoolShare>(*pools[static_cast<std::size_t>(WorkKind::Local)],
        PoolShare::Options { .places = options.test_event_slots, .queue = options.test_event_queue, .log = log });
}

void ServerShared::start_pools()
{
    for (auto& pool : pools) {
        if (pool)
            pool->start();
    }
}

bool ServerShared::post(WorkKind kind, WorkerPool::Job job)
{
    if (kind == WorkKind::TestEvent)
        return test_events->try_post(std::move(job));
    return pools[static_cast<std::size_t>(kind)]->try_post(std::move(job));
}

void ServerShared::stop_pools()
{
    if (test_events)
        test_events->stop();
    for (auto& pool : pools) {
        if (pool)
            pool->stop();
    }
}

void ServerShared::stop_progressed(std::atomic<std::size_t>& count)
{
    if (count.fetch_sub(1) != 1)
        return;
    // Taken and let go, so that a stop that has just found the count above zero is waiting
    // before it is woken.
    {
        std::lock_guard lock(stop_mutex);
    }
    stop_wake.notify_all();
}

// This returns the free top of the main arena and the free blocks inside every arena; the
// tops of the handlers' arenas are bounded by the trim threshold the program sets at start.
void ServerShared::trim_soon()
{
    if (!trim_timer)
        return;
    asio::post(trim_timer->get_executor(), [this] {
        trim_timer->expires_after(TRIM_AFTER);
        trim_timer->async_wait([](boost::system::error_code error) {
            if (!error)
                malloc_trim(0);
        });
    });
}

}
