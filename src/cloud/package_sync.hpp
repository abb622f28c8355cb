#pragma once

#include "cloud/cloud_context.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vanto::cloud {

inline constexpr std::int64_t PACKAGE_SYNC_INTERVAL_MS = 1'800'000;
inline constexpr char const* PACKAGE_CATALOG_PATH = "/api/overlay-packages/catalog";
inline constexpr char const* PACKAGES_NAMESPACE = "overlay_packages";
inline constexpr char const* CATALOG_KEY = "catalog";

inline constexpr char const* CATALOG_FAILED_PREFIX = "Overlay package catalog failed: ";
inline constexpr char const* DOWNLOAD_FAILED_PREFIX = "Download overlay package gagal: ";
inline constexpr char const* DOWNLOAD_URL_MISSING = "Overlay package tidak memiliki downloadUrl.";
inline constexpr char const* ZIP_DIGEST_MISSING = "Overlay package tidak memiliki zipSha256.";
inline constexpr char const* ZIP_DIGEST_MISMATCH = "Hash zip overlay package tidak cocok.";

// The PackageSyncResult, members in their declared order. While no cloud is configured an
// unthrottled run asks nothing and answers source "not-configured" with the cached counts.
Result<OrderedJson> sync_overlay_packages_body(CloudContext const& context, bool force);

// The stored PackageCatalogCache, or the default one when none is stored.
Result<Json> load_package_catalog(store::StoreRef store);

// The first cached record of the package (and version, when given), compared exactly.
Result<std::optional<Json>> find_installed_package(
    store::StoreRef store, std::string_view package_id, std::optional<std::string_view> version);

// The PackageCatalogSnapshot of the stored cache.
Result<OrderedJson> get_overlay_package_catalog_body(store::StoreRef store);

std::string format_installed_line(std::string_view package_id, std::string_view version);

}
