#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <vector>

namespace vanto {

// Threads that end with their owner: each runs with the group's one stop token, and the
// group asks them all to stop and joins them when it stops or goes away. Every body ends soon
// after that token is set, whatever else it waits on (a queue's condition, an event loop): the
// token is how the group wakes it. A thread that has finished is joined at the next spawn, so
// that a group that starts one thread per request (a delayed removal, a key press) does not pile
// up finished threads.
class ThreadGroup {
public:
    // Threads with the system's default stack (8 MiB of address space each).
    ThreadGroup() = default;
    // Threads with a stack of `stack_bytes`: for a thread that needs little, whose default
    // stack would raise the lowest address-space limit the program starts under.
    explicit ThreadGroup(std::size_t stack_bytes)
        : m_stack_bytes(stack_bytes)
    {
    }
    ~ThreadGroup();
    ThreadGroup(ThreadGroup const&) = delete;
    ThreadGroup& operator=(ThreadGroup const&) = delete;

    // Starts `body` on a thread of the group. Refused (false, nothing runs) once the group
    // has been asked to stop. A thread the system will not make throws std::system_error.
    bool spawn(std::function<void(std::stop_token)> body);

    // Starts the group's `count` threads at once, thread `index` running `body(index, token)`:
    // the one way a fixed set of threads starts. When a thread cannot be had (a limit on
    // threads, processes or memory) the ones already started are stopped and joined before the
    // refusal is thrown on, so that nothing is left waiting for work that will never come and
    // the error reaches whoever can name the limit. A group already stopping throws
    // std::system_error too (operation_canceled).
    void start(std::size_t count, std::function<void(std::size_t index, std::stop_token)> const& body);

    // Asks every thread to stop; their waits on the token end at once.
    void request_stop();
    // Asks every thread to stop and waits until each has ended.
    void stop_and_join();

    std::stop_token stop_token() const { return m_stop.get_token(); }
    bool stop_requested() const { return m_stop.stop_requested(); }

private:
    // Shared with the threads, which report their end here even when the group went away
    // under them.
    struct Finished {
        std::mutex mutex;
        std::vector<pthread_t> threads;
    };

    void join_finished();

    std::size_t const m_stack_bytes = 0;
    std::mutex m_mutex;
    std::stop_source m_stop;
    std::list<pthread_t> m_threads;
    std::shared_ptr<Finished> m_finished = std::make_shared<Finished>();
};

}
