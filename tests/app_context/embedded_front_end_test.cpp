#include "app_context/embedded_assets.hpp"

#include <gtest/gtest.h>

using namespace vanto;

// The front end this build embeds: every stream decompresses, and the pages the windows
// load are there.
TEST(EmbeddedFrontEnd, EveryEntryDecompressesAndTheWindowPagesExist)
{
    EmbeddedAssets assets(embedded_asset_table());
    std::size_t scripts = 0;
    for (auto const& [key, stored] : assets.iterate_assets()) {
        EXPECT_TRUE(key.starts_with('/')) << key;
        EXPECT_TRUE(assets.get_embedded_asset(key)) << key;
        scripts += key.ends_with(".js");
    }
    EXPECT_EQ(assets.script_hashes_for("/index.html").size(), scripts);
    EXPECT_TRUE(assets.get_embedded_asset("/index.html"));
    if (assets.table().entries.size() > 1) {
        EXPECT_TRUE(assets.get_embedded_asset("/tiktok.html"));
        EXPECT_TRUE(assets.get_embedded_asset("/dock-dialog.html"));
    }
}
