#pragma once

#include "common/app_error.hpp"
#include "store/database.hpp"

#include <string>

namespace vanto::store {

// What a key made at this start leaves unreadable: every sealed value stored before it,
// counted rather than opened (none of them can have been sealed under a key made a moment
// ago), e.g. "5 settings entries (client 1, dock 1, preferences 3) and 12 stored live
// events", or "nothing" for a database without sealed values. Names namespaces only: keys
// may hold what a viewer typed.
Result<std::string> describe_rows_sealed_before_new_key(Database& database);

}
