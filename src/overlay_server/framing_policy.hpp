#pragma once

#include "overlay_server/services.hpp"

#include <string>
#include <utility>
#include <vector>

// Who may frame what the server sends: beside the origin gate, which says who may ask.
namespace vanto::overlay {

// The headers that say who may frame the asset. The desktop shell's dock window frames the
// dock control center from the shell's own page origin, so that page alone also names that
// origin. X-Frame-Options cannot name a second origin (SAMEORIGIN refuses the dock window),
// so that page goes without it and relies on the CSP.
std::vector<std::pair<std::string, std::string>> frame_headers(EmbeddedAsset const& asset);

}
