#include "common/thread_group.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

namespace vanto {

namespace {

// A thread's whole work, owned by the thread once it runs.
void* run_thread(void* work)
{
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(work));
    (*owned)();
    return nullptr;
}

// Starts `work` on a thread of its own, with a stack of `stack_bytes` when that is not 0.
pthread_t start_thread(std::function<void()> work, std::size_t stack_bytes)
{
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "thread attributes");
    if (stack_bytes > 0)
        error = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread {};
    if (error == 0)
        error = pthread_create(&thread, &attributes, &run_thread, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "a thread");
    // The thread owns it now.
    (void)owned.release();
    return thread;
}

}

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
    // The list's place is made before the thread starts, so that a thread that runs is always
    // one the group joins.
    auto& place = m_threads.emplace_back();
    try {
        place = start_thread(
            [finished = m_finished, body = std::move(body), token = m_stop.get_token()]() mutable {
                body(token);
                // The body's captures (an application handle among them) are released before
                // the thread reports itself finished, so that joining it never waits on them.
                body = nullptr;
                std::lock_guard lock(finished->mutex);
                finished->threads.push_back(pthread_self());
            },
            m_stack_bytes);
    } catch (...) {
        m_threads.pop_back();
        throw;
    }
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
    std::vector<pthread_t> finished;
    {
        // Copied, not swapped: the reports keep the room spawn() made for them.
        std::lock_guard lock(m_finished->mutex);
        finished = m_finished->threads;
        m_finished->threads.clear();
    }
    for (auto id : finished) {
        auto found = std::ranges::find_if(m_threads, [id](pthread_t thread) { return pthread_equal(thread, id) != 0; });
        if (found == m_threads.end())
            continue;
        // It has reported itself finished: the join waits for its last few instructions only.
        pthread_join(*found, nullptr);
        m_threads.erase(found);
    }
}

void ThreadGroup::request_stop() { m_stop.request_stop(); }

void ThreadGroup::stop_and_join()
{
    m_stop.request_stop();
    std::list<pthread_t> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    auto const self = pthread_self();
    for (auto thread : threads) {
        if (pthread_equal(thread, self) == 0) {
            pthread_join(thread, nullptr);
            continue;
        }
        // The group's owner went away on one of the group's own threads (its body dropped the
        // last handle). That thread cannot wait for itself; it is past its body and ends on
        // its own right after this.
        pthread_detach(thread);
    }
}

}
