/*
 * Replaces the program's global operator new and delete with versions over malloc, posix_memalign
 * and free that can fail on request. Each form of new ends in allocate(), which asks the calling
 * thread's own countdown first and then the process-wide count whether this request is to fail.
 * The countdown is thread-local and set by fail_on_this_thread(); the count is held in atomics
 * that arm() resets before it lets threads use them. fail_this_one() puts the same question for
 * allocators outside operator new.
 */
#include "support/failing_allocator.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vanto::test_support::allocation_failures {

namespace {

// Across the process, for arm().
std::atomic<bool> armed { false };
std::atomic<std::uint64_t> counted { 0 };
std::atomic<std::uint64_t> counted_bytes { 0 };
std::atomic<std::uint64_t> chosen { 0 };
std::atomic<bool> failed { false };
// Not atomic: arm() writes it before its release store to `armed`, and it is read only after an
// acquire load that saw true.
bool from_then_on = false;

// This thread's own: plain values, so that reading them from operator new needs no
// initialisation, on any thread, at any point of its life.
thread_local bool excused = false;
thread_local std::size_t skipped_before_failing = 0;
thread_local std::size_t failures_left = 0;
thread_local std::size_t failures_seen = 0;
thread_local void (*before_first_failure)(void*) = nullptr;
thread_local void* before_first_failure_context = nullptr;

bool fails_on_this_thread()
{
    if (failures_left == 0)
        return false;
    // With a count of 2 and 3 skipped, requests one to three pass, four and five fail, and six
    // passes.
    if (skipped_before_failing > 0) {
        --skipped_before_failing;
        return false;
    }
    if (auto* before = before_first_failure) {
        // Allocations made by the hook itself succeed.
        before_first_failure = nullptr;
        // With failures_left at 0, a nested call from the hook returns at the first test instead
        // of using up the failures meant for the code under test.
        auto const left = failures_left;
        failures_left = 0;
        before(before_first_failure_context);
        failures_left = left;
    }
    --failures_left;
    ++failures_seen;
    return true;
}

bool fails_across_the_process(std::size_t bytes) noexcept
{
    if (!armed.load(std::memory_order_acquire) || excused)
        return false;
    // Requests that come through fail_this_one() pass 0 here, so they raise the count but not the
    // bytes.
    counted_bytes.fetch_add(bytes);
    // fetch_add hands each request its own number, so under Once no two threads can both be the
    // chosen one.
    auto const number = counted.fetch_add(1) + 1;
    auto const nth = chosen.load();
    // With nth 3, requests 1 and 2 pass and 3 fails; 4 passes under Once and fails under
    // FromThenOn.
    if (nth == 0 || number < nth || (number > nth && !from_then_on))
        return false;
    failed.store(true);
    return true;
}

}

// The hook of fail_on_this_thread() may throw from operator new, as a test's code may; what
// SQLite calls must not throw.
bool fail_this_one() noexcept { return fails_on_this_thread() || fails_across_the_process(0); }

namespace {

// As the system's operator new: the new-handler runs on a failure and is expected to throw or
// make room; the failure chosen is not retried, since the handler has done what it does.
void* allocate(std::size_t size, std::size_t alignment)
{
    // malloc(0) may return null, which the loop below would take for a failure.
    if (size == 0)
        size = 1;
    // A request failed by the thread's own countdown stops here and is not counted for arm().
    bool injected = fails_on_this_thread() || fails_across_the_process(size);
    for (;;) {
        void* block = nullptr;
        if (!injected) {
            // An alignment of 0, from the forms that name none, takes this branch too.
            if (alignment <= alignof(std::max_align_t))
                block = std::malloc(size); // NOLINT(cppcoreguidelines-no-malloc): this is the allocator
            else if (::posix_memalign(&block, alignment, size) != 0)
                block = nullptr;
        }
        if (block)
            return block;
        auto handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
        // The next pass asks the system for real, so one injected failure runs the handler once
        // and can still end with a block.
        injected = false;
    }
}

// Also swallows what a new-handler or a hook throws, since the nothrow forms may only answer null.
void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept
{
    try {
        return allocate(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

}

void arm(std::uint64_t nth, Failing failing)
{
    from_then_on = failing == Failing::FromThenOn;
    counted.store(0);
    counted_bytes.store(0);
    chosen.store(nth);
    failed.store(false);
    // Stored last, so that a thread that sees `armed` true also sees the values reset above.
    armed.store(true, std::memory_order_release);
}

std::uint64_t disarm()
{
    // The totals and `failed` stay as they are, so bytes_counted() and fired() still answer after
    // this.
    armed.store(false, std::memory_order_release);
    return counted.load();
}

std::uint64_t bytes_counted() { return counted_bytes.load(); }

bool fired() { return failed.load(); }

// Nothing here sets it back: the thread stays excused through later arm() calls.
void excuse_this_thread() { excused = true; }

void fail_on_this_thread(std::size_t count, std::size_t skipped, void (*before_failing)(void*), void* context)
{
    skipped_before_failing = skipped;
    failures_seen = 0;
    before_first_failure = before_failing;
    before_first_failure_context = context;
    failures_left = count;
}

void allow_on_this_thread()
{
    // failures_seen is kept, so the test can read failed_on_this_thread() afterwards.
    failures_left = 0;
    before_first_failure = nullptr;
}

std::size_t failed_on_this_thread() { return failures_seen; }

}

using vanto::test_support::allocation_failures::allocate;
using vanto::test_support::allocation_failures::allocate_or_null;

// NOLINTBEGIN(cppcoreguidelines-no-malloc,misc-new-delete-overloads): the program's allocator
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, std::size_t(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, std::size_t(alignment)); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate_or_null(size, 0); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate_or_null(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    return allocate_or_null(size, std::size_t(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    return allocate_or_null(size, std::size_t(alignment));
}
// free() takes blocks from both malloc and posix_memalign, so every form can ignore its size and
// alignment.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::nothrow_t const&) noexcept { std::free(block); }
void operator delete[](void* block, std::nothrow_t const&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, std::nothrow_t const&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, std::nothrow_t const&) noexcept { std::free(block); }
// NOLINTEND(cppcoreguidelines-no-malloc,misc-new-delete-overloads)
