/*
 * Gathers the live client's settings from compiled-in defaults, environment variables and the
 * system's locale and time zone files. live_client_config_new puts them together for a session,
 * http_options_of narrows that to what HTTP needs, and device_params derives the language and
 * region from those options. Detection tries its sources in order and skips an unusable one, so a
 * bad value leads to the next source or a fixed fallback and not to an error.
 */
#include "live_client/config.hpp"

#include "common/text.hpp"
#include "common/url.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace vanto::live {

namespace {

std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::pair<std::string, std::string>> locale_of(std::optional<std::string> const& value)
{
    if (!value || !is_valid_utf8(*value))
        return std::nullopt;
    auto text = trim_white_space(*value);
    if (text.empty() || text == "C" || text == "POSIX")
        return std::nullopt;
    // Drops the encoding, so "en_US.UTF-8" splits into "en" and "US". A bare "de" has no second
    // piece and gets the region "US".
    text = text.substr(0, text.find('.'));
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto end = text.find_first_of("-_", start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    auto language = to_ascii_lowercase(pieces[0]);
    // This also turns away "C.UTF-8", which passes the comparison with "C" above and is cut to "C"
    // only afterwards.
    if (language.size() < 2)
        return std::nullopt;
    auto region = pieces.size() >= 2 ? to_ascii_uppercase(pieces[1]) : std::string("US");
    return std::pair { language, region };
}

std::optional<std::string> zone_name(std::string_view candidate)
{
    auto trimmed = trim_white_space(candidate);
    // Only names of the form "Europe/Berlin" count. A TZ such as "CET" is passed over and
    // detection goes on to the files.
    if (trimmed.empty() || trimmed.find('/') == std::string_view::npos)
        return std::nullopt;
    return std::string(trimmed);
}

}

std::string const& LiveServiceSettings::ws_host(ServerRegion region) const
{
    switch (region) {
    case ServerRegion::Eu:
        return ws_host_eu;
    case ServerRegion::Us:
        return ws_host_us;
    case ServerRegion::Global:
        // Leaves the switch so that Global and a value outside the enumerators both get the global
        // host.
        break;
    }
    return ws_host_global;
}

std::string LiveServiceSettings::web_domain() const
{
    // Only texts name the domain; an origin that is no address is named as it is.
    auto parts = split_url(web_origin);
    if (!parts || !parts->has_authority)
        return web_origin;
    return parts->host;
}

LiveServiceSettings live_service_settings_from_environment()
{
    LiveServiceSettings settings;
    if (auto origin = environment("VANTO_LIVE_WEB_ORIGIN"); origin && !origin->empty()) {
        // build_http_client appends its own "/" to the origin, so one left here would be doubled
        // in the Referer.
        while (origin->ends_with('/'))
            origin->pop_back();
        settings.web_origin = *origin;
    }
    // A single override serves all three regions, so the configured region no longer affects the
    // host.
    if (auto host = environment("VANTO_LIVE_WS_HOST"); host && !host->empty()) {
        settings.ws_host_eu = *host;
        settings.ws_host_us = *host;
        settings.ws_host_global = *host;
    }
    if (auto ca_file = environment("VANTO_EXTRA_CA_FILE"); ca_file && !ca_file->empty())
        settings.extra_ca_file = *ca_file;
    return settings;
}

LiveClientConfig live_client_config_new(std::string unique_id)
{
    auto [language, region] = detect_system_locale();
    LiveClientConfig config;
    config.unique_id = std::move(unique_id);
    config.language = std::move(language);
    config.region = std::move(region);
    config.service = live_service_settings_from_environment();
    return config;
}

HttpOptions http_options_of(LiveClientConfig const& config)
{
    return HttpOptions {
        .user_agent = config.user_agent,
        .proxy_url = config.proxy_url,
        .language = config.language,
        .region = config.region,
        .timeout = config.timeout,
    };
}

std::pair<std::string, std::string> detect_system_locale()
{
    for (char const* name : { "LC_ALL", "LANG" }) {
        // An LC_ALL that is set but unusable, such as "C", does not end the search; LANG is still
        // tried.
        if (auto locale = locale_of(environment(name)))
            return *locale;
    }
    return { "en", "US" };
}

std::string detect_time_zone() { return detect_time_zone("/etc/timezone", "/etc/localtime"); }

std::string detect_time_zone(std::filesystem::path const& timezone_file, std::filesystem::path const& localtime_link)
{
    if (auto tz = environment("TZ"); tz && is_valid_utf8(*tz)) {
        if (auto zone = zone_name(*tz))
            return *zone;
    }
    if (std::ifstream file(timezone_file, std::ios::binary); file) {
        std::stringstream contents;
        contents << file.rdbuf();
        auto text = contents.str();
        if (is_valid_utf8(text)) {
            // zone_name trims the text, so the newline that usually ends the file does no harm.
            if (auto zone = zone_name(text))
                return *zone;
        }
    }
    std::error_code error;
    // With an error code, a path that is missing or is no link is reported through error instead
    // of thrown, and the result falls to "UTC".
    auto target = std::filesystem::read_symlink(localtime_link, error);
    if (!error) {
        constexpr std::string_view MARKER = "/zoneinfo/";
        auto text = target.string();
        if (auto at = text.find(MARKER); at != std::string::npos) {
            auto rest = std::string_view(text).substr(at + MARKER.size());
            // A target of "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; a second
            // marker would end the name. zone_name is not applied here, so a link to plain "UTC"
            // is accepted.
            rest = rest.substr(0, rest.find(MARKER));
            if (!rest.empty())
                return std::string(rest);
        }
    }
    return "UTC";
}

DeviceParams device_params(HttpOptions const& options)
{
    DeviceParams params;
    // The environment is consulted only when a value is missing, and then fills just the missing
    // one: an option of "fr" without a region keeps "fr" and takes the detected region.
    if (options.language && options.region) {
        params.language = *options.language;
        params.region = *options.region;
    } else {
        auto [language, region] = detect_system_locale();
        params.language = options.language.value_or(language);
        params.region = options.region.value_or(region);
    }
    params.browser_language = fmt::format("{}-{}", params.language, params.region);
    return params;
}

void emit_log(LiveServiceSettings const& settings, LogLevel level, std::string_view target, std::string_view text)
{
    // Calling an empty std::function throws, so a missing sink has to be checked for.
    if (settings.log)
        settings.log(level, target, text);
}

std::string duration_text(std::chrono::nanoseconds duration)
{
    using namespace std::chrono;
    auto count = duration.count();
    // The order of the tests picks the unit. Whole seconds come first, so zero reads "0s" and 90
    // seconds stay "90s"; 1500 ms have a fraction and give "1.5s", and 1500 ns give "1.5µs".
    if (count % 1'000'000'000 == 0)
        return fmt::format("{}s", count / 1'000'000'000);
    if (count >= 1'000'000'000)
        return fmt::format("{}s", std::chrono::duration<double>(duration).count());
    if (count % 1'000'000 == 0)
        return fmt::format("{}ms", count / 1'000'000);
    if (count >= 1'000'000)
        return fmt::format("{}ms", static_cast<double>(count) / 1e6);
    if (count >= 1'000)
        return fmt::format("{}µs", static_cast<double>(count) / 1e3);
    return fmt::format("{}ns", count);
}

}
