#pragma once

#include "common/file_descriptor.hpp"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The server's event loops: each runs on one thread of its own with a listening socket of
// its own on the shared port. The system spreads new connections over the loops, and a
// connection stays on the loop that accepted it, so its handlers never run at once and its
// reads and writes need no strand. A single acceptor passing connections on cost a
// cross-thread wake per request, the largest share of a small reply's time.
namespace vanto::overlay::detail {

// Memory for the listener's one wait at a time (for newcomers, or out of a pause after a
// failed accept), so that arming the next one never runs out: a listener whose wait could not
// be armed would never accept again. The loop's event queue hands a wait's memory back before
// it runs the wait's handler, which arms the next. Anything larger, or a second wait at once,
// goes to the heap.
class ListenerWaitMemory {
public:
    void* allocate(std::size_t bytes);
    void deallocate(void* block) noexcept;

private:
    alignas(std::max_align_t) std::array<std::byte, 1024> m_bytes {};
    bool m_used = false;
};

template<class T> class ListenerWaitAllocator {
public:
    using value_type = T;

    explicit ListenerWaitAllocator(ListenerWaitMemory& memory) noexcept
        : m_memory(&memory)
    {
    }
    template<class Other>
    ListenerWaitAllocator(ListenerWaitAllocator<Other> const& other) noexcept
        : m_memory(other.memory())
    {
    }

    T* allocate(std::size_t count) { return static_cast<T*>(m_memory->allocate(count * sizeof(T))); }
    void deallocate(T* block, std::size_t) noexcept { m_memory->deallocate(block); }
    ListenerWaitMemory* memory() const noexcept { return m_memory; }
    template<class Other> bool operator==(ListenerWaitAllocator<Other> const& other) const noexcept
    {
        return m_memory == other.memory();
    }

private:
    ListenerWaitMemory* m_memory;
};

struct Loop {
    boost::asio::io_context io { 1 };
    // Makes the loop's reactor now, with its own descriptors, rather than at its first
    // connection, which may come when the process has run out of descriptors.
    boost::asio::steady_timer reactor_made { io };
    boost::asio::ip::tcp::acceptor acceptor { io };
    boost::asio::steady_timer accept_pause { io };
    std::chrono::milliseconds backoff { 10 };
    // A descriptor held back for the moment the process has no other: it is closed to accept
    // a newcomer, who is then answered at once instead of waiting in the listen queue.
    FileDescriptor spare;
    // Set once its listener has failed for good; read by the other loops.
    std::atomic<bool> failed { false };
    ListenerWaitMemory listener_wait_memory;

    ListenerWaitAllocator<std::byte> listener_wait_allocator()
    {
        return ListenerWaitAllocator<std::byte>(listener_wait_memory);
    }
};

std::vector<std::unique_ptr<Loop>> make_loops();

// Takes the loop's spare descriptor again when it was spent (and can be had).
void hold_spare(Loop& loop);

// The body of a loop's thread. A handler that runs out of memory costs the connection it
// served, not the process: it is logged and the loop goes on.
void run_loop(Loop& loop, std::function<void(std::string const&)> const& log);

}
