#include "support/failing_allocator.hpp"

#include <cstdlib>
#include <sqlite3.h>

namespace vanto::test_support::allocation_failures {

namespace {

// SQLite's own allocator, with the same failure. Installed before main, when SQLite is not yet
// initialised (configuring it later is refused).
sqlite3_mem_methods system_methods {};

void* sqlite_malloc(int size) { return fail_this_one() ? nullptr : system_methods.xMalloc(size); }
void* sqlite_realloc(void* block, int size) { return fail_this_one() ? nullptr : system_methods.xRealloc(block, size); }

[[maybe_unused]] bool const sqlite_wrapped = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &system_methods) != SQLITE_OK)
        std::abort();
    auto methods = system_methods;
    methods.xMalloc = sqlite_malloc;
    methods.xRealloc = sqlite_realloc;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK)
        std::abort();
    return true;
}();

}

}
