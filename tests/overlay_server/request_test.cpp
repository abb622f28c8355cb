/*
 * Checks how a request is read: its text helpers, its head and body, and what its first bytes say
 * about the reply. Bytes go in whole through read_whole_request or in pieces through
 * RequestReader, which keeps state between calls and reports whether it needs more, is complete or
 * refuses. ReplyMethod follows the same bytes separately, so that the kind of reply can be known
 * before the request is complete.
 */
#include "common/text.hpp"
#include "common/url.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/request_reader.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace vanto;
using namespace vanto::overlay;
using namespace std::string_literals;

namespace {

// A refusal becomes nullopt and loses its status, so the tests that check the status call
// read_whole_request themselves.
std::optional<OverlayRequest> parse_whole(std::string const& bytes)
{
    auto read = read_whole_request(bytes);
    if (!read)
        return std::nullopt;
    return *read;
}

// A head that declares a length but brings no body bytes, so a refusal can rest on the declaration
// alone.
std::string put_with_length(std::size_t length)
{
    return "PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

}

TEST(RequestParsing, PercentDecodeTable)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Broken escapes stay as written and do not fail the text. In "%+5" the percent sign is kept
    // and the plus is then decoded as a space. A byte that is not valid UTF-8 becomes U+FFFD, and
    // a multibyte character standing unescaped after a percent sign passes through whole.
    Case const cases[] = {
        { "%41%42", "AB" },
        { "a+b", "a b" },
        { "%2B", "+" },
        { "x%4", "x%4" },
        { "%zz", "%zz" },
        { "%+5", "% 5" },
        { "%FF", "\xEF\xBF\xBD" },
        { "%e4%b8%ad", "\xE4\xB8\xAD" },
        { "%\xC3\xA9", "%\xC3\xA9" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
}

TEST(RequestParsing, QueryParameters)
{
    EXPECT_EQ(query_text_parameter("a=1&a=2&b", "a"), "1");
    EXPECT_EQ(query_text_parameter("a=1&a=2&b", "b"), "");
    EXPECT_EQ(query_text_parameter("a=1&a=2&b", "A"), std::nullopt);
    EXPECT_EQ(query_text_parameter("a%20b=c", "a b"), "c");
    // An empty query holds no parameter, not even one with an empty name.
    EXPECT_EQ(query_text_parameter("", ""), std::nullopt);
    EXPECT_EQ(query_text_parameter("", "x"), std::nullopt);

    EXPECT_EQ(query_event_list("events=chat,%20gift,,like"), (std::vector<std::string> { "chat", "gift", "like" }));
    // Present but empty gives an empty list, so a caller can tell it from a query that does not
    // name events.
    EXPECT_EQ(query_event_list("events="), std::vector<std::string> {});
    EXPECT_EQ(query_event_list("other=1"), std::nullopt);

    EXPECT_EQ(query_i64("since=+5", "since"), 5);
    EXPECT_EQ(query_i64("since=-3", "since"), -3);
    EXPECT_EQ(query_i64("since=abc", "since"), std::nullopt);
    EXPECT_EQ(query_i64("since=", "since"), std::nullopt);
    // Out of range is treated like text that is no number, never as the nearest limit.
    EXPECT_EQ(query_i64("since=99999999999999999999", "since"), std::nullopt);
    // The ends of the range, and one past each.
    EXPECT_EQ(query_i64("since=9223372036854775807", "since"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(query_i64("since=-9223372036854775808", "since"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(query_i64("since=9223372036854775808", "since"), std::nullopt);
    EXPECT_EQ(query_i64("since=-9223372036854775809", "since"), std::nullopt);
}

TEST(RequestParsing, JsonBodyNeverFails)
{
    EXPECT_EQ(parse_json_body(""), Json::object());
    EXPECT_EQ(parse_json_body("[1,2]"), Json::array({ 1, 2 }));
    EXPECT_EQ(parse_json_body(" {\"a\":1} "), (Json { { "a", 1 } }));
    // Text cut off in the middle gives an empty object, not an error, so a caller cannot tell it
    // from an empty body.
    EXPECT_EQ(parse_json_body("{\"a\":"), Json::object());
    EXPECT_EQ(parse_json_body("\"text\""), Json("text"));
}

TEST(RequestParsing, RequestLineAndHeaders)
{
    auto plain = parse_whole("GET /overlay/chat HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->method, "GET");
    EXPECT_EQ(plain->path, "/overlay/chat");
    EXPECT_EQ(plain->query, "");
    EXPECT_TRUE(plain->body.empty());
    EXPECT_TRUE(plain->headers.empty());

    // The length of 4 is what makes BODY part of the request, and it is also the second header
    // counted below. White space around a value is dropped, but the space inside "a b" stays.
    auto encoded = parse_whole("get /a%20b?x=1%26y HTTP/1.1\r\nX-Test:  a b \r\nContent-Length: 4\r\n\r\nBODY");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->method, "GET");
    EXPECT_EQ(encoded->target, "/a%20b?x=1%26y");
    EXPECT_EQ(encoded->path, "/a b");
    EXPECT_EQ(encoded->query, "x=1%26y");
    EXPECT_EQ(encoded->headers.at("x-test"), "a b");
    EXPECT_EQ(encoded->headers.size(), 2u);
    EXPECT_EQ(encoded->body, "BODY");
}

// The body is exactly Content-Length bytes, whichever pieces they come in; what follows is
// not this request's, and a request without a length has no body.
TEST(RequestParsing, BodyIsExactlyTheDeclaredLength)
{
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        // Empty means the request must stay incomplete, which differs from an empty text, a
        // complete request without a body.
        std::optional<std::string> body;
    };
    // In the split head, the blank line is finished by the first byte of the second piece. "ab"
    // and the "c" of "cd" then fill the three bytes, and "d" is left out.
    std::vector<Case> const cases {
        { "no length, bytes after the head", { "PUT / HTTP/1.1\r\n\r\n{\"a\":1}" }, "" },
        { "zero length, bytes after the head", { "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n{\"a\":1}" }, "" },
        { "bytes past the length", { "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n" }, "abc" },
        { "head split inside CR LF CR LF", { "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r", "\nab", "cd" }, "abc" },
        { "body a byte at a time", { "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "a", "b", "c" }, "abc" },
        { "body short of its length", { "PUT / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc" }, std::nullopt },
    };
    for (auto const& c : cases) {
        // A new reader for each case, since it carries its state from one piece to the next.
        RequestReader reader;
        std::expected<RequestReader::Progress, RequestRefusal> progress = RequestReader::Progress::NeedMore;
        // Each piece overwrites the progress, so only the result after the last one is checked.
        for (auto const& piece : c.pieces)
            progress = reader.take(piece);
        ASSERT_TRUE(progress) << c.name;
        if (!c.body) {
            // A short body is not a refusal: the reader goes on waiting for the fourth byte.
            EXPECT_NE(*progress, RequestReader::Progress::Complete) << c.name;
            continue;
        }
        ASSERT_EQ(*progress, RequestReader::Progress::Complete) << c.name;
        EXPECT_EQ(reader.request().body, *c.body) << c.name;
    }
}

// What the reader refuses, without a socket in between; the server's own table over a
// socket (Reading.RefusesWhatHttp11Refuses) covers the replies.
TEST(RequestParsing, HeadGrammarRefusals)
{
    struct Case {
        std::string name;
        std::string head;
        // The status of the refusal, or empty when the head must be accepted.
        std::optional<std::uint16_t> refused;
    };
    auto const fields_too_many = [] {
        std::string lines;
        // The loop includes its upper bound, which gives one field more than the limit.
        for (std::size_t i = 0; i <= MAX_HEADER_FIELDS; ++i)
            lines += "X-A: 1\r\n";
        return lines;
    }();
    // Repeated Host, Origin and Content-Length are refused even when their values agree, but a
    // missing Host is accepted here. The NUL case needs the s suffix, or the text would end at the
    // NUL. The DEL and NBSP literals are split because the following "A" or "5" would otherwise be
    // read as part of the hex escape. In the last row the declared length equals
    // MAX_REQUEST_BYTES, which is already too much.
    std::vector<Case> const cases {
        { "plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt },
        { "HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", std::nullopt },
        { "space before colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400 },
        { "tab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", 400 },
        { "empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 400 },
        { "parenthesis in name", "GET / HTTP/1.1\r\nX(A): a\r\n\r\n", 400 },
        { "NUL in name", "GET / HTTP/1.1\r\nX\0A: a\r\n\r\n"s, 400 },
        { "DEL in name",
            "GET / HTTP/1.1\r\nX\x7f"
            "A: a\r\n\r\n",
            400 },
        { "no colon", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400 },
        { "folded line", "GET / HTTP/1.1\r\nX-A: b\r\n Content-Length: 41\r\n\r\n", 400 },
        { "bare CR", "GET / HTTP/1.1\r\nX-A: b\rc\r\n\r\n", 400 },
        { "vertical tab in a value", "GET / HTTP/1.1\r\nContent-Length: \v5\r\n\r\n", 400 },
        { "NBSP around a length",
            "GET / HTTP/1.1\r\nContent-Length: \xc2\xa0"
            "5\r\n\r\n",
            400 },
        { "tab separators", "GET\t/\tHTTP/1.1\r\n\r\n", 400 },
        { "NBSP separators", "GET\xc2\xa0/\xc2\xa0HTTP/1.1\r\n\r\n", 400 },
        { "two spaces", "GET  / HTTP/1.1\r\n\r\n", 400 },
        { "no version", "GET /\r\n\r\n", 400 },
        { "HTTP/9.9", "GET / HTTP/9.9\r\n\r\n", 400 },
        { "HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400 },
        { "four tokens", "GET / HTTP/1.1 x\r\n\r\n", 400 },
        { "asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", 400 },
        { "authority form", "CONNECT 127.0.0.1:18991 HTTP/1.1\r\n\r\n", 400 },
        { "two Origins", "GET / HTTP/1.1\r\nOrigin: a\r\norigin: b\r\n\r\n", 400 },
        { "two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", 400 },
        { "two lengths", "PUT / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400 },
        { "signed length", "PUT / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400 },
        { "list of equal lengths", "PUT / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", 400 },
        { "list of lengths without a space", "PUT / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\nx", 400 },
        { "white space around a length", "PUT / HTTP/1.1\r\nContent-Length: \t1 \r\n\r\nx", std::nullopt },
        { "any transfer coding", "PUT / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400 },
        { "too many fields", "GET / HTTP/1.1\r\n" + fields_too_many + "\r\n", 431 },
        { "head past 64 KiB", "GET / HTTP/1.1\r\nX-A: " + std::string(MAX_HEAD_BYTES, 'a') + "\r\n\r\n", 431 },
        { "body past 2 MiB", put_with_length(MAX_REQUEST_BYTES), 413 },
    };
    for (auto const& c : cases) {
        auto read = read_whole_request(c.head);
        if (!c.refused) {
            // Both checks are needed: the first rules out a refusal, the second a request that is
            // still incomplete.
            EXPECT_TRUE(read && *read) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().status, *c.refused) << c.name;
    }
}

// What a request's first bytes tell of its reply, as they come in pieces: a HEAD's carries no
// body, and until the bytes have told, nothing is known.
TEST(RequestParsing, TheFirstBytesTellWhetherAReplyMayCarryABody)
{
    struct Case {
        std::vector<std::string> pieces;
        std::optional<std::string_view> method;
    };
    // "HEAD" alone tells nothing yet, because "HEADER" begins the same way; the space after it
    // decides. A byte that departs from the word decides at once, as the X in "HEX" does. "GET"
    // stands for every method whose reply may carry a body, so PUT gives it too, and a HEAD later
    // in the bytes changes nothing.
    Case const cases[] = {
        { {}, std::nullopt },
        { { "HE", "A" }, std::nullopt },
        { { "HEAD" }, std::nullopt },
        { { "HE", "AD / HTTP/1.1\r\n" }, "HEAD" },
        { { "head /" }, "HEAD" },
        { { "HEADER / HTTP/1.1" }, "GET" },
        { { "HEX" }, "GET" },
        { { "GET / HTTP/1.1\r\n" }, "GET" },
        { { "\r\nHEAD / HTTP/1.1\r\n" }, "GET" },
        { { "PUT", " HEAD " }, "GET" },
    };
    for (auto const& [pieces, method] : cases) {
        // One object takes all pieces of a case, so a word split as "HE" and "AD /" is still
        // recognised.
        ReplyMethod told;
        for (auto const& piece : pieces)
            told.take(piece);
        EXPECT_EQ(told.known(), method) << testing::PrintToString(pieces);
    }
    // Built from a whole method name, the answer is known at once, with no space to wait for.
    EXPECT_EQ(ReplyMethod("HEAD").known(), "HEAD");
    EXPECT_EQ(ReplyMethod("OPTIONS").known(), "GET");
}
