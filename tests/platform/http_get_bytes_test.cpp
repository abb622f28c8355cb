/*
 * Runs http_get_bytes against a scripted loopback host and checks what comes back as body, content
 * type or error text. The fixture hands each request to one function that picks a reply by path,
 * so a test chooses a behaviour by choosing a URL. Where the result alone cannot show what was
 * sent, the tests read the host's request log. Each test gets a fresh fixture, and so a host of
 * its own.
 */
#include "fakes/fake_services.hpp"
#include "platform/http_get_bytes.hpp"
#include "support/scoped_env.hpp"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>

namespace vanto {
namespace {

using fakes::FakeCloudReply;
using fakes::FakeHttpRequest;
using fakes::FakeHttpResponse;
using test_support::ScopedEnv;

constexpr std::size_t TEN_MIB = 10 * 1024 * 1024;

// A plain-http host on a loopback port whose answers the test scripts by path.
class HttpGetBytes : public ::testing::Test {
protected:
    // Members are built in the order declared, so both spellings of the proxy exemption are set
    // before the host starts and before a test body sends anything.
    ScopedEnv no_proxy_env { "NO_PROXY", "127.0.0.1" };
    ScopedEnv lower_no_proxy_env { "no_proxy", "127.0.0.1" };
    fakes::FakeCloud host { fakes::UseTls::No, nullptr,
        [this](FakeHttpRequest const& request) { return answer(request); } };

    std::string url(std::string const& path) const { return host.base_url() + path; }

    static FakeCloudReply answer(FakeHttpRequest const& request)
    {
        auto const& path = request.target;
        if (path == "/png")
            return { { 200, "OK", { { "Content-Type", "image/png" } }, "PNG!" } };
        if (path == "/untyped")
            return { { 200, "OK", {}, "bytes" } };
        if (path == "/mixed-case-type")
            return { { 200, "OK", { { "Content-Type", "Text/HTML; Charset=UTF-8" } }, "<p>" } };
        if (path == "/high-byte-type")
            return { { 200, "OK", { { "Content-Type", "image/p\xC3\xA9ng" } }, "still here" } };
        // The hex escape ends at the "n", which is no hex digit; a letter from a to f there would
        // be read as part of the byte.
        if (path == "/control-byte-type")
            return { { 200, "OK", { { "Content-Type", "image/p\x01ng" } }, "still here" } };
        if (path == "/no-content")
            return { { 204, "No Content", { { "Content-Type", "text/plain" } }, {} } };
        if (path == "/edge-of-success")
            return { { 299, "Whatever", {}, "ok" } };
        if (path == "/broken")
            return { { 500, "Internal Server Error", { { "Content-Type", "text/plain" } },
                "a body that does not matter" } };
        if (path == "/gone")
            return { { 404, "Not Found", {}, {} } };
        if (path == "/redirect-nowhere")
            return { { 302, "Found", {}, {} } };
        if (path == "/to-a-file")
            return { { 302, "Found", { { "Location", "file:///etc/passwd" } }, {} } };
        // The number is how many redirects remain: /hop/3 leads to /hop/2, /hop/1 and /hop/0,
        // which makes three redirects and four requests. The Location holds a path alone, so the
        // client must resolve it against the current address.
        if (path.starts_with("/hop/")) {
            auto const left = std::stoi(path.substr(5));
            if (left == 0)
                return { { 200, "OK", { { "Content-Type", "text/plain" } }, "arrived" } };
            return { { 302, "Found", { { "Location", fmt::format("/hop/{}", left - 1) } }, {} } };
        }
        if (path == "/exactly-ten-mib")
            return { { 200, "OK", {}, std::string(TEN_MIB, 'x') } };
        if (path == "/over-ten-mib")
            return { { 200, "OK", {}, std::string(TEN_MIB + 1, 'x') } };
        if (path == "/stall")
            return { FakeHttpResponse {}, fakes::ReplyDelivery::Stall };
        if (path == "/cut")
            return { { 200, "OK", {}, std::string(1000, 'x') }, fakes::ReplyDelivery::Cut };
        return { { 404, "Not Found", {}, {} } };
    }
};

TEST_F(HttpGetBytes, AnswersTheBodyAndATypeOfPrintableBytesOnly)
{
    struct Case {
        std::string path;
        std::string body;
        std::string content_type;
    };
    // An empty expected type stands for two cases: no header was sent, or the header held a byte
    // outside printable ASCII. In the second case the body must still arrive whole.
    std::vector<Case> const cases {
        { "/png", "PNG!", "image/png" },
        { "/untyped", "bytes", "" },
        { "/mixed-case-type", "<p>", "Text/HTML; Charset=UTF-8" },
        { "/high-byte-type", "still here", "" },
        { "/control-byte-type", "still here", "" },
        { "/no-content", "", "text/plain" },
        { "/edge-of-success", "ok", "" },
        { "/hop/3", "arrived", "text/plain" },
    };
    for (auto const& entry : cases) {
        auto const fetched = http_get_bytes(url(entry.path));
        ASSERT_TRUE(fetched.has_value()) << entry.path << ": " << fetched.error().text();
        EXPECT_EQ(fetched->body, entry.body) << entry.path;
        EXPECT_EQ(fetched->content_type, entry.content_type) << entry.path;
    }
}

TEST_F(HttpGetBytes, StatusesOutsideSuccessFailWithTheirCodeAlone)
{
    // The comparison is for the exact text, so neither the reason phrase nor the body of /broken
    // may leak into the error. A 302 without a Location has nowhere to lead and counts as a plain
    // failed status.
    for (auto const& [path, text] : std::vector<std::pair<std::string, std::string>> {
             { "/broken", "HTTP 500" }, { "/gone", "HTTP 404" }, { "/redirect-nowhere", "HTTP 302" } }) {
        auto const fetched = http_get_bytes(url(path));
        ASSERT_FALSE(fetched.has_value()) << path;
        EXPECT_EQ(fetched.error().text(), text) << path;
    }
}

TEST_F(HttpGetBytes, FollowsAtMostTenRedirectsAndOnlyToWebAddresses)
{
    auto const ten = http_get_bytes(url("/hop/10"));
    ASSERT_TRUE(ten.has_value()) << ten.error().text();
    EXPECT_EQ(ten->body, "arrived");

    // The log already holds the requests for /hop/10, so the check below counts from here. Asking
    // for /hop/11 sends /hop/11 down to /hop/1, eleven requests with ten redirects followed; the
    // answer of /hop/1 is the eleventh redirect, and /hop/0 is not requested.
    auto const asked = host.requests().size();
    auto const eleven = http_get_bytes(url("/hop/11"));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_NE(eleven.error().text().find("redirect"), std::string::npos) << eleven.error().text();
    EXPECT_EQ(host.requests().size(), asked + 11) << "the eleventh hop is never taken";

    auto const to_file = http_get_bytes(url("/to-a-file"));
    ASSERT_FALSE(to_file.has_value());
    // A bare "HTTP 302" is what a redirect without a target gives; a different text shows that the
    // target itself was refused.
    EXPECT_NE(to_file.error().text(), "HTTP 302");
}

TEST_F(HttpGetBytes, BodiesAreCappedAtTenMebibytes)
{
    // The limit is inclusive: 10485760 bytes pass and one more fails. The error text below spells
    // the number out, so it has to change together with TEN_MIB.
    auto const exact = http_get_bytes(url("/exactly-ten-mib"));
    ASSERT_TRUE(exact.has_value()) << exact.error().text();
    EXPECT_EQ(exact->body.size(), TEN_MIB);

    auto const over = http_get_bytes(url("/over-ten-mib"));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "response body exceeds 10485760 bytes");
}

TEST_F(HttpGetBytes, RefusesOtherSchemesAndPassesTransportFailuresThrough)
{
    for (std::string const address :
        { "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x", "not a url", "" }) {
        auto const fetched = http_get_bytes(address);
        ASSERT_FALSE(fetched.has_value()) << address;
        EXPECT_FALSE(fetched.error().text().empty()) << address;
    }
    // This has to come before the requests below, which do reach the host and would fill its log.
    EXPECT_TRUE(host.requests().empty());

    auto const cut = http_get_bytes(url("/cut"));
    ASSERT_FALSE(cut.has_value()) << "half a body is no body";
    // The reply opens with status 200, so the failure must be told as one of the transfer, not as
    // a status.
    EXPECT_FALSE(cut.error().text().starts_with("HTTP ")) << cut.error().text();

    auto const started = std::chrono::steady_clock::now();
    auto const stalled = http_get_bytes(url("/stall"), { .total_timeout = std::chrono::milliseconds(300) });
    ASSERT_FALSE(stalled.has_value());
    // Leaving out the first letter lets the match accept both "Timeout" and "timeout".
    EXPECT_NE(stalled.error().text().find("imeout"), std::string::npos) << stalled.error().text();
    // The bound is loose against the 300 ms limit, so a slow machine still passes while a call
    // that ignores its time-out for long does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}
}
