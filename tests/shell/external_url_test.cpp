#include "shell/external_url.hpp"
#include "shell_fixture.hpp"

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

struct ExternalUrlTest : StartedShellTest { };

struct UrlCase {
    char const* address;
    std::optional<std::string> opened;
    std::optional<std::string> error;
};

TEST_F(ExternalUrlTest, OpenExternalUrlOpensOnlyParsedHttpAddresses)
{
    std::vector<UrlCase> const cases {
        { "  https://example.com/path?q=1#top  ", "https://example.com/path?q=1#top", {} },
        { "HTTPS://Example.COM", "https://example.com/", {} },
        { "http://example.com:80/a/./b/../c", "http://example.com/a/c", {} },
        { "https://example.com/a b", "https://example.com/a%20b", {} },
        { "https://bücher.example/", "https://xn--bcher-kva.example/", {} },
        { "example.com", {}, "relative URL without a base" },
        { "mailto:someone@example.com", {}, "URL harus http atau https." },
        { "file:///etc/passwd", {}, "URL harus http atau https." },
        { "ftp://example.com/", {}, "URL harus http atau https." },
        { "javascript:alert(1)", {}, "URL harus http atau https." },
        { "http://", {}, "empty host" },
        { "http://example.com:99999/", {}, "invalid port number" },
        // Spellings a browser takes.
        { "HTTP:example.com\\a\\b", "http://example.com/a/b", {} },
        { "https:////example.com", "https://example.com/", {} },
        { "https://exa\tmple.com/\n", "https://example.com/", {} },
        { "https://example.com/%2e/a/%2E%2e/b/..", "https://example.com/", {} },
        { "https://example.com/a/b/%2e%2E", "https://example.com/a/", {} },
        { "https://example.com/../../a", "https://example.com/a", {} },
        { "https://example.com/a%2Fb", "https://example.com/a%2Fb", {} },
        { "https://example.com/?q=it's 50%", "https://example.com/?q=it%27s%2050%25", {} },
        { "https://example.com/#a#b c", "https://example.com/#a%23b%20c", {} },
        { "https://example.com/\"<{x}>\"", "https://example.com/%22%3C%7Bx%7D%3E%22", {} },
        { "https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/", {} },
        { "https://EXAMPLE.com.:443/", "https://example.com./", {} },
        { "https://%65xample.com/", "https://example.com/", {} },
        { "https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/", {} },
        { "http://example.com:/", "http://example.com/", {} },
        { "http://example.com:0080/", "http://example.com/", {} },
        // Refused, each with its reason.
        { "1http://example.com/", {}, "relative URL without a base" },
        { "//example.com/", {}, "relative URL without a base" },
        { "https://", {}, "empty host" },
        { "https://:443/", {}, "empty host" },
        { "https://example.com:65536/", {}, "invalid port number" },
        { "https://example.com:80a/", {}, "invalid port number" },
        { "https://example.com:+1/", {}, "invalid port number" },
        // An IPv6 literal reads, and the shell then opens only hosts that start with a letter or digit.
        { "https://[2001:DB8::1]:8443/", {}, "Only http and https addresses can be opened." },
        { "https://[::1/", {}, "invalid IPv6 address" },
        { "https://[::g]/", {}, "invalid IPv6 address" },
        { "https://[v1.x]/", {}, "invalid IPv6 address" },
        { "https://a b/", {}, "invalid domain character" },
        { "https://a%2Fb/", {}, "invalid domain character" },
        { "https://a%00b/", {}, "invalid domain character" },
        { "https://exa%zzmple.com/", {}, "invalid domain character" },
        { "https://user@evil.example@good.example/", {}, "invalid user information" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.address);
        auto before = harness.shell->opened_urls().size();
        auto reply = harness.shell->invoke_command("main", "open_external_url", { { "url", row.address } });
        if (row.opened) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(*reply, Json(nullptr));
            ASSERT_EQ(harness.shell->opened_urls().size(), before + 1);
            EXPECT_EQ(harness.shell->opened_urls().back(), *row.opened);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), *row.error);
            EXPECT_EQ(harness.shell->opened_urls().size(), before);
        }
    }
}

}
