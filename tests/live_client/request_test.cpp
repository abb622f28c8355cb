#include "live_client/browser.hpp"
#include "live_client/connection.hpp"
#include "live_client/proxy_tunnel.hpp"
#include "live_client/room_lookup.hpp"
#include "live_client/session_cookie.hpp"
#include "live_client/ws_client.hpp"
#include "live_client/ws_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <utility>

namespace vanto::live {
namespace {

LiveClientConfig id_config()
{
    LiveClientConfig config;
    config.unique_id = "alice";
    config.language = "id";
    config.region = "ID";
    return config;
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    while (true) {
        auto at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

TEST(WsUrl, TwentyEightPairsInOrderWithEncoding)
{
    auto url = build_ws_url("push.example:9443", "7001", "Asia/Jakarta", id_config());
    std::string const prefix = "wss://push.example:9443/webcast/im/ws_proxy/ws_reuse_supplement/?";
    ASSERT_TRUE(url.starts_with(prefix));
    auto items = split(std::string_view(url).substr(prefix.size()), '&');
    ASSERT_EQ(items.size(), 28u);
    EXPECT_EQ(items[0], "version_code=180800");
    EXPECT_EQ(items[5], "browser_language=id-ID");
    EXPECT_EQ(items[6], "browser_platform=Linux%20x86_64");
    EXPECT_EQ(items[8], "browser_version=5.0%20%28X11%29");
    EXPECT_EQ(items[10], "tz_name=Asia%2FJakarta");
    EXPECT_EQ(items[14], "compress=gzip");
    EXPECT_EQ(items[15], "webcast_language=id");
    EXPECT_EQ(items[19], "app_language=id");
    EXPECT_EQ(items[21], "room_id=7001");
    EXPECT_EQ(items[25], "heartbeat_duration=10000");
    EXPECT_EQ(items[27], "did_rule=3");
    auto rtt = items[24];
    ASSERT_TRUE(rtt.starts_with("last_rtt="));
    auto value = rtt.substr(9);
    EXPECT_EQ(value.size() - value.find('.'), 4u) << value;
    auto number = std::stod(value);
    EXPECT_GE(number, 100.0);
    EXPECT_LT(number, 200.0);

    auto config = id_config();
    config.compress = false;
    config.heartbeat_interval = std::chrono::seconds(3);
    auto other = split(build_ws_url("h", "1", "UTC", config), '&');
    EXPECT_EQ(other[14], "compress=");
    EXPECT_EQ(other[25], "heartbeat_duration=10000");
    EXPECT_EQ(other[10], "tz_name=UTC");
}

TEST(WsUrl, PercentEncodesEveryReservedAndMultiByteCharacter)
{
    EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percent_encode("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
    EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

TEST(WsUrl, CheckWsUrlYieldsHostOrRefuses)
{
    EXPECT_EQ(check_ws_url("ws://host:8080/x").value(), "host:8080");
    EXPECT_EQ(check_ws_url("wss://host").value(), "host");
    EXPECT_EQ(check_ws_url("wss:///x").error().text(), "invalid url: no host in url");
    EXPECT_EQ(check_ws_url("http://host/").error().text(), "invalid url: not a ws/wss url");
}

TEST(WsUpgrade, TwelveHeadersInOrder)
{
    LiveServiceSettings service;
    service.web_origin = "https://web.example";
    auto config = id_config();
    auto cookie = build_cookie_header("abc", std::nullopt);
    auto request = build_upgrade_request("wss://push.example/webcast/x?a=1", "UA/1", build_accept_language(config), cookie, service);
    ASSERT_TRUE(request);
    std::vector<std::pair<std::string, std::string>> expected = {
        { "Host", "push.example" },
        { "Upgrade", "websocket" },
        { "Connection", "Upgrade" },
        { "Sec-WebSocket-Key", request->key },
        { "Sec-WebSocket-Version", "13" },
        { "User-Agent", "UA/1" },
        { "Referer", "https://web.example/" },
        { "Origin", "https://web.example" },
        { "Accept-Language", "id-ID,id;q=0.9" },
        { "Accept-Encoding", "gzip, deflate" },
        { "Cache-Control", "no-cache" },
        { "Cookie", "ttwid=abc" },
    };
    ASSERT_EQ(request->headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(request->headers[i].name, expected[i].first);
        EXPECT_EQ(request->headers[i].value, expected[i].second);
    }
    EXPECT_TRUE(serialize_upgrade_request(*request).starts_with("GET /webcast/x?a=1 HTTP/1.1\r\nHost: push.example\r\n"));
    EXPECT_EQ(build_cookie_header("abc", std::string("sid=1")), "ttwid=abc; sid=1");

    auto broken = build_upgrade_request("wss://h/", "UA", "id", "ttwid=a\r\nX-Evil: 1", service);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("invalid response: ws request build: "));
    EXPECT_EQ(broken.error().text().find("Evil"), std::string::npos) << "the cookie stays out of the text";
}

TEST(WsUpgrade, KeyIsFreshBase64OfSixteenBytes)
{
    auto first = generate_websocket_key();
    auto second = generate_websocket_key();
    EXPECT_EQ(first.size(), 24u);
    EXPECT_TRUE(first.ends_with("=="));
    EXPECT_NE(first, second);
}

TEST(WsUpgrade, RefusalsBecomeClientErrors)
{
    auto refused = [](std::vector<HttpHeader> headers) {
        return judge_ws_client_error(WsClientError { "HTTP error: 403", UpgradeRefusal { 403, std::move(headers) } }).text();
    };
    EXPECT_EQ(refused({}), "invalid response: handshake rejected: msg=? status=?");
    EXPECT_EQ(refused({ { "Handshake-Msg", "" }, { "handshake-status", "403" } }), "invalid response: handshake rejected: msg= status=403");
    EXPECT_EQ(refused({ { "Handshake-Msg", "DEVICE_BLOCKED" } }), LiveClientError::device_blocked().text());
    EXPECT_EQ(refused({ { "Handshake-Msg", "device_blocked" } }), "invalid response: handshake rejected: msg=device_blocked status=?");
    EXPECT_EQ(refused({ { "Handshake-Msg", " DEVICE_BLOCKED" } }), "invalid response: handshake rejected: msg= DEVICE_BLOCKED status=?");
    EXPECT_EQ(refused({ { "Handshake-Msg", "caf\xC3\xA9" }, { "Handshake-Status", "a\x01" } }), "invalid response: handshake rejected: msg=? status=?");
    EXPECT_EQ(judge_ws_client_error(WsClientError { "TLS handshake timed out", std::nullopt }).text(), "websocket: TLS handshake timed out");
}

TEST(ProxyUrl, ParsesLikeTheTunnelNeeds)
{
    struct Case {
        std::string url;
        std::string host_or_error;
        std::uint16_t port;
    };
    Case const cases[] = {
        { "http://proxy.local", "proxy.local", 8080 },
        { "https://proxy.local", "proxy.local", 443 },
        { "http://user:secret@proxy.local:3128/path", "proxy.local", 3128 },
        { "http://a@b@proxy.local:1", "proxy.local", 1 },
        { "http://proxy.local:+8080", "proxy.local", 8080 },
        { "http://proxy.local:65536", "invalid url: proxy port: number too large to fit in target type", 0 },
        { "http://proxy.local:-1", "invalid url: proxy port: invalid digit found in string", 0 },
        { "http://proxy.local:", "invalid url: proxy port: cannot parse integer from empty string", 0 },
        { "http://proxy.local:80a", "invalid url: proxy port: invalid digit found in string", 0 },
        { "http://proxy.local:+", "invalid url: proxy port: invalid digit found in string", 0 },
        { "http:///", "invalid url: empty proxy host", 0 },
        { "socks5://proxy.local:1080", "invalid url: proxy url must start with http:// or https://: socks5://proxy.local:1080", 0 },
        { "http:/", "invalid url: proxy url must start with http:// or https://: http:/", 0 },
        { "socks5://user:secret@proxy.local", "invalid url: proxy url must start with http:// or https://: socks5://***@proxy.local", 0 },
    };
    for (auto const& c : cases) {
        auto parsed = parse_proxy_url(c.url);
        if (c.port == 0) {
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error().text(), c.host_or_error);
            EXPECT_EQ(parsed.error().text().find("secret"), std::string::npos);
        } else {
            ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().text();
            EXPECT_EQ(parsed->host, c.host_or_error);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST(ProxyUrl, ConnectRequestAlwaysNamesPort443)
{
    EXPECT_EQ(build_connect_request("push.example"), "CONNECT push.example:443 HTTP/1.1\r\nHost: push.example:443\r\n\r\n");
    EXPECT_EQ(build_connect_request("push.example:9443"), "CONNECT push.example:443 HTTP/1.1\r\nHost: push.example:443\r\n\r\n");
}

TEST(ProxyUrl, OnlyStatus200OpensTheTunnel)
{
    EXPECT_TRUE(judge_connect_answer("HTTP/1.1 200 Connection established\r\n\r\n"));
    EXPECT_TRUE(judge_connect_answer("HTTP/1.0 200\r\n\r\n"));
    EXPECT_EQ(judge_connect_answer("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n").error().text(),
        "invalid response: proxy CONNECT failed: HTTP/1.0 407 Proxy Authentication Required");
    EXPECT_FALSE(judge_connect_answer("HTTP/1.1 502 Bad Gateway 200\r\n\r\n"));
    EXPECT_FALSE(judge_connect_answer("HTTP/1.1 2000 Odd\r\n\r\n"));
    EXPECT_TRUE(judge_connect_answer("HTTP/1.1 200 OK\r\n\r\n\xFF").error().text().starts_with("invalid response: proxy response not utf8: "));
}

TEST(BrowserIdentity, PicksEveryPoolEntry)
{
    std::set<std::string_view> seen;
    for (int i = 0; i < 600 && seen.size() < USER_AGENT_POOL.size(); ++i)
        seen.insert(pick_user_agent());
    EXPECT_EQ(seen.size(), USER_AGENT_POOL.size());
}

TEST(BrowserIdentity, ExtractsTtwid)
{
    EXPECT_EQ(extract_ttwid("ttwid=abc123; Path=/; HttpOnly"), "abc123");
    EXPECT_EQ(extract_ttwid("ttwid=abc"), "abc");
    EXPECT_EQ(extract_ttwid("ttwid=; Path=/"), std::nullopt);
    EXPECT_EQ(extract_ttwid("TTWID=abc"), std::nullopt);
    EXPECT_EQ(extract_ttwid("other=1; ttwid=abc"), std::nullopt);
}

TEST(SessionCookie, PageListWithCleanedEncodedName)
{
    auto pages = build_cookie_pages("https://web.example", std::string("  @@alice "));
    std::vector<std::string> expected = {
        "https://web.example/@alice/live",
        "https://web.example/explore",
        "https://web.example/foryou",
        "https://web.example/login",
        "https://web.example/",
    };
    EXPECT_EQ(pages, expected);
    EXPECT_EQ(build_cookie_pages("https://web.example", std::string("@")).size(), 4u);
    EXPECT_EQ(build_cookie_pages("https://web.example", std::string("")).front(), "https://web.example/explore");
    EXPECT_EQ(build_cookie_pages("https://web.example", std::string("a/b?c")).front(), "https://web.example/@a%2Fb%3Fc/live");
}

TEST(RoomLookup, UrlCarriesTenPairsAndEncodedName)
{
    auto config = id_config();
    config.unique_id = "  @ali ce&x=1 ";
    config.service.web_origin = "https://web.example";
    EXPECT_EQ(build_room_lookup_url(config),
        "https://web.example/api-live/user/room?aid=1988&app_name=tiktok_web&device_platform=web_pc&app_language=id"
        "&browser_language=id-ID&region=ID&user_is_login=false&uniqueId=ali%20ce%26x%3D1&sourceType=54&staleTime=600000");
}

TEST(RoomLookup, JudgesTheReply)
{
    struct Case {
        std::string body;
        std::string expected; // room id, or the error text
    };
    Case const cases[] = {
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001"},"liveRoom":{"status":2}}})", "7001" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001","status":2}}})", "7001" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001","status":2},"liveRoom":{"status":"x"}}})", "7001" },
        { R"({"statusCode":0,"data":{"user":{"roomId":7001},"liveRoom":{"status":2}}})", "room id missing from response" },
        { R"({"statusCode":0,"data":{}})", "room id missing from response" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"0"}}})", "host not online: no active room" },
        { R"({"statusCode":0,"data":{"user":{"roomId":""}}})", "host not online: no active room" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001"},"liveRoom":{"status":4}}})", "host not online: status=4" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"7001"}}})", "host not online: status=0" },
        { R"({"statusCode":0.0})", "invalid response: no statusCode in response" },
        { R"({"data":{}})", "invalid response: no statusCode in response" },
        { R"({"statusCode":19881007})", "user not found: alice" },
        { R"({"statusCode":10011})", "invalid response: tiktok api statusCode=10011" },
    };
    for (auto const& c : cases) {
        auto result = parse_room_lookup_body(c.body, "alice");
        EXPECT_EQ(result ? *result : result.error().text(), c.expected) << c.body;
    }
    auto html = parse_room_lookup_body("<html>blocked</html>", "alice");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind(), LiveClientError::Kind::Json);
    EXPECT_NE(html.error().text().find("expected value"), std::string::npos) << html.error().text();
}

TEST(Connection, BackoffDoublesUpTo30AndBlockedWaitsTwo)
{
    std::uint64_t const expected[] = { 2, 4, 8, 16, 30, 30, 30 };
    for (std::uint32_t attempt = 1; attempt <= 7; ++attempt)
        EXPECT_EQ(backoff_seconds(attempt, false), expected[attempt - 1]);
    EXPECT_EQ(backoff_seconds(4'000'000'000u, false), 30u);
    EXPECT_EQ(backoff_seconds(6, true), 2u);
}

}
}

namespace vanto::live {
namespace {

// The push channel's host and port: a port that does not fit 16 bits is refused, never
// replaced by the scheme's default.
TEST(WsUrl, SplitHostPortRefusesAPortItCannotRead)
{
    struct Case {
        char const* authority;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    for (auto const& [authority, expected] : std::vector<Case> {
             { "push.example", std::pair<std::string, std::uint16_t> { "push.example", 443 } },
             { "push.example:8443", std::pair<std::string, std::uint16_t> { "push.example", 8443 } },
             { "[::1]:9443", std::pair<std::string, std::uint16_t> { "::1", 9443 } },
             { "push.example:99999", std::nullopt },
             { "push.example:+80", std::nullopt },
             { "push.example:8o", std::nullopt },
         }) {
        auto parsed = split_host_port(authority, 443);
        EXPECT_EQ(parsed ? std::optional(std::pair(parsed->host, parsed->port)) : std::nullopt, expected) << authority;
    }
}

}
}
