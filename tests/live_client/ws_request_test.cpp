/*
 * Checks what the client sends to open its WebSocket and how it reads a failed opening, all
 * without a socket. The config gives the URL; a URL, cookie and language become an upgrade
 * request, which is then serialized; a refused handshake is turned into a client error. Fixed
 * values are compared literally, while the generated key and last_rtt are checked by their shape.
 */
#include "live_client/client_config_fixture.hpp"
#include "live_client/session_cookie.hpp"
#include "live_client/ws_request.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vanto::live {
namespace {

using testing::id_config;

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    while (true) {
        auto at = text.find(separator);
        // For the last piece the position is npos, and substr then takes all that is left. Text
        // without a separator therefore gives one piece, and empty pieces are kept.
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
    // The dot and three decimals make 4: "123.456" has size 7 and its dot at 3, and 7 - 3 = 4.
    EXPECT_EQ(value.size() - value.find('.'), 4u) << value;
    auto number = std::stod(value);
    EXPECT_GE(number, 100.0);
    EXPECT_LT(number, 200.0);

    auto config = id_config();
    config.compress = false;
    config.heartbeat_interval = std::chrono::seconds(3);
    // The whole URL is split here, prefix included. The prefix holds no &, so it only lengthens
    // item 0 and the other indexes match those above.
    auto other = split(build_ws_url("h", "1", "UTC", config), '&');
    // With compression off the pair stays, with an empty value, so the pairs after it keep their
    // places.
    EXPECT_EQ(other[14], "compress=");
    // The interval of 3 seconds set above does not show in the URL.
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
    // A port stays part of the host that is returned.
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
    auto request = build_upgrade_request(
        "wss://push.example/webcast/x?a=1", "UA/1", build_accept_language(config), cookie, service);
    ASSERT_TRUE(request);
    // The key is new for each request, so its row is filled from the request itself and pins only
    // the header's name and place.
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
    EXPECT_TRUE(
        serialize_upgrade_request(*request).starts_with("GET /webcast/x?a=1 HTTP/1.1\r\nHost: push.example\r\n"));
    EXPECT_EQ(build_cookie_header("abc", std::string("sid=1")), "ttwid=abc; sid=1");

    // A line break in the cookie would end its header and start another one, so the build must
    // fail.
    auto broken = build_upgrade_request("wss://h/", "UA", "id", "ttwid=a\r\nX-Evil: 1", service);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("invalid response: ws request build: "));
    EXPECT_EQ(broken.error().text().find("Evil"), std::string::npos) << "the cookie stays out of the text";
}

TEST(WsUpgrade, KeyIsFreshBase64OfSixteenBytes)
{
    auto first = generate_websocket_key();
    auto second = generate_websocket_key();
    // 16 bytes are five groups of three and one byte over, which gives 6 x 4 = 24 characters, the
    // last two of them padding.
    EXPECT_EQ(first.size(), 24u);
    EXPECT_TRUE(first.ends_with("=="));
    EXPECT_NE(first, second);
}

TEST(WsUpgrade, RefusalsBecomeClientErrors)
{
    auto refused = [](std::vector<HttpHeader> headers) {
        return judge_ws_client_error(WsClientError { "HTTP error: 403", UpgradeRefusal { 403, std::move(headers) } })
            .text();
    };
    EXPECT_EQ(refused({}), "invalid response: handshake rejected: msg=? status=?");
    // A header that is present but empty shows as empty, not as the ? of an absent one, and the
    // lower-case header name is found too.
    EXPECT_EQ(refused({ { "Handshake-Msg", "" }, { "handshake-status", "403" } }),
        "invalid response: handshake rejected: msg= status=403");
    EXPECT_EQ(refused({ { "Handshake-Msg", "DEVICE_BLOCKED" } }), LiveClientError::device_blocked().text());
    // Only the exact value means a blocked device: another case or a leading space leaves an
    // ordinary rejection that quotes the value as it came.
    EXPECT_EQ(refused({ { "Handshake-Msg", "device_blocked" } }),
        "invalid response: handshake rejected: msg=device_blocked status=?");
    EXPECT_EQ(refused({ { "Handshake-Msg", " DEVICE_BLOCKED" } }),
        "invalid response: handshake rejected: msg= DEVICE_BLOCKED status=?");
    // A value with a non-ASCII or control byte is replaced whole by ?, as if the header were
    // absent.
    EXPECT_EQ(refused({ { "Handshake-Msg", "caf\xC3\xA9" }, { "Handshake-Status", "a\x01" } }),
        "invalid response: handshake rejected: msg=? status=?");
    // Without a refusal there are no headers to read, so the client's own message becomes the
    // text.
    EXPECT_EQ(judge_ws_client_error(WsClientError { "TLS handshake timed out", std::nullopt }).text(),
        "websocket: TLS handshake timed out");
}

}
}
