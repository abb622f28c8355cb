#pragma once

namespace vanto {

// Sets how the C library's allocator keeps freed memory for a process that builds and frees
// replies of hundreds of kilobytes many times a second and takes request bodies of a megabyte
// or two. Once, at the program's entry, before any thread starts.
void keep_freed_memory_for_reuse();

// Holds back a reserve of address space that the first allocation to fail gives up before it
// throws std::bad_alloc, so that what runs while that failure unwinds finds room: destructors
// that allocate (a JSON document's frees its members through a list it allocates, and a
// destructor that throws ends the process), the log line, the busy reply. Once, at the
// program's entry, before any thread starts.
void keep_reserve_for_allocation_failures();
// Takes the reserve again once a failure has spent it, when the room can be had; costs
// nothing while it is held. Any thread.
void hold_allocation_reserve();

}
