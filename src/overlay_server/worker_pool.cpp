#include "overlay_server/worker_pool.hpp"

#include "common/app_error.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace vanto::overlay {

WorkerPool::WorkerPool(Options options)
    : m_options(std::move(options))
{
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::set_limit(std::size_t limit)
{
    std::lock_guard lock(m_mutex);
    m_limit = std::max<std::size_t>(limit, 1);
}

void WorkerPool::post(std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    if (m_stopping)
        return;
    m_jobs.push_back(std::move(job));
    // Threads that ended on their own are joined here, off the hot path of their exit.
    if (!m_finished.empty()) {
        for (auto id : m_finished) {
            auto found
                = std::ranges::find_if(m_threads, [&](std::thread const& thread) { return thread.get_id() == id; });
            if (found != m_threads.end()) {
                found->join();
                m_threads.erase(found);
            }
        }
        m_finished.clear();
    }
    if (m_jobs.size() > m_idle && m_running < m_limit) {
        ++m_running;
        try {
            m_threads.emplace_back([this] { run(); });
        } catch (std::system_error const&) {
            // No thread to be had: the queued job waits for a running one.
            --m_running;
        }
        return;
    }
    lock.unlock();
    m_wake.notify_one();
}

void WorkerPool::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        while (m_jobs.empty() && !m_stopping) {
            ++m_idle;
            bool woken = m_wake.wait_for(lock, m_options.idle_exit, [&] { return !m_jobs.empty() || m_stopping; });
            --m_idle;
            if (!woken && m_running > m_options.kept_threads) {
                --m_running;
                m_finished.push_back(std::this_thread::get_id());
                return;
            }
        }
        if (m_jobs.empty())
            break;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Nothing may end the thread, and nothing may pass unseen.
            if (m_options.log)
                m_options.log(
                    fmt::format("overlay worker job failed: {} thrown", thrown_type_name(std::current_exception())));
        }
        job = nullptr;
        lock.lock();
    }
    --m_running;
}

void WorkerPool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        threads = std::move(m_threads);
        m_threads.clear();
        m_finished.clear();
    }
    m_wake.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
}

}
