#include "common/text.hpp"
#include "overlay_server/request.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace vanto;
using namespace vanto::overlay;

namespace {

std::optional<OverlayRequest> parse_whole(std::string const& bytes)
{
    auto head = find_head_end(bytes);
    if (!head)
        return std::nullopt;
    return parse_overlay_request(bytes, *head);
}

}

TEST(RequestParsing, PercentDecodeTable)
{
    struct Case {
        std::string input;
        std::string expected;
    };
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
    EXPECT_EQ(get_query_param("a=1&a=2&b", "a"), "1");
    EXPECT_EQ(get_query_param("a=1&a=2&b", "b"), "");
    EXPECT_EQ(get_query_param("a=1&a=2&b", "A"), std::nullopt);
    EXPECT_EQ(get_query_param("a%20b=c", "a b"), "c");
    EXPECT_EQ(get_query_param("", ""), "");
    EXPECT_EQ(get_query_param("", "x"), std::nullopt);

    EXPECT_EQ(query_event_list("events=chat,%20gift,,like"), (std::vector<std::string> { "chat", "gift", "like" }));
    EXPECT_EQ(query_event_list("events="), std::vector<std::string> {});
    EXPECT_EQ(query_event_list("other=1"), std::nullopt);

    EXPECT_EQ(query_i64("since=+5", "since"), 5);
    EXPECT_EQ(query_i64("since=-3", "since"), -3);
    EXPECT_EQ(query_i64("since=abc", "since"), std::nullopt);
    EXPECT_EQ(query_i64("since=", "since"), std::nullopt);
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

    auto encoded = parse_whole("get /a%20b?x=1%26y HTTP/1.1\r\nX-Test :  a b \r\nno colon here\r\n\r\nBODY");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->method, "GET");
    EXPECT_EQ(encoded->target, "/a%20b?x=1%26y");
    EXPECT_EQ(encoded->path, "/a b");
    EXPECT_EQ(encoded->query, "x=1%26y");
    EXPECT_EQ(encoded->headers.at("x-test"), "a b");
    EXPECT_EQ(encoded->headers.size(), 1u);
    EXPECT_EQ(encoded->body, "BODY");

    EXPECT_FALSE(parse_whole("GET\r\n\r\n"));
    EXPECT_FALSE(parse_whole("\r\n\r\n"));
}

TEST(RequestParsing, DeclaredContentLength)
{
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nContent-Length: abc\r\ncontent-length: 5"), 5u);
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nCONTENT-LENGTH: 5\r\nContent-Length: 9"), 5u);
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nContent-Length: +7"), 7u);
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nTransfer-Encoding: chunked"), 0u);
    auto later_wins = parse_whole("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n12345");
    ASSERT_TRUE(later_wins);
    EXPECT_EQ(later_wins->headers.at("content-length"), "9");
}
