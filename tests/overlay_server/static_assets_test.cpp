#include "overlay_fixture.hpp"
#include "overlay_server/static_assets.hpp"

#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using namespace vanto::overlay::test_fixture;

using StaticAssets = OverlayFixture;

}

TEST_F(StaticAssets, ServesOnlyFilesInsideTheAssetFolders)
{
    write_file(dir.path() / "assets" / "images" / "default" / "logo.png", "PNGDATA");
    write_file(dir.path() / "static-overlays" / "bg.webp", "WEBP");
    write_file(dir.path() / "secret" / "vanto-local.key", "KEY");
    write_file(dir.path() / "vanto.db", "DB");
    fs::create_symlink(dir.path() / "vanto.db", dir.path() / "assets" / "link.png");
    Json items = Json::array({
        Json { { "id", "logo" } },
        Json {
            { "id", "logo" }, { "sourcePath", (dir.path() / "assets" / "images" / "default" / "logo.png").string() } },
        Json { { "id", "bg" }, { "sourcePath", (dir.path() / "static-overlays" / "bg.webp").string() } },
        Json { { "id", "key" }, { "sourcePath", (dir.path() / "secret" / "vanto-local.key").string() } },
        Json { { "id", "db" }, { "sourcePath", (dir.path() / "assets" / ".." / "vanto.db").string() } },
        Json { { "id", "link" }, { "sourcePath", (dir.path() / "assets" / "link.png").string() } },
        Json { { "id", "" }, { "sourcePath", (dir.path() / "static-overlays" / "bg.webp").string() } },
    });
    context.services.shell.store_app_state(std::nullopt, Json { { "staticOverlay", { { "items", items } } } }).value();

    auto logo = route("GET", "/api/static-overlay/asset/logo");
    ASSERT_TRUE(logo.handled());
    EXPECT_EQ(logo.response->content_type, "image/png");
    EXPECT_EQ(logo.response->body, "PNGDATA");
    EXPECT_EQ(route("GET", "/api/static-overlay/asset/bg").response->content_type, "image/webp");
    EXPECT_TRUE(route("GET", "/api/static-overlay/asset/").handled());
    for (char const* refused : { "key", "db", "link", "LOGO", "missing" })
        EXPECT_FALSE(route("GET", std::string("/api/static-overlay/asset/") + refused).handled()) << refused;
    EXPECT_FALSE(route("GET", "/api/static-overlay/asset/logo?sid=other").handled());
}

TEST_F(StaticAssets, LocalDomainStatus)
{
    EXPECT_EQ(get_local_domain_status_body(context),
        (Json { { "active", false }, { "domain", "vanto.localhost" }, { "fallbackOrigin", "http://127.0.0.1:18991" },
            { "lastError", "" }, { "origin", "http://vanto.localhost:18991" }, { "port", 18991 } }));
}
