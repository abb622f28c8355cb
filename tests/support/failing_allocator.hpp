#pragma once

#include <cstddef>
#include <cstdint>

// An allocator for tests that fails chosen allocations the way the system's allocator fails, in
// either of two ways at once:
// - across the process: the Nth allocation made once armed, by any thread not excused from it
//   (arm, disarm, fired, excuse_this_thread), so that a test can fail each allocation of a
//   request in turn whichever thread makes it;
// - on one thread: a number of the calling thread's allocations after some that succeed, with a
//   hook run at the very moment the first fails (fail_on_this_thread, allow_on_this_thread,
//   failed_on_this_thread), so that a test can drive a failure to the very allocation it means.
// Both reach operator new (every form) and, where the program links failing_sqlite_allocator.cpp
// too, SQLite's allocator, which is wrapped when the program starts, before SQLite is first used.
// A test program that links failing_allocator.cpp (the vanto_test_failing_allocator target)
// replaces the global operator new and delete with it; nothing fails until a test asks for it.
namespace vanto::test_support::allocation_failures {

enum class Failing : std::uint8_t {
    Once, // the chosen allocation alone
    FromThenOn, // the chosen one and every one after it
};

// Counts the allocations of the threads not excused from now on and fails the `nth` (counting
// from 1): through the new-handler, else std::bad_alloc; SQLite's gets no memory. An `nth` of 0
// only counts.
void arm(std::uint64_t nth, Failing failing = Failing::Once);
// Stops counting; the allocations counted since arm().
std::uint64_t disarm();
// The bytes that the allocations counted since arm() asked for, as operator new was asked.
std::uint64_t bytes_counted();
// Whether the allocation chosen by the last arm() has been failed.
bool fired();
// The calling thread's allocations are never counted nor failed by arm(): the test's own, as a
// client. What the thread asks for itself with fail_on_this_thread() still fails.
void excuse_this_thread();

// From now on, allocations on this thread fail: `count` of them, after `skipped` that succeed.
// `before_failing(context)`, when given, runs on this thread just before the first one fails,
// with allocations allowed while it runs: the test's way to do something at that very moment.
void fail_on_this_thread(
    std::size_t count = 1, std::size_t skipped = 0, void (*before_failing)(void*) = nullptr, void* context = nullptr);
// Allocations on this thread succeed again.
void allow_on_this_thread();
// How many allocations have failed on this thread since it last asked for failures.
std::size_t failed_on_this_thread();

// Whether the allocation about to be made is to fail, by either way; counts it for arm(). For
// the allocators wrapped.
bool fail_this_one() noexcept;

}
