#include "shell/task_queue.hpp"

#include <exception>

namespace vanto {

struct TaskQueue::Shared {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    std::size_t running = 0;
    bool stopping = false;
};

namespace {

void work(std::shared_ptr<TaskQueue::Shared> const& shared)
{
    std::unique_lock lock(shared->mutex);
    while (true) {
        shared->work_ready.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
        if (shared->tasks.empty())
            return;
        auto task = std::move(shared->tasks.front());
        shared->tasks.pop_front();
        ++shared->running;
        lock.unlock();
        // A task that throws must not end the worker: the command it served has answered
        // or will never answer, but the queue keeps serving the others.
        try {
            task();
        } catch (std::exception const&) {
        }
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
    for (std::size_t index = 0; index < thread_count; ++index)
        std::thread([shared = m_shared] { work(shared); }).detach();
}

TaskQueue::~TaskQueue()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->work_ready.notify_all();
}

void TaskQueue::post(std::function<void()> task)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->tasks.push_back(std::move(task));
    m_shared->work_ready.notify_one();
}

void TaskQueue::drain() const
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [&] { return m_shared->tasks.empty() && m_shared->running == 0; });
}

}
