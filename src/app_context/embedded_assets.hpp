#pragma once

#include "app_context/asset_table.hpp"

namespace vanto {

// The front end that this build embeds (target vanto_embedded_assets): the output of the
// front end's build, or the small stand-in folder while there is no front end to build.
EmbeddedAssetTable embedded_asset_table();

}
