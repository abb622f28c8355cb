/*
 * Assembles the start-up context from configuration, assets, permissions and icon, passing on the
 * first error. The tray icon and page scripts are left unset here.
 */
#include "app_context/app_context.hpp"

#include "app_context/default_icon.hpp"

namespace vanto {

Result<AppContext> build_app_context(EmbeddedAssetTable assets)
{
    auto built = TRY(build_configuration());

    AppContext context;
    context.config = std::move(built.config);
    context.assets = std::make_unique<EmbeddedAssets const>(assets);
    context.package_info = std::move(built.package_info);
    // Must be filled before the access table, which is resolved against it.
    context.permission_manifests = permission_manifests();
    context.access_table = std::make_shared<CommandAccessTable const>(
        TRY(build_command_access_table(application_access_grant(), context.permission_manifests)));
    context.default_window_icon = default_window_icon();
    return context;
}

}
