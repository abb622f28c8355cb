#include "common/guarded.hpp"

#include <array>

namespace vanto::detail {

// Per thread, how many locks of each rank this thread holds. Only checked in debug builds:
// taking a ranked lock while holding one of the same or a higher rank is a lock-order bug.
namespace {
thread_local std::array<int, 5> held_by_rank {};
}

void note_lock_taken(LockRank rank)
{
    auto index = static_cast<int>(rank);
    if (index == 0)
        return;
    for (int higher = index; higher < static_cast<int>(held_by_rank.size()); ++higher)
        assert(held_by_rank[higher] == 0 && "ordered locks taken out of order");
    ++held_by_rank[index];
}

void note_lock_released(LockRank rank)
{
    auto index = static_cast<int>(rank);
    if (index == 0)
        return;
    --held_by_rank[index];
}

}
