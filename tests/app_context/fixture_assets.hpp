#pragma once

#include "app_context/asset_table.hpp"

namespace vanto {

// Generated from tests/app_context/fixture_assets by the asset-table generator.
EmbeddedAssetTable fixture_asset_table();

}
