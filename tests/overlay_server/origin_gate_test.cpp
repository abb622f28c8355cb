#include "overlay_server/origin_gate.hpp"

#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

TEST(OriginGate, AllowedAndRefusedRequests)
{
    struct Case {
        char const* method;
        char const* path;
        char const* host; // nullptr: absent
        char const* origin; // nullptr: absent
        bool allowed;
    };
    Case const cases[] = {
        { "GET", "/api/state", "127.0.0.1:18991", nullptr, true },
        { "GET", "/api/state", "localhost:18991", nullptr, true },
        { "GET", "/api/state", "vanto.localhost:18991", nullptr, true },
        { "GET", "/api/state", "LOCALHOST:18991", nullptr, true },
        { "GET", "/api/state", "evil.example:18991", nullptr, false },
        { "GET", "/api/state", "127.0.0.1", nullptr, false },
        { "GET", "/api/state", "127.0.0.1:80", nullptr, false },
        { "GET", "/api/state", nullptr, nullptr, false },
        { "PUT", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:18991", true },
        { "PUT", "/api/state", "127.0.0.1:18991", "http://vanto.localhost:18991", true },
        { "PUT", "/api/state", "127.0.0.1:18991", "vanto://localhost", true },
        { "PUT", "/api/state", "127.0.0.1:18991", "https://evil.example", false },
        { "GET", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:8080", false },
        { "GET", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:18991.evil.example", false },
        { "GET", "/api/tiktok/messages", "127.0.0.1:18991", "null", true },
        { "GET", "/api/tiktok/events", "127.0.0.1:18991", "null", true },
        { "GET", "/api/tiktok/status", "127.0.0.1:18991", "null", true },
        { "GET", "/api/tiktok/joins", "127.0.0.1:18991", "null", true },
        { "POST", "/api/tiktok/connect", "127.0.0.1:18991", "null", false },
        { "GET", "/api/state", "127.0.0.1:18991", "null", false },
        { "GET", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", true },
        { "HEAD", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", true },
        { "OPTIONS", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", true },
        { "POST", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", false },
        { "GET", "/api/overlay-packages/session", "127.0.0.1:18991", "null", false },
        { "GET", "/api/overlay-packages/assetsx", "127.0.0.1:18991", "null", false },
        { "HEAD", "/api/tiktok/joins", "127.0.0.1:18991", "null", false },
        { "POST", "/api/tiktok/test", "127.0.0.1:18991", "https://evil.example", false },
    };
    for (auto const& c : cases) {
        OverlayRequest request;
        request.method = c.method;
        request.path = c.path;
        if (c.host)
            request.headers["host"] = c.host;
        if (c.origin)
            request.headers["origin"] = c.origin;
        EXPECT_EQ(request_allowed(request, 18991), c.allowed)
            << c.method << " " << c.path << " " << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-");
    }
}
