/*
 * Tests the whole serving side of installed packages: their files, the page that frames them and
 * the runtime configuration their scripts ask for. ServingHarness writes packages to disk and into
 * the stored catalog, and its helpers call the handlers directly with a GET request. An empty
 * optional from a handler means the path was not its own. A token created by a page load links the
 * parts: asset requests use it to detect previews, and the configuration request uses it to find
 * session and package. Tests alter the harness clock, the store or a copy of the context to reach
 * the edge cases.
 */
#include "cloud/cloud_harness.hpp"
#include "cloud/package_assets.hpp"
#include "cloud/package_install.hpp"
#include "cloud/package_manifest.hpp"
#include "cloud/package_page.hpp"
#include "cloud/runtime_config.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace vanto::cloud {
namespace {

using namespace testing;

// The policy sent with a package's HTML. Unlike the page policy below, it lets the package load
// its own scripts, styles and fonts, and take images and media from other hosts. The tests compare
// the full string, so order and spacing count.
std::string const ASSET_POLICY = "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                                 "img-src 'self' http: https: data: blob:; font-src 'self' data:; media-src 'self' http: https: "
                                 "data: blob:; connect-src 'self' http://127.0.0.1:18991 http://vanto.localhost:18991;";
// The framing page has no 'self' for scripts or styles, so both must be inline in it. It may frame
// its own origin, which is where the package files are served.
std::string const PAGE_POLICY = "default-src 'none'; frame-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self' http://127.0.0.1:18991 http://vanto.localhost:18991;";

// Contains a closing head tag because the preview test checks that the stub goes in just before
// it.
std::string const PAGE_HTML = "<html><head><title>p</title></head><body>neon</body></html>";

// Installed packages written straight into the cache and the install folders.
class ServingHarness : public CloudHarness {
public:
    // The order matters. 1.2.0 comes first in the catalog, so it is the one served when no version
    // is asked for, and a later test removes 2.0.0 by its index 1. The second entry is written
    // with a backslash to show that it is served as pages/main.html.
    ServingHarness()
    {
        install("neon-glow", "1.2.0", { { "index.html", PAGE_HTML }, { "img/a.png", "PNG" }, { "css/a.css", "b{}" } });
        install("neon-glow", "2.0.0", { { "pages/main.html", "bare page" } }, Json { { "entry", "pages\\main.html" } });
    }

    // Puts a package in place without an archive or digest check: it writes the files, lists their
    // digests in a manifest and adds the parsed record to the catalog. The id and version must not
    // be blank, because the parse result is used without a check.
    void install(std::string const& id, std::string const& version, std::vector<std::pair<std::string, std::string>> const& files,
        Json const& extra = Json::object())
    {
        auto folder = install_dir(id, version);
        Json listed = Json::array();
        for (auto const& [path, bytes] : files) {
            write_bytes(folder / path, bytes);
            listed.push_back(Json { { "path", path }, { "sha256", detail::sha256_hex(bytes) } });
        }
        Json manifest { { "v", 1 }, { "packageId", id }, { "version", version }, { "files", listed } };
        // Members in extra replace those of the same name, so a caller can override even the list
        // of files.
        manifest.update(extra);
        add_record(*parse_package_manifest(folder, manifest, Json::object(), 0));
    }

    // Reads the whole catalog, appends and writes it back, so records are listed in the order they
    // were added. Nothing looks for duplicates. A record may be incomplete, which lets tests store
    // values that the manifest parser would not produce.
    void add_record(Json record)
    {
        auto cache = *load_package_catalog(store.ref());
        cache["packages"].push_back(std::move(record));
        // This kind of assertion returns from the function on failure, so it needs a function that
        // returns void. It ends this helper but not the test that called it.
        ASSERT_TRUE(store::kv_put(store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY, cache));
    }

    std::optional<CloudResponse> asset(std::string path, std::string query = "")
    {
        return serve_package_asset(context(), CloudRequest { .method = "GET", .path = std::move(path), .query = std::move(query) });
    }

    std::optional<CloudResponse> page(std::string path, std::string query = "")
    {
        return serve_package_page(context(), CloudRequest { .method = "GET", .path = std::move(path), .query = std::move(query) });
    }

    // Stores the record as given, under a name of the test's choosing. Tests can thus create
    // tokens that a page load would not write, such as one without an expiry.
    void put_token(std::string const& token, Json record)
    {
        ASSERT_TRUE(store::kv_put(store.ref(), PACKAGE_TOKENS_NAMESPACE, token, record));
    }
};

std::string header_of(CloudResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return "<none>";
}

// Finds the token in the frame address, not in the script: it wants "?token=" before 48 lower-case
// hex digits and a quote after them. A page without one gives an empty string.
std::string token_in(std::string const& page)
{
    std::smatch match;
    std::regex pattern("\\?token=([0-9a-f]{48})\"");
    return std::regex_search(page, match, pattern) ? match[1].str() : "";
}

// A version folder with nothing after it, with a slash, or with a slash and a space all lead to
// the entry page.
TEST(PackageAssets, ServesTheEntryPageAndAssetsWithTheirTypes)
{
    ServingHarness harness;
    for (auto path : { "/api/overlay-packages/assets/neon-glow/1.2.0/", "/api/overlay-packages/assets/neon-glow/1.2.0",
             "/api/overlay-packages/assets/neon-glow/1.2.0/ " }) {
        auto response = harness.asset(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->body, PAGE_HTML);
        EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
        EXPECT_EQ(header_of(*response, "Content-Security-Policy"), ASSET_POLICY);
    }
    // The entry comes from the record, so this serves pages/main.html and not a fixed index.html.
    auto entry = harness.asset("/api/overlay-packages/assets/neon-glow/2.0.0/");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->body, "bare page");

    auto image = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/img/a.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->content_type, "image/png");
    EXPECT_EQ(image->body, "PNG");
    // The policy header goes with HTML, while the image carries no extra headers.
    EXPECT_TRUE(image->headers.empty());
    auto style = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/./css//a.css");
    ASSERT_TRUE(style);
    EXPECT_EQ(style->body, "b{}");
}

// The port is changed on a copy of the context, and both policies must follow it. Checking the end
// of the string also shows that connect-src stays the last directive.
TEST(PackageAssets, PolicyNamesThePortServed)
{
    ServingHarness harness;
    auto context = harness.context();
    context.settings.overlay_port = 28991;
    std::string const connect = "; connect-src 'self' http://127.0.0.1:28991 http://vanto.localhost:28991;";
    EXPECT_TRUE(package_asset_policy(context.settings).ends_with(connect)) << package_asset_policy(context.settings);
    EXPECT_TRUE(package_page_policy(context.settings).ends_with(connect)) << package_page_policy(context.settings);
}

// Two kinds of failure are kept apart. An unsafe path under an installed version is answered with
// 400, while a path that matches no record or no regular file gives no response.
TEST(PackageAssets, RefusesUnsafePathsAndLeavesOthersUnhandled)
{
    ServingHarness harness;
    for (std::string path : std::vector<std::string> { "../x", "\\x", "img/../../x", std::string("a\0b", 3), "C:x" }) {
        auto response = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/" + path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 400) << path;
        EXPECT_EQ(response->body, R"({"error":"unsafe-path","ok":false})");
    }
    // Version 1.2.0 exists for neon-glow and not for this package, so the first path below shows
    // that id and version must match in the same record. The others lack a version, name a missing
    // file or a folder, or differ from the prefix.
    harness.install("other", "1.0.0", { { "index.html", "x" } });
    for (auto path : { "/api/overlay-packages/assets/other/1.2.0/index.html", "/api/overlay-packages/assets/neon-glow",
             "/api/overlay-packages/assets/neon-glow/1.2.0/missing.js", "/api/overlay-packages/assets/neon-glow/1.2.0/img",
             "/api/overlay-packages/asset/neon-glow/1.2.0/", "/api/overlay-packages/assets/" })
        EXPECT_FALSE(harness.asset(path)) << path;
}

// These paths have no ".." in them and look harmless as text, so the refusal has to come from
// where the links really lead. The target exists, which rules out a missing file as the cause.
TEST(PackageAssets, DoesNotFollowLinksOutOfTheVersionFolder)
{
    ServingHarness harness;
    auto folder = harness.install_dir("neon-glow", "1.2.0");
    write_bytes(harness.data_dir() / "secret.txt", "secret");
    std::filesystem::create_symlink(harness.data_dir() / "secret.txt", folder / "leak.txt");
    // Covers a link in the middle of a path, where the last part is an ordinary file.
    std::filesystem::create_directory_symlink(harness.data_dir(), folder / "up");
    EXPECT_FALSE(harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/leak.txt"));
    EXPECT_FALSE(harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/up/secret.txt"));
}

// The stub is added to an HTML page if the token's record is a preview of the same package and
// version. The three records differ in just those points.
TEST(PackageAssets, PreviewTokensGetTheFetchStub)
{
    ServingHarness harness;
    harness.put_token("preview", Json { { "packageId", "neon-glow" }, { "version", "1.2.0" }, { "previewMode", true }, { "expiresAt", 1 } });
    harness.put_token("live", Json { { "packageId", "neon-glow" }, { "version", "1.2.0" }, { "previewMode", false } });
    harness.put_token("other", Json { { "packageId", "neon-glow" }, { "version", "2.0.0" }, { "previewMode", true } });

    // An expired preview token still counts here.
    auto stubbed = harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/", "x=1&token=preview");
    ASSERT_TRUE(stubbed);
    // Positions are compared to show that the script lies inside the head, and the remainder of
    // the page from there on must be unchanged.
    auto head_end = stubbed->body.find("</head>");
    auto script = stubbed->body.find("<script>\n");
    ASSERT_NE(script, std::string::npos);
    EXPECT_LT(script, head_end);
    EXPECT_EQ(stubbed->body.substr(head_end), "</head><body>neon</body></html>");
    EXPECT_NE(stubbed->body.find("'/api/tiktok/joins'"), std::string::npos);

    // A live token, a token for another version, an unknown one and none at all must each return
    // the page byte for byte.
    for (auto query : { "token=live", "token=other", "token=unknown", "" })
        EXPECT_EQ(harness.asset("/api/overlay-packages/assets/neon-glow/1.2.0/", query)->body, PAGE_HTML) << query;

    // Without a closing head tag the stub goes to the very start. Text that is not valid UTF-8
    // comes back unchanged, even though it has the tag.
    EXPECT_TRUE(inject_fetch_stub("<p>no head</p>").starts_with("<script>\n"));
    EXPECT_TRUE(inject_fetch_stub("<p>no head</p>").ends_with("</script>\n<p>no head</p>"));
    EXPECT_EQ(inject_fetch_stub("\xff</head>"), "\xff</head>");
}

// Both ends belong to the slice, so its length is last - first + 1: from 2 to 3 gives the two
// bytes "cd", and 0 to 0 gives one.
TEST(PackageAssets, SlicesInclusiveRanges)
{
    EXPECT_EQ(slice_inclusive_range("abcdef", 0, 0), "a");
    EXPECT_EQ(slice_inclusive_range("abcdef", 0, 5), "abcdef");
    EXPECT_EQ(slice_inclusive_range("abcdef", 2, 3), "cd");
}

// One load is followed through the headers, the frame address, the script's bootstrap object and
// the stored record, which must all agree on the same token.
TEST(PackagePage, OpensASessionWithAFreshTokenPerLoad)
{
    ServingHarness harness;
    auto first = harness.page("/overlay/package/neon-glow/", "version=1.2.0");
    auto second = harness.page("/overlay/package/neon-glow", "version=1.2.0");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(header_of(*first, "Content-Security-Policy"), PAGE_POLICY);
    auto token = token_in(first->body);
    ASSERT_EQ(token.size(), 48u);
    EXPECT_NE(token, token_in(second->body));
    EXPECT_NE(first->body.find("src=\"/api/overlay-packages/assets/neon-glow/1.2.0/index.html?token=" + token + "\""), std::string::npos);
    EXPECT_NE(first->body.find("const bootstrap = {\"packageId\":\"neon-glow\",\"runtimeApiVersion\":\"overlay-runtime-v1\",\"token\":\""
                  + token + "\",\"version\":\"1.2.0\"};"),
        std::string::npos);
    EXPECT_NE(first->body.find("const previewMode = false;"), std::string::npos);
    EXPECT_EQ(first->body.find("body::before"), std::string::npos);

    auto stored = store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, token);
    ASSERT_TRUE(stored && *stored);
    // The whole record is compared, so a new member has to be added here as well. Its times start
    // at the harness clock's initial value and lie ten minutes apart.
    EXPECT_EQ(**stored,
        (Json { { "packageId", "neon-glow" }, { "version", "1.2.0" }, { "sessionId", "default" }, { "cfg", "current" }, { "overlayId", "" },
            { "themeId", "" }, { "previewMode", false }, { "createdAt", 1'700'000'000'000 }, { "expiresAt", 1'700'000'600'000 } }));
}

// The query uses short names that are stored under longer ones: sid becomes sessionId and theme
// becomes themeId.
TEST(PackagePage, PicksTheVersionAndEntryAndMarksPreviews)
{
    ServingHarness harness;
    // Without a version, the first listed record.
    auto latest = harness.page("/overlay/package/neon-glow", "preview=true&sid=s1&cfg=c&overlayId=o&theme=neon");
    ASSERT_TRUE(latest);
    EXPECT_NE(latest->body.find("/neon-glow/1.2.0/index.html?token="), std::string::npos);
    EXPECT_NE(latest->body.find("body::before{"), std::string::npos);
    EXPECT_NE(latest->body.find("const previewMode = true;"), std::string::npos);
    auto stored = **store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, token_in(latest->body));
    EXPECT_EQ(stored["sessionId"], "s1");
    EXPECT_EQ(stored["cfg"], "c");
    EXPECT_EQ(stored["overlayId"], "o");
    EXPECT_EQ(stored["themeId"], "neon");
    EXPECT_EQ(stored["previewMode"], true);

    auto second = harness.page("/overlay/package/neon-glow", "version=2.0.0&preview=yes");
    EXPECT_NE(second->body.find("/neon-glow/2.0.0/pages/main.html?token="), std::string::npos);
    EXPECT_NE(second->body.find("const previewMode = false;"), std::string::npos);
    EXPECT_NE(harness.page("/overlay/package/neon-glow", "preview=TRUE")->body.find("const previewMode = false;"), std::string::npos);

    // An empty id, an unknown version and an unknown package all get the same 404 body, so a
    // caller cannot tell them apart by it.
    for (auto [path, query] : { std::pair { "/overlay/package/", "" }, std::pair { "/overlay/package/neon-glow", "version=9" },
             std::pair { "/overlay/package/nope", "" } }) {
        auto missing = harness.page(path, query);
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404);
        EXPECT_EQ(missing->body, R"({"error":"overlay-package-not-installed","ok":false})");
    }
    EXPECT_FALSE(harness.page("/overlay/packag"));
    EXPECT_FALSE(harness.page("/overlay/other/neon-glow"));
}

TEST(PackagePage, EscapesWhatThePackageAndCacheSupply)
{
    ServingHarness harness;
    // Added straight to the catalog with no files on disk. The page is built from the record
    // alone, so this is enough to see how hostile text is written out.
    harness.add_record(Json { { "packageId", "x" }, { "version", "1</script><b>" }, { "entry", "a\"><script>alert(1)</script>.html" } });
    harness.add_record(Json { { "packageId", "y" }, { "version", "1" }, { "entry", "../x.html" } });
    auto page = harness.page("/overlay/package/x");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);
    EXPECT_EQ(page->body.find("alert(1)</script>"), std::string::npos);
    // In the address, slashes stay as they are while quotes, angle brackets and parentheses are
    // percent-encoded, so the attribute cannot be closed early.
    EXPECT_NE(page->body.find("src=\"/api/overlay-packages/assets/x/1%3C/script%3E%3Cb%3E/a%22%3E%3Cscript%3Ealert%281%29%3C/script%3E.html?token="),
        std::string::npos);
    EXPECT_NE(page->body.find("\"version\":\"1\\u003c/script\\u003e\\u003cb\\u003e\""), std::string::npos);
    EXPECT_NE(harness.page("/overlay/package/y")->body.find("/y/1/index.html?token="), std::string::npos);
}

// Parsing throws if the body is not JSON, which makes the calling test fail.
Json body_of(CloudResponse const& response) { return Json::parse(response.body); }

// Reads the table itself instead of going through the handlers, so counting does not trigger the
// clean-up that a page load performs.
std::int64_t token_count(ServingHarness& harness)
{
    return harness.store.count(std::string("SELECT COUNT(*) FROM kv WHERE namespace = '") + PACKAGE_TOKENS_NAMESPACE + "'");
}

TEST(PackagePage, RefusesQueryTextsOverTheBoundAndStoresNothing)
{
    ServingHarness harness;
    // Built from the constant, so these two lengths follow the bound if it changes. The multi-byte
    // query further down has a fixed length of 258 bytes and does not.
    std::string const longest(PACKAGE_TOKEN_TEXT_MAX_BYTES, 'a');
    std::string const over(PACKAGE_TOKEN_TEXT_MAX_BYTES + 1, 'a');
    struct Case {
        char const* param;
        char const* stored_as;
    };
    for (auto [param, stored_as] : { Case { "sid", "sessionId" }, Case { "cfg", "cfg" }, Case { "overlayId", "overlayId" },
             Case { "theme", "themeId" } }) {
        auto accepted = harness.page("/overlay/package/neon-glow", std::string(param) + "=" + longest);
        ASSERT_TRUE(accepted);
        ASSERT_EQ(accepted->status, 200) << param;
        auto stored = store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, token_in(accepted->body));
        ASSERT_TRUE(stored && *stored) << param;
        EXPECT_EQ((**stored)[stored_as], longest) << param;

        auto before = token_count(harness);
        // The bound is in bytes of the decoded text: 256 characters, one of them three bytes.
        for (auto const& query : { std::string(param) + "=" + over, std::string(param) + "=" + std::string(255, 'x') + "%E2%82%AC&sid=s" }) {
            auto refused = harness.page("/overlay/package/neon-glow", query);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 400) << query;
            EXPECT_EQ(body_of(*refused), (Json { { "error", PACKAGE_PARAM_TOO_LONG }, { "ok", false }, { "param", param } })) << query;
        }
        EXPECT_EQ(token_count(harness), before) << param;
    }
}

// Covers the main file and its log, because a write may have reached just the log so far. A file
// that is missing adds nothing.
std::uintmax_t database_bytes(ServingHarness& harness)
{
    std::uintmax_t total = 0;
    for (auto suffix : { "", "-wal" }) {
        std::error_code missing;
        auto size = std::filesystem::file_size(harness.store.database_path().string() + suffix, missing);
        total += missing ? 0 : size;
    }
    return total;
}

// Two protections are tested together: over-long texts are refused before they are stored, and
// accepted loads push out the oldest tokens once the cap is reached.
TEST(PackagePage, ManyLoadsWithLongTextsKeepTheDatabaseSmall)
{
    ServingHarness harness;
    harness.store.reopen();
    auto const start = database_bytes(harness);

    std::string const longest(PACKAGE_TOKEN_TEXT_MAX_BYTES, 'q');
    std::string const huge(600 * 1024, 'q');
    auto const at_bound = "sid=" + longest + "&cfg=" + longest + "&overlayId=" + longest + "&theme=" + longest;
    std::vector<std::string> tokens;
    for (int load = 0; load < 1000; ++load) {
        harness.store.clock.advance(std::chrono::milliseconds(1));
        // One load in ten carries three 600 KiB texts and must be refused, so 900 of the 1000
        // loads store a token.
        if (load % 10 == 0) {
            auto refused = harness.page("/overlay/package/neon-glow", "sid=" + huge + "&cfg=" + huge + "&theme=" + huge);
            ASSERT_EQ(refused->status, 400);
            continue;
        }
        auto page = harness.page("/overlay/package/neon-glow", at_bound);
        ASSERT_EQ(page->status, 200);
        tokens.push_back(token_in(page->body));
    }
    EXPECT_EQ(token_count(harness), static_cast<std::int64_t>(PACKAGE_TOKENS_MAX));

    // The newest loads still open their sessions; the ones before them are gone.
    auto context = harness.context();
    // Tests both edges of what is kept, the newest token and the oldest survivor. The one just
    // before that survivor must be unknown, not expired.
    for (auto index : { tokens.size() - 1, tokens.size() - PACKAGE_TOKENS_MAX })
        EXPECT_EQ(package_runtime_config(context, "token=" + tokens[index]).status, 200) << index;
    auto dropped = package_runtime_config(context, "token=" + tokens[tokens.size() - PACKAGE_TOKENS_MAX - 1]);
    EXPECT_EQ(body_of(dropped)["error"], TOKEN_NOT_FOUND);

    harness.store.reopen();
    // If the file became smaller than at the start, the result is 0 and not a huge unsigned
    // number.
    auto const grown = database_bytes(harness) - std::min(database_bytes(harness), start);
    EXPECT_LT(grown, 512u * 1024) << "from " << start << " bytes";
}

TEST(PackagePage, ALoadRemovesExpiredTokenRecords)
{
    ServingHarness harness;
    auto const first = token_in(harness.page("/overlay/package/neon-glow")->body);
    // Stops 1 ms before the first token's expiry, so this load must not remove it.
    harness.store.clock.advance(std::chrono::milliseconds(PACKAGE_TOKEN_LIFETIME_MS - 1));
    auto const second = token_in(harness.page("/overlay/package/neon-glow")->body);
    EXPECT_EQ(token_count(harness), 2);

    // The first record has just expired: the next load removes it and keeps the second.
    harness.store.clock.advance(std::chrono::milliseconds(1));
    // The load is what does the removing. Moving the clock alone leaves the expired row in the
    // table.
    auto const third = token_in(harness.page("/overlay/package/neon-glow")->body);
    EXPECT_EQ(token_count(harness), 2);
    EXPECT_FALSE(*store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, first));
    EXPECT_TRUE(*store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, second));
    EXPECT_EQ(package_runtime_config(harness.context(), "token=" + third).status, 200);
}


TEST(RuntimeConfig, AnswersTheSessionOfAToken)
{
    ServingHarness harness;
    auto context = harness.context();
    context.latest_join_seq = [] { return std::optional<std::int64_t>(42); };
    context.load_app_state = [](std::string const& session) -> Result<Json> {
        return Json { { "session", session }, { "joinOverlay", Json { { "statusText", "Hi" } } } };
    };
    // Knows one overlay and cfg pair and reports others through an ordinary object with an error
    // member, not a failed result.
    context.get_overlay_config = [](std::string const& session, std::string const& overlay, std::string const& cfg) -> Result<Json> {
        if (overlay == "o" && cfg == "c")
            return Json { { "config", Json { { "templateId", "stored" }, { "from", session } } } };
        return Json { { "error", "config-not-found" }, { "ok", false } };
    };
    // The spaces around "neon" are kept in the stored themeId but trimmed before the theme is used
    // as templateId, where it replaces "stored". The checks on "session" and "config" below show
    // both sides.
    auto live = harness.page("/overlay/package/neon-glow", "sid=s1&overlayId=o&cfg=c&theme=%20neon%20");
    auto response = package_runtime_config(context, "token=" + token_in(live->body));
    ASSERT_EQ(response.status, 200) << response.body;
    auto body = body_of(response);
    EXPECT_EQ(body["runtimeMode"], "overlay");
    EXPECT_EQ(body["eventTransport"], (Json { { "apiBaseUrl", "" }, { "mode", "poll" }, { "since", 42 } }));
    EXPECT_EQ(body["config"], (Json { { "templateId", "neon" }, { "from", "s1" } }));
    EXPECT_EQ(body["session"], (Json { { "cfg", "c" }, { "overlayId", "o" }, { "sessionId", "s1" }, { "themeId", " neon " } }));
    EXPECT_EQ(body["state"]["session"], "s1");
    EXPECT_EQ(body["package"]["version"], "1.2.0");
    EXPECT_EQ(body["runtimeApiVersion"], "overlay-runtime-v1");
    EXPECT_EQ(body["ok"], true);
    // The card is rendered from the configuration after the theme has been applied, so it shows
    // "neon" too.
    EXPECT_EQ(body["welcomeCard"]["templateId"], "neon");

    // A blank cfg falls back to the state's join overlay; a preview gets window messages.
    auto preview = harness.page("/overlay/package/neon-glow", "overlayId=o&cfg=%20&preview=1");
    auto preview_body = body_of(package_runtime_config(context, "token=" + token_in(preview->body)));
    EXPECT_EQ(preview_body["runtimeMode"], "preview");
    EXPECT_EQ(preview_body["eventTransport"], (Json { { "mode", "post-message" }, { "since", 0 } }));
    EXPECT_EQ(preview_body["config"], (Json { { "statusText", "Hi" } }));

    // A failed TikTok lock reads as 0; a failed state load as an empty object.
    context.latest_join_seq = [] { return std::optional<std::int64_t>(); };
    context.load_app_state = [](std::string const&) -> Result<Json> { return fail_message("x"); };
    // The live token is used a second time here, so answering a request does not use it up.
    auto fallback = body_of(package_runtime_config(context, "token=" + token_in(live->body)));
    EXPECT_EQ(fallback["eventTransport"]["since"], 0);
    EXPECT_EQ(fallback["state"], Json::object());
}

// Covers the refusals in turn: no such token, an expired one, and a valid one whose package is
// gone. All share status 403 and differ in the error text.
TEST(RuntimeConfig, RefusesMissingExpiredAndUninstalledTokens)
{
    ServingHarness harness;
    auto page = harness.page("/overlay/package/neon-glow", "version=2.0.0");
    auto token = token_in(page->body);
    // Takes a new context for each call, so changes to the clock and the store made between calls
    // are seen.
    auto refusal = [&](std::string const& query) {
        auto response = package_runtime_config(harness.context(), query);
        EXPECT_EQ(response.status, 403) << query;
        return body_of(response)["error"].get<std::string>();
    };
    EXPECT_EQ(refusal(""), TOKEN_NOT_FOUND);
    EXPECT_EQ(refusal("token=abc"), TOKEN_NOT_FOUND);
    // A record without an expiry is treated as expired, not as lasting for ever.
    harness.put_token("no-expiry", Json { { "packageId", "neon-glow" }, { "version", "1.2.0" } });
    EXPECT_EQ(refusal("token=no-expiry"), TOKEN_EXPIRED);

    // The token was made at 1'700'000'000'000 and lives 600,000 ms. It still works in the last
    // millisecond before the end and is refused at the end itself.
    harness.store.clock.set_unix_ms(1'700'000'600'000 - 1);
    EXPECT_EQ(package_runtime_config(harness.context(), "token=" + token).status, 200);
    harness.store.clock.set_unix_ms(1'700'000'600'000);
    EXPECT_EQ(refusal("token=" + token), TOKEN_EXPIRED);

    // The clock goes back so that the token is valid again. Otherwise it would be refused as
    // expired and the missing package would not be reached.
    harness.store.clock.set_unix_ms(1'700'000'000'000);
    auto cache = *load_package_catalog(harness.store.ref());
    // Index 1 is version 2.0.0, the second package the harness installs and the one this token was
    // made for. The token record itself stays in the store.
    cache["packages"].erase(1);
    ASSERT_TRUE(store::kv_put(harness.store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY, cache));
    EXPECT_EQ(refusal("token=" + token), PACKAGE_NOT_INSTALLED);
}

TEST(RuntimeConfig, RendersTheWelcomeCard)
{
    // A null configuration gives the complete default card. The template is compared as a whole,
    // so any change to its markup must be made here too.
    EXPECT_EQ(render_welcome_card(nullptr),
        (Json { { "fontSize", 18 }, { "kind", "welcome-card-template" }, { "statusText", "Sudah Join" }, { "templateId", "glass" },
            { "visibleFields", Json { { "avatar", true }, { "badgeLevelUser", true }, { "message", true }, { "time", false }, { "username", true } } },
            { "htmlTemplate",
                "<div class=\"vanto-welcome-card vanto-welcome-card-glass\" data-vanto-welcome-card>"
                "<img data-vanto-field=\"avatar\" class=\"vanto-welcome-avatar\" src=\"{{avatar}}\" alt=\"\">"
                "<span data-vanto-field=\"copy\" class=\"vanto-welcome-copy\">"
                "<span data-vanto-field=\"username\" class=\"vanto-welcome-name\">{{displayName}}</span>"
                "<span data-vanto-field=\"badgeLevelUser\" class=\"vanto-welcome-level\">{{level}}</span>"
                "<span data-vanto-field=\"message\" class=\"vanto-welcome-message\">Sudah Join</span></span></div>" } }));

    // Mixes usable and unusable settings. The size 20.5 is not a whole number and falls back to
    // 18, and the text "no" is not a boolean, so message stays true. For the avatar, visibleFields
    // wins over showAvatar, while time stays false although it is asked for.
    auto card = render_welcome_card(Json::parse(R"({"statusText":"a<b","templateId":"x\"y","fontSize":20.5,
        "visibleFields":{"avatar":false,"time":true},"showAvatar":true,"showUsername":false,"message":"no","badgeLevelUser":false})"));
    EXPECT_EQ(card["statusText"], "a<b");
    EXPECT_EQ(card["templateId"], "x\"y");
    EXPECT_EQ(card["fontSize"], 18);
    EXPECT_EQ(card["visibleFields"],
        (Json { { "avatar", false }, { "badgeLevelUser", false }, { "message", true }, { "time", false }, { "username", false } }));
    // The plain members keep the text as given and the HTML has it escaped: a<b becomes a&lt;b,
    // and the quote in the template id cannot end the class attribute.
    auto html = card["htmlTemplate"].get<std::string>();
    EXPECT_NE(html.find("vanto-welcome-card-x&quot;y\""), std::string::npos);
    EXPECT_NE(html.find(">a&lt;b</span>"), std::string::npos);
    EXPECT_EQ(render_welcome_card(Json { { "fontSize", 30 }, { "templateId", 5 } })["templateId"], "glass");
    EXPECT_EQ(render_welcome_card(Json { { "fontSize", 30 } })["fontSize"], 30);

    // A blank id leaves the configuration alone, and a null configuration stays null instead of
    // turning into an object. Otherwise the trimmed id replaces the one already there.
    EXPECT_EQ(apply_template_id(Json::object(), "  "), Json::object());
    EXPECT_EQ(apply_template_id(nullptr, "neon"), nullptr);
    EXPECT_EQ(apply_template_id(Json { { "templateId", "a" } }, " neon "), (Json { { "templateId", "neon" } }));
}

}
}
