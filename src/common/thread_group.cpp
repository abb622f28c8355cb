#include "common/thread_group.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vanto {

ThreadGroup::~ThreadGroup() { stop_and_join(); }

bool ThreadGroup::spawn(std::function<void(std::stop_token)> body)
{
    std::lock_guard lock(m_mutex);
    if (m_stop.stop_requested())
        return false;
    join_finished();
    {
        // Room for every report is made here, where a failure reaches the caller: a thread
        // reports itself finished after its body returned, where nothing may fail.
        std::lock_guard reports(m_finished->mutex);
        m_finished->threads.reserve(m_threads.size() + 1);
    }
    m_threads.emplace_back([finished = m_finished, body = std::move(body), token = m_stop.get_token()]() mutable {
        body(token);
        // The body's captures (an application handle among them) are released before the
        // thread reports itself finished, so that joining it never waits on them.
        body = nullptr;
        std::lock_guard lock(finished->mutex);
        finished->threads.push_back(std::this_thread::get_id());
    });
    return true;
}

void ThreadGroup::start(std::size_t count, std::function<void(std::size_t, std::stop_token)> const& body)
{
    try {
        for (std::size_t index = 0; index < count; ++index) {
            if (!spawn([body, index](std::stop_token token) { body(index, std::move(token)); }))
                throw std::system_error(std::make_error_code(std::errc::operation_canceled));
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

void ThreadGroup::join_finished()
{
    std::vector<std::thread::id> finished;
    {
        // Copied, not swapped: the reports keep the room spawn() made for them.
        std::lock_guard lock(m_finished->mutex);
        finished = m_finished->threads;
        m_finished->threads.clear();
    }
    for (auto id : finished) {
        auto found
            = std::ranges::find_if(m_threads, [id](std::jthread const& thread) { return thread.get_id() == id; });
        if (found == m_threads.end())
            continue;
        // It has reported itself finished: the join waits for its last few instructions only.
        found->join();
        m_threads.erase(found);
    }
}

void ThreadGroup::request_stop() { m_stop.request_stop(); }

void ThreadGroup::stop_and_join()
{
    m_stop.request_stop();
    std::list<std::jthread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    auto const self = std::this_thread::get_id();
    for (auto& thread : threads) {
        if (!thread.joinable())
            continue;
        if (thread.get_id() != self) {
            thread.join();
            continue;
        }
        // The group's owner went away on one of the group's own threads (its body dropped the
        // last handle). That thread cannot wait for itself; it is past its body and ends on
        // its own right after this.
        thread.detach();
    }
}

}
