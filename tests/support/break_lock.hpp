#pragma once

#include "common/guarded.hpp"

#include <stdexcept>
#include <utility>

namespace vanto::test_support {

// Leaves a lock of the shared state failed, the way a holder that unwound by exception does:
// every later lock() answers the lock's fixed failure text. A value that would recover at the
// next lock (a database connection) is first moved away, so that nothing is left to recover.
template<class T> void break_lock(Guarded<T>& guarded)
{
    try {
        (void)guarded.with([](T& value) -> int {
            if constexpr (RecoversAfterUnwind<T>) {
                T gone = std::move(value);
            }
            throw std::runtime_error("holder failed");
        });
    } catch (std::runtime_error const&) {
    }
}

}
