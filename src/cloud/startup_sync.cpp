#include "cloud/startup_sync.hpp"

#include "cloud/package_sync.hpp"
#include "cloud/remote_config.hpp"
#include "cloud/update_check.hpp"

namespace vanto::cloud {

void startup_sync_task(CloudContext const& context)
{
    (void)check_app_update_body(context, std::nullopt, std::nullopt, std::nullopt);
    (void)sync_remote_config_body(context, false);
    (void)sync_overlay_packages_body(context, false);
}

}
