#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto::store {

// Namespaced JSON values, sealed on write and opened on read. Every operation takes the
// database lock once ("Database lock failed." when it is broken) and, except kv_update,
// never while sealing.

// The value, or nothing when the entry does not exist.
Result<std::optional<Json>> kv_get(StoreRef store, std::string_view name_space, std::string_view key);

// Inserts or replaces the entry.
Result<void> kv_put(StoreRef store, std::string_view name_space, std::string_view key, Json const& value);

// Succeeds whether or not the entry existed.
Result<void> kv_delete(StoreRef store, std::string_view name_space, std::string_view key);

// Reads the entry, lets `change` edit it and stores it back when `change` answers true, all
// under one hold of the database lock, so that no write made in between is overwritten with
// an older copy. Opening and sealing happen under the lock here; keep `change` short and
// free of other locks. Answers whether the entry was stored: false when it does not exist
// or `change` left it as it was.
Result<bool> kv_update(StoreRef store, std::string_view name_space, std::string_view key,
    std::function<bool(Json&)> const& change);

using KvEntries = std::vector<std::pair<std::string, Json>>;

// Every entry of the namespace in the database's order. An entry that no longer opens
// (sealed under an earlier key, damaged) is left out and named in the log, so that one bad
// entry does not hide the others for ever.
Result<KvEntries> kv_list_namespace(StoreRef store, std::string_view name_space);

}
