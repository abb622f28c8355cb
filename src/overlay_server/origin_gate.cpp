#include "overlay_server/origin_gate.hpp"

#include "common/http_contract.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::overlay {

namespace {

constexpr std::string_view LOCAL_HOST_NAMES[] = { "127.0.0.1", "localhost", LOCAL_OVERLAY_HOST };
constexpr std::string_view PUBLIC_LIVE_PATHS[]
    = { "/api/tiktok/status", "/api/tiktok/joins", "/api/tiktok/messages", "/api/tiktok/events" };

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
        // A package's own files: its sandboxed frame loads module scripts and fetches them.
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

bool accept_absolute_target(OverlayRequest& request, std::uint16_t port)
{
    std::string_view target = request.target;
    auto separator = target.find("://");
    bool scheme_like = separator != std::string_view::npos && separator > 0
        && std::ranges::all_of(target.substr(0, separator), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
                   || c == '.';
           });
    if (target.starts_with('/') || !scheme_like)
        return true;
    if (to_ascii_lowercase(target.substr(0, separator)) != "http")
        return false;
    auto rest = target.substr(separator + 3);
    auto authority_end = rest.find_first_of("/?#");
    if (!is_own_authority(rest.substr(0, authority_end), port))
        return false;
    std::string origin_form
        = authority_end == std::string_view::npos ? std::string("/") : std::string(rest.substr(authority_end));
    if (!origin_form.starts_with('/'))
        origin_form.insert(0, "/");
    std::string_view rewritten = origin_form;
    auto question = rewritten.find('?');
    request.path = percent_decode(rewritten.substr(0, question));
    request.query = question == std::string_view::npos ? std::string() : std::string(rewritten.substr(question + 1));
    request.target = std::move(origin_form);
    return true;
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
