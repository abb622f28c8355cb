#include "overlay_server/origin_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <span>
#include <string>

using namespace vanto;
using namespace vanto::overlay;

namespace {

constexpr char const* FOREIGN_ORIGIN_CODE = "origin-not-allowed";
constexpr char const* CROSS_SITE_CODE = "cross-site-request";

struct GateCase {
    char const* method;
    char const* path;
    char const* host; // nullptr: absent
    char const* origin; // nullptr: absent
    char const* fetch_site; // Sec-Fetch-Site; nullptr: absent
    char const* refused; // the refusal's error code; nullptr: allowed
};

// What the gate answers `request`: nothing when `refused` is null, else 403 with that code.
void expect_gate_answer(OverlayRequest const& request, char const* refused, std::string const& what)
{
    auto refusal = gate_refusal(request, 18991);
    if (!refused) {
        EXPECT_FALSE(refusal) << what << " refused " << refusal->code;
        return;
    }
    ASSERT_TRUE(refusal) << what << " allowed";
    EXPECT_EQ(refusal->status, 403) << what;
    EXPECT_EQ(refusal->code, refused) << what;
}

void expect_gate(std::span<GateCase const> cases)
{
    for (auto const& c : cases) {
        OverlayRequest request;
        request.method = c.method;
        request.path = c.path;
        if (c.host)
            request.headers["host"] = c.host;
        if (c.origin)
            request.headers["origin"] = c.origin;
        if (c.fetch_site)
            request.headers["sec-fetch-site"] = c.fetch_site;
        expect_gate_answer(request, c.refused,
            fmt::format("{} {} host {} origin {} site {}", c.method, c.path, c.host ? c.host : "-",
                c.origin ? c.origin : "-", c.fetch_site ? c.fetch_site : "-"));
    }
}

}

TEST(OriginGate, AllowedAndRefusedRequests)
{
    GateCase const cases[] = {
        { "GET", "/api/state", "127.0.0.1:18991", nullptr, nullptr, nullptr },
        { "GET", "/api/state", "localhost:18991", nullptr, nullptr, nullptr },
        { "GET", "/api/state", "vanto.localhost:18991", nullptr, nullptr, nullptr },
        { "GET", "/api/state", "LOCALHOST:18991", nullptr, nullptr, nullptr },
        { "GET", "/api/state", "evil.example:18991", nullptr, nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/state", "127.0.0.1", nullptr, nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/state", "127.0.0.1:80", nullptr, nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/state", nullptr, nullptr, nullptr, FOREIGN_ORIGIN_CODE },
        { "PUT", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:18991", nullptr, nullptr },
        { "PUT", "/api/state", "127.0.0.1:18991", "http://vanto.localhost:18991", nullptr, nullptr },
        { "PUT", "/api/state", "127.0.0.1:18991", "vanto://localhost", nullptr, nullptr },
        { "PUT", "/api/state", "127.0.0.1:18991", "https://evil.example", nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:8080", nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:18991.evil.example", nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/tiktok/messages", "127.0.0.1:18991", "null", nullptr, nullptr },
        { "GET", "/api/tiktok/events", "127.0.0.1:18991", "null", nullptr, nullptr },
        { "GET", "/api/tiktok/status", "127.0.0.1:18991", "null", nullptr, nullptr },
        { "GET", "/api/tiktok/joins", "127.0.0.1:18991", "null", nullptr, nullptr },
        { "POST", "/api/tiktok/connect", "127.0.0.1:18991", "null", nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/state", "127.0.0.1:18991", "null", nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", nullptr, nullptr },
        { "HEAD", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", nullptr, nullptr },
        { "OPTIONS", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", nullptr, nullptr },
        { "POST", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", nullptr,
            FOREIGN_ORIGIN_CODE },
        { "GET", "/api/overlay-packages/session", "127.0.0.1:18991", "null", nullptr, FOREIGN_ORIGIN_CODE },
        { "GET", "/api/overlay-packages/assetsx", "127.0.0.1:18991", "null", nullptr, FOREIGN_ORIGIN_CODE },
        { "HEAD", "/api/tiktok/joins", "127.0.0.1:18991", "null", nullptr, FOREIGN_ORIGIN_CODE },
        { "POST", "/api/tiktok/test", "127.0.0.1:18991", "https://evil.example", nullptr, FOREIGN_ORIGIN_CODE },
    };
    expect_gate(cases);
}

// What another site's page may not have the program do, and who may still ask for it.
TEST(OriginGate, RefusesAnotherSitesPageWhatReachesTheNetworkOrChangesState)
{
    constexpr char const* HOST = "127.0.0.1:18991";
    constexpr char const* PROXY = "/api/notif-sound/proxy";
    GateCase const cases[] = {
        // A foreign page's <img> or <audio>: no Origin at all.
        { "GET", PROXY, HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        { "HEAD", PROXY, HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        { "GET", PROXY, HOST, nullptr, "same-site", CROSS_SITE_CODE },
        { "GET", "/api/releases/latest", HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        { "POST", "/api/tiktok/clear", HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        { "PUT", "/api/state", HOST, nullptr, "same-site", CROSS_SITE_CODE },
        { "PATCH", "/api/youtube/queue", HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        { "DELETE", "/api/song-requests", HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        { "POST", "/overlay/anything", HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        // A sandboxed frame, which is another site to the server: its reads pass, the proxy does not.
        { "GET", "/api/tiktok/messages", HOST, "null", "cross-site", nullptr },
        { "GET", "/api/overlay-packages/assets/neon/1.0.0/app.js", HOST, "null", "cross-site", nullptr },
        // Reads that stay inside the program, as frames of the dashboard make them; a stored
        // document is another matter (RefusesAnotherSitesPageTheStoredDocuments).
        { "GET", "/api/state/kept", HOST, nullptr, "cross-site", nullptr },
        { "GET", "/api/state", HOST, nullptr, "cross-site", CROSS_SITE_CODE },
        { "GET", "/api/youtube/thumb/a.jpg", HOST, nullptr, "cross-site", nullptr },
        { "GET", "/overlay/package/neon", HOST, nullptr, "cross-site", nullptr },
        { "GET", "/overlay/chat", HOST, nullptr, "cross-site", nullptr },
        { "OPTIONS", PROXY, HOST, nullptr, "cross-site", nullptr },
        // Only the exact route fetches; its neighbours are not found.
        { "GET", "/api/notif-sound/proxy/", HOST, nullptr, "cross-site", nullptr },
        // The shell's pages and the server's own origins under every host name.
        { "GET", PROXY, HOST, "vanto://localhost", "cross-site", nullptr },
        { "POST", "/api/tiktok/connect", HOST, "vanto://localhost", "cross-site", nullptr },
        { "GET", PROXY, HOST, "http://localhost:18991", "cross-site", nullptr },
        { "PUT", "/api/state", "localhost:18991", "http://vanto.localhost:18991", "same-site", nullptr },
        // Overlays in broadcasting software, an address typed in, and curl.
        { "GET", PROXY, HOST, nullptr, "same-origin", nullptr },
        { "PUT", "/api/state", HOST, "http://127.0.0.1:18991", "same-origin", nullptr },
        { "GET", PROXY, HOST, nullptr, "none", nullptr },
        { "GET", PROXY, HOST, nullptr, nullptr, nullptr },
        { "POST", "/api/tiktok/clear", HOST, nullptr, nullptr, nullptr },
        // A foreign Origin stays refused for what it is, before anything else.
        { "GET", PROXY, HOST, "http://localhost:8080", "same-site", FOREIGN_ORIGIN_CODE },
        { "GET", PROXY, HOST, "null", "cross-site", FOREIGN_ORIGIN_CODE },
        { "GET", PROXY, "evil.example:18991", nullptr, "cross-site", FOREIGN_ORIGIN_CODE },
    };
    expect_gate(cases);
}

// Another site's page may not read the program's stored documents, whatever it makes the browser
// ask with (a picture, a script, a frame): a document larger than the kept replies is built for
// each read, and such reads in a loop took the readers' share from the overlays' own reads. Opened
// as a page of its own (a link followed) it is read once, as any address is. The program's pages,
// overlays in broadcasting software and the frames of packages read as they did.
TEST(OriginGate, RefusesAnotherSitesPageTheStoredDocuments)
{
    struct Case {
        char const* method;
        char const* path;
        char const* origin; // nullptr: absent
        char const* site; // Sec-Fetch-Site; nullptr: absent, as with the rest
        char const* mode; // Sec-Fetch-Mode
        char const* destination; // Sec-Fetch-Dest
        char const* refused;
    };
    constexpr char const* STATE = "/api/state";
    constexpr char const* PACKAGE_PICTURE = "/api/overlay-packages/assets/neon/1.0.0/logo.png";
    // Found in the dashboard document, which is read to find it.
    constexpr char const* STATIC_ITEM = "/api/static-overlay/asset/logo";
    Case const cases[] = {
        // <img>, <script>, <iframe> and <link> on a page of another site, or of another program on
        // this machine (same-site: another port of 127.0.0.1 or localhost).
        { "GET", STATE, nullptr, "cross-site", "no-cors", "image", CROSS_SITE_CODE },
        { "HEAD", STATE, nullptr, "cross-site", "no-cors", "image", CROSS_SITE_CODE },
        { "GET", "/api/overlay/config", nullptr, "cross-site", "no-cors", "script", CROSS_SITE_CODE },
        { "GET", "/api/song-requests", nullptr, "cross-site", "no-cors", "style", CROSS_SITE_CODE },
        { "GET", STATE, nullptr, "same-site", "no-cors", "image", CROSS_SITE_CODE },
        { "GET", STATE, nullptr, "cross-site", "navigate", "iframe", CROSS_SITE_CODE },
        { "GET", STATE, nullptr, "cross-site", "navigate", "object", CROSS_SITE_CODE },
        { "GET", STATE, nullptr, "cross-site", nullptr, nullptr, CROSS_SITE_CODE },
        { "HEAD", "/api/overlay/config", nullptr, "same-site", "no-cors", "image", CROSS_SITE_CODE },
        { "HEAD", "/api/song-requests", nullptr, "cross-site", "no-cors", "image", CROSS_SITE_CODE },
        { "GET", "/api/preferences", nullptr, "cross-site", "no-cors", "image", CROSS_SITE_CODE },
        { "HEAD", "/api/preferences", nullptr, "same-site", "no-cors", "image", CROSS_SITE_CODE },
        { "GET", STATIC_ITEM, nullptr, "cross-site", "no-cors", "image", CROSS_SITE_CODE },
        { "HEAD", STATIC_ITEM, nullptr, "cross-site", "no-cors", "image", CROSS_SITE_CODE },
        { "GET", STATIC_ITEM, nullptr, "same-site", "no-cors", "video", CROSS_SITE_CODE },
        { "GET", STATIC_ITEM, nullptr, "cross-site", "navigate", "iframe", CROSS_SITE_CODE },
        { "GET", "/api/static-overlay/asset/", nullptr, "cross-site", "no-cors", "image", CROSS_SITE_CODE },
        // A link followed from another site's page.
        { "GET", STATE, nullptr, "cross-site", "navigate", "document", nullptr },
        { "GET", STATE, nullptr, "cross-site", "navigate", nullptr, nullptr },
        { "GET", STATIC_ITEM, nullptr, "cross-site", "navigate", "document", nullptr },
        // The shell's pages, the program's pages under another of its host names, an overlay in
        // a browser, an address typed in, broadcasting software and curl.
        { "GET", STATE, "vanto://localhost", "cross-site", "cors", "empty", nullptr },
        { "GET", STATE, "http://vanto.localhost:18991", "cross-site", "cors", "empty", nullptr },
        { "GET", STATE, nullptr, "same-origin", "cors", "empty", nullptr },
        { "GET", STATE, nullptr, "none", "navigate", "document", nullptr },
        { "GET", STATE, nullptr, nullptr, nullptr, nullptr, nullptr },
        { "GET", STATIC_ITEM, nullptr, "same-origin", "no-cors", "image", nullptr },
        { "GET", STATIC_ITEM, "vanto://localhost", "cross-site", "cors", "empty", nullptr },
        { "GET", "/api/preferences", "vanto://localhost", "cross-site", "cors", "empty", nullptr },
        { "GET", "/api/preferences", nullptr, "same-origin", "cors", "empty", nullptr },
        { "GET", STATIC_ITEM, nullptr, nullptr, nullptr, nullptr, nullptr },
        // A package's sandboxed frame: its live data, its own files (a picture sends no Origin).
        { "GET", "/api/tiktok/messages", "null", "cross-site", "cors", "empty", nullptr },
        { "GET", PACKAGE_PICTURE, nullptr, "cross-site", "no-cors", "image", nullptr },
        { "GET", PACKAGE_PICTURE, "null", "cross-site", "cors", "script", nullptr },
        // What only looks like a document route, and the preflight of a document read.
        { "GET", "/api/state/", nullptr, "cross-site", "no-cors", "image", nullptr },
        { "GET", "/api/static-overlay/asset", nullptr, "cross-site", "no-cors", "image", nullptr },
        { "GET", "/api/static-overlay/assets/logo", nullptr, "cross-site", "no-cors", "image", nullptr },
        { "GET", "/api/tiktok/messages", nullptr, "cross-site", "no-cors", "image", nullptr },
        { "OPTIONS", STATE, nullptr, "cross-site", "cors", "empty", nullptr },
        // A foreign Origin stays refused for what it is.
        { "GET", STATE, "https://evil.example", "cross-site", "cors", "empty", FOREIGN_ORIGIN_CODE },
        { "GET", STATE, "null", "cross-site", "cors", "empty", FOREIGN_ORIGIN_CODE },
    };
    for (auto const& c : cases) {
        OverlayRequest request;
        request.method = c.method;
        request.path = c.path;
        request.headers["host"] = "127.0.0.1:18991";
        auto set = [&](char const* name, char const* value) {
            if (value)
                request.headers[name] = value;
        };
        set("origin", c.origin);
        set("sec-fetch-site", c.site);
        set("sec-fetch-mode", c.mode);
        set("sec-fetch-dest", c.destination);
        auto shown = [](char const* value) { return value ? value : "-"; };
        expect_gate_answer(request, c.refused,
            fmt::format("{} {} origin {} site {} mode {} dest {}", c.method, c.path, shown(c.origin), shown(c.site),
                shown(c.mode), shown(c.destination)));
    }
}

// A prefetch or prerender that another site's page asks for with its speculation rules is sent as
// a navigation to a document, but no one followed a link: the page may ask again and again.
// Chromium sends it as it sends an address typed in (Sec-Fetch-Site "none"), so every prefetch of
// a stored document is refused; a link followed and an address typed in still read.
TEST(OriginGate, RefusesAnotherSitesPrefetchOfTheStoredDocuments)
{
    struct Case {
        char const* path;
        char const* site; // Sec-Fetch-Site
        char const* purpose_header; // nullptr: none
        char const* purpose;
        char const* refused;
    };
    constexpr char const* STATE = "/api/state";
    constexpr char const* STATIC_ITEM = "/api/static-overlay/asset/logo";
    Case const cases[] = {
        { STATE, "cross-site", "sec-purpose", "prefetch", CROSS_SITE_CODE },
        { STATE, "cross-site", "sec-purpose", "prefetch;prerender", CROSS_SITE_CODE },
        { STATE, "cross-site", "sec-purpose", "prefetch; anonymous-client-ip", CROSS_SITE_CODE },
        { STATE, "same-site", "sec-purpose", "prefetch", CROSS_SITE_CODE },
        { STATE, "cross-site", "purpose", "prefetch", CROSS_SITE_CODE },
        { "/api/overlay/config", "cross-site", "sec-purpose", "prefetch", CROSS_SITE_CODE },
        { "/api/song-requests", "cross-site", "sec-purpose", "prefetch;prerender", CROSS_SITE_CODE },
        { "/api/preferences", "cross-site", "sec-purpose", "prefetch", CROSS_SITE_CODE },
        { STATIC_ITEM, "cross-site", "sec-purpose", "prefetch", CROSS_SITE_CODE },
        // Another site's prefetch as Chromium sends it, and one no other site could have asked.
        { STATE, "none", "sec-purpose", "prefetch", CROSS_SITE_CODE },
        { STATIC_ITEM, "none", "sec-purpose", "prefetch;prerender", CROSS_SITE_CODE },
        { STATE, "same-origin", "sec-purpose", "prefetch", CROSS_SITE_CODE },
        // The link itself, followed, and an address typed in.
        { STATE, "cross-site", nullptr, nullptr, nullptr },
        { STATIC_ITEM, "cross-site", nullptr, nullptr, nullptr },
        { STATE, "none", nullptr, nullptr, nullptr },
        // What is no stored document may be prefetched like any page.
        { "/overlay/chat", "cross-site", "sec-purpose", "prefetch", nullptr },
    };
    for (auto const& c : cases) {
        OverlayRequest request;
        request.method = "GET";
        request.path = c.path;
        request.headers["host"] = "127.0.0.1:18991";
        request.headers["sec-fetch-site"] = c.site;
        request.headers["sec-fetch-mode"] = "navigate";
        request.headers["sec-fetch-dest"] = "document";
        if (c.purpose_header)
            request.headers[c.purpose_header] = c.purpose;
        expect_gate_answer(request, c.refused,
            fmt::format("GET {} site {} {} {}", c.path, c.site, c.purpose_header ? c.purpose_header : "-",
                c.purpose ? c.purpose : "-"));
    }
}
