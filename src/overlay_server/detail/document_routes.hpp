#pragma once

#include "overlay_server/router.hpp"

// The routes of the stored documents the pages read and change: the dashboard document (read,
// replaced whole, changed by a page's patch, and what waits to be stored) and an overlay's
// configuration.
namespace vanto::overlay::detail {

RouteOutcome read_app_state(
    OverlayContext const& context, OverlayRequest const& request, StoredReadPermit const& permit);
RouteOutcome store_app_state(OverlayContext const& context, OverlayRequest const& request);
RouteOutcome patch_app_state(OverlayContext const& context, OverlayRequest const& request);
RouteOutcome kept_app_state_changes(OverlayContext const& context, OverlayRequest const& request);
RouteOutcome read_overlay_config(
    OverlayContext const& context, OverlayRequest const& request, StoredReadPermit const& permit);
RouteOutcome put_overlay_config(OverlayContext const& context, OverlayRequest const& request);

}
