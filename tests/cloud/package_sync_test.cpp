/*
 * Runs whole catalogue syncs against a fake cloud, a key-value store and a temporary data folder
 * owned by the harness. A test publishes packages, calls sync, and then compares three results
 * that must agree: the returned summary, the stored catalogue record and the files on disk. Most
 * tests force the sync, because the first one stamps the record with the current time and an
 * unforced one would then be throttled. Later parts cover failed downloads, removal of packages
 * that left the catalogue, two syncs at once, and the theme references that depend on installed
 * packages.
 */
#include "cloud/cloud_harness.hpp"
#include "cloud/package_install.hpp"
#include "cloud/package_signature.hpp"
#include "cloud/remote_themes.hpp"

#include <future>
#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;
using fakes::ReplyDelivery;

// Milliseconds. It must equal the time the harness gives to the sync, since expected stamps are
// worked out from it.
constexpr std::int64_t SYNC_NOW = 1'700'000'000'000;
constexpr std::int64_t SYNC_MINUTE = 60'000;

// Has one file at the top and one in a subfolder, so installs also have to create nested folders.
// The version parameter lets tests list several versions of the same id.
PackageBuild neon(std::string version = "1.2.0")
{
    return build_package("neon-glow", version,
        { { "index.html", "<html><head></head><body>neon</body></html>" }, { "js/app.js", "export {}" } });
}

// Records a failed sync as a test failure but does not stop the test; the null JSON it then
// returns makes the comparisons that follow fail too. Tests that expect an error call
// sync_overlay_packages_body themselves.
OrderedJson sync(CloudHarness& harness, bool force)
{
    auto result = sync_overlay_packages_body(harness.context(), force);
    if (!result)
        ADD_FAILURE() << result.error().text();
    return result ? *result : OrderedJson();
}

// Overwrites the whole catalogue record, so it also undoes the stamp left by an earlier sync. The
// assertion returns from this helper only, not from the test that called it.
void seed_cache(CloudHarness& harness, std::int64_t last_checked_at, Json packages = Json::array())
{
    ASSERT_TRUE(store::kv_put(harness.store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY,
        Json { { "lastCheckedAt", last_checked_at }, { "catalogVersion", "old" },
            { "runtimeApiVersion", "overlay-runtime-v1" }, { "packages", std::move(packages) } }));
}

TEST(PackageSync, InstallsASignedPackageFromTheCloudOverTls)
{
    CloudHarness harness(fakes::UseTls::Yes);
    auto package = neon();
    harness.publish({ package });
    auto result = sync(harness, false);
    // Comparing dumps of ordered JSON checks the order of the members as well as their values. The
    // next check is 30 minutes on: 1700000000000 + 1800000 = 1700001800000.
    EXPECT_EQ(result.dump(),
        OrderedJson::parse(
            R"({"checked":true,"changed":true,"source":"remote","catalog_version":"c1","last_checked_at":1700000000000,
            "next_check_after":1700001800000,"package_count":1,"installed_count":1,"skipped_count":0,"error_count":0})")
            .dump());
    auto folder = harness.install_dir("neon-glow", "1.2.0");
    EXPECT_EQ(tree_of(harness.data_dir()),
        (std::vector<std::string> {
            "cache/overlay-packages/neon-glow/1.2.0/index.html", "cache/overlay-packages/neon-glow/1.2.0/js/app.js" }));
    auto cache = harness.stored_catalog();
    EXPECT_EQ(cache["lastCheckedAt"], SYNC_NOW);
    EXPECT_EQ(cache["catalogVersion"], "c1");
    ASSERT_EQ(cache["packages"].size(), 1u);
    EXPECT_EQ(cache["packages"][0]["cachePath"], folder.string());
    EXPECT_EQ(cache["packages"][0]["manifest"], package.manifest);
    // Each installed package also has a record of its own, keyed by id and version, which must
    // equal its item in the catalogue record. The read has two layers, a result and an optional
    // inside it, hence the double test and double dereference.
    auto marker = store::kv_get(harness.store.ref(), PACKAGES_NAMESPACE, "installed:neon-glow:1.2.0");
    ASSERT_TRUE(marker && *marker);
    EXPECT_EQ(**marker, cache["packages"][0]);
    // The cloud client sends no User-Agent of its own.
    for (auto const& request : harness.cloud.requests())
        EXPECT_FALSE(request.header("User-Agent")) << request.target;
}

TEST(PackageSync, ThrottlesUnforcedSyncsForThirtyMinutes)
{
    CloudHarness harness;
    harness.publish({ neon() });
    seed_cache(harness, SYNC_NOW - 29 * SYNC_MINUTE);
    auto throttled = sync(harness, false);
    // The last check was 29 minutes ago: 1700000000000 - 1740000 = 1699998260000. Adding 1800000
    // gives 1700000060000, one minute from now, so the window runs from the last check and not
    // from this call.
    EXPECT_EQ(throttled.dump(),
        OrderedJson::parse(R"({"checked":false,"changed":false,"source":"cache-throttled","catalog_version":"old",
            "last_checked_at":1699998260000,"next_check_after":1700000060000,"package_count":0,"installed_count":0,
            "skipped_count":0,"error_count":0})")
            .dump());
    // Has to come before the forced sync below, which does use the network.
    EXPECT_EQ(harness.cloud.requests().size(), 0u);
    EXPECT_EQ(sync(harness, true)["source"], "remote");

    // The boundary in milliseconds: an age of 1799999 is still throttled, while exactly 1800000 is
    // due. The record is seeded before each call because a sync that ran has set it to the current
    // time.
    seed_cache(harness, SYNC_NOW - 1'800'000 + 1);
    EXPECT_EQ(sync(harness, false)["source"], "cache-throttled");
    seed_cache(harness, SYNC_NOW - 1'800'000);
    EXPECT_EQ(sync(harness, false)["source"], "remote");
    seed_cache(harness, SYNC_NOW - 31 * SYNC_MINUTE);
    EXPECT_EQ(sync(harness, false)["source"], "remote");
}

TEST(PackageSync, WithoutAKeyStaysOffTheNetwork)
{
    CloudHarness harness;
    harness.publish({ neon() });
    auto context = harness.context();
    // Blank rather than empty, so the key has to be trimmed before it is judged missing.
    context.settings.package_public_key = "  ";

    // With the last check 10 minutes old the throttle answers first, even though there is no key.
    seed_cache(harness, SYNC_NOW - 10 * SYNC_MINUTE);
    EXPECT_EQ(sync_overlay_packages_body(context, false)->at("source"), "cache-throttled");

    // Past the throttle window, so the missing key decides. The one cached package gives the
    // summary something to count.
    seed_cache(
        harness, SYNC_NOW - 31 * SYNC_MINUTE, Json::array({ Json { { "packageId", "x" }, { "version", "1" } } }));
    auto before = harness.stored_catalog();
    auto result = sync_overlay_packages_body(context, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("source"), "no-package-pubkey");
    // Counts what the cache already lists; nothing was installed in this run.
    EXPECT_EQ(result->at("package_count"), 1);
    EXPECT_EQ(result->at("installed_count"), 0);
    EXPECT_EQ(result->at("last_checked_at"), SYNC_NOW - 31 * SYNC_MINUTE);
    // Counted from now, while the last check keeps its old time. Counting from the last check
    // would give a moment one minute in the past.
    EXPECT_EQ(result->at("next_check_after"), SYNC_NOW + 1'800'000);
    EXPECT_EQ(harness.stored_catalog(), before);
    EXPECT_EQ(harness.cloud.requests().size(), 0u);
}

TEST(PackageSync, CatalogueFailuresLeaveTheCacheAsItWas)
{
    CloudHarness harness;
    // A stamp and version that a successful sync would replace, so any write to the record shows
    // up in the comparison at the end.
    seed_cache(harness, 5);
    auto before = harness.stored_catalog();
    harness.reply_body(PACKAGE_CATALOG_PATH, "{}", 503);
    EXPECT_EQ(sync_overlay_packages_body(harness.context(), true).error().text(),
        "Overlay package catalog failed: 503 Service Unavailable");
    // This time the body arrives but does not parse. Only the failure is checked, not its text,
    // and the record is compared after both failures.
    harness.reply_body(PACKAGE_CATALOG_PATH, "{not json");
    EXPECT_FALSE(sync_overlay_packages_body(harness.context(), true));
    EXPECT_EQ(harness.stored_catalog(), before);
}

TEST(PackageSync, PackagesThatLeaveTheCatalogueAreRemoved)
{
    CloudHarness harness;
    harness.publish({ neon() });
    sync(harness, true);
    ASSERT_TRUE(std::filesystem::exists(harness.install_dir("neon-glow", "1.2.0")));

    // No "packages" member at all, which counts as an empty list and not as an error. The
    // catalogue version is the same as before, so the reported change comes from the packages
    // alone.
    harness.reply_body(PACKAGE_CATALOG_PATH, R"({"catalogVersion":"c1"})");
    auto result = sync(harness, true);
    EXPECT_EQ(result["package_count"], 0);
    EXPECT_EQ(result["changed"], true);
    EXPECT_EQ(tree_of(harness.data_dir()), std::vector<std::string> {});
    EXPECT_EQ(harness.stored_catalog()["packages"], Json::array());
    // The package's own record has to go along with its files and its catalogue item.
    EXPECT_FALSE(*store::kv_get(harness.store.ref(), PACKAGES_NAMESPACE, "installed:neon-glow:1.2.0"));
}

// The package folders and the version, staging and set-aside folders inside them, empty
// or not.
std::vector<std::string> package_folders(std::filesystem::path const& root)
{
    std::vector<std::string> folders;
    std::error_code missing;
    // The error_code forms keep a missing root from throwing: the loop is then skipped and the
    // list is empty, which is what the first two cases below expect.
    for (std::filesystem::recursive_directory_iterator item(root, missing), end; !missing && item != end;
         item.increment(missing)) {
        // Depth 0 holds the package folders and depth 1 the folders inside them. Stopping there
        // keeps a package's own folders, such as js, out of the list.
        if (item.depth() == 1)
            item.disable_recursion_pending();
        if (item->is_directory())
            folders.push_back(std::filesystem::relative(item->path(), root).generic_string());
    }
    // Directory iteration has no fixed order, and the result is compared with a literal list.
    std::ranges::sort(folders);
    return folders;
}

TEST(PackageSync, APackageFolderLeftEmptyIsRemoved)
{
    // The digest is recomputed for the swapped archive, so the download passes that check and the
    // install fails later, on a file whose content differs from the one the manifest lists. That
    // is the point where leftover folders could remain.
    auto broken = [](std::string const& id, std::string const& version) {
        auto build = build_package(id, version, { { "index.html", "listed" } });
        build.zip = make_zip({ { "index.html", "not what the manifest lists" } });
        build.manifest["integrity"]["zipSha256"] = sha256_of(build.zip);
        return build;
    };
    // Each case is two catalogues synced one after the other, and the folders that should remain
    // after the second.
    struct Case {
        char const* name;
        std::vector<PackageBuild> first;
        std::vector<PackageBuild> then;
        std::vector<std::string> folders_left;
    };
    // The package folder goes only when no version is left in it. In the last two cases one listed
    // version stays, so neon-glow has to survive along with that version's folder and no other.
    std::vector<Case> const cases {
        { "leaves the catalogue", { neon() }, {}, {} },
        { "first install fails", {}, { broken("neon-glow", "1.0.0") }, {} },
        { "one of two versions leaves", { neon("1.0.0"), neon("2.0.0") }, { neon("2.0.0") },
            { "neon-glow", "neon-glow/2.0.0" } },
        { "a new version fails beside a listed one", { neon("1.0.0") }, { neon("1.0.0"), broken("neon-glow", "2.0.0") },
            { "neon-glow", "neon-glow/1.0.0" } },
    };
    for (auto const& [name, first, then, folders_left] : cases) {
        CloudHarness harness;
        harness.publish(first);
        sync(harness, true);
        harness.publish(then, "c2");
        sync(harness, true);
        EXPECT_EQ(package_folders(harness.data_dir() / "cache" / "overlay-packages"), folders_left) << name;
    }
}

TEST(PackageSync, CountsSkipsAndErrorsPerEntryAndKeepsWhatWasInstalled)
{
    CloudHarness harness;
    auto installed = neon();
    harness.publish({ installed });
    sync(harness, true);
    ASSERT_TRUE(harness.stored_catalog()["packages"].size() == 1);
    // The same version listed again, now with an archive that does not match: the
    // installed copy stays listed and untouched.
    std::filesystem::remove_all(harness.install_dir("neon-glow", "1.2.0"));
    // Keeps the signed manifest with the digest of the original archive, so the signature holds
    // and the archive is what fails.
    auto tampered = installed;
    tampered.zip = make_zip({ { "index.html", "evil" } });

    auto incompatible = build_package("old-runtime", "1", { { "index.html", "x" } });
    incompatible.manifest["runtime"] = Json { { "apiVersion", "overlay-runtime-v0" } };
    auto blank_digest = build_package("blank-digest", "1", { { "index.html", "x" } });
    blank_digest.manifest["integrity"]["zipSha256"] = "   ";
    // The right length for a signature and a payload of the right version, so the entry gets as
    // far as the signature check and fails there.
    Json unsigned_entry { { "manifest", Json { { "signed", R"({"v":1})" }, { "signature", std::string(128, '0') } } } };

    // Puts the archives on the fake cloud. The catalogue reply it sets up is replaced below by one
    // that also lists the badly signed entry.
    harness.publish({ tampered, incompatible, blank_digest });
    Json entries = harness.stored_catalog()["packages"];
    auto catalog = Json::parse(R"({"catalogVersion":"c2","packages":[]})");
    for (auto const& package : { tampered, incompatible, blank_digest }) {
        auto path = "/files/" + package.manifest["packageId"].get<std::string>() + "-"
            + package.manifest["version"].get<std::string>() + ".zip";
        auto entry = CloudHarness::key().signed_entry(package.manifest, path);
        if (&package == &blank_digest)
            entry["checksum"] = sha256_of(package.zip);
        catalog["packages"].push_back(entry);
    }
    catalog["packages"].push_back(unsigned_entry);
    harness.reply_body(PACKAGE_CATALOG_PATH, catalog.dump());
    // The cached record of neon-glow makes a download unnecessary only while its folder
    // exists; it was removed above, so the tampered archive is fetched and refused.
    auto result = sync(harness, true);
    // The skip is the package for another runtime; the other three entries count as errors. None
    // of them stops the sync from handling the rest.
    EXPECT_EQ(result["skipped_count"], 1);
    EXPECT_EQ(result["error_count"], 3);
    // The earlier neon-glow record is kept when its new download is refused, even though its
    // folder is gone, so the list holds one package while the disk holds no files.
    EXPECT_EQ(result["package_count"], 1);
    EXPECT_EQ(result["catalog_version"], "c2");
    EXPECT_EQ(harness.stored_catalog()["packages"][0]["packageId"], "neon-glow");
    EXPECT_EQ(tree_of(harness.data_dir()), std::vector<std::string> {});
}

TEST(PackageSync, ReinstallsAListedPackageWhoseFolderIsGone)
{
    CloudHarness harness;
    harness.publish({ neon() });
    sync(harness, true);
    EXPECT_EQ(harness.cloud.count_of("/files/neon-glow-1.2.0.zip"), 1u);
    sync(harness, true);
    // Still one: with both the record and the folder in place, even a forced sync fetches only the
    // catalogue. The count adds up over the test, so the reinstall below brings it to two.
    EXPECT_EQ(harness.cloud.count_of("/files/neon-glow-1.2.0.zip"), 1u);

    std::filesystem::remove_all(harness.install_dir("neon-glow", "1.2.0"));
    auto result = sync(harness, true);
    EXPECT_EQ(result["error_count"], 0);
    EXPECT_EQ(harness.cloud.count_of("/files/neon-glow-1.2.0.zip"), 2u);
    EXPECT_TRUE(std::filesystem::exists(harness.install_dir("neon-glow", "1.2.0") / "index.html"));
}

TEST(PackageSync, ACutOrStalledDownloadLeavesTheInstalledCopyIntact)
{
    CloudHarness harness;
    auto package = neon();
    harness.publish({ package });
    sync(harness, true);
    auto folder = harness.install_dir("neon-glow", "1.2.0");
    auto before = tree_of(harness.data_dir());
    // Taken as bytes because the list of paths alone would not reveal a file that was partly
    // overwritten.
    auto page = read_bytes(folder / "index.html");

    for (auto delivery : { ReplyDelivery::Cut, ReplyDelivery::Stall }) {
        // The record is lost but the folder stays: the next sync downloads again.
        ASSERT_TRUE(store::kv_delete(harness.store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY));
        // Only the archive's reply is replaced; the catalogue still arrives whole, so the failure
        // belongs to one entry and the sync itself succeeds.
        harness.reply("/files/neon-glow-1.2.0.zip",
            fakes::FakeCloudReply { .response = { .status = 200, .reason = "OK", .headers = {}, .body = package.zip },
                .delivery = delivery });
        auto result = sync(harness, true);
        EXPECT_EQ(result["error_count"], 1);
        // With the record deleted there is no earlier item to fall back on, so the package goes
        // unlisted although its files stay.
        EXPECT_EQ(result["package_count"], 0);
        // Equal trees also mean that the broken download left no partial file behind.
        EXPECT_EQ(tree_of(harness.data_dir()), before);
        EXPECT_EQ(read_bytes(folder / "index.html"), page);
    }
}

TEST(PackageSync, ANewVersionThatFailsReplacesNothingAndTheOldOneLeaves)
{
    CloudHarness harness;
    auto old_version = neon("1.0.0");
    // An upper-case digest matches the archive's lower-case one.
    std::string upper = old_version.manifest["integrity"]["zipSha256"];
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    old_version.manifest["integrity"]["zipSha256"] = upper;
    harness.publish({ old_version });
    ASSERT_EQ(sync(harness, true)["installed_count"], 1);

    auto new_version = neon("2.0.0");
    new_version.zip = make_zip({ { "index.html", "not what the manifest lists" } });
    // Matches the swapped archive, so the failure comes from the file contents and not from the
    // digest.
    new_version.manifest["integrity"]["zipSha256"] = sha256_of(new_version.zip);
    harness.publish({ new_version }, "c2");
    auto result = sync(harness, true);
    EXPECT_EQ(result["error_count"], 1);
    EXPECT_EQ(result["package_count"], 0);
    // Version 1.0.0 is no longer listed, so it is removed even though its successor did not
    // install. A failed update does not keep the old version alive.
    EXPECT_EQ(tree_of(harness.data_dir()), std::vector<std::string> {});
}

TEST(PackageSync, UnsignedChecksumInstallsOnlyListedFiles)
{
    CloudHarness harness;
    auto package = build_package("plain", "1", { { "app.js", "signed code" } }, false);
    package.zip = make_zip({ { "app.js", "signed code" }, { "index.html", "<script>unsigned</script>" } });
    auto entry = CloudHarness::key().signed_entry(package.manifest, "/files/plain.zip");
    // Added after signing, so the signature does not cover it. The spaces around the digest must
    // be trimmed for the install to succeed.
    entry["checksum"] = " " + sha256_of(package.zip) + " ";
    harness.reply_body("/files/plain.zip", package.zip);
    harness.publish_entries(Json::array({ entry }));
    auto result = sync(harness, true);
    EXPECT_EQ(result["installed_count"], 1);
    // index.html is in the archive and under the matching checksum, but the signed manifest does
    // not list it, so it is never written.
    EXPECT_EQ(tree_of(harness.data_dir()), std::vector<std::string> { "cache/overlay-packages/plain/1/app.js" });
}

TEST(PackageSync, TwoForcedSyncsAtOnceInstallOnce)
{
    CloudHarness harness;
    harness.publish({ neon() });
    // Both calls share one store and one data folder, and both are forced, so the throttle cannot
    // be what holds the second one back.
    auto first = std::async(std::launch::async, [&] { return sync_overlay_packages_body(harness.context(), true); });
    auto second = std::async(std::launch::async, [&] { return sync_overlay_packages_body(harness.context(), true); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->at("package_count"), 1);
    EXPECT_EQ(b->at("package_count"), 1);
    // One download for two successful syncs: whichever comes second has to see the finished
    // install of the first and reuse it.
    EXPECT_EQ(harness.cloud.count_of("/files/neon-glow-1.2.0.zip"), 1u);
    EXPECT_EQ(tree_of(harness.data_dir()),
        (std::vector<std::string> {
            "cache/overlay-packages/neon-glow/1.2.0/index.html", "cache/overlay-packages/neon-glow/1.2.0/js/app.js" }));
}

TEST(PackageSync, RepairsThemesWithTheInstalledKeys)
{
    CloudHarness harness;
    std::set<std::string> seen;
    // Stands in for the theme repair: it keeps the keys it was given and reports one repaired
    // reference.
    harness.apply_remote_themes = [&](std::set<std::string> const& keys) -> Result<std::size_t> {
        seen = keys;
        return 1;
    };
    harness.publish({ neon() }, "");
    seed_cache(harness, 0);
    // Same catalogue version and count as before would be no change without the repair.
    ASSERT_TRUE(store::kv_put(harness.store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY,
        Json { { "lastCheckedAt", 0 }, { "catalogVersion", "" },
            { "packages", Json::array({ Json { { "packageId", "neon-glow" }, { "version", "1.2.0" } } }) } }));
    auto result = sync(harness, true);
    // Keys have the form id@version, the same as package_key builds.
    EXPECT_EQ(seen, std::set<std::string> { "neon-glow@1.2.0" });
    EXPECT_EQ(result["changed"], true);
}

TEST(PackageSync, SavedReferencesFallBackOnceTheirPackageLeaves)
{
    CloudHarness harness;
    // Uses the real repair this time, on the same store, with the names of the tables it should go
    // through.
    harness.apply_remote_themes = [&](std::set<std::string> const& keys) {
        return apply_remote_themes(harness.store.ref(), InstalledPackageKeys(keys.begin(), keys.end()),
            { .app_state = "app_state", .overlay_config = "overlay_config" });
    };
    // The reference is "remote-theme:" followed by the package key, so it depends on this exact
    // version being installed.
    Json const session { { "giftAlertOverlay", Json { { "themeId", "remote-theme:neon-glow@1.2.0" } } } };
    ASSERT_TRUE(store::kv_put(harness.store.ref(), "app_state", "default", session));
    harness.publish({ neon() });
    sync(harness, true);
    // While the package is installed the saved session must come through the repair unchanged.
    EXPECT_EQ(store::kv_get(harness.store.ref(), "app_state", "default").value(), session);

    harness.publish({}, "c2");
    sync(harness, true);
    // Once the package is gone, the reference is replaced by a built-in theme instead of being
    // left pointing at nothing.
    EXPECT_EQ(store::kv_get(harness.store.ref(), "app_state", "default").value(),
        (Json { { "giftAlertOverlay", Json { { "themeId", "premium-neon-banner" } } } }));
}

TEST(PackageSync, CatalogueReadersAnswerDefaultsAndExactMatches)
{
    CloudHarness harness;
    // Nothing has been stored yet, so these are the defaults. Comparing the dumped text fixes the
    // order of the members too.
    EXPECT_EQ(get_overlay_package_catalog_body(harness.store.ref())->dump(),
        R"({"last_checked_at":0,"catalog_version":"","runtime_api_version":"overlay-runtime-v1","packages":[]})");
    seed_cache(harness, 7,
        Json::array(
            { Json { { "packageId", "a" }, { "version", "1" } }, Json { { "packageId", "a" }, { "version", "2" } } }));
    // Without a version the first match in list order is taken, here 1, and not the highest.
    EXPECT_EQ((*find_installed_package(harness.store.ref(), "a", std::nullopt))->at("version"), "1");
    EXPECT_EQ((*find_installed_package(harness.store.ref(), "a", "2"))->at("version"), "2");
    // Lookups compare exactly: a trailing space or a different case finds nothing. That is a
    // successful read with an empty optional, which is why the result is dereferenced first.
    EXPECT_FALSE(*find_installed_package(harness.store.ref(), "a", "2 "));
    EXPECT_FALSE(*find_installed_package(harness.store.ref(), "A", std::nullopt));
}

}
}
