#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vanto::live {

// Selects the push channel's host.
enum class ServerRegion : std::uint8_t {
    Eu = 0,
    Us = 1,
    Global = 2,
};

enum class LogLevel { Error, Warn, Info, Debug };

// Receives the client's diagnostic log events. The application installs none; tests do.
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view text)>;

inline constexpr std::string_view LOG_TARGET = "streamhook_live_rs";
inline constexpr std::string_view LOG_TARGET_CONNECTION = "streamhook_live_rs::websocket::connection";

// Where the live service lives. Production values are compiled in; the environment
// (VANTO_LIVE_WEB_ORIGIN, VANTO_LIVE_WS_HOST, VANTO_EXTRA_CA_FILE) and tests override them.
struct LiveServiceSettings {
    // Scheme and host of the public web site, without a trailing "/".
    std::string web_origin = "https://www.tiktok.com";
    // host[:port] of the push channel, one per region.
    std::string ws_host_eu = "webcast-ws.eu.tiktok.com";
    std::string ws_host_us = "webcast-ws.us.tiktok.com";
    std::string ws_host_global = "webcast-ws.tiktok.com";
    // A PEM file trusted in addition to the system's roots (TLS checks stay on).
    std::optional<std::string> extra_ca_file;
    // The length of one second of the reconnect back-off; tests shorten it.
    std::chrono::nanoseconds backoff_second = std::chrono::seconds(1);
    LogSink log;

    std::string const& ws_host(ServerRegion region) const;
    // The host of web_origin (the cookie domain), without scheme and port.
    std::string web_domain() const;
};

// The production values with the environment's overrides applied.
LiveServiceSettings live_service_settings_from_environment();

struct LiveClientConfig {
    std::string unique_id;
    std::string language;
    std::string region;
    std::optional<std::string> proxy_url;
    std::optional<std::string> user_agent;
    std::optional<std::string> cookie;
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(10);
    std::chrono::nanoseconds stale_timeout = std::chrono::seconds(60);
    std::uint32_t max_retries = 5;
    bool compress = true;
    ServerRegion server_region = ServerRegion::Global;
    LiveServiceSettings service;
};

// The configuration a session starts from: locale from the environment, the defaults above.
LiveClientConfig live_client_config_new(std::string unique_id);

struct DeviceParams {
    std::string language;
    std::string region;
    std::string browser_language;
};

// The view of the configuration that the room lookup gives to its HTTP client.
struct HttpOptions {
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> language;
    std::optional<std::string> region;
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};

HttpOptions http_options_of(LiveClientConfig const& config);

// (language, region) from LC_ALL, then LANG; ("en", "US") when neither names one.
std::pair<std::string, std::string> detect_system_locale();

// TZ, then /etc/timezone, then the /etc/localtime link; "UTC" when none names a zone.
std::string detect_time_zone();
std::string detect_time_zone(std::filesystem::path const& timezone_file, std::filesystem::path const& localtime_link);

DeviceParams device_params(HttpOptions const& options);

// Writes a log event to the settings' sink, if any.
void emit_log(LiveServiceSettings const& settings, LogLevel level, std::string_view target, std::string_view text);

// Duration text as the log lines write it: 90s, 1.5s, 250ms.
std::string duration_text(std::chrono::nanoseconds duration);

}
