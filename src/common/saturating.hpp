#pragma once

#include <cstdint>
#include <limits>

namespace vanto {

// a + b clamped to the signed 64-bit range, for stored times and counters that must not wrap.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}
