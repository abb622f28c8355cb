/*
 * Checks the request that the update check sends and what it stores afterwards. Each test sets a
 * reply for an exact target, calls the check through the fixture and compares the returned info
 * with the stored entry. A successful answer is saved together with the values it was asked for,
 * and a failed one leaves the earlier entry in place.
 */
#include "cloud/remote_services_fixture.hpp"
#include "cloud/update_check.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;

// What this build runs on, known here without asking the code under test.
constexpr char const* BUILT_FOR_ARCH =
#if defined(__x86_64__)
    "x64";
#elif defined(__aarch64__)
    "arm64";
#else
    "";
#endif

struct UpdateCheckTest : ::testing::Test {
    // An argument left out reaches the function as an empty optional, which is different from
    // passing blank text.
    Result<Json> check(std::optional<std::string> version = {}, std::optional<std::string> platform = {},
        std::optional<std::string> arch = {})
    {
        return check_app_update_body(harness.context(), version, platform, arch);
    }
    CloudHarness harness;
};

TEST_F(UpdateCheckTest, AsksForTheTrimmedOrDefaultValuesAndStoresTheAnswerWithThem)
{
    // Targets are matched as whole strings, so this fixes the parameter order, the trimming and
    // the space in "linux arm" sent as a plus sign.
    auto const target = "/api/releases/latest?currentVersion=0.2.0&platform=linux+arm&arch=x64";
    harness.reply(target, reply_of(200, R"({"available":true,"platform":"theirs","checkedAt":1,"notes":"ok"})"));
    auto info = check(" 0.2.0 ", "linux arm", " x64  ");
    ASSERT_TRUE(info) << info.error().text();
    // The asked values and the local clock win over the reply: platform "theirs" becomes "linux
    // arm", and checkedAt 1 becomes 1700000000000. Other fields, such as notes, pass through.
    EXPECT_EQ(*info, Json::parse(R"({"available":true,"platform":"linux arm","checkedAt":1700000000000,"notes":"ok",
        "currentVersion":"0.2.0","arch":"x64"})"));
    auto stored = store::kv_get(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *info);
    // No throttle: every call asks; no User-Agent of our own on the cloud client.
    ASSERT_TRUE(check(" 0.2.0", "linux arm", "x64"));
    EXPECT_EQ(harness.cloud.count_of(target), 2u);
    EXPECT_FALSE(harness.cloud.requests()[0].header("User-Agent"));

    // A null body is accepted and still yields an object with the asked values. Blank arguments
    // count as left out, so the request goes to the default target.
    harness.reply(default_update_target(), reply_of(200, "null"));
    auto defaults = check("  ", "  ", "");
    ASSERT_TRUE(defaults) << defaults.error().text();
    EXPECT_EQ(defaults->at("currentVersion"), "0.1.15");
}

TEST_F(UpdateCheckTest, WithoutPlatformOrArchAsksForThisMachinesBuild)
{
    if (std::string_view(BUILT_FOR_ARCH).empty())
        GTEST_SKIP() << "no known release name for this build's architecture";
    auto const target = std::string("/api/releases/latest?currentVersion=0.3.0&platform=linux&arch=") + BUILT_FOR_ARCH;
    harness.reply(target, reply_of(200, R"({"latestVersion":"0.4.0"})"));
    auto info = check("0.3.0");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(harness.cloud.requests().back().target, target);
    EXPECT_EQ(info->at("platform"), "linux");
    EXPECT_EQ(info->at("arch"), BUILT_FOR_ARCH);
    // Given values still win over the machine's own.
    harness.reply("/api/releases/latest?currentVersion=0.3.0&platform=windows&arch=x86", reply_of(200, "{}"));
    EXPECT_TRUE(check("0.3.0", "windows", "x86"));
}

TEST_F(UpdateCheckTest, AFailedCheckKeepsThePreviousAnswer)
{
    harness.reply(default_update_target(), reply_of(200, R"({"v":1})"));
    ASSERT_TRUE(check());
    // No reply is set for version 9, so the fake cloud answers 404 and its status line ends up in
    // the error text.
    auto failed = check("9");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Update check gagal: 404 Not Found");
    // A 200 reply with an array is refused too, unlike the null accepted earlier, and must not
    // replace the stored entry.
    harness.reply(default_update_target(), reply_of(200, "[1]"));
    EXPECT_FALSE(check());
    auto stored = store::kv_get(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((**stored)["v"], 1);
}

}
}
