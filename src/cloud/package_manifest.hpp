#pragma once

#include "common/app_error.hpp"
#include "common/http_contract.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <filesystem>

namespace vanto::cloud {

inline constexpr char const* PACKAGE_ID_MISSING = "Overlay package tidak memiliki packageId.";
inline constexpr char const* PACKAGE_VERSION_MISSING = "Overlay package tidak memiliki version.";

// The InstalledOverlayPackage record of a verified manifest installed in `install_dir`
// (which only supplies "cachePath"; nothing is read from the disk).
Result<Json> parse_package_manifest(
    std::filesystem::path const& install_dir, Json const& manifest, Json const& entry, std::int64_t now_ms);

}
