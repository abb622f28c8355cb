/*
 * Checks how the files of installed overlay packages are served by package, version and path.
 * Plain files go out as a file body, while a page asked for with a matching preview token is read
 * in, given a script and sent as text. The tests keep three kinds of refusal apart: status 400 for
 * a path that is unsafe as written, no response for something that is absent or must not be
 * reached, and 503 for a file that cannot be opened at the moment.
 */
#include "cloud/package_assets.hpp"
#include "cloud/serving_fixture.hpp"
#include "support/descriptor_shortage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vanto::cloud {
namespace {

using namespace testing;

// Written out in full instead of being taken from package_asset_policy, so that a change to the
// policy shows up here. The harness's settings are expected to name port 18991.
std::string const ASSET_POLICY
    = "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' http: https: data: blob:; font-src 'self' data:; media-src 'self' http: https: "
      "data: blob:; connect-src 'self' http://127.0.0.1:18991 http://vanto.localhost:18991;";

TEST(PackageAssets, ServesTheEntryPageAndAssetsWithTheirTypes)
{
    ServingHarness harness;
    // With a final slash, without one, and with a blank after it: all three mean the entry page.
    for (auto path : { "/api/overlay-packages/assets/neon-glow/1.2.0/", "/api/overlay-packages/assets/neon-glow/1.2.0",
             "/api/overlay-packages/assets/neon-glow/1.2.0/ " }) {
        auto response = harness.asset(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(sent_body(*response), PAGE_HTML);
        EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
        EXPECT_EQ(header_of(*response, "Content-Security-Policy"), ASSET_POLICY);
    }
    // Another version of the same package has an entry page of its own, so the version in the path
    // picks the folder.
    auto entry = harness.asset("/api/overlay-packages/assets/neon-glow/2.0.0/");
    ASSERT_TRUE(entry);
    EXPECT_EQ(sent_body(*entry), "bare page");

    auto image = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/img/a.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->content_type, "image/png");
    EXPECT_EQ(sent_body(*image), "PNG");
    // The policy header belongs to pages; an image goes out without extra headers.
    EXPECT_TRUE(image->headers.empty());
    // The "./" and the doubled slash are dropped, which leaves css/a.css.
    auto style = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/./css//a.css");
    ASSERT_TRUE(style);
    EXPECT_EQ(sent_body(*style), "b{}");

    // Files go out from the install folder as they are, never read into the reply.
    for (auto const* file : { &*image, &*style, &*entry }) {
        ASSERT_TRUE(file->file_body);
        EXPECT_TRUE(file->body.empty());
    }
}

TEST(PackageAssets, PolicyNamesThePortServed)
{
    ServingHarness harness;
    auto context = harness.context();
    // Any port other than the usual 18991 will do: a number fixed in either policy would then fail
    // the comparison.
    context.settings.overlay_port = 28991;
    std::string const connect = "; connect-src 'self' http://127.0.0.1:28991 http://vanto.localhost:28991;";
    EXPECT_TRUE(package_asset_policy(context.settings).ends_with(connect)) << package_asset_policy(context.settings);
    EXPECT_TRUE(package_page_policy(context.settings).ends_with(connect)) << package_page_policy(context.settings);
}

TEST(PackageAssets, RefusesUnsafePathsAndLeavesOthersUnhandled)
{
    ServingHarness harness;
    // "img/../../x" goes down one folder and up two, so it ends above the version folder. The
    // explicit length keeps the zero byte in "a\0b"; without it the path would be plain "a", which
    // is merely missing.
    for (std::string path : std::vector<std::string> { "../x", "\\x", "img/../../x", std::string("a\0b", 3), "C:x" }) {
        auto response = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/" + path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 400) << path;
        EXPECT_EQ(sent_body(*response), R"({"error":"unsafe-path","ok":false})");
    }
    harness.install("other", "1.0.0", { { "index.html", "x" } });
    // The package "other" exists, but only as 1.0.0, so the first path tests a missing version and
    // not a missing package. The others lack a version, name a missing file or a folder, misspell
    // the route, or stop right after it.
    for (auto path : { "/api/overlay-packages/assets/other/1.2.0/index.html", "/api/overlay-packages/assets/neon-glow",
             "/api/overlay-packages/assets/neon-glow/1.2.0/missing.js",
             "/api/overlay-packages/assets/neon-glow/1.2.0/img", "/api/overlay-packages/asset/neon-glow/1.2.0/",
             "/api/overlay-packages/assets/" })
        EXPECT_FALSE(harness.asset(path)) << path;
}

TEST(PackageAssets, ServesNeitherLinksOutOfTheVersionFolderNorAFifo)
{
    ServingHarness harness;
    auto folder = harness.install_dir("neon-glow", "1.2.0");
    // The target really exists, so a refusal below cannot be put down to a dangling link.
    write_bytes(harness.data_dir() / "secret.txt", "secret");
    std::filesystem::create_symlink(harness.data_dir() / "secret.txt", folder / "leak.txt");
    // Here the link is a folder in the middle of the path and secret.txt itself is a regular file,
    // so looking at the last component alone would not catch it.
    std::filesystem::create_directory_symlink(harness.data_dir(), folder / "up");
    // Opened without waiting for a writer, then refused as no regular file.
    ASSERT_EQ(::mkfifo((folder / "img" / "pipe.png").c_str(), 0600), 0);
    // As text these paths are harmless, so they are answered like missing files and not with the
    // 400 for unsafe ones.
    EXPECT_FALSE(harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/leak.txt"));
    EXPECT_FALSE(harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/up/secret.txt"));
    EXPECT_FALSE(harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/img/pipe.png"));
}

// A file that is there but cannot be opened for want of descriptors is not missing: it is
// answered busy, so that the page tries again.
TEST(PackageAssets, AShortageOfDescriptorsIsBusyNotMissing)
{
    ServingHarness harness;
    auto const path = std::string("/api/overlay-packages/assets/neon-glow/1.2.0/img/a.png");
    // Shows that the file can be served, so that the later 503 is due to the shortage.
    ASSERT_TRUE(harness.asset(path));
    // The lambda ends the shortage before the checks run, since they may need descriptors
    // themselves. It returns a value, so it has to use EXPECT: a failing ASSERT returns nothing.
    auto const response = [&] {
        vanto::test_support::DescriptorShortage shortage;
        EXPECT_TRUE(shortage.started());
        return harness.asset(path);
    }();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(sent_body(*response), R"({"error":"overlay-server-busy"})");
}

TEST(PackageAssets, PreviewTokensGetTheFetchStub)
{
    ServingHarness harness;
    harness.put_token("preview",
        Json { { "packageId", "neon-glow" }, { "version", "1.2.0" }, { "previewMode", true }, { "expiresAt", 1 } });
    harness.put_token("live", Json { { "packageId", "neon-glow" }, { "version", "1.2.0" }, { "previewMode", false } });
    // Right package and preview mode, but for version 2.0.0, so it must not affect the 1.2.0 page
    // requested below.
    harness.put_token("other", Json { { "packageId", "neon-glow" }, { "version", "2.0.0" }, { "previewMode", true } });

    // An expired preview token still counts here.
    auto stubbed = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/", "x=1&token=preview");
    ASSERT_TRUE(stubbed);
    EXPECT_FALSE(stubbed->file_body);
    // The script has to stand before </head>, so that it is in place before the body is parsed.
    // Comparing from </head> onwards shows that the rest of the page is unchanged.
    auto head_end = stubbed->body.find("</head>");
    auto script = stubbed->body.find("<script>\n");
    ASSERT_NE(script, std::string::npos);
    EXPECT_LT(script, head_end);
    EXPECT_EQ(stubbed->body.substr(head_end), "</head><body>neon</body></html>");
    EXPECT_NE(stubbed->body.find("'/api/tiktok/joins'"), std::string::npos);

    // A token that does not fit is no error: the page goes out unchanged for a live token, one for
    // another version, an unknown one and none at all.
    for (auto query : { "token=live", "token=other", "token=unknown", "" })
        EXPECT_EQ(sent_body(*harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/", query)), PAGE_HTML)
            << query;

    // Without a </head> the script goes to the very start. Text that is not valid UTF-8, here
    // because of the byte 0xff, comes back unchanged even though it has a </head>.
    EXPECT_TRUE(inject_fetch_stub("<p>no head</p>").starts_with("<script>\n"));
    EXPECT_TRUE(inject_fetch_stub("<p>no head</p>").ends_with("</script>\n<p>no head</p>"));
    EXPECT_EQ(inject_fetch_stub("\xff</head>"), "\xff</head>");
}

TEST(PackageAssets, SlicesInclusiveRanges)
{
    // Both ends count, so a range holds last - first + 1 bytes: 0 to 0 is one byte, and 2 to 3 is
    // two, "cd".
    EXPECT_EQ(slice_inclusive_range("abcdef", 0, 0), "a");
    EXPECT_EQ(slice_inclusive_range("abcdef", 0, 5), "abcdef");
    EXPECT_EQ(slice_inclusive_range("abcdef", 2, 3), "cd");
}

}
}
