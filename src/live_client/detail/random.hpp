#pragma once

#include <random>

namespace vanto::live::detail {

// The calling thread's own generator, seeded once from the system's entropy source.
inline std::mt19937_64& thread_random()
{
    thread_local std::mt19937_64 generator { [] {
        std::random_device device;
        std::seed_seq seed { device(), device(), device(), device() };
        return std::mt19937_64(seed);
    }() };
    return generator;
}

}
