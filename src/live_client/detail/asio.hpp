#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vanto::live {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

// The threads of blocking work that have not been joined yet. A thread is joined by the
// completion that resumes its coroutine (the thread posts it as its last act), or by
// finish_blocking_work when that completion will never run because its executor stopped.
struct BlockingThreads {
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> abort;
        Entry() = default;
        Entry(Entry const&) = delete;
        Entry& operator=(Entry const&) = delete;
        // Only left joinable when nobody finished the work before the process ends.
        ~Entry()
        {
            if (thread.joinable())
                thread.detach();
        }
    };

    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Entry>> running;

    std::shared_ptr<Entry> take(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        auto found = running.find(id);
        if (found == running.end())
            return nullptr;
        auto entry = std::move(found->second);
        running.erase(found);
        return entry;
    }
};

inline BlockingThreads& blocking_threads()
{
    static BlockingThreads threads;
    return threads;
}

// Runs blocking work (a libcurl request) on a thread of its own and resumes the coroutine on
// its executor once that thread has ended, its TLS state included. Cancelling the coroutine
// sets the flag that the work polls.
template<class T> asio::awaitable<T> run_blocking(std::function<T(std::atomic<bool> const& abort)> work)
{
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto initiation = [abort, work = std::move(work)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([abort](asio::cancellation_type) { abort->store(true); });
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        auto& threads = blocking_threads();
        // Stored under the lock, so that the completion always finds its entry.
        std::lock_guard lock(threads.mutex);
        auto id = threads.next_id++;
        auto entry = std::make_shared<BlockingThreads::Entry>();
        entry->abort = abort;
        entry->thread = std::thread(
            [id, abort, work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
                auto result = std::make_shared<T>(work(*abort));
                // What the work held (a transfer, its TLS session) is freed here, on this thread.
                work = nullptr;
                auto executor = guard.get_executor();
                asio::post(executor, [id, handler = std::move(handler), result, guard = std::move(guard)]() mutable {
                    if (auto finished = blocking_threads().take(id); finished && finished->thread.joinable())
                        finished->thread.join();
                    std::move(handler)(std::move(*result));
                });
            });
        threads.running.emplace(id, std::move(entry));
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

}

}
