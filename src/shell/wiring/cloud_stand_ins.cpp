/*
 * Builds replies for cloud features from the store and from constants, without a network call. The
 * two remote configuration readers load the same stored "manifest" object and pick members through
 * helpers that turn a missing or wrongly typed member into 0, an empty text or an empty array, so
 * a failing store read is the error they hand back. The update reply needs no store at all, and
 * the sound call yields an error text in either case.
 */
#include "shell/wiring/cloud_stand_ins.hpp"

#include "app_context/config.hpp"
#include "common/text.hpp"
#include "store/kv_store.hpp"

namespace vanto {

namespace {

constexpr std::size_t MAX_SOUND_URL_BYTES = 1500;

std::string text_or_default(std::optional<std::string> const& value, std::string_view fallback)
{
    // A blank value counts as missing: "  arm64 " gives "arm64", while "   " gives the fallback.
    if (value) {
        auto trimmed = trim_white_space(*value);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::string(fallback);
}

std::int64_t integer_member(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return 0;
    return json_written_integer(*found).value_or(0);
}

std::string text_member(Json const& object, char const* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json array_member(Json const& object, char const* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_array() ? *found : Json::array();
}

Result<Json> stored_object(store::StoreRef store, char const* name_space, char const* key)
{
    auto stored = TRY(store::kv_get(store, name_space, key));
    // A missing entry and a stored value that is not an object both become an empty object, so the
    // member helpers then find nothing and give their defaults.
    if (stored && stored->is_object())
        return std::move(*stored);
    return Json::object();
}

}

OrderedJson app_update_stand_in(std::int64_t now_ms, std::optional<std::string> const& current_version,
    std::optional<std::string> const& platform, std::optional<std::string> const& arch)
{
    OrderedJson info = OrderedJson::object();
    info["checkedAt"] = now_ms;
    info["currentVersion"] = text_or_default(current_version, PRODUCT_VERSION);
    info["platform"] = text_or_default(platform, "windows");
    info["arch"] = text_or_default(arch, "x64");
    return info;
}

Result<OrderedJson> remote_config_sync_stand_in(store::StoreRef store)
{
    auto manifest = TRY(stored_object(store, "remote_config", "manifest"));
    auto last_checked_at = integer_member(manifest, "lastCheckedAt");
    OrderedJson result = OrderedJson::object();
    result["checked"] = false;
    result["changed"] = false;
    result["source"] = "no-endpoint";
    result["config_version"] = text_member(manifest, "configVersion");
    result["theme_manifest_version"] = text_member(manifest, "themeManifestVersion");
    result["last_checked_at"] = last_checked_at;
    // With no usable "lastCheckedAt" the sum starts from 0 and gives 1,800,000; a last check at
    // 1,000,000 gives 2,800,000.
    result["next_check_after"] = last_checked_at + CLOUD_THROTTLE_MS;
    result["theme_count"] = array_member(manifest, "themes").size();
    return result;
}

Result<OrderedJson> theme_cache_snapshot(store::StoreRef store)
{
    auto manifest = TRY(stored_object(store, "remote_config", "manifest"));
    OrderedJson snapshot = OrderedJson::object();
    snapshot["last_checked_at"] = integer_member(manifest, "lastCheckedAt");
    snapshot["config_version"] = text_member(manifest, "configVersion");
    snapshot["theme_manifest_version"] = text_member(manifest, "themeManifestVersion");
    // Writing the array out and parsing it again rebuilds it as an OrderedJson value.
    snapshot["themes"] = OrderedJson::parse(array_member(manifest, "themes").dump());
    return snapshot;
}

std::string play_notif_sound_stand_in(std::string_view source)
{
    auto trimmed = trim_white_space(source);
    bool web_address = trimmed.starts_with("http://") || trimmed.starts_with("https://");
    if (!web_address || trimmed.size() > MAX_SOUND_URL_BYTES)
        return SOUND_URL_INVALID;
    return NATIVE_SOUND_UNAVAILABLE;
}

}
