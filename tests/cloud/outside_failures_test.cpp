/*
 * Checks which texts callers get when an outside service gives no usable answer. The first test
 * runs each operation against a local port where nothing listens, compares its text with a fixed
 * code and, where a log line is expected, looks for the detail in the store's log. The second goes
 * below the operations to the HTTP client and provokes a stall, a refused connection and an
 * oversized reply, which must map to three different codes.
 */
#include "cloud/notif_sound.hpp"
#include "cloud/package_sync.hpp"
#include "cloud/remote_config.hpp"
#include "cloud/remote_services_fixture.hpp"
#include "cloud/update_check.hpp"
#include "support/scoped_env.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Nobody listens here.
constexpr char const* CLOSED_ORIGIN = "http://127.0.0.1:9";

// Compares only the start of each line, because the detail that follows may vary with the address
// and port tried.
bool logged_starting_with(CloudHarness& harness, std::string const& start)
{
    for (auto const& line : harness.store.log_lines()) {
        if (line.starts_with(start))
            return true;
    }
    return false;
}

// A request that got no answer is answered with a fixed text naming the service and the
// reason; what the HTTP library said (with the address and port it tried) is only logged.
TEST(OutsideFailures, AnUnansweredRequestAnswersAFixedReasonAndLogsTheDetail)
{
    struct Case {
        char const* name;
        // Runs one operation that has to fail and returns its text. The sound command returns that
        // text as its normal result, the others as an error.
        std::function<std::string(CloudContext const&)> error_of;
        char const* text;
        // Start of the expected log line, or null where the log is not looked at.
        char const* logged;
    };
    std::vector<Case> const cases {
        { "update check",
            [](CloudContext const& context) {
                return check_app_update_body(context, "0.1.0", "linux", "x64").error().text();
            },
            "cloud-unreachable", "Update check failed: Couldn't connect to server" },
        { "package catalog",
            [](CloudContext const& context) { return sync_overlay_packages_body(context, true).error().text(); },
            "cloud-unreachable", "Package catalog failed: Couldn't connect to server" },
        { "remote config",
            [](CloudContext const& context) {
                // This address comes from the environment, so the base address set in the loop
                // does not reach it. The variable stays set until the call has returned.
                test_support::ScopedEnv address(REMOTE_CONFIG_URL_VARIABLE, std::string(CLOSED_ORIGIN) + CONFIG_PATH);
                return sync_remote_config_body(context, true).error().text();
            },
            "remote-config-unreachable", "Remote config failed: Couldn't connect to server" },
        { "sound proxy",
            [](CloudContext const&) {
                return download_notif_sound(std::string(CLOSED_ORIGIN) + "/s.mp3").error().text();
            },
            "sound-unreachable", nullptr },
        { "sound command",
            [](CloudContext const& context) {
                return play_notif_sound_body(context.data_dir, std::string(CLOSED_ORIGIN) + "/s.mp3");
            },
            "sound-unreachable", nullptr },
    };
    for (auto const& [name, error_of, text, logged] : cases) {
        SCOPED_TRACE(name);
        // A new harness for each case, so that a line logged by one case cannot satisfy the next.
        CloudHarness harness;
        auto context = harness.context();
        // The package key stays set; without it the package sync would answer before trying the
        // network.
        context.settings.base_url = CLOSED_ORIGIN;
        EXPECT_EQ(error_of(context), text);
        if (logged) {
            EXPECT_TRUE(logged_starting_with(harness, logged));
        }
    }
}

TEST(OutsideFailures, TheReasonTellsATimeOutFromNoServerAndFromOtherFailures)
{
    CloudHarness harness;
    harness.reply("/stalls", fakes::FakeCloudReply { .response = {}, .delivery = fakes::ReplyDelivery::Stall });
    harness.reply_body("/large", std::string(4096, 'x'));
    HttpClientOptions options;
    // Both limits are kept small: the stalled reply runs into the 300 ms, and the 4096 bytes of
    // /large exceed the 1024 allowed.
    options.total_timeout = 300ms;
    options.connect_timeout = 300ms;
    options.max_response_bytes = 1024;
    auto client = HttpClient::create(std::move(options));
    ASSERT_TRUE(client);
    struct Case {
        std::string url;
        char const* text;
    };
    for (auto const& [url, text] : std::vector<Case> {
             { harness.cloud.base_url() + "/stalls", "cloud-timeout" },
             { std::string(CLOSED_ORIGIN) + "/", "cloud-unreachable" },
             { harness.cloud.base_url() + "/large", "cloud-failed" },
         }) {
        auto response = client->get(url);
        ASSERT_FALSE(response) << url;
        // The caller's prefix is joined to the reason. An oversized reply is neither a time-out
        // nor a missing server, so it gets the general "failed".
        EXPECT_EQ(http_failure_text("cloud", response.error()), text) << response.error().text();
    }
}

}
}
