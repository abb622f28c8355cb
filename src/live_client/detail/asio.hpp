#pragma once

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

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vanto::live {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

// Runs blocking work (a libcurl request) on a thread of its own and resumes the coroutine on
// its executor. Cancelling the coroutine sets the flag that the work polls.
template<class T>
asio::awaitable<T> run_blocking(std::function<T(std::atomic<bool> const& abort)> work)
{
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto initiation = [abort, work = std::move(work)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([abort](asio::cancellation_type) { abort->store(true); });
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([abort, work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
            auto result = std::make_shared<T>(work(*abort));
            auto executor = guard.get_executor();
            asio::post(executor, [handler = std::move(handler), result, guard = std::move(guard)]() mutable {
                std::move(handler)(std::move(*result));
            });
        }).detach();
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiation), asio::use_awaitable);
    co_return result;
}

}

}
