#pragma once

#include <new>

namespace vanto {

// Sets how the C library's allocator keeps freed memory for a process that builds and frees
// replies of hundreds of kilobytes many times a second and takes request bodies of a megabyte
// or two. Once, at the program's entry, before any thread starts.
void keep_freed_memory_for_reuse();

// Holds back a reserve of address space that the first allocation to fail gives up before it
// throws, so that what runs while that failure unwinds finds room: destructors that allocate (a
// JSON document's frees its members through a list it allocates, and a destructor that throws
// ends the process), the log line, the busy reply. Once, at the program's entry, before any
// thread starts.
void keep_reserve_for_allocation_failures();

// What an allocation that fails throws once the reserve is kept: a failure counts as unwinding
// for as long as it lives (thrown, caught, rethrown, or held in an exception_ptr), and the end of
// the last one takes the reserve back. Taken back any earlier, by a thread that has nothing to do
// with the failure, the reserve would leave the failure's own unwinding without the room it was
// given up for.
class AllocationFailure : public std::bad_alloc {
public:
    AllocationFailure() noexcept;
    AllocationFailure(AllocationFailure const& other) noexcept;
    AllocationFailure& operator=(AllocationFailure const&) = delete;
    ~AllocationFailure() override;

    char const* what() const noexcept override { return "out of memory"; }
};

// Takes the reserve again when a failure has spent it and none is unwinding any more; true when
// it is held now. Costs one atomic read while it is held. Any thread. The end of the last
// failure calls it; so does a regular path of the program (each connection the overlay server
// takes), since the address space may still be short as the last failure ends, and a reserve not
// taken back then would stay gone for the rest of the run.
bool hold_allocation_reserve();
// Whether the reserve is held now.
bool allocation_reserve_held();

}
