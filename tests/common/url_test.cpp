#include "common/url.hpp"

#include <gtest/gtest.h>

namespace vanto {
namespace {

TEST(SplitUrl, KeepsEachPartAsWritten)
{
    auto parts = split_url("HTTPS://User:Pa%20ss@Host.Example.:08443/a/../b%2Fc?x=1&y#top");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_TRUE(parts->has_authority);
    EXPECT_EQ(parts->userinfo, "User:Pa%20ss");
    EXPECT_EQ(parts->host_kind, UrlHostKind::Name);
    EXPECT_EQ(parts->host, "Host.Example.");
    EXPECT_EQ(parts->port, "08443");
    EXPECT_EQ(parts->path, "/a/../b%2Fc");
    EXPECT_EQ(parts->query, "x=1&y");
    EXPECT_EQ(parts->fragment, "top");

    auto bare = split_url("http://h");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->userinfo);
    EXPECT_FALSE(bare->port);
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);
}

TEST(SplitUrl, HostsAndPortsOfEveryKind)
{
    struct Case {
        char const* url;
        UrlHostKind kind;
        char const* host;
        std::optional<char const*> port;
    };
    Case const cases[] = {
        { "http://[::1]:18991/", UrlHostKind::Ipv6, "[::1]", "18991" },
        { "http://[v1.fe]/", UrlHostKind::IpFuture, "[v1.fe]", std::nullopt },
        { "http://127.0.0.1/", UrlHostKind::Ipv4, "127.0.0.1", std::nullopt },
        { "http://127.0.0.256/", UrlHostKind::Name, "127.0.0.256", std::nullopt },
        { "http://b%C3%BCcher.example/", UrlHostKind::Name, "b%C3%BCcher.example", std::nullopt },
        { "http://h:/", UrlHostKind::Name, "h", "" },
        { "http://h:99999/", UrlHostKind::Name, "h", "99999" },
        { "file:///tmp/x", UrlHostKind::Name, "", std::nullopt },
    };
    for (auto const& row : cases) {
        auto parts = split_url(row.url);
        ASSERT_TRUE(parts) << row.url;
        EXPECT_EQ(parts->host_kind, row.kind) << row.url;
        EXPECT_EQ(parts->host, row.host) << row.url;
        EXPECT_EQ(parts->port, row.port ? std::optional<std::string>(*row.port) : std::nullopt) << row.url;
    }
}

TEST(SplitUrl, RefusesWhatRfc3986Refuses)
{
    for (auto text : {
             "",
             "example.com",
             "/path",
             "//host/",
             "1http://h/",
             "ht tp://h/",
             "http://h/a b",
             "http://h/\t",
             "http://h/%zz",
             "http://h/%4",
             "http://%zz/",
             "http://[::1/",
             "http://[::g]/",
             "http://[::1%25eth0]/",
             "http://h:port/",
             "http://h:+80/",
             "http://h:-1/",
             "http://h:80a/",
             "http://a:b:c/",
             // An authority that runs into a path without "/", which would hide one host behind another.
             "http://a@b@c/",
             "http://user@evil.example@good.example/",
             "http://h/a#b#c",
             "http://h/a[b]",
             "http://h/?a=<b>",
             "http://h/\xC3\xA9",
             "http://h/a\\b",
         })
        EXPECT_FALSE(split_url(text)) << text;
    // Everything before a single "@" is user information.
    auto userinfo = split_url("http://h:8080@evil/x@y");
    ASSERT_TRUE(userinfo);
    EXPECT_EQ(userinfo->userinfo, "h:8080");
    EXPECT_EQ(userinfo->host, "evil");
    EXPECT_EQ(userinfo->path, "/x@y");
    auto opaque = split_url("mailto:someone@example.com");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->has_authority);
    EXPECT_EQ(opaque->path, "someone@example.com");
}

TEST(PercentDecoded, DecodesOnlyWholeEscapes)
{
    EXPECT_EQ(percent_decoded("a%20b%2F%c3%a9+"), "a b/\xC3\xA9+");
    EXPECT_EQ(percent_decoded("%00"), std::string(1, '\0'));
    for (auto broken : { "%", "%4", "%zz", "a%g0" })
        EXPECT_FALSE(percent_decoded(broken)) << broken;
}

TEST(QueryParameter, FirstMatchingKeyDecoded)
{
    struct Case {
        char const* query;
        char const* name;
        std::optional<char const*> value;
    };
    Case const cases[] = {
        { "version=1.2.0&sid=s1", "sid", "s1" },
        { "sid=first&sid=second", "sid", "first" },
        { "a+b=c+d", "a b", "c d" },
        { "a%2Bb=c%2Bd", "a+b", "c+d" },
        { "%73id=%E2%82%AC", "sid", "\xE2\x82\xAC" },
        { "preview&sid=s", "preview", "" },
        { "preview=", "preview", "" },
        { "x=1&token=a=b", "token", "a=b" },
        { "x=1", "token", std::nullopt },
        { "", "token", std::nullopt },
        { "&&token=t&", "token", "t" },
        // What a query may not hold, and a "%" that starts no escape, stand for themselves.
        { "theme=50%&sid=s", "theme", "50%" },
        { "theme=%zz", "theme", "%zz" },
        { "items[]=1&sid=a|b", "items[]", "1" },
        { "items[]=1&sid=a|b", "sid", "a|b" },
        { "q=\"<x>\" y", "q", "\"<x>\" y" },
        { "q=\xC3\xA9", "q", "\xC3\xA9" },
        { "q=1#frag", "q", "1#frag" },
    };
    for (auto const& row : cases) {
        auto value = query_parameter(row.query, row.name);
        EXPECT_EQ(value, row.value ? std::optional<std::string>(*row.value) : std::nullopt)
            << row.query << " " << row.name;
    }
}

}
}
