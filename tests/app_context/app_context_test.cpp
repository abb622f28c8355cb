#include "app_context/app_context.hpp"
#include "app_context/default_icon.hpp"
#include "app_context/fixture_assets.hpp"
#include "app_context/windows.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace vanto;

TEST(BuildConfiguration, CarriesTheProgramsIdentityAndPackageInformation)
{
    auto built = build_configuration();
    ASSERT_TRUE(built) << built.error().text();
    auto const& config = built->config;
    EXPECT_EQ(config.product_name, "VANTO Vovodu Zozurez");
    EXPECT_EQ(config.version, "0.1.15");
    EXPECT_EQ(config.identifier, "com.vanto.stream-overlay");
    EXPECT_EQ(config.identifier.size(), 24u);
    ASSERT_TRUE(config.development_url);
    EXPECT_EQ(config.development_url->text, "http://localhost:3000/");
    EXPECT_EQ(config.development_url->parts.scheme, "http");
    EXPECT_EQ(config.development_url->parts.host, "localhost");
    EXPECT_EQ(config.development_url->parts.port, "3000");
    EXPECT_EQ(config.development_url->parts.path, "/");
    EXPECT_EQ(config.frontend_directory, "../out");
    EXPECT_EQ(
        config.bundle_icons, (std::vector<std::string> { "icons/icon.icns", "icons/icon.png", "icons/icon.ico" }));
    EXPECT_FALSE(config.content_security_policy);
    EXPECT_FALSE(config.tray_icon);
    EXPECT_TRUE(config.facility_settings.empty());

    auto const& package = built->package_info;
    EXPECT_EQ(package.name, "VANTO Vovodu Zozurez");
    EXPECT_EQ(package.version, (SemanticVersion { 0, 1, 15, "", "" }));
    EXPECT_EQ(package.version.to_string(), "0.1.15");
    EXPECT_EQ(package.authors, "VANTO");
    EXPECT_EQ(package.description, "VANTO Vovodu Zozurez desktop shell");
    EXPECT_EQ(package.package_name, "vanto-desktop");
}

TEST(SemanticVersion, ParsesReleasesAndRefusesOtherText)
{
    EXPECT_EQ(parse_semantic_version("1.2.3-beta.1+build.5"), (SemanticVersion { 1, 2, 3, "beta.1", "build.5" }));
    for (auto text : { "", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "-1.2.3" })
        EXPECT_FALSE(parse_semantic_version(text)) << text;
}

TEST(ApplicationWindows, MainThenDockControlBothHiddenAndCentred)
{
    auto windows = application_windows();
    ASSERT_EQ(windows.size(), 2u);
    auto const& main = windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, WindowPage::app("tiktok.html"));
    EXPECT_EQ(main.title, "VANTO Vovodu Zozurez");
    EXPECT_EQ(main.width, 1000);
    EXPECT_EQ(main.height, 800);
    EXPECT_EQ(main.min_width, 1000);
    EXPECT_EQ(main.min_height, 800);
    auto const& dock = windows[1];
    EXPECT_EQ(dock.label, "dock-control");
    EXPECT_EQ(dock.page, WindowPage::app("dock-dialog.html"));
    EXPECT_EQ(dock.title, "VANTO Dock Control");
    EXPECT_EQ(dock.width, 660);
    EXPECT_EQ(dock.height, 760);
    EXPECT_EQ(dock.min_width, 520);
    EXPECT_EQ(dock.min_height, 620);
    for (auto const& window : windows) {
        EXPECT_TRUE(window.centered);
        EXPECT_FALSE(window.visible);
        EXPECT_TRUE(window.create_at_start);
        EXPECT_TRUE(window.resizable);
        EXPECT_TRUE(window.decorations);
        EXPECT_TRUE(window.shadow);
        EXPECT_FALSE(window.skip_taskbar);
        EXPECT_FALSE(window.max_width);
        EXPECT_FALSE(window.x);
    }
    EXPECT_TRUE(std::ranges::none_of(windows, [](auto const& window) { return window.label == "splashscreen"; }));
}

TEST(DefaultWindowIcon, IsA16By16DiscWithSmoothedRim)
{
    auto icon = default_window_icon();
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    ASSERT_EQ(icon.rgba.size(), 1024u);
    int transparent = 0;
    int opaque = 0;
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
        transparent += icon.rgba[i] == 0;
        opaque += icon.rgba[i] == 255;
    }
    EXPECT_EQ(transparent, 48);
    EXPECT_EQ(opaque, 148);
    auto pixel = [&](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 16 + x) * 4), 4); };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(8, 8)[0], 255); // inside the triangle: white
    EXPECT_EQ(pixel(8, 8)[3], 255);
    EXPECT_EQ(pixel(3, 8)[0], 0); // beside it: the black disc
    EXPECT_EQ(pixel(3, 8)[3], 255);
    // The record refers to read-only data rather than a copy.
    EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data());
}

TEST(BuildAppContext, AssemblesEveryPartOnce)
{
    auto table = fixture_asset_table();
    auto context = build_app_context(table);
    ASSERT_TRUE(context) << context.error().text();
    EXPECT_EQ(context->config.windows.size(), 2u);
    EXPECT_EQ(context->package_info.version.to_string(), "0.1.15");
    ASSERT_TRUE(context->default_window_icon);
    EXPECT_EQ(context->default_window_icon->rgba.size(), 1024u);
    EXPECT_FALSE(context->tray_icon);
    EXPECT_FALSE(context->page_scripts);
    ASSERT_TRUE(context->access_table);
    EXPECT_EQ(context->access_table->allowed_commands().size(), 36u);
    EXPECT_TRUE(context->permission_manifests.contains(std::string(APP_MANIFEST_KEY)));
    ASSERT_TRUE(context->assets);
    context->assets->setup_assets();
    EXPECT_EQ(context->assets->table().entries.data(), table.entries.data());
    auto page = resolve_asset(*context->assets, "tiktok.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/tiktok.html");
}
