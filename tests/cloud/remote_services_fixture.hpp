#pragma once

#include "cloud/cloud_harness.hpp"
#include "cloud/remote_config.hpp"
#include "cloud/running_platform.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vanto::cloud::testing {

// The fake cloud's replies and the remote configuration sync shared by the tests of the
// services the program reaches at start-up.
inline constexpr std::int64_t NOW = 1'700'000'000'000;
inline constexpr std::int64_t MINUTE = 60'000;
inline constexpr char const* CONFIG_PATH = "/remote/config.json";

// The update check that names nothing but the version asks for this machine's build.
inline std::string default_update_target(std::string const& version = "0.1.15")
{
    return "/api/releases/latest?currentVersion=" + version + "&platform=linux&arch=" + running_arch_name();
}

inline fakes::FakeCloudReply reply_of(int status, std::string body, std::vector<HttpHeader> headers = {})
{
    return fakes::FakeCloudReply { .response
        = fakes::FakeHttpResponse {
            .status = status, .reason = "X", .headers = std::move(headers), .body = std::move(body) } };
}

// The remote configuration address is read from the environment on every sync.
struct RemoteConfigTest : ::testing::Test {
    void SetUp() override { point_at(harness.cloud.base_url() + CONFIG_PATH); }
    void TearDown() override { ::unsetenv(REMOTE_CONFIG_URL_VARIABLE); }

    static void point_at(std::string const& url) { ::setenv(REMOTE_CONFIG_URL_VARIABLE, url.c_str(), 1); }

    Result<OrderedJson> sync(bool force) { return sync_remote_config_body(harness.context(), force); }

    Json stored()
    {
        auto value = store::kv_get(harness.store.ref(), REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY);
        return value && *value ? **value : Json();
    }

    void publish(Json const& document, std::string etag = "\"v1\"")
    {
        harness.reply(CONFIG_PATH, reply_of(200, document.dump(), { { "ETag", std::move(etag) } }));
    }

    CloudHarness harness;
};

}
