#pragma once

#include "common/app_error.hpp"
#include "store/database.hpp"
#include "store/sealed_payload.hpp"

#include <cstdint>
#include <string_view>

namespace vanto::store::detail {

// kv_put_unless_unreadable for a caller that holds the database lock and has sealed the value
// already: stores `sealed` unless the entry exists and no longer opens under `cipher`, and
// answers whether it stored it.
Result<bool> put_sealed_unless_unreadable(Database& database, PayloadCipher const& cipher, std::string_view name_space,
    std::string_view key, ByteString const& sealed, std::int64_t now_ms);

}
