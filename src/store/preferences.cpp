/*
 * Keeps the web pages' settings as sealed records in the kv table. Reading, sizing, writing and
 * removing all derive the entry's key through preference_storage_key, so they meet at the same row
 * for the same pair of names. The JSON answers echo the names as the caller gave them, not the
 * sanitised key.
 */
#include "store/preferences.hpp"

#include "common/text.hpp"
#include "store/kv_store.hpp"

namespace vanto::store {

namespace {

constexpr char const* DELETE_PREFERENCE = "DELETE FROM kv WHERE namespace = ?1 AND key = ?2";

Json reply(bool ok, std::string_view name_space, std::string_view key)
{
    return Json { { "ok", ok }, { "namespace", name_space }, { "key", key } };
}

}

std::string default_pref_namespace() { return "preferences"; }
std::string default_pref_key() { return "key"; }

std::string preference_storage_key(std::string_view name_space, std::string_view key)
{
    // With both parts blank of usable text the defaults step in, so the fallback entry is
    // "preferences:key".
    return sanitize_segment(name_space, default_pref_namespace()) + ":" + sanitize_segment(key, default_pref_key());
}

Result<Json> read_preference(StoreRef store, std::string_view name_space, std::string_view key)
{
    // A record sealed under a key that was replaced reads as absent until the page writes it.
    auto stored = TRY(kv_get_readable(store, PREFERENCES_NAMESPACE, preference_storage_key(name_space, key)));
    auto answer = reply(stored.has_value(), name_space, key);
    // This is the whole stored record, so the page's own value sits one level deeper, under
    // "value" again; write_preference answers with the bare value instead.
    answer["value"] = stored ? std::move(*stored) : Json(nullptr);
    return answer;
}

Result<std::uint64_t> stored_preference_size(StoreRef store, std::string_view name_space, std::string_view key)
{
    return kv_stored_size(store, PREFERENCES_NAMESPACE, preference_storage_key(name_space, key));
}

Result<Json> write_preference(StoreRef store, std::string_view name_space, std::string_view key, Json value)
{
    auto updated_at = store.clock.unix_ms();
    // The value is copied here because the answer below still needs it; only that last use may
    // move it.
    Json record { { "value", value }, { "updatedAt", updated_at } };
    TRY(kv_put(store, PREFERENCES_NAMESPACE, preference_storage_key(name_space, key), record));
    auto answer = reply(true, name_space, key);
    answer["value"] = std::move(value);
    answer["updatedAt"] = updated_at;
    return answer;
}

Result<Json> remove_preference(StoreRef store, std::string_view name_space, std::string_view key)
{
    // Named rather than passed inline, so that the view bound below stays valid until the
    // statement has run.
    auto storage_key = preference_storage_key(name_space, key);
    {
        auto database = TRY(store.db.lock());
        auto statement = TRY(database->prepare(DELETE_PREFERENCE));
        statement.bind(1, std::string_view(PREFERENCES_NAMESPACE)).bind(2, std::string_view(storage_key));
        TRY(statement.run());
    }
    // Reached with the statement finished and the lock released; the number of deleted rows is not
    // looked at.
    return reply(true, name_space, key);
}

PreferenceBody parse_preference_body(Json const& body)
{
    PreferenceBody parsed {
        .name_space = string_member_trimmed_or(body, "namespace", default_pref_namespace()),
        .key = string_member_trimmed_or(body, "key", default_pref_key()),
        .value = nullptr,
    };
    if (body.is_object()) {
        if (auto value = body.find("value"); value != body.end())
            parsed.value = *value;
    }
    return parsed;
}

}
