#include "shell/task_queue.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <utility>

namespace vanto {

struct TaskQueue::Shared {
    struct Posted {
        std::function<void()> task;
        TaskFailed on_failure;
    };
    std::mutex mutex;
    // Waited on with the workers' stop token as well, which is how a start that failed part
    // way wakes the workers it had started.
    std::condition_variable_any work_ready;
    std::condition_variable idle;
    std::deque<Posted> tasks;
    std::size_t running = 0;
    bool stopping = false;
};

namespace {

void run_posted(TaskQueue::Shared::Posted& posted)
{
    try {
        posted.task();
    } catch (...) {
        auto error = std::current_exception();
        // The queue has no log of its own: the poster's handler logs. Without one, or when
        // the handler itself throws, standard error is the last place the failure shows.
        try {
            if (posted.on_failure) {
                posted.on_failure(error);
                return;
            }
        } catch (...) {
            (void)std::fputs(
                fmt::format("task failure handler threw {}\n", thrown_type_name(std::current_exception())).c_str(),
                stderr);
        }
        (void)std::fputs(fmt::format("task failed: {} thrown\n", thrown_type_name(error)).c_str(), stderr);
    }
}

void work(std::shared_ptr<TaskQueue::Shared> const& shared, std::stop_token const& stop)
{
    std::unique_lock lock(shared->mutex);
    while (true) {
        shared->work_ready.wait(lock, stop, [&] { return shared->stopping || !shared->tasks.empty(); });
        if (shared->stopping || stop.stop_requested())
            return;
        auto posted = std::move(shared->tasks.front());
        shared->tasks.pop_front();
        ++shared->running;
        lock.unlock();
        run_posted(posted);
        // The task's captures (a command's reply route, the application handle) go before the
        // queue reports itself idle.
        posted = {};
        lock.lock();
        --shared->running;
        if (shared->tasks.empty() && shared->running == 0)
            shared->idle.notify_all();
    }
}

}

TaskQueue::TaskQueue(std::size_t thread_count)
    : m_shared(std::make_shared<Shared>())
{
    if (thread_count == 0)
        thread_count = 1;
    m_workers.start(
        thread_count, [shared = m_shared](std::size_t, std::stop_token const& stop) { work(shared, stop); });
}

TaskQueue::~TaskQueue() { stop(); }

void TaskQueue::stop()
{
    std::deque<Shared::Posted> dropped;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        dropped.swap(m_shared->tasks);
        m_shared->work_ready.notify_all();
        if (m_shared->running == 0)
            m_shared->idle.notify_all();
    }
    // Their captures go here, outside the lock: a capture's destructor may post again.
    dropped.clear();
    // A queue stopped by its own worker (a task held the last handle to its owner) leaves
    // that worker to the group, which cannot wait for it either.
    m_workers.stop_and_join();
}

void TaskQueue::post(std::function<void()> task, TaskFailed on_failure)
{
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping)
        return;
    m_shared->tasks.push_back(Shared::Posted { std::move(task), std::move(on_failure) });
    m_shared->work_ready.notify_one();
}

void TaskQueue::drain() const
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [&] { return m_shared->tasks.empty() && m_shared->running == 0; });
}

}
