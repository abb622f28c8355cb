#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// FIXME: the update check, the remote configuration and notification sounds are not built
// yet. Until they are, their commands answer from what the store holds and from the
// program's defaults (no remote configuration address), without going to the network.
namespace vanto {

inline constexpr char const* RUNTIME_API_VERSION = "overlay-runtime-v1";
inline constexpr std::int64_t CLOUD_THROTTLE_MS = 1'800'000;
inline constexpr char const* SOUND_URL_INVALID = "URL sound tidak valid.";
inline constexpr char const* NATIVE_SOUND_UNAVAILABLE = "Native sound fallback belum tersedia untuk platform ini.";

// {checkedAt, currentVersion, platform, arch} with the defaults PRODUCT_VERSION, "windows", "x64"
// for arguments that are missing or blank.
OrderedJson app_update_stand_in(std::int64_t now_ms, std::optional<std::string> const& current_version,
    std::optional<std::string> const& platform, std::optional<std::string> const& arch);

// The RemoteConfigSyncResult of a program without a remote configuration address.
Result<OrderedJson> remote_config_sync_stand_in(store::StoreRef store);
// The ThemeCacheSnapshot of the stored "remote_config" / "manifest".
Result<OrderedJson> theme_cache_snapshot(store::StoreRef store);

// The error text of play_notif_sound: the address check, then the missing native player.
std::string play_notif_sound_stand_in(std::string_view source);

}
