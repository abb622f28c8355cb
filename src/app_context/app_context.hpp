#pragma once

#include "app_context/access_table.hpp"
#include "app_context/asset_table.hpp"
#include "app_context/config.hpp"
#include "app_context/permissions.hpp"
#include "common/app_error.hpp"
#include "platform/shell/icon_image.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vanto {

// Everything fixed at build time that the shell needs before the first window exists. Built
// once, handed to the shell by move, and never changed afterwards.
struct AppContext {
    AppConfig config;
    AppPackageInfo package_info;
    std::optional<IconImage> default_window_icon;
    std::optional<IconImage> tray_icon;
    PermissionManifests permission_manifests;
    std::shared_ptr<CommandAccessTable const> access_table;
    std::unique_ptr<EmbeddedAssets const> assets;
    std::optional<std::vector<std::string>> page_scripts;
};

// Assembles the context around the generated asset table. An error means that a compiled-in
// text (development URL, version, origin or window pattern) did not parse: a defect of the
// build, after which start-up ends with exit code 101 before any window exists.
Result<AppContext> build_app_context(EmbeddedAssetTable assets);

}
