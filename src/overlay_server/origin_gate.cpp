#include "overlay_server/origin_gate.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace vanto::overlay {

namespace {

constexpr std::string_view LOCAL_HOST_NAMES[] = { "127.0.0.1", "localhost", "vanto.localhost" };
constexpr std::string_view PUBLIC_LIVE_PATHS[] = { "/api/tiktok/status", "/api/tiktok/joins", "/api/tiktok/messages", "/api/tiktok/events" };
// A package's own files: its sandboxed frame loads module scripts and fetches them.
constexpr std::string_view PACKAGE_ASSETS_PREFIX = "/api/overlay-packages/assets/";

bool is_own_authority(std::string_view authority, std::uint16_t port)
{
    auto lowered = to_ascii_lowercase(authority);
    for (auto name : LOCAL_HOST_NAMES) {
        if (lowered == fmt::format("{}:{}", name, port))
            return true;
    }
    return false;
}

bool origin_allowed(std::string_view origin, OverlayRequest const& request, std::uint16_t port)
{
    if (origin == APP_PAGE_ORIGIN)
        return true;
    if (origin == "null") {
        bool reads = request.method == "GET" || request.method == "OPTIONS";
        if (reads && std::ranges::find(PUBLIC_LIVE_PATHS, request.path) != std::end(PUBLIC_LIVE_PATHS))
            return true;
        bool asset_reads = reads || request.method == "HEAD";
        return asset_reads && request.path.starts_with(PACKAGE_ASSETS_PREFIX);
    }
    constexpr std::string_view scheme = "http://";
    auto lowered = to_ascii_lowercase(origin);
    if (!std::string_view(lowered).starts_with(scheme))
        return false;
    return is_own_authority(std::string_view(lowered).substr(scheme.size()), port);
}

}

bool request_allowed(OverlayRequest const& request, std::uint16_t port)
{
    auto host = request.header("host");
    if (!host || !is_own_authority(*host, port))
        return false;
    auto origin = request.header("origin");
    return !origin || origin_allowed(*origin, request, port);
}

}
