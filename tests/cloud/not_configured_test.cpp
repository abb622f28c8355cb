/*
 * Checks that the update check and the package sync treat the placeholder address as a normal
 * state: both succeed with the source "not-configured" and leave the stored entry as it was. The
 * first two tests seed an entry, run the operation and compare the entry afterwards. The last is
 * the counterpart, where a real address with a stopped server must still give an error.
 */
#include "cloud/cloud_harness.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/update_check.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;

// Milliseconds. The expected answers below spell out times derived from this value, so they have
// to change with it.
constexpr std::int64_t NOW = 1'700'000'000'000;
constexpr std::int64_t MINUTE = 60'000;

// The harness's context with the compiled-in placeholder address instead of the fake cloud.
CloudContext without_cloud(CloudHarness& harness)
{
    auto context = harness.context();
    context.settings.base_url = CloudSettings {}.base_url;
    return context;
}

TEST(CloudNotConfigured, UpdateCheckAnswersNoUpdateAndKeepsTheStoredAnswer)
{
    CloudHarness harness;
    Json const earlier { { "latestVersion", "0.2.0" }, { "checkedAt", 5 } };
    ASSERT_TRUE(store::kv_put(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY, earlier));

    // The stored 0.2.0 is newer than the version passed in, yet the answer reports no update and
    // does not mention it. The blanks around 0.1.15 are trimmed.
    auto info = check_app_update_body(without_cloud(harness), " 0.1.15 ", "linux", "arm64");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(*info, Json::parse(R"({"source":"not-configured","updateAvailable":false,"checkedAt":1700000000000,
        "currentVersion":"0.1.15","platform":"linux","arch":"arm64"})"));
    auto stored = store::kv_get(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, earlier);
}

TEST(CloudNotConfigured, PackageSyncKeepsTheInstalledListAndStoresNothing)
{
    CloudHarness harness;
    auto const listed = Json::array({ Json { { "packageId", "neon-glow" }, { "version", "1.2.0" } } });
    auto seed = [&](std::int64_t last_checked_at) {
        ASSERT_TRUE(store::kv_put(harness.store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY,
            Json { { "lastCheckedAt", last_checked_at }, { "catalogVersion", "c7" },
                { "runtimeApiVersion", "overlay-runtime-v1" }, { "packages", listed } }));
    };
    auto context = without_cloud(harness);

    // The throttle is still asked first.
    seed(NOW - 10 * MINUTE);
    EXPECT_EQ(sync_overlay_packages_body(context, false)->at("source"), "cache-throttled");

    // Ten minutes was still throttled; 31 minutes is due. NOW - 31 * MINUTE is the 1699998140000
    // expected below, and next_check_after is NOW + 30 minutes, 1700001800000.
    seed(NOW - 31 * MINUTE);
    auto before = harness.stored_catalog();
    for (bool force : { false, true }) {
        auto result = sync_overlay_packages_body(context, force);
        ASSERT_TRUE(result) << result.error().text();
        // Comparing dumped text checks the order of the keys as well as their values.
        EXPECT_EQ(result->dump(),
            OrderedJson::parse(R"({"checked":false,"changed":false,"source":"not-configured","catalog_version":"c7",
                "last_checked_at":1699998140000,"next_check_after":1700001800000,"package_count":1,"installed_count":1,
                "skipped_count":0,"error_count":0})")
                .dump())
            << "force " << force;
    }
    // This covers lastCheckedAt too: an answer given without asking the cloud does not count as a
    // check.
    EXPECT_EQ(harness.stored_catalog(), before);

    // Without a key the package sync stays off the network before it looks at the address.
    context.settings.package_public_key.clear();
    EXPECT_EQ(sync_overlay_packages_body(context, true)->at("source"), "no-package-pubkey");
}

TEST(CloudNotConfigured, AConfiguredCloudThatFailsStillFails)
{
    CloudHarness harness;
    harness.cloud.stop();
    auto context = harness.context();
    // Makes sure the errors below come from the dead server and not from an address taken for the
    // placeholder.
    ASSERT_TRUE(cloud_configured(context.settings));
    EXPECT_FALSE(check_app_update_body(context, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(sync_overlay_packages_body(context, true));
}

}
}
