#pragma once

#include "cloud/cloud_context.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vanto::cloud {

inline constexpr char const* REMOTE_CONFIG_NAMESPACE = "remote_config";
inline constexpr char const* REMOTE_CONFIG_KEY = "manifest";
inline constexpr char const* REMOTE_CONFIG_URL_VARIABLE = "VANTO_REMOTE_CONFIG_URL";
inline constexpr std::int64_t REMOTE_CONFIG_INTERVAL_MS = 1'800'000;
// A stalled host must not hold the start-up task for ever, nor a huge reply fill memory.
inline constexpr std::chrono::milliseconds REMOTE_CONFIG_TIMEOUT { 15'000 };
inline constexpr std::size_t MAX_REMOTE_CONFIG_BYTES = 8 * 1024 * 1024;

// Fetches the remote configuration named by VANTO_REMOTE_CONFIG_URL (read on every call) at
// most once every 30 minutes unless forced, with the stored entity tag; answers the
// RemoteConfigSyncResult.
Result<OrderedJson> sync_remote_config_body(CloudContext const& context, bool force);

// The ThemeCacheSnapshot of the stored remote configuration.
Result<OrderedJson> get_theme_catalog_body(store::StoreRef store);

}
