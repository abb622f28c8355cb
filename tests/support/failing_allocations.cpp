#include "support/failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

// Plain values, so that reading them from operator new needs no initialisation, on any thread,
// at any point of its life.
thread_local std::size_t skipped_before_failing = 0;
thread_local std::size_t failures_left = 0;
thread_local std::size_t failures_seen = 0;
thread_local void (*before_first_failure)(void*) = nullptr;
thread_local void* before_first_failure_context = nullptr;

bool fails_now()
{
    if (failures_left == 0)
        return false;
    if (skipped_before_failing > 0) {
        --skipped_before_failing;
        return false;
    }
    if (auto* before = before_first_failure) {
        // Allocations made by the hook itself succeed.
        before_first_failure = nullptr;
        auto const left = failures_left;
        failures_left = 0;
        before(before_first_failure_context);
        failures_left = left;
    }
    --failures_left;
    ++failures_seen;
    return true;
}

}

namespace vanto::test_support {

void fail_allocations(std::size_t count, std::size_t skipped, void (*before_failing)(void*), void* context)
{
    skipped_before_failing = skipped;
    failures_seen = 0;
    before_first_failure = before_failing;
    before_first_failure_context = context;
    failures_left = count;
}

void allow_allocations()
{
    failures_left = 0;
    before_first_failure = nullptr;
}

std::size_t failed_allocations() { return failures_seen; }

}

// The replaceable global allocation functions, every form but the aligned ones, so that each
// block is freed by the same allocator that made it (a sanitizer's own forms included).
void* operator new(std::size_t bytes)
{
    if (fails_now())
        throw std::bad_alloc();
    if (bytes == 0)
        bytes = 1;
    while (true) {
        if (void* allocated = std::malloc(bytes))
            return allocated;
        auto handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t bytes) { return ::operator new(bytes); }

void* operator new(std::size_t bytes, std::nothrow_t const&) noexcept
{
    try {
        return ::operator new(bytes);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t bytes, std::nothrow_t const&) noexcept { return ::operator new(bytes, std::nothrow); }

void operator delete(void* allocated) noexcept { std::free(allocated); }
void operator delete(void* allocated, std::size_t) noexcept { std::free(allocated); }
void operator delete(void* allocated, std::nothrow_t const&) noexcept { std::free(allocated); }
void operator delete[](void* allocated) noexcept { std::free(allocated); }
void operator delete[](void* allocated, std::size_t) noexcept { std::free(allocated); }
void operator delete[](void* allocated, std::nothrow_t const&) noexcept { std::free(allocated); }
