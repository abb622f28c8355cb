/*
 * Checks, without any network, how the configured base address turns into request addresses and
 * whether it counts as a real cloud, and how HTTP status failures are worded. Each table feeds its
 * inputs to plain functions of the settings and compares the results. Joining and resolving get
 * the same inputs, so that the places where they differ stand side by side.
 */
#include "cloud/endpoints.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

CloudSettings with_base(std::string base)
{
    CloudSettings settings;
    settings.base_url = std::move(base);
    return settings;
}

TEST(CloudEndpoints, BaseUrlIsTrimmedAndLosesEveryTrailingSlash)
{
    EXPECT_EQ(cloud_base_url(with_base("  https://cloud.example.test//  ")), "https://cloud.example.test");
    EXPECT_EQ(cloud_base_url(with_base("https://cloud.example.test")), "https://cloud.example.test");
    // Default settings hold the placeholder address, which the test of configured addresses below
    // expects to be turned down.
    EXPECT_EQ(cloud_base_url(CloudSettings {}), "https://cloud.vanto.invalid");
}

TEST(CloudEndpoints, JoinsPathsAndResolvesDownloadUrls)
{
    auto settings = with_base("https://cloud.example.test/");
    struct Case {
        char const* input;
        char const* joined;
        char const* resolved;
    };
    Case const cases[] = {
        { "/api/releases/latest", "https://cloud.example.test/api/releases/latest",
            "https://cloud.example.test/api/releases/latest" },
        { "api/releases/latest", "https://cloud.example.test/api/releases/latest",
            "https://cloud.example.test/api/releases/latest" },
        { "///x", "https://cloud.example.test/x", "https://cloud.example.test/x" },
        { "", "https://cloud.example.test/", "https://cloud.example.test/" },
        { "  ", "https://cloud.example.test/  ", "https://cloud.example.test/" },
        { " https://cdn.example.test/a.zip\n", "https://cloud.example.test/ https://cdn.example.test/a.zip\n",
            "https://cdn.example.test/a.zip" },
        { "http://cdn.example.test/a.zip", "https://cloud.example.test/http://cdn.example.test/a.zip",
            "http://cdn.example.test/a.zip" },
        // The scheme test is case-sensitive: capitals make it a path.
        { "HTTPS://cdn.example.test/a.zip", "https://cloud.example.test/HTTPS://cdn.example.test/a.zip",
            "https://cloud.example.test/HTTPS://cdn.example.test/a.zip" },
        { "/packages/a.zip", "https://cloud.example.test/packages/a.zip", "https://cloud.example.test/packages/a.zip" },
    };
    for (auto const& test : cases) {
        EXPECT_EQ(cloud_url(settings, test.input), test.joined) << test.input;
        EXPECT_EQ(resolve_cloud_url(settings, test.input), test.resolved) << test.input;
    }
}

TEST(CloudEndpoints, ConfiguredUnlessBlankOrUnderTheReservedInvalidDomain)
{
    struct Case {
        char const* base;
        bool configured;
    };
    // The last label of the host decides, and it must be exactly "invalid". Capitals, a final dot,
    // a user name, a port or a path do not hide it, while "notinvalid", "invalid" as a middle
    // label and "x.invalid" in the path do not count.
    Case const cases[] = {
        { "https://cloud.vanto.invalid", false },
        { "  https://CLOUD.Vanto.INVALID./api  ", false },
        { "https://user@cloud.vanto.invalid:8443/", false },
        { "http://invalid", false },
        { "", false },
        { "   ", false },
        { "https://", false },
        { "https://cloud.example.test", true },
        { "http://127.0.0.1:8080", true },
        { "https://[::1]:8443", true },
        { "https://notinvalid", true },
        { "https://cloud.invalid.example.test", true },
        { "https://cloud.example.test/path/x.invalid", true },
    };
    for (auto const& test : cases)
        EXPECT_EQ(cloud_configured(with_base(test.base)), test.configured) << "\"" << test.base << "\"";
    EXPECT_FALSE(cloud_configured(CloudSettings {}));
}

TEST(CloudEndpoints, StatusFailureNamesCodeAndReason)
{
    EXPECT_EQ(status_failure("Overlay package catalog failed: ", 503),
        "Overlay package catalog failed: 503 Service Unavailable");
    // A code without a known reason keeps its number and gets a fixed text in place of the reason.
    EXPECT_EQ(status_failure("x: ", 599), "x: 599 <unknown status code>");
}

}
}
