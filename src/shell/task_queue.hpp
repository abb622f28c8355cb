#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vanto {

// A fixed set of worker threads that run posted tasks. With one thread the tasks run one at
// a time in the order they were posted, which is how command bodies keep the order in which
// the pages sent them once they leave the event-loop thread. The threads are detached: the
// process ends without waiting for them, like every other worker of the program.
class TaskQueue {
public:
    explicit TaskQueue(std::size_t thread_count);
    ~TaskQueue();
    TaskQueue(TaskQueue const&) = delete;
    TaskQueue& operator=(TaskQueue const&) = delete;

    void post(std::function<void()> task);

    // Blocks until every task posted so far has finished (tests).
    void drain() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}
