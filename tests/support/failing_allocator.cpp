#include "support/failing_allocator.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vanto::test_support::allocation_failures {

namespace {

std::atomic<bool> armed { false };
std::atomic<std::uint64_t> counted { 0 };
std::atomic<std::uint64_t> chosen { 0 };
std::atomic<bool> failed { false };
thread_local bool excused = false;
bool from_then_on = false;

}

bool fail_this_one() noexcept
{
    if (!armed.load(std::memory_order_acquire) || excused)
        return false;
    auto const number = counted.fetch_add(1) + 1;
    auto const nth = chosen.load();
    if (nth == 0 || number < nth || (number > nth && !from_then_on))
        return false;
    failed.store(true);
    return true;
}

namespace {

// As the system's operator new: the new-handler runs on a failure and is expected to throw or
// make room; the failure chosen is not retried, since the handler has done what it does.
void* allocate(std::size_t size, std::size_t alignment)
{
    if (size == 0)
        size = 1;
    bool injected = fail_this_one();
    for (;;) {
        void* block = nullptr;
        if (!injected) {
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
        injected = false;
    }
}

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
    chosen.store(nth);
    failed.store(false);
    armed.store(true, std::memory_order_release);
}

std::uint64_t disarm()
{
    armed.store(false, std::memory_order_release);
    return counted.load();
}

bool fired() { return failed.load(); }

void excuse_this_thread() { excused = true; }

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
