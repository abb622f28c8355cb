/*
 * Checks the parts that make up the application context: the build configuration, URL and version
 * parsing, the window definitions, the default icon and the command access table. The earlier
 * tests take one part at a time and compare its fields with fixed values or with a related part.
 * The last test builds the whole context from the fixture assets and holds it against the same
 * parts built separately. Builders that can fail are asserted before use, with their error text
 * printed, because the lines after them dereference the result.
 */
#include "app_context/access_table.hpp"
#include "app_context/app_context.hpp"
#include "app_context/default_icon.hpp"
#include "app_context/fixture_assets.hpp"
#include "app_context/permissions.hpp"
#include "app_context/windows.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace vanto;

namespace {

// Reduces a table to its command names so that two tables can be compared with one EXPECT_EQ. The
// contexts are dropped, so equal sets say nothing about where each command is allowed.
std::set<std::string> command_names(CommandAccessTable const& table)
{
    std::set<std::string> names;
    for (auto const& [name, contexts] : table.allowed_commands())
        names.insert(name);
    return names;
}

}

// The program's identity comes from the build: the version is the project's, and the package
// record repeats the configuration instead of carrying its own texts.
TEST(BuildConfiguration, IdentityComesFromTheBuildsVersion)
{
    auto built = build_configuration();
    ASSERT_TRUE(built) << built.error().text();
    auto const& config = built->config;
    auto const& package = built->package_info;
    ASSERT_TRUE(config.product_name && config.version);
    EXPECT_EQ(*config.version, VANTO_PRODUCT_VERSION);
    EXPECT_EQ(package.version.to_string(), *config.version);
    // With both suffixes empty, the version text is just the three release numbers.
    EXPECT_TRUE(package.version.pre_release.empty() && package.version.build_metadata.empty());
    EXPECT_EQ(package.name, *config.product_name);
    // The description may go on after the product name, so only its start is compared.
    EXPECT_TRUE(package.description.starts_with(*config.product_name)) << package.description;
    // The data folder and the single-instance name derive from the identifier, so it never changes.
    EXPECT_EQ(config.identifier, "com.vanto.stream-overlay");
    EXPECT_EQ(package.package_name, "vanto-desktop");
}

TEST(ParseUrl, AnAbsoluteAddressWithAHostAndNothingElse)
{
    struct Case {
        char const* text;
        bool parsed;
    };
    for (auto [text, parsed] : std::initializer_list<Case> {
             { "http://localhost:3000/", true },
             { "http://[::1]:3000/", true },
             { "HTTP://LOCALHOST./", true },
             { "http://localhost:65536/", false },
             { "http://localhost:3000x/", false },
             { "http://a@b@localhost/", false },
             { "http:///", false },
             { "file:///tmp/index.html", false },
             { "localhost:3000", false },
             { "about:blank", false },
             { "http://local host/", false },
         }) {
        auto url = parse_url(text);
        EXPECT_EQ(url.has_value(), parsed) << text;
        if (url) {
            // The text is kept as it was given, capitals included; only the parts are normalised.
            EXPECT_EQ(url->text, text);
        }
    }
    // The host is lowered, the leading zero of port 03000 is dropped, and the path ends before the
    // query, giving /x.
    auto url = parse_url("HTTP://LocalHost:03000/x?y#z");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->parts.host, "localhost");
    EXPECT_EQ(url->parts.port, "3000");
    EXPECT_EQ(url->parts.path, "/x");
}

TEST(BuildConfiguration, DevelopmentOriginIsALoopbackPageAndNothingElseIsConfigured)
{
    auto built = build_configuration();
    ASSERT_TRUE(built) << built.error().text();
    auto const& config = built->config;
    ASSERT_TRUE(config.development_url);
    auto const& parts = config.development_url->parts;
    // Joining the parts must give back the full text. A query, a fragment or a user name would be
    // in the text but not in this sum, so the comparison also rules those out.
    EXPECT_EQ(config.development_url->text, parts.scheme + "://" + parts.host + ":" + parts.port + parts.path);
    EXPECT_EQ(parts.scheme, "http");
    EXPECT_EQ(parts.host, "localhost");
    // One bundle icon per desktop format, beside the front end's build output.
    std::set<std::string> formats;
    // The set merges equal extensions, which is why its size is compared with the list below: a
    // second .png would leave three formats but four icons.
    for (auto const& icon : config.bundle_icons)
        formats.insert(std::filesystem::path(icon).extension().string());
    EXPECT_EQ(formats, (std::set<std::string> { ".icns", ".ico", ".png" }));
    EXPECT_EQ(formats.size(), config.bundle_icons.size());
    ASSERT_TRUE(config.frontend_directory);
    // A trailing slash in the configured directory would make filename() empty and fail here.
    EXPECT_EQ(std::filesystem::path(*config.frontend_directory).filename(), "out");
    EXPECT_FALSE(config.content_security_policy);
    EXPECT_FALSE(config.tray_icon);
    EXPECT_TRUE(config.facility_settings.empty());
}

TEST(SemanticVersion, ParsesReleasesAndRefusesOtherText)
{
    EXPECT_EQ(parse_semantic_version("1.2.3-beta.1+build.5"), (SemanticVersion { 1, 2, 3, "beta.1", "build.5" }));
    // Refused are missing, empty or non-numeric components, a leading zero as in 01, a sign, and a
    // - or + with nothing after it.
    for (auto text : { "", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "-1.2.3" })
        EXPECT_FALSE(parse_semantic_version(text)) << text;
}

TEST(ApplicationWindows, MainThenDockControlBothHiddenAndCentred)
{
    auto built = build_configuration();
    ASSERT_TRUE(built) << built.error().text();
    auto windows = application_windows();
    // Asserted rather than expected, because both windows are then read by index.
    ASSERT_EQ(windows.size(), 2u);
    auto const& main = windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, WindowPage::app("tiktok.html"));
    EXPECT_EQ(main.title, built->config.product_name);
    // The main window opens at its smallest size; the dock may be made smaller than it opens.
    EXPECT_EQ(main.width, main.min_width);
    EXPECT_EQ(main.height, main.min_height);
    auto const& dock = windows[1];
    EXPECT_EQ(dock.label, "dock-control");
    EXPECT_EQ(dock.page, WindowPage::app("dock-dialog.html"));
    ASSERT_TRUE(dock.title);
    EXPECT_NE(dock.title->find("Dock Control"), std::string::npos) << *dock.title;
    // These rules hold for both windows: created at start but not shown, and never opened below
    // their own minimum size. No x is set, as a fixed position would compete with centring.
    for (auto const& window : windows) {
        EXPECT_GE(window.width, window.min_width) << window.label;
        EXPECT_GE(window.height, window.min_height) << window.label;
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
    // 16 x 16 pixels of four bytes each make 1024.
    ASSERT_EQ(icon.rgba.size(), 1024u);
    int transparent = 0;
    int opaque = 0;
    // Starts at 3 and steps by 4, so it visits only the alpha byte of each RGBA pixel.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
        transparent += icon.rgba[i] == 0;
        opaque += icon.rgba[i] == 255;
    }
    // Of 256 pixels, 48 are clear and 148 solid, which leaves 60 partly transparent ones to form
    // the smoothed rim.
    EXPECT_EQ(transparent, 48);
    EXPECT_EQ(opaque, 148);
    // Rows are stored one after another from the top: pixel (3, 8) starts at byte (8 * 16 + 3) * 4
    // = 524.
    auto pixel = [&](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 16 + x) * 4), 4); };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(8, 8)[0], 255); // inside the triangle: white
    EXPECT_EQ(pixel(8, 8)[3], 255);
    EXPECT_EQ(pixel(3, 8)[0], 0); // beside it: the black disc
    EXPECT_EQ(pixel(3, 8)[3], 255);
    // The record refers to read-only data rather than a copy.
    EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data());
}

// The context holds each part exactly as it is built on its own.
TEST(BuildAppContext, AssemblesEveryPartOnce)
{
    auto table = fixture_asset_table();
    auto context = build_app_context(table);
    ASSERT_TRUE(context) << context.error().text();
    auto built = build_configuration();
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(context->config.windows.size(), application_windows().size());
    EXPECT_EQ(context->package_info.version, built->package_info.version);
    ASSERT_TRUE(context->default_window_icon);
    // Comparing addresses shows that the context refers to the same icon data and not to an equal
    // copy.
    EXPECT_EQ(context->default_window_icon->rgba.data(), default_window_icon().rgba.data());
    EXPECT_FALSE(context->tray_icon);
    EXPECT_FALSE(context->page_scripts);
    ASSERT_TRUE(context->access_table);
    // Built directly from the grant and the manifests, this table is the expected side of the
    // comparison below.
    auto standalone = build_command_access_table(application_access_grant(), permission_manifests());
    ASSERT_TRUE(standalone) << standalone.error().text();
    // Without this check, two empty tables would compare equal and the next line would prove
    // nothing.
    EXPECT_FALSE(command_names(*standalone).empty());
    EXPECT_EQ(command_names(*context->access_table), command_names(*standalone));
    EXPECT_TRUE(context->permission_manifests.contains(std::string(APP_MANIFEST_KEY)));
    ASSERT_TRUE(context->assets);
    context->assets->setup_assets();
    // The same address again: the assets view the entries of the table passed in, so that table's
    // storage has to outlive the context.
    EXPECT_EQ(context->assets->table().entries.data(), table.entries.data());
    auto page = resolve_asset(*context->assets, "tiktok.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/tiktok.html");
}
