#pragma once

#include "cloud/cloud_context.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"

#include <optional>
#include <string>

namespace vanto::cloud {

inline constexpr char const* APP_UPDATE_NAMESPACE = "app_update";
inline constexpr char const* APP_UPDATE_KEY = "latest";
inline constexpr char const* RELEASES_LATEST_PATH = "/api/releases/latest";

// Asks the cloud for the latest release of the given version, platform and architecture
// (blank or missing: PRODUCT_VERSION, "linux" and this machine's architecture, see
// running_platform.hpp), stores the answer with those values and
// "checkedAt" added, and answers it. Not throttled. While no cloud is configured it asks nothing,
// stores nothing and answers {"source":"not-configured","updateAvailable":false} with those keys.
Result<Json> check_app_update_body(CloudContext const& context, std::optional<std::string> const& current_version,
    std::optional<std::string> const& platform, std::optional<std::string> const& arch);

}
