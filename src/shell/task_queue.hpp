#pragma once

// thrown_type_name, for the handlers of failed tasks.
#include "common/app_error.hpp"
#include "common/thread_group.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vanto {

// A fixed set of worker threads that run posted tasks. With one thread the tasks run one at
// a time in the order they were posted, which is how command bodies keep the order in which
// the pages sent them once they leave the event-loop thread. The queue ends with its owner:
// stopping drops the tasks that have not started, lets the running ones finish and joins
// every worker.
class TaskQueue {
public:
    // Called on the worker with what a task threw: the poster answers for its task there (a
    // command rejects its call, a background task logs), so that nobody waits for a task that
    // ended early. Whatever the handler itself throws is dropped.
    using TaskFailed = std::function<void(std::exception_ptr)>;

    explicit TaskQueue(std::size_t thread_count);
    ~TaskQueue();
    TaskQueue(TaskQueue const&) = delete;
    TaskQueue& operator=(TaskQueue const&) = delete;

    // A task that throws does not end its worker: `on_failure` hears of it and the queue goes
    // on with the next task.
    void post(std::function<void()> task, TaskFailed on_failure);

    // Blocks until every task posted so far has finished (tests).
    void drain() const;

    // Drops the tasks not yet started, waits for the running ones and joins the workers;
    // later posts are dropped. The destructor stops a queue that is still running.
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    ThreadGroup m_workers;
};

}
