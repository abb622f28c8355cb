/*
 * Declares the reading and saving of an overlay's JSON configuration, both through an
 * OverlayContext and both reporting failure in their Result; the read also demands a
 * StoredReadPermit, and its sid, overlay id and cfg may each be absent.
 */
#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "overlay_server/context.hpp"

#include <optional>
#include <string>

namespace vanto::overlay {

inline constexpr char const* OVERLAY_CONFIG_NAMESPACE = "overlay_config";

std::string overlay_config_key(std::string_view sid, std::string_view overlay_id, std::string_view cfg);
// The stored configuration; read only with the permit of its route's read.
Result<Json> get_overlay_config(OverlayContext const& context, StoredReadPermit const& permit,
    std::optional<std::string> const& sid, std::optional<std::string> const& overlay_id,
    std::optional<std::string> const& cfg);
Result<Json> save_overlay_config(OverlayContext const& context, Json const& body);

}
