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
