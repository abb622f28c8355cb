/*
 * Checks how a reply becomes bytes on a connection and how a request's range header and path are
 * read. Heads are built as text from an OverlayResponse, and a prepared reply goes through a real
 * socket pair so that the bytes received can be compared with that text. The other tests give
 * inputs with their expected results; the checks in a table do not stop at a failing row, so the
 * later rows still run.
 */
#include "overlay_server/response.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using namespace vanto;
using namespace vanto::overlay;

TEST(ResponseWriting, HeadLinesInOrder)
{
    // The body is 31 bytes long and the Content-Length line must say so; another error text
    // changes that number here and in the next test.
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

    // Extra headers follow the fixed ones, so the blank line that ends the head comes after them
    // and not after Connection.
    OverlayResponse ranged;
    ranged.content_type = "audio/mpeg";
    ranged.reason = "OK";
    ranged.extra_headers = { { "Accept-Ranges", "bytes" } };
    EXPECT_TRUE(http_response_head(ranged).ends_with("Connection: close\r\nAccept-Ranges: bytes\r\n\r\n"));
}

// The reply made in advance for a connection whose own reply cannot be made is the very
// reply it stands for, told by method: whole for a GET, its head for a HEAD, and a head that
// says no body follows while the method is not known.
TEST(ResponseWriting, PreparedReplyIsTheReplyByMethod)
{
    auto busy = json_response(503, "Service Unavailable", Json { { "error", "overlay-server-busy" } });
    PreparedReply const prepared(busy);
    auto const head = http_response_head(busy);
    auto head_without_body = head;
    // The text looked for is 18 characters long: 16 for the name, colon and space, 2 for the
    // digits. With another body length find would return npos and replace would throw.
    head_without_body.replace(head.find("Content-Length: 31"), 18, "Content-Length: 0");
    struct Case {
        std::optional<std::string_view> method;
        std::string expected;
    };
    for (auto const& [method, expected] :
        { Case { "GET", head + busy.body }, Case { "HEAD", head }, Case { std::nullopt, head_without_body } }) {
        SCOPED_TRACE(std::string(method.value_or("unknown")));
        int ends[2] = { -1, -1 };
        // Nothing reads while the reply is being sent, so the reply has to fit in the socket's
        // buffer.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        prepared.send_at_once(ends[0], method);
        ::close(ends[0]);
        std::string received;
        char buffer[1024];
        // The sending end is closed by now, so read returns 0 once the bytes are taken and the
        // loop ends; with that end open it would wait forever.
        for (ssize_t got = 0; (got = ::read(ends[1], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(got));
        ::close(ends[1]);
        EXPECT_EQ(received, expected);
    }
}

TEST(ResponseWriting, JsonKeysInByteOrder)
{
    Json value;
    // The keys go in against their byte order, so sorted output cannot come from the order of
    // insertion.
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
    // The extension is matched without case and a query is cut off first, so a.html?v=2 counts as
    // html. An extension not in the table, such as woff, and a name without one both give
    // application/octet-stream.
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
    using Kind = ByteRange::Kind;
    constexpr ByteRange WHOLE {};
    constexpr ByteRange REFUSED { .kind = Kind::NotSatisfiable };
    constexpr auto part = [](std::uint64_t first, std::uint64_t last) { return ByteRange { Kind::Part, first, last }; };
    struct Case {
        char const* header;
        std::uint64_t total;
        ByteRange expected;
    };
    // Both ends of a part count. A suffix is taken from the end: -200 of 1000 gives 1000 - 200 =
    // 800 up to 999, and -5000 is cut to the whole length but stays a part. A last byte past the
    // end becomes total - 1, even when its digits overflow 64 bits, while a first byte at or past
    // the total is refused.
    Case const cases[] = {
        { "bytes=0-499", 1000, part(0, 499) },
        { "bytes=500-", 1000, part(500, 999) },
        { "bytes=-200", 1000, part(800, 999) },
        { "bytes=-5000", 1000, part(0, 999) },
        { "bytes=900-5000", 1000, part(900, 999) },
        { "bytes=999-", 1000, part(999, 999) },
        { "  bytes=2-3 ", 10, part(2, 3) },
        { "bytes=0-99999999999999999999999", 10, part(0, 9) },
        // Another unit or a list of ranges is not served in parts: the whole body answers.
        { "items=0-1", 1000, WHOLE },
        { "bytes=0-1,5-6", 1000, WHOLE },
        { "", 1000, WHOLE },
        // Nothing of the body lies in the range.
        { "bytes=1000-1200", 1000, REFUSED },
        { "bytes=1000-", 1000, REFUSED },
        { "bytes=67108864-", 67108864, REFUSED },
        { "bytes=99999999999999999999999-", 1000, REFUSED },
        { "bytes=-0", 1000, REFUSED },
        { "bytes=0-0", 0, REFUSED },
        { "bytes=-5", 0, REFUSED },
        // Not a byte range as written: a last byte before the first, a sign, white space,
        // no numbers at all.
        { "bytes=5-3", 1000, REFUSED },
        { "bytes=+10", 1000, REFUSED },
        { "bytes=+2-3", 10, REFUSED },
        { "bytes=2-+3", 10, REFUSED },
        { "bytes=-+5", 1000, REFUSED },
        { "bytes=--5", 1000, REFUSED },
        { "bytes= 5-10", 1000, REFUSED },
        { "bytes=5 -10", 1000, REFUSED },
        { "bytes=5-\t10", 1000, REFUSED },
        { "bytes=0x1-2", 1000, REFUSED },
        { "bytes=-", 1000, REFUSED },
        { "bytes=", 1000, REFUSED },
        { "bytes=10", 1000, REFUSED },
    };
    for (auto const& c : cases) {
        auto got = parse_byte_range(c.header, c.total);
        EXPECT_EQ(got, c.expected) << c.header << " gave " << static_cast<int>(got.kind) << " " << got.first << "-"
                                   << got.last;
    }
}
