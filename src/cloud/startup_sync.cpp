#include "cloud/startup_sync.hpp"

#include "cloud/package_sync.hpp"
#include "cloud/remote_config.hpp"
#include "cloud/update_check.hpp"

namespace vanto::cloud {

void startup_sync_task(CloudContext const& context)
{
    // Start-up goes on without the cloud; each step stores what it got, and a failed one is
    // tried again by the pages or at the next start.
    context.store.log_if_failed(
        check_app_update_body(context, std::nullopt, std::nullopt, std::nullopt), "start-up update check");
    context.store.log_if_failed(sync_remote_config_body(context, false), "start-up remote config sync");
    context.store.log_if_failed(sync_overlay_packages_body(context, false), "start-up overlay package sync");
}

}
