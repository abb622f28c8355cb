#include "common/allocator_settings.hpp"

#include <algorithm>
#include <atomic>
#include <malloc.h>
#include <mutex>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <utility>

namespace vanto {

namespace {

// Replies of hundreds of kilobytes are built and freed many times a second; below this size
// they stay in the allocator's arenas instead of being mapped and unmapped each time. Larger
// blocks (request bodies of a megabyte or two) are mapped on their own and go back to the
// system as soon as they are freed. The fixed threshold also keeps glibc from raising it
// after the first large block is freed, which would leave every later one in the arenas.
constexpr int MAPPED_BLOCK_BYTES = 1024 * 1024;
// Free memory at the top of an arena is kept up to this size. Each thread that handles
// requests gets an arena of its own, and malloc_trim() never shrinks the top of such an
// arena: only a free in that arena does, once the top has reached this size. A large body
// leaves its handler's arena with about a megabyte of free top (the steps of a growing text
// below the mapping size), so a threshold above that kept it resident in every arena for
// good: 50 to 70 MB after a burst on 48 handlers. At the mapping size, the top goes back at
// the end of such a request, while a reply below the mapping size still finds its room kept.
constexpr int KEPT_ARENA_TOP_BYTES = MAPPED_BLOCK_BYTES;
// Each arena past the main one reserves this much address space on a 64-bit system, however
// little of it is used. Under an address-space limit the user set, arenas for dozens of
// threads would take it all, and a body of a megabyte or two could no longer be allocated.
constexpr rlim_t ARENA_RESERVED_BYTES = 64ULL * 1024 * 1024;
// The share of such a limit that arenas may reserve; the rest is for what is allocated,
// thread stacks and mapped blocks.
constexpr rlim_t ARENA_SHARE_DIVISOR = 4;

// Room enough for what a failure's unwinding allocates: when the allocator cannot grow its
// heap it maps at least a megabyte at a time. Address space only, never touched, so it costs
// no memory, but it counts against an address-space limit, which is where allocations fail.
constexpr std::size_t ALLOCATION_RESERVE_BYTES = 4 * 1024 * 1024;

// The reserve, and the failures unwinding. The lock makes giving the reserve up and counting
// the failure that gave it up one step, and so is checking the count and taking it back: a
// thread can never take it back between the two.
std::mutex reserve_mutex;
void* allocation_reserve = nullptr;
std::atomic<int> failures_unwinding { 0 };
// Whether the reserve is held, read without the lock by the regular paths that take it back,
// which run for every connection: set and cleared under the lock with the reserve itself.
std::atomic<bool> reserve_held { false };

// The allocator's new-handler: gives the reserve up, then fails the allocation as it would
// have failed anyway. The failure is counted before the lock goes.
[[noreturn]] void give_up_reserve_and_fail()
{
    std::lock_guard lock(reserve_mutex);
    if (void* held = std::exchange(allocation_reserve, nullptr))
        ::munmap(held, ALLOCATION_RESERVE_BYTES);
    reserve_held.store(false);
    throw AllocationFailure();
}

// How many arenas fit the address-space limit; nothing when there is no limit.
std::optional<int> arenas_within_address_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    auto const arenas = limit.rlim_cur / ARENA_SHARE_DIVISOR / ARENA_RESERVED_BYTES;
    return static_cast<int>(std::clamp<rlim_t>(arenas, 1, 64));
}

}

void keep_freed_memory_for_reuse()
{
    mallopt(M_MMAP_THRESHOLD, MAPPED_BLOCK_BYTES); // NOLINT(concurrency-mt-unsafe): no other thread yet
    mallopt(M_TRIM_THRESHOLD, KEPT_ARENA_TOP_BYTES); // NOLINT(concurrency-mt-unsafe): no other thread yet
    if (auto arenas = arenas_within_address_limit())
        mallopt(M_ARENA_MAX, *arenas); // NOLINT(concurrency-mt-unsafe): no other thread yet
}

void keep_reserve_for_allocation_failures()
{
    hold_allocation_reserve();
    std::set_new_handler(give_up_reserve_and_fail);
}

AllocationFailure::AllocationFailure() noexcept { failures_unwinding.fetch_add(1); }

AllocationFailure::AllocationFailure(AllocationFailure const& other) noexcept
    : std::bad_alloc(other)
{
    failures_unwinding.fetch_add(1);
}

AllocationFailure::~AllocationFailure()
{
    if (failures_unwinding.fetch_sub(1) == 1)
        hold_allocation_reserve();
}

bool hold_allocation_reserve()
{
    if (reserve_held.load())
        return true;
    std::lock_guard lock(reserve_mutex);
    if (allocation_reserve)
        return true;
    if (failures_unwinding.load() > 0)
        return false;
    void* mapped
        = ::mmap(nullptr, ALLOCATION_RESERVE_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    allocation_reserve = mapped;
    reserve_held.store(true);
    return true;
}

bool allocation_reserve_held()
{
    std::lock_guard lock(reserve_mutex);
    return allocation_reserve != nullptr;
}

}
