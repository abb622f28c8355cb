#include "overlay_server/framing_policy.hpp"

#include "overlay_server/origin_gate.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::overlay {

namespace {

// The application's own pages (dashboard, dock, dock dialog) drive clear, connect and
// queue actions; no other site may frame them. Overlay and package pages stay loadable
// anywhere, as broadcasting software loads them.
constexpr std::string_view APPLICATION_PAGES[] = {
    "tiktok",
    "dashboard",
    "dashboard/studio",
    "overlays",
    "dock-control",
    "dock-dialog",
    "overlay/dock/chat",
};

// The page name of an asset as the resolver names it ("/dashboard/studio/index.html" is
// "dashboard/studio"); empty when the resolver gave no name.
std::string_view page_name(EmbeddedAsset const& asset)
{
    std::string_view key = asset.key;
    while (key.starts_with('/'))
        key.remove_prefix(1);
    if (key.ends_with("/index.html"))
        key.remove_suffix(11);
    else if (key.ends_with(".html"))
        key.remove_suffix(5);
    return key;
}

// Decided from the asset that is served, so that no spelling of a path (escaped slashes,
// "." segments) reaches one of these pages without the headers that keep other sites from
// framing it. An asset the resolver does not name gets them too.
bool is_application_page(EmbeddedAsset const& asset)
{
    return asset.key.empty() || std::ranges::find(APPLICATION_PAGES, page_name(asset)) != std::end(APPLICATION_PAGES);
}

}

std::vector<std::pair<std::string, std::string>> frame_headers(EmbeddedAsset const& asset)
{
    if (!is_application_page(asset))
        return {};
    if (page_name(asset) == "dock-control")
        return { { "Content-Security-Policy", fmt::format("frame-ancestors 'self' {}", APP_PAGE_ORIGIN) } };
    return { { "Content-Security-Policy", "frame-ancestors 'self'" }, { "X-Frame-Options", "SAMEORIGIN" } };
}

}
