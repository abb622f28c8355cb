#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vanto::store {

// Free-form settings of the web pages, kept as kv entries of the namespace "preferences"
// under "<namespace>:<key>", each part sanitised. Each stored record is
// {"updatedAt": Unix ms, "value": any JSON}.
inline constexpr char const* PREFERENCES_NAMESPACE = "preferences";

std::string default_pref_namespace();
std::string default_pref_key();

// sanitize_segment(namespace, "preferences") + ":" + sanitize_segment(key, "key").
std::string preference_storage_key(std::string_view name_space, std::string_view key);

// {"key", "namespace", "ok": whether an entry exists, "value": the stored record or null}.
Result<Json> read_preference(StoreRef store, std::string_view name_space, std::string_view key);

// The size of the preference's entry as stored (0 when there is none), without reading it.
Result<std::uint64_t> stored_preference_size(StoreRef store, std::string_view name_space, std::string_view key);

// Stores {value, updatedAt: now}; answers {"key", "namespace", "ok": true, "updatedAt", "value"}.
Result<Json> write_preference(StoreRef store, std::string_view name_space, std::string_view key, Json value);

// Deletes the entry; answers {"key", "namespace", "ok": true} whether or not it existed.
Result<Json> remove_preference(StoreRef store, std::string_view name_space, std::string_view key);

struct PreferenceBody {
    std::string name_space;
    std::string key;
    Json value;
};

// The PUT /api/preferences body: "namespace" and "key" when they are strings that are not
// blank (taken trimmed), else the defaults; "value" copied, null when absent. Never fails.
PreferenceBody parse_preference_body(Json const& body);

}
