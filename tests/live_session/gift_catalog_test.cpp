/*
 * Checks the gift catalogue JSON built from the default list, and the key that identifies each
 * gift in it.
 */
#include "live_session/gift_catalog.hpp"
#include "live_session/gift_values.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

TEST(GiftCatalog, EntriesFromTheDefaultList)
{
    auto catalog = gift_catalog_json(77);
    ASSERT_EQ(catalog["gifts"].size(), 412u);
    EXPECT_EQ(catalog["gifts"], catalog["items"]);
    EXPECT_EQ(catalog["updatedAt"], 77);
    auto const& first = catalog["gifts"][0];
    EXPECT_EQ(first["key"], "rurar-rose-0");
    EXPECT_EQ(first["giftName"], "Rose");
    EXPECT_EQ(first["diamondCount"], 1);
    EXPECT_EQ(first["giftId"], "");
    EXPECT_EQ(first["localImageUrl"], "");
    EXPECT_TRUE(first["remoteImageUrl"].get<std::string>().starts_with("https://"));
    // The trailing number is the position in the list, and repeated hyphens are not merged.
    EXPECT_EQ(catalog["gifts"][4]["key"], "rurar-you--re-awesome-4");
    // Without an id or a usable name, the position alone makes the key; a trimmed id wins over
    // both.
    EXPECT_EQ(gift_catalog_key("", "日本語", 9), "gift-9");
    EXPECT_EQ(gift_catalog_key(" 5655 ", "Rose", 1), "5655");
}

}
}
