#include "live_client/config.hpp"
#include "live_client/errors.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace vanto::live {
namespace {

class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, std::optional<char const*> value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, *value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

TEST(LiveClientLocale, ReadsLcAllThenLang)
{
    struct Case {
        std::optional<char const*> lc_all;
        std::optional<char const*> lang;
        std::string language;
        std::string region;
    };
    Case const cases[] = {
        { "en_GB.UTF-8", std::nullopt, "en", "GB" },
        { std::nullopt, "de", "de", "US" },
        { std::nullopt, "zh-Hant-TW", "zh", "HANT" },
        { std::nullopt, "pt_", "pt", "" },
        { "C", "fr_FR.UTF-8", "fr", "FR" },
        { "POSIX", std::nullopt, "en", "US" },
        { "   ", "id_ID", "id", "ID" },
        { std::nullopt, "x", "en", "US" },
        { std::nullopt, std::nullopt, "en", "US" },
    };
    for (auto const& c : cases) {
        ScopedEnvironment lc_all("LC_ALL", c.lc_all);
        ScopedEnvironment lang("LANG", c.lang);
        auto [language, region] = detect_system_locale();
        EXPECT_EQ(language, c.language) << c.lc_all.value_or("-") << " / " << c.lang.value_or("-");
        EXPECT_EQ(region, c.region) << c.lc_all.value_or("-") << " / " << c.lang.value_or("-");
    }
}

TEST(LiveClientLocale, TimeZoneFromTzThenFileThenLink)
{
    auto folder = std::filesystem::temp_directory_path() / ("vanto-tz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto file = folder / "timezone";
    auto link = folder / "localtime";
    {
        ScopedEnvironment tz("TZ", "Asia/Jakarta");
        EXPECT_EQ(detect_time_zone(file, link), "Asia/Jakarta");
    }
    ScopedEnvironment tz("TZ", "UTC");
    EXPECT_EQ(detect_time_zone(file, link), "UTC") << "nothing names a zone";
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", link);
    EXPECT_EQ(detect_time_zone(file, link), "Europe/Berlin");
    std::ofstream(file) << "  America/New_York\n";
    EXPECT_EQ(detect_time_zone(file, link), "America/New_York");
    std::filesystem::remove_all(folder);
}

TEST(LiveClientConfig, DefaultsAndDeviceParams)
{
    ScopedEnvironment lc_all("LC_ALL", "de_AT.UTF-8");
    auto config = live_client_config_new("@alice");
    EXPECT_EQ(config.unique_id, "@alice");
    EXPECT_EQ(config.language, "de");
    EXPECT_EQ(config.region, "AT");
    EXPECT_EQ(config.timeout, std::chrono::seconds(10));
    EXPECT_EQ(config.stale_timeout, std::chrono::seconds(60));
    EXPECT_EQ(config.max_retries, 5u);
    EXPECT_TRUE(config.compress);
    EXPECT_EQ(config.server_region, ServerRegion::Global);
    EXPECT_FALSE(config.proxy_url || config.user_agent || config.cookie);

    HttpOptions options;
    options.language = "id";
    options.region = "ID";
    auto params = device_params(options);
    EXPECT_EQ(params.browser_language, "id-ID");
    EXPECT_EQ(device_params(HttpOptions {}).browser_language, "de-AT");
}

TEST(LiveClientConfig, ServiceSettingsFromEnvironment)
{
    ScopedEnvironment origin("VANTO_LIVE_WEB_ORIGIN", "https://127.0.0.1:8443/");
    ScopedEnvironment host("VANTO_LIVE_WS_HOST", "127.0.0.1:9443");
    auto settings = live_service_settings_from_environment();
    EXPECT_EQ(settings.web_origin, "https://127.0.0.1:8443");
    EXPECT_EQ(settings.web_domain(), "127.0.0.1");
    for (auto region : { ServerRegion::Eu, ServerRegion::Us, ServerRegion::Global })
        EXPECT_EQ(settings.ws_host(region), "127.0.0.1:9443");
    EXPECT_EQ(LiveServiceSettings {}.web_domain(), "www.tiktok.com");
    struct Case {
        char const* origin;
        char const* domain;
    };
    for (auto [origin, domain] : std::initializer_list<Case> {
             { "https://[::1]:8443", "[::1]" },
             { "https://user:pw@live.example:443", "live.example" },
             { "http://Live.Example.", "Live.Example." },
             { "not an origin", "not an origin" },
         }) {
        LiveServiceSettings service;
        service.web_origin = origin;
        EXPECT_EQ(service.web_domain(), domain) << origin;
    }
}

TEST(LiveClientErrors, DisplayTexts)
{
    EXPECT_EQ(LiveClientError::host_not_online("no active room").text(), "host not online: no active room");
    EXPECT_EQ(LiveClientError::room_id_missing().text(), "room id missing from response");
    EXPECT_EQ(LiveClientError::device_blocked().text(), "device blocked \u2014 ttwid was flagged, fetch a fresh one");
    EXPECT_EQ(LiveClientError::invalid_response("no statusCode in response").text(),
        "invalid response: no statusCode in response");
    EXPECT_EQ(LiveClientError::connection_closed().text(), "connection closed");
    EXPECT_EQ(LiveClientError::http("x").text(), "http: x");
    EXPECT_EQ(LiveClientError::websocket("x").text(), "websocket: x");
    EXPECT_EQ(LiveClientError::protobuf_decode("x").text(), "protobuf decode: x");
    EXPECT_EQ(LiveClientError::json("x").text(), "json: x");
    EXPECT_EQ(LiveClientError::io("x").text(), "io: x");
    EXPECT_EQ(LiveClientError::user_not_found("bob").text(), "user not found: bob");
    EXPECT_EQ(LiveClientError::invalid_url("x").text(), "invalid url: x");
    EXPECT_EQ(LiveClientError::decode("gzip: x").text(), "decode: gzip: x");
    EXPECT_EQ(duration_text(std::chrono::seconds(90)), "90s");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
}

}
}
