/*
 * Declares the claim and release of a dock client's audio lease.
 */
#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/context.hpp"

#include <vector>

namespace vanto::overlay {

// A claim cuts longer ids to this length instead of refusing them.
inline constexpr std::size_t MAX_DOCK_CLIENT_ID_CHARS = 96;

Result<Json> claim_dock_audio_lease(OverlayContext const& context, Json const& body);
Result<Json> release_dock_audio_lease(OverlayContext const& context, Json const& body);

}
