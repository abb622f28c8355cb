#include "live_client/proxy_tunnel.hpp"

#include <gtest/gtest.h>

namespace vanto::live {
namespace {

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
        // A second "@" leaves it open which host is meant: refused, its user info unshown.
        { "http://a@b@proxy.local:1", "invalid url: proxy url is malformed: http://***@proxy.local:1", 0 },
        { "http://user:secret@evil.example@proxy.local:1",
            "invalid url: proxy url is malformed: http://***@proxy.local:1", 0 },
        // Everything before the "@" is user info, as every reader of URLs takes it.
        { "http://proxy.local:8080@evil.example", "evil.example", 8080 },
        { "http://[::1]:3128", "::1", 3128 },
        { "https://[2001:db8::1]", "2001:db8::1", 443 },
        { "http://[::1:3128", "invalid url: proxy url is malformed: http://[::1:3128", 0 },
        { "http://Proxy.Local.:0003128/", "Proxy.Local.", 3128 },
        { "http://proxy.local:3128?x#y", "proxy.local", 3128 },
        { "http://user:secret@proxy.local:+3128", "proxy.local", 3128 },
        { "http://proxy.local:++8080", "invalid url: proxy port: invalid digit found in string", 0 },
        { "http://proxy local:8080", "invalid url: proxy url is malformed: http://proxy local:8080", 0 },
        { "http://proxy.local:+8080", "proxy.local", 8080 },
        { "http://proxy.local:65536", "invalid url: proxy port: number too large to fit in target type", 0 },
        { "http://proxy.local:-1", "invalid url: proxy port: invalid digit found in string", 0 },
        { "http://proxy.local:", "invalid url: proxy port: cannot parse integer from empty string", 0 },
        { "http://proxy.local:80a", "invalid url: proxy port: invalid digit found in string", 0 },
        { "http://proxy.local:+", "invalid url: proxy port: invalid digit found in string", 0 },
        { "http:///", "invalid url: empty proxy host", 0 },
        { "socks5://proxy.local:1080",
            "invalid url: proxy url must start with http:// or https://: socks5://proxy.local:1080", 0 },
        { "http:/", "invalid url: proxy url must start with http:// or https://: http:/", 0 },
        { "socks5://user:secret@proxy.local",
            "invalid url: proxy url must start with http:// or https://: socks5://***@proxy.local", 0 },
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
    EXPECT_EQ(
        build_connect_request("push.example"), "CONNECT push.example:443 HTTP/1.1\r\nHost: push.example:443\r\n\r\n");
    EXPECT_EQ(build_connect_request("push.example:9443"),
        "CONNECT push.example:443 HTTP/1.1\r\nHost: push.example:443\r\n\r\n");
}

TEST(ProxyUrl, OnlyStatus200OpensTheTunnel)
{
    EXPECT_TRUE(judge_connect_answer("HTTP/1.1 200 Connection established\r\n\r\n"));
    EXPECT_TRUE(judge_connect_answer("HTTP/1.0 200\r\n\r\n"));
    EXPECT_EQ(judge_connect_answer("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n").error().text(),
        "invalid response: proxy CONNECT failed: HTTP/1.0 407 Proxy Authentication Required");
    EXPECT_FALSE(judge_connect_answer("HTTP/1.1 502 Bad Gateway 200\r\n\r\n"));
    EXPECT_FALSE(judge_connect_answer("HTTP/1.1 2000 Odd\r\n\r\n"));
    EXPECT_TRUE(judge_connect_answer("HTTP/1.1 200 OK\r\n\r\n\xFF")
                    .error()
                    .text()
                    .starts_with("invalid response: proxy response not utf8: "));
}

}
}
