#pragma once

#include "common/thread_group.hpp"
#include "overlay_server/detail/answering.hpp"
#include "overlay_server/detail/body_budget.hpp"
#include "overlay_server/detail/connection_registry.hpp"
#include "overlay_server/detail/draining.hpp"
#include "overlay_server/detail/loop.hpp"
#include "overlay_server/detail/out_of_memory.hpp"
#include "overlay_server/pool_share.hpp"
#include "overlay_server/reply_cache.hpp"
#include "overlay_server/server_options.hpp"
#include "overlay_server/worker_pool.hpp"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vanto::overlay::detail {

// What the listener, the connections and the server's owner share. The server owns it and the
// connections' lives; a connection reaches the server only through what is here, so that
// nothing of server.cpp is called from a connection. Members are declared in the order they may
// go away in reverse: the loops, whose queued handlers still reach the connections' shared
// members, last.
struct ServerShared {
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayOwnState> own_state;
    std::atomic<std::size_t> fallback_counter { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<bool> started { false };
    // Set by start() when it fails, read once it has returned.
    OverlayStartFailure start_failure;
    // Requests being handled, on a loop or a pool, bounded by the handler slots.
    std::atomic<std::size_t> handling { 0 };
    // While the server stops: replies begun since, and loops that have not yet run what the
    // stop asked of them. The stop waits for both to come down to zero, briefly.
    std::atomic<std::size_t> awaited_replies { 0 };
    std::atomic<std::size_t> loops_behind { 0 };
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    ConnectionRegistry connections;
    // Made when the server is: what a connection hears when memory runs out.
    OutOfMemoryAnswer out_of_memory { context };
    Drains drains { out_of_memory };
    BodyBudget bodies;
    // Its kept replies are charged to the body budget.
    ReplyCache replies { bodies };
    // A pool per kind of work, but for test events, which run in a share of the local pool's
    // threads, declared after them so that it goes first.
    std::array<std::unique_ptr<WorkerPool>, WORK_KINDS> pools;
    std::unique_ptr<PoolShare> test_events;
    // Made by start(): making a loop takes descriptors, which may have run out.
    std::vector<std::unique_ptr<Loop>> loops;
    std::optional<boost::asio::steady_timer> trim_timer;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
    // The local address of every connection when the server listens on one address; empty
    // when it listens on all of them, and each connection asks.
    std::string fixed_local_addr;
    ThreadGroup io_threads;

    std::atomic<std::size_t>& counter()
    {
        return context.state.active_connections ? *context.state.active_connections : fallback_counter;
    }

    void make_pools();
    // Each pool's first thread; throws std::system_error when the system refuses one.
    void start_pools();
    // Hands a request's job to the pool of its kind; false when it is refused, and the job
    // dropped unrun.
    bool post(WorkKind kind, WorkerPool::Job job);
    // The waiting jobs dropped unrun, the running ones asked to stop and joined.
    void stop_pools();
    // A reply the stop waits for has ended, or a loop has caught up with the stop.
    void stop_progressed(std::atomic<std::size_t>& count);
    // Hands freed memory back to the system once large bodies have stopped coming for a
    // moment; each new one puts it off again.
    void trim_soon();
};

}
