#include "overlay_server/origin_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <span>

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
        auto refusal = gate_refusal(request, 18991);
        auto what = fmt::format("{} {} host {} origin {} site {}", c.method, c.path, c.host ? c.host : "-",
            c.origin ? c.origin : "-", c.fetch_site ? c.fetch_site : "-");
        if (!c.refused) {
            EXPECT_FALSE(refusal) << what << " refused " << refusal->code;
            continue;
        }
        ASSERT_TRUE(refusal) << what << " allowed";
        EXPECT_EQ(refusal->status, 403) << what;
        EXPECT_EQ(refusal->code, c.refused) << what;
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
        // Reads that stay inside the program, as frames of the dashboard make them.
        { "GET", "/api/state", HOST, nullptr, "cross-site", nullptr },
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
