#include "live_client/blocking_work.hpp"

#include "live_client/detail/asio.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

namespace vanto::live {

namespace detail {

LiveClientError blocking_work_failure(std::exception_ptr const& thrown)
{
    return LiveClientError::io(fmt::format("blocking work failed: {} thrown", thrown_type_name(thrown)));
}

BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context)
{
    m_threads.start(THREADS, [this](std::size_t, std::stop_token const& stop) { work(stop); });
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::shutdown() { stop(); }

void BlockingPool::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopped) {
            m_waiting.push_back(std::move(job));
            m_ready.notify_one();
            return;
        }
    }
    // Dropped outside the lock: the coroutine it would have resumed goes with it.
    job = {};
}

void BlockingPool::stop()
{
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        dropped.swap(m_waiting);
        for (auto const& abort : m_running)
            abort->store(true);
    }
    dropped.clear();
    m_threads.stop_and_join();
}

void BlockingPool::work(std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_ready.wait(lock, stop, [&] { return !m_waiting.empty(); });
        if (stop.stop_requested())
            return;
        auto job = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_running.push_back(job.abort);
        lock.unlock();
        try {
            job.run(*job.abort);
        } catch (...) {
            // The work's own throws answer its caller (run_blocking); what is left is handing
            // that answer back. The thread goes on, and the failure shows where it can: the
            // pool has no log of its own.
            (void)std::fputs(
                fmt::format("blocking work failed: {} thrown\n", thrown_type_name(std::current_exception())).c_str(),
                stderr);
        }
        lock.lock();
        std::erase(m_running, job.abort);
    }
}

}

void finish_blocking_work(boost::asio::execution_context& runtime)
{
    if (asio::has_service<detail::BlockingPool>(runtime))
        asio::use_service<detail::BlockingPool>(runtime).stop();
}

}
