#pragma once

// Allocations made through operator new that fail on purpose, on one thread at a time, so that
// a test can drive a failure to the very allocation it means. A test program that uses these
// links failing_allocations.cpp, which replaces the global operator new; nothing fails until a
// thread asks for it.

#include <cstddef>

namespace vanto::test_support {

// From now on, allocations on this thread fail: `count` of them, after `skipped` that succeed.
// `before_failing(context)`, when given, runs on this thread just before the first one fails,
// with allocations allowed while it runs: the test's way to do something at that very moment.
void fail_allocations(
    std::size_t count = 1, std::size_t skipped = 0, void (*before_failing)(void*) = nullptr, void* context = nullptr);
// Allocations on this thread succeed again.
void allow_allocations();
// How many allocations have failed on this thread since it last asked for failures.
std::size_t failed_allocations();

}
