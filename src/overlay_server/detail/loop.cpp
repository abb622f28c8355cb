/*
 * Builds the event loops, keeps each one running when a handler runs out of memory, and manages
 * two reserves for accepting: a fixed block for the listener's wait and a spare descriptor.
 */
#include "overlay_server/detail/loop.hpp"

#include <algorithm>
#include <fcntl.h>
#include <new>
#include <thread>

namespace vanto::overlay::detail {

namespace {

// An unknown core count is reported as 0 and becomes 2 threads; 16 cores become 8.
int io_thread_count() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2U, 8U)); }

}

std::vector<std::unique_ptr<Loop>> make_loops()
{
    std::vector<std::unique_ptr<Loop>> made;
    for (int i = 0, count = io_thread_count(); i < count; ++i)
        made.push_back(std::make_unique<Loop>());
    return made;
}

void* ListenerWaitMemory::allocate(std::size_t bytes)
{
    // The block is lent whole or not at all, so a small request also goes to the heap while it is
    // out.
    if (m_used || bytes > m_bytes.size())
        return ::operator new(bytes);
    m_used = true;
    return m_bytes.data();
}

void ListenerWaitMemory::deallocate(void* block) noexcept
{
    // The address alone tells the block from heap memory.
    if (block == m_bytes.data()) {
        m_used = false;
        return;
    }
    ::operator delete(block);
}

void hold_spare(Loop& loop)
{
    if (!loop.spare.valid())
        loop.spare = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void run_loop(Loop& loop, std::function<void(std::string const&)> const& log)
{
    while (true) {
        try {
            loop.io.run();
            // A normal return ends the thread. An exception does not stop the io_context, so run()
            // can be called again without a restart.
            return;
        } catch (std::bad_alloc const&) {
            // The line itself may find no memory either; the loop goes on all the same.
            try {
                log("overlay server loop: out of memory in a connection's handler");
            } catch (...) {
            }
        }
    }
}

}
