/*
 * Checks which stored static-overlay items the asset route will serve, how a large one is handed
 * over, and what the local-domain status reports by default. The asset tests share one path: write
 * files under the temporary data directory, store a document whose "staticOverlay" lists items by
 * id and sourcePath, then ask the route for an id and inspect the reply. The document has to be
 * stored before the request, because the route finds the file only through it. An item that may
 * not be served shows up as an unhandled route rather than as an error response.
 */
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
    // The link's own path lies inside "assets" but its target does not, so comparing the path's
    // text alone would let it through; the refusal of "link" below depends on where the link
    // leads.
    fs::create_symlink(dir.path() / "vanto.db", dir.path() / "assets" / "link.png");
    // The first "logo" has no sourcePath, so the lookup must go on to the second. The "db" path
    // starts with the assets folder and leaves it again through "..", which a plain prefix check
    // would accept.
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
    EXPECT_EQ(sent_body(*logo.response), "PNGDATA");
    EXPECT_EQ(route("GET", "/api/static-overlay/asset/bg").response->content_type, "image/webp");
    // An empty id is still an id: it matches the last item, whose id is "".
    EXPECT_TRUE(route("GET", "/api/static-overlay/asset/").handled());
    // "LOGO" is here because ids are matched with their case, and "missing" because no item bears
    // it.
    for (char const* refused : { "key", "db", "link", "LOGO", "missing" })
        EXPECT_FALSE(route("GET", std::string("/api/static-overlay/asset/") + refused).handled()) << refused;
    // The document was stored without a session, so a request naming one does not fall back to it.
    EXPECT_FALSE(route("GET", "/api/static-overlay/asset/logo?sid=other").handled());
}

TEST_F(StaticAssets, LargeItemIsSentFromItsFileNotReadIntoTheReply)
{
    // Sparse, so the test itself costs no memory or disk: 50 MB of zeros ending in a mark.
    constexpr std::uint64_t SIZE = 50u * 1024 * 1024;
    auto path = dir.path() / "static-overlays" / "video.webp";
    // The file must exist before it can be resized. Growing it to SIZE - 1 leaves a hole that
    // reads as zeros, and the appended 'Z' lands at offset 52,428,799, making the length exactly
    // 52,428,800.
    write_file(path, "");
    fs::resize_file(path, SIZE - 1);
    std::ofstream(path, std::ios::binary | std::ios::app) << 'Z';
    Json items = Json::array({ Json { { "id", "video" }, { "sourcePath", path.string() } } });
    context.services.shell.store_app_state(std::nullopt, Json { { "staticOverlay", { { "items", items } } } }).value();

    auto reply = route("GET", "/api/static-overlay/asset/video");
    ASSERT_TRUE(reply.handled());
    auto const& response = *reply.response;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "image/webp");
    EXPECT_TRUE(response.extra_headers.empty());
    // The bytes stay out of the body, yet body_size() below still reports the whole length, taken
    // from the file part.
    EXPECT_TRUE(response.body.empty());
    ASSERT_TRUE(response.file_body);
    EXPECT_EQ(response.file_body->offset, 0u);
    EXPECT_EQ(response.file_body->length, SIZE);
    EXPECT_EQ(response.body_size(), SIZE);
    char last = 0;
    // Reading through the response's own descriptor shows that it is open on the right file up to
    // its last byte.
    ASSERT_EQ(::pread(response.file_body->file.get(), &last, 1, static_cast<off_t>(SIZE - 1)), 1);
    EXPECT_EQ(last, 'Z');
}

TEST_F(StaticAssets, LocalDomainStatus)
{
    EXPECT_EQ(get_local_domain_status_body(context),
        (Json { { "active", false }, { "domain", "vanto.localhost" }, { "fallbackOrigin", "http://127.0.0.1:18991" },
            { "lastError", "" }, { "origin", "http://vanto.localhost:18991" }, { "port", 18991 } }));
}

// The item is looked up in the document's text without building the document: whatever the other
// members hold (text that looks like the item, brackets and quotes in strings, the same names
// deeper down), only an item of the document's own "staticOverlay" is found.
TEST_F(StaticAssets, FindsOnlyTheDocumentsOwnItemWhateverElseItHolds)
{
    auto const picture = dir.path() / "static-overlays" / "logo.png";
    write_file(picture, "PNGDATA");
    Json const item { { "id", "logo" }, { "sourcePath", picture.string() } };
    // Wraps an item list as a "staticOverlay" value, so the cases can put the same shape in the
    // right place or a wrong one.
    auto const overlay_of = [](Json items) { return Json { { "items", std::move(items) } }; };
    struct Case {
        char const* what;
        Json document;
        char const* target;
        bool found;
    };
    // In the repeated-id case a sourcePath of 7 is no string and is passed over, so the second
    // item is served and the third never matters. In the quote case the target's %22 and %5C
    // decode to a quote and a backslash, while the stored text holds both escaped, so the two
    // match only once each is decoded.
    Case const cases[] = {
        { "the item after members of every kind",
            Json { { "a", Json::array({ -1.5e10, true, nullptr, "}]\\\"{[", Json::object() }) },
                { "staticOverlay", overlay_of(Json::array({ item })) }, { "z", "after" } },
            "/api/static-overlay/asset/logo", true },
        { "the item only written out in a string",
            Json { { "a", std::string(R"("staticOverlay":{"items":[)") + item.dump() + "]}" },
                { "staticOverlay", overlay_of(Json::array()) } },
            "/api/static-overlay/asset/logo", false },
        { "the item in a record's own staticOverlay",
            Json { { "records", Json::array({ Json { { "staticOverlay", overlay_of(Json::array({ item })) } } }) },
                { "staticOverlay", overlay_of(Json::array()) } },
            "/api/static-overlay/asset/logo", false },
        { "items deeper in the staticOverlay",
            Json { { "staticOverlay", Json { { "group", overlay_of(Json::array({ item })) } } } },
            "/api/static-overlay/asset/logo", false },
        { "an item inside an item",
            Json { { "staticOverlay", overlay_of(Json::array({ Json { { "inner", item } } })) } },
            "/api/static-overlay/asset/logo", false },
        { "the first item of the id that names a file",
            Json { { "staticOverlay",
                overlay_of(Json::array({ Json { { "id", "logo" }, { "sourcePath", 7 } }, item,
                    Json { { "id", "logo" }, { "sourcePath", "/elsewhere.png" } } })) } },
            "/api/static-overlay/asset/logo", true },
        { "an id with a quote and a backslash",
            Json { { "staticOverlay",
                overlay_of(Json::array({ Json { { "id", "lo\"g\\o" }, { "sourcePath", picture.string() } } })) } },
            "/api/static-overlay/asset/lo%22g%5Co", true },
        { "a staticOverlay that is no object",
            Json { { "staticOverlay", Json::array({ overlay_of(Json::array({ item })) }) } },
            "/api/static-overlay/asset/logo", false },
    };
    // Every case stores under the same absent session, so a refusal following a served "logo" also
    // shows that the earlier document's item is not still being found.
    for (auto const& c : cases) {
        context.services.shell.store_app_state(std::nullopt, c.document).value();
        auto reply = route("GET", c.target);
        ASSERT_EQ(reply.handled(), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(sent_body(*reply.response), "PNGDATA") << c.what;
        }
    }
}
