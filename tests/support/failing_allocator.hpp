#pragma once

#include <cstdint>

// An allocator for tests that fails a chosen allocation: the Nth made, once armed, by any thread
// not excused from it, through operator new (every form) or SQLite's allocator. A test program
// that links failing_allocator.cpp replaces the global operator new and delete with it; one that
// links failing_sqlite_allocator.cpp too has SQLite's allocator wrapped when it starts, before
// SQLite is first used.
namespace vanto::test_support::allocation_failures {

enum class Failing : std::uint8_t {
    Once, // the chosen allocation alone
    FromThenOn, // the chosen one and every one after it
};

// Counts the allocations of the threads not excused from now on and fails the `nth` (counting
// from 1) the way the system's allocator fails: through the new-handler, else std::bad_alloc;
// SQLite's gets no memory. An `nth` of 0 only counts.
void arm(std::uint64_t nth, Failing failing = Failing::Once);
// Stops counting; the allocations counted since arm().
std::uint64_t disarm();
// Whether the allocation chosen by the last arm() has been failed.
bool fired();
// The calling thread's allocations are never counted nor failed: the test's own, as a client.
void excuse_this_thread();

// Counts one allocation; whether it is to fail. For the allocators wrapped.
bool fail_this_one() noexcept;

}
