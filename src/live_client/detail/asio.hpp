#pragma once

#include "common/thread_group.hpp"
#include "live_client/errors.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace vanto::live {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

// The fixed set of threads that runs the blocking work (libcurl requests) of the coroutines on
// one execution context. It is an Asio service of that context, so whoever owns the runtime
// owns it: finish_blocking_work, or the context's own end, aborts the work that runs, drops the
// work that waits and joins every thread. The threads start with the first piece of work.
class BlockingPool final : public asio::execution_context::service {
public:
    // A session makes one blocking call at a time (cookie, then room lookup), and a replaced
    // session's call ends at its abort; a third call waits for a free thread.
    static constexpr std::size_t THREADS = 2;
    // How Asio finds this service on a context.
    inline static asio::execution_context::id id;

    struct Job {
        std::shared_ptr<std::atomic<bool>> abort;
        std::move_only_function<void(std::atomic<bool> const& abort)> run;
    };

    explicit BlockingPool(asio::execution_context& context);
    ~BlockingPool() override;
    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    // Runs `job` on the first free thread. After the stop the job is dropped unrun: its
    // coroutine never resumes, like every other coroutine of a stopped runtime.
    void post(Job job);
    // Aborts the running jobs, drops the waiting ones and joins the threads.
    void stop();

private:
    void shutdown() override;
    void work(std::stop_token const& stop);

    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::deque<Job> m_waiting;
    std::vector<std::shared_ptr<std::atomic<bool>>> m_running;
    bool m_stopped = false;
    // Last, so that its threads are joined before the members they use go.
    ThreadGroup m_threads;
};

// The error that answers the caller of blocking work that threw: the thrown type, never its
// text, which may quote what the work read.
LiveClientError blocking_work_failure(std::exception_ptr const& thrown);

template<class T>
LiveResult<T> run_caught(
    std::function<LiveResult<T>(std::atomic<bool> const& abort)>& work, std::atomic<bool> const& abort)
{
    try {
        return work(abort);
    } catch (...) {
        return std::unexpected(blocking_work_failure(std::current_exception()));
    }
}

// Runs blocking work (a libcurl request) on the blocking pool of the coroutine's execution
// context and resumes the coroutine on its executor. The work frees what it held (a transfer,
// its TLS session) on the pool's thread. Cancelling the coroutine sets the flag that the work
// polls. Work that throws answers with blocking_work_failure.
template<class T>
asio::awaitable<LiveResult<T>> run_blocking(std::function<LiveResult<T>(std::atomic<bool> const& abort)> work)
{
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto initiation = [abort, work = std::move(work)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([abort](asio::cancellation_type) { abort->store(true); });
        auto executor = asio::get_associated_executor(handler);
        auto& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
        auto guard = asio::make_work_guard(executor);
        pool.post(BlockingPool::Job { abort,
            [work = std::move(work), handler = std::move(handler), guard = std::move(guard)](
                std::atomic<bool> const& aborted) mutable {
                auto result = std::make_shared<LiveResult<T>>(run_caught(work, aborted));
                // What the work held (a transfer, its TLS session) is freed here, on this thread.
                work = nullptr;
                auto resume_on = guard.get_executor();
                asio::post(resume_on, [handler = std::move(handler), result, guard = std::move(guard)]() mutable {
                    std::move(handler)(std::move(*result));
                });
            } });
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(LiveResult<T>)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

}

}
