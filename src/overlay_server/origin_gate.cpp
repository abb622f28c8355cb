#include "overlay_server/origin_gate.hpp"

#include "common/http_contract.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "overlay_server/router.hpp"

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

// An address's authority that names this server: one of its host names and exactly its
// port, with no user information in front.
bool is_own_host(UrlParts const& url, std::uint16_t port)
{
    if (!url.has_authority || url.userinfo || url.port != fmt::format("{}", port))
        return false;
    auto host = to_ascii_lowercase(url.host);
    return std::ranges::find(LOCAL_HOST_NAMES, host) != std::end(LOCAL_HOST_NAMES);
}

// An origin of the program's own pages: the shell's scheme, or this server under one of its
// host names.
bool is_own_origin(std::string_view origin, std::uint16_t port)
{
    if (origin == APP_PAGE_ORIGIN)
        return true;
    constexpr std::string_view scheme = "http://";
    auto lowered = to_ascii_lowercase(origin);
    if (!std::string_view(lowered).starts_with(scheme))
        return false;
    return is_own_authority(std::string_view(lowered).substr(scheme.size()), port);
}

bool origin_allowed(std::string_view origin, OverlayRequest const& request, std::uint16_t port)
{
    if (origin == "null") {
        bool reads = request.method == "GET" || request.method == "OPTIONS";
        if (reads && std::ranges::find(PUBLIC_LIVE_PATHS, request.path) != std::end(PUBLIC_LIVE_PATHS))
            return true;
        // A package's own files: its sandboxed frame loads module scripts and fetches them.
        bool asset_reads = reads || request.method == "HEAD";
        return asset_reads && request.path.starts_with(PACKAGE_ASSETS_PREFIX);
    }
    return is_own_origin(origin, port);
}

// Reading these makes the program fetch from the network: the sound named in the query, and
// the product cloud's latest release (which is stored as well).
constexpr std::string_view NETWORK_READ_PATHS[] = { "/api/notif-sound/proxy", "/api/releases/latest" };

bool reaches_network_or_changes_state(OverlayRequest const& request)
{
    if (request.method == "OPTIONS")
        return false;
    if (request.method == "GET" || request.method == "HEAD")
        return std::ranges::find(NETWORK_READ_PATHS, request.path) != std::end(NETWORK_READ_PATHS);
    return true;
}

// A page of another site opened at the address: one read, which a page cannot repeat the way it
// repeats pictures, frames, scripts and fetches.
bool top_level_navigation(OverlayRequest const& request)
{
    auto mode = request.header("sec-fetch-mode");
    auto destination = request.header("sec-fetch-dest");
    return mode == "navigate" && (!destination || *destination == "document");
}

// A read of a stored document that no page of the program makes: a document over the size of
// the kept replies is built again for each read, and another site's page repeating such reads
// (an <img> in a loop) would take the readers' share from the overlays' own reads. The resource
// isolation policy of Fetch Metadata: another site's requests for what it embeds are refused.
bool foreign_document_read(OverlayRequest const& request)
{
    return reads_stored_document(request) && !top_level_navigation(request);
}

// A prefetch or prerender of a stored document: a navigation to it that no one asked for, which
// a page's speculation rules have the browser make as often as the page likes. Browsers name it
// in Sec-Purpose ("prefetch", "prefetch;prerender"), older ones in Purpose, and send neither for
// anything else. Where it comes from cannot be told: Chromium sends another site's prefetch as
// Sec-Fetch-Site "none", as it sends an address typed in, so that the site learns nothing of the
// page that asked. None is answered, whoever asked: a refused prefetch costs nothing, since the
// link then followed, or the address typed, is read as usual.
bool speculative_document_read(OverlayRequest const& request, std::uint16_t port)
{
    if (!reads_stored_document(request) || (!request.header("sec-purpose") && !request.header("purpose")))
        return false;
    auto origin = request.header("origin");
    return !origin || !is_own_origin(*origin, port);
}

}

// The shell's pages are another site too, as seen from this server, but they send their Origin.
bool asked_by_another_site(OverlayRequest const& request, std::uint16_t port)
{
    auto site = request.header("sec-fetch-site");
    if (!site || (*site != "cross-site" && *site != "same-site"))
        return false;
    auto origin = request.header("origin");
    return !origin || !is_own_origin(*origin, port);
}

bool accept_absolute_target(OverlayRequest& request, std::uint16_t port)
{
    std::string_view target = request.target;
    if (target.starts_with('/'))
        return true;
    // Only the scheme and authority are judged, through the one URL reader; what follows
    // them is carried over as written, as an origin-form target would have been read.
    auto written = written_authority(target);
    if (!written)
        return false;
    auto authority_end = static_cast<std::size_t>(written->text.data() - target.data()) + written->text.size();
    auto url = split_url(target.substr(0, authority_end));
    if (!url || url->scheme != "http" || !is_own_host(*url, port))
        return false;
    std::string origin_form(target.substr(authority_end));
    if (!origin_form.starts_with('/'))
        origin_form.insert(0, "/");
    set_origin_form_target(request, std::move(origin_form));
    return true;
}

std::optional<RequestRefusal> gate_refusal(OverlayRequest const& request, std::uint16_t port)
{
    auto host = request.header("host");
    if (!host || !is_own_authority(*host, port))
        return ORIGIN_NOT_ALLOWED;
    auto origin = request.header("origin");
    if (origin && !origin_allowed(*origin, request, port))
        return ORIGIN_NOT_ALLOWED;
    if (asked_by_another_site(request, port)
        && (reaches_network_or_changes_state(request) || foreign_document_read(request)))
        return CROSS_SITE_REQUEST;
    if (speculative_document_read(request, port))
        return CROSS_SITE_REQUEST;
    return std::nullopt;
}

}
