#pragma once

#include "common/guarded.hpp"

#include <stdexcept>

namespace vanto::test_support {

// Leaves a lock of the shared state failed, the way a holder that unwound by exception does:
// every later lock() answers the lock's fixed failure text.
template<class T> void break_lock(Guarded<T>& guarded)
{
    try {
        (void)guarded.with([](T&) -> int { throw std::runtime_error("holder failed"); });
    } catch (std::runtime_error const&) {
    }
}

}
