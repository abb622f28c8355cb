#include "overlay_server/response.hpp"

#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

TEST(ResponseWriting, HeadLinesInOrder)
{
    auto busy = json_response(503, "Service Unavailable", Json { { "error", "overlay-server-busy" } });
    EXPECT_EQ(http_response_head(busy) + busy.body,
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Length: 31\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Headers: content-type,range\r\n"
        "Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n"
        "\r\n"
        "{\"error\":\"overlay-server-busy\"}");

    OverlayResponse ranged;
    ranged.content_type = "audio/mpeg";
    ranged.reason = "OK";
    ranged.extra_headers = { { "Accept-Ranges", "bytes" } };
    EXPECT_TRUE(http_response_head(ranged).ends_with("Connection: close\r\nAccept-Ranges: bytes\r\n\r\n"));
}

TEST(ResponseWriting, JsonKeysInByteOrder)
{
    Json value;
    value["target"] = "/t";
    value["path"] = "/p";
    value["error"] = "asset-not-found";
    EXPECT_EQ(json_response(404, "Not Found", value).body, R"({"error":"asset-not-found","path":"/p","target":"/t"})");
}

TEST(ResponseWriting, MimeTypes)
{
    struct Case {
        char const* path;
        char const* type;
    };
    Case const cases[] = {
        { "logo.PNG", "image/png" },
        { "a.html?v=2", "text/html; charset=utf-8" },
        { "anim.lottie", "application/json" },
        { "font.woff", "application/octet-stream" },
        { "README", "application/octet-stream" },
        { "x.js", "application/javascript; charset=utf-8" },
        { "x.json", "application/json" },
        { "s.wav", "audio/wav" },
        { "f.woff2", "font/woff2" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_for_path(c.path), c.type) << c.path;
}

TEST(ResponseWriting, ByteRanges)
{
    using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        char const* header;
        std::uint64_t total;
        Range expected;
    };
    Case const cases[] = {
        { "bytes=0-499", 1000, std::pair { 0ull, 499ull } },
        { "bytes=500-", 1000, std::pair { 500ull, 999ull } },
        { "bytes=-200", 1000, std::pair { 800ull, 999ull } },
        { "bytes=-5000", 1000, std::pair { 0ull, 999ull } },
        { "bytes=900-5000", 1000, std::pair { 900ull, 999ull } },
        { "bytes=1000-1200", 1000, std::nullopt },
        { "bytes=5-3", 1000, std::nullopt },
        { "bytes=-0", 1000, std::nullopt },
        { "bytes= 0-1", 1000, std::pair { 0ull, 1ull } },
        { "bytes=0-1,5-6", 1000, std::nullopt },
        { "items=0-1", 1000, std::nullopt },
        { "bytes=0-0", 0, std::nullopt },
        { "  bytes=+2-+3 ", 10, std::pair { 2ull, 3ull } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_byte_range(c.header, c.total), c.expected) << c.header;
}
