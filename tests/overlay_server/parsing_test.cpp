/*
 * Checks the overlay server's text handling from raw bytes to reply head, calling the functions
 * directly without a socket. Requests are split at the end of the head and parsed, and query
 * strings are decoded, converted to numbers or lists, or masked for display. On the way out, the
 * tests pin header order, JSON key order, content types and byte ranges. Most are tables whose
 * rows carry the edge cases, and a failing row prints its input.
 */
#include "common/text.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/runtime_clients.hpp"
#include "overlay_server/uploads.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace vanto;
using namespace vanto::overlay;

namespace {

// Finds where the head ends and parses from there. Bytes without a complete head give nullopt, the
// same result as a head the parser turns down.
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
    // An escape that is not two hex digits keeps its percent sign, and decoding goes on with the
    // next character: in "%+5" the plus still becomes a space. Decoded bytes that are not valid
    // UTF-8 are replaced, so a lone FF becomes the three bytes of U+FFFD, while "%e4%b8%ad" forms
    // one valid character and is kept.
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
    // The first of two equal names wins, a name without "=" has an empty value, and names are
    // compared with case after decoding.
    EXPECT_EQ(get_query_param("a=1&a=2&b", "a"), "1");
    EXPECT_EQ(get_query_param("a=1&a=2&b", "b"), "");
    EXPECT_EQ(get_query_param("a=1&a=2&b", "A"), std::nullopt);
    EXPECT_EQ(get_query_param("a%20b=c", "a b"), "c");
    // An empty query counts as one pair with an empty name and value, so the empty name is found
    // while "x" is not.
    EXPECT_EQ(get_query_param("", ""), "");
    EXPECT_EQ(get_query_param("", "x"), std::nullopt);

    // Items are trimmed and empty ones dropped. A present but empty list differs from an absent
    // one: the first is an empty vector, the second nullopt.
    EXPECT_EQ(query_event_list("events=chat,%20gift,,like"), (std::vector<std::string> { "chat", "gift", "like" }));
    EXPECT_EQ(query_event_list("events="), std::vector<std::string> {});
    EXPECT_EQ(query_event_list("other=1"), std::nullopt);

    EXPECT_EQ(query_i64("since=+5", "since"), 5);
    EXPECT_EQ(query_i64("since=-3", "since"), -3);
    EXPECT_EQ(query_i64("since=abc", "since"), std::nullopt);
    EXPECT_EQ(query_i64("since=", "since"), std::nullopt);
    // A number too large for 64 bits counts as no number; it is not clamped to the limit.
    EXPECT_EQ(query_i64("since=99999999999999999999", "since"), std::nullopt);
    // The ends of the range, and one past each.
    EXPECT_EQ(query_i64("since=9223372036854775807", "since"), std::numeric_limits<std::int64_t>::max());
    // The minimum has a magnitude one above the maximum, so reading the digits as a positive
    // signed number and negating them afterwards would overflow here.
    EXPECT_EQ(query_i64("since=-9223372036854775808", "since"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(query_i64("since=9223372036854775808", "since"), std::nullopt);
    EXPECT_EQ(query_i64("since=-9223372036854775809", "since"), std::nullopt);
}

TEST(RequestParsing, JsonBodyNeverFails)
{
    // Empty or broken text becomes an empty object, but valid JSON of another kind is kept as it
    // is. Callers must therefore expect an array or a string as well as an object.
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

    // The method is put in upper case, header names are trimmed and put in lower case, and a line
    // without a colon is skipped, which leaves one header. Only the path is decoded: the query
    // keeps "%26", because decoding it before splitting would turn part of a value into a
    // separator. The body is whatever follows the head, with no length declared.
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
    // A value that is not a number is passed over, so the search goes on to the second line and
    // finds 5.
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nContent-Length: abc\r\ncontent-length: 5"), 5u);
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nCONTENT-LENGTH: 5\r\nContent-Length: 9"), 5u);
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nContent-Length: +7"), 7u);
    EXPECT_EQ(declared_content_length("POST / HTTP/1.1\r\nTransfer-Encoding: chunked"), 0u);
    // The header map keeps the last of repeated names, 9 here, whereas declared_content_length
    // takes the first readable one, 5 in the case above.
    auto later_wins = parse_whole("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n12345");
    ASSERT_TRUE(later_wins);
    EXPECT_EQ(later_wins->headers.at("content-length"), "9");
}

TEST(ResponseWriting, HeadLinesInOrder)
{
    auto busy = json_response(503, "Service Unavailable", Json { { "error", "overlay-server-busy" } });
    // The head ends with its blank line and leaves the body out, so the test joins them.
    // Content-Length is 31, the byte count of the JSON text.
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

    // Extra headers go after the fixed ones and before the blank line that closes the head.
    OverlayResponse ranged;
    ranged.content_type = "audio/mpeg";
    ranged.reason = "OK";
    ranged.extra_headers = { { "Accept-Ranges", "bytes" } };
    EXPECT_TRUE(http_response_head(ranged).ends_with("Connection: close\r\nAccept-Ranges: bytes\r\n\r\n"));
}

TEST(ResponseWriting, JsonKeysInByteOrder)
{
    // Keys are added in the reverse of their sorted order, so output in insertion order would
    // fail.
    Json value;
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
    // The extension is matched without regard to case and after any query is cut off. Unknown or
    // missing extensions fall back to application/octet-stream, which includes .woff, though
    // .woff2 has its own type.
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
    using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        char const* header;
        std::uint64_t total;
        Range expected;
    };
    // Both ends are inclusive. A suffix counts back from the end: "-200" of 1000 starts at 1000 -
    // 200 = 800 and ends at 999, and one longer than the total covers everything. An end past the
    // total is cut to 999, but a start at or past it gives nullopt, as do a reversed range, a zero
    // suffix, several ranges, another unit and an empty body.
    Case const cases[] = {
        { "bytes=0-499", 1000, std::pair { 0ull, 499ull } },
        { "bytes=500-", 1000, std::pair { 500ull, 999ull } },
        { "bytes=-200", 1000, std::pair { 800ull, 999ull } },
        { "bytes=-5000", 1000, std::pair { 0ull, 999ull } },
        { "bytes=900-5000", 1000, std::pair { 900ull, 999ull } },
        { "bytes=1000-1200", 1000, std::nullopt },
        { "bytes=5-3", 1000, std::nullopt },
        { "bytes=-0", 1000, std::nullopt },
        { "bytes= 0-1", 1000, std::pair { 0ull, 1ull } },
        { "bytes=0-1,5-6", 1000, std::nullopt },
        { "items=0-1", 1000, std::nullopt },
        { "bytes=0-0", 0, std::nullopt },
        { "  bytes=+2-+3 ", 10, std::pair { 2ull, 3ull } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_byte_range(c.header, c.total), c.expected) << c.header;
}

TEST(RuntimeClientText, RedactsSecretsAndCuts)
{
    // Values are shown decoded, and those under secret names become "***". A parameter with an
    // empty value is printed as its bare name, so "token=" needs no mask.
    EXPECT_EQ(redact_query("sid=abc&token=xyz&name=a%20b"), "sid=abc&token=***&name=a b");
    EXPECT_EQ(redact_query("apiKey=123"), "apiKey=***");
    EXPECT_EQ(redact_query("token=&flag"), "token&flag");
    EXPECT_EQ(redact_query("Authorization=x&LICENSE_id=y"), "Authorization=***&LICENSE_id=***");

    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += (i ? "&" : "") + std::string("p") + std::to_string(i);
    // Only the first 24 pairs, p0 to p23, remain, with no ellipsis. They take 85 characters, so it
    // is the pair limit that cuts here and not the total length.
    EXPECT_EQ(redact_query(thirty), thirty.substr(0, thirty.find("&p24")));

    auto long_value = redact_query("v=" + std::string(100, 'x'));
    // One value is cut to 80 characters and followed by an ellipsis, which is three bytes in
    // UTF-8.
    EXPECT_EQ(long_value, "v=" + std::string(80, 'x') + "\xE2\x80\xA6");

    // Each pair has 63 characters, so neither the value limit nor the pair limit applies. The five
    // with their separators come to 319, which is cut to 180 plus the ellipsis.
    std::string wide;
    for (int i = 0; i < 5; ++i)
        wide += (i ? "&" : "") + std::string("k") + std::to_string(i) + "=" + std::string(60, 'y');
    auto cut = redact_query(wide);
    // Counting characters matters: the same text is 183 bytes long.
    EXPECT_EQ(count_chars(cut), 181u);
    EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
}

TEST(AssetFileNames, CleanNameTable)
{
    struct Case {
        char const* input;
        char const* expected;
    };
    // Only the last path component is kept, with either kind of slash. The last dot separates the
    // extension, so earlier dots become dashes, and a leading dot separates nothing: ".png"
    // becomes "png". A stem with nothing usable becomes "asset".
    Case const cases[] = {
        { "My Logo.PNG", "my-logo.png" },
        { "../../secret.png", "secret.png" },
        { "C:\\temp\\a.png", "a.png" },
        { "archive.tar.gz", "archive-tar.gz" },
        { "README", "readme" },
        { ".png", "png" },
        { "!!!.png", "asset.png" },
        { "photo.j p g", "photo.j-p-g" },
        { "photo.", "photo" },
        { "", "asset" },
        { "..", "asset" },
        { "dir/", "dir" },
        { "song.mp3", "song.mp3" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(check_asset_file_name(c.input), c.expected) << c.input;
}

TEST(AssetFileNames, Base64DecoderTexts)
{
    EXPECT_EQ(decode_base64_strict("aGVsbG8=").value(), "hello");
    EXPECT_EQ(decode_base64_strict("").value(), "");
    // The line break is byte 10 at offset 4; white space is not skipped.
    EXPECT_EQ(decode_base64_strict("aGVs\nbG8=").error().text(), "Invalid symbol 10, offset 4.");
    EXPECT_EQ(decode_base64_strict("aGVsbG8").error().text(), "Invalid padding");
    // Before one "=", the last symbol carries two spare bits that must be zero. "8" is 60, binary
    // 111100, and passes; "9" is 61, binary 111101, and is refused.
    EXPECT_EQ(decode_base64_strict("aGVsbG9=").error().text(), "Invalid last symbol 57, offset 6.");
    // A fifth symbol alone holds six bits, too few for a byte, so the length is reported and not
    // the padding.
    EXPECT_EQ(decode_base64_strict("aGVsb").error().text(), "Invalid input length: 5");
}

TEST(RouterContentTypes, AudioAndThumbnailTables)
{
    EXPECT_EQ(youtube_audio_content_type("a.webm"), "audio/webm");
    EXPECT_EQ(youtube_audio_content_type("a.OPUS"), "audio/ogg");
    EXPECT_EQ(youtube_audio_content_type("a.m4a"), "audio/mp4");
    EXPECT_EQ(youtube_audio_content_type("a.mp3"), "audio/mpeg");
    // This table is separate from mime_for_path, which does know .wav.
    EXPECT_EQ(youtube_audio_content_type("a.wav"), "application/octet-stream");
    EXPECT_EQ(youtube_audio_content_type(".mp3"), "application/octet-stream");
    EXPECT_EQ(youtube_thumbnail_content_type("t.JPG"), "image/jpeg");
    EXPECT_EQ(youtube_thumbnail_content_type("t.webp"), "image/webp");
    EXPECT_EQ(youtube_thumbnail_content_type("t"), "application/octet-stream");
}

namespace {

TEST(EventsQuery, TypesChooseTheListsAndTheFirstPresentNameWins)
{
    struct Case {
        char const* query;
        bool joins;
        bool messages;
        std::optional<std::int64_t> join_since;
        std::optional<std::int64_t> message_since;
    };
    // An empty types value selects both lists, while an unknown type selects neither. A plain
    // since applies to messages only, and messageSince goes before it.
    Case const cases[] {
        { "", true, true, std::nullopt, std::nullopt },
        { "types=JOINS", true, false, std::nullopt, std::nullopt },
        { "types=message", false, true, std::nullopt, std::nullopt },
        { "types=gift", false, false, std::nullopt, std::nullopt },
        { "types=", true, true, std::nullopt, std::nullopt },
        { "types=join,Messages", true, true, std::nullopt, std::nullopt },
        // A present first name that is not a number hides the second name.
        { "joinSince=abc&joinsSince=1", true, true, std::nullopt, std::nullopt },
        { "joinsSince=7", true, true, 7, std::nullopt },
        { "messageSince=1&since=0", true, true, std::nullopt, 1 },
        { "since=4", true, true, std::nullopt, 4 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.query);
        auto parsed = parse_events_query(row.query);
        EXPECT_EQ(parsed.joins, row.joins);
        EXPECT_EQ(parsed.messages, row.messages);
        EXPECT_EQ(parsed.join_since, row.join_since);
        EXPECT_EQ(parsed.messages_query.since, row.message_since);
    }
    // The events list and the single eventType fill separate fields; neither replaces the other.
    auto full = parse_events_query("events=chat,gift&eventType=gift&limit=5&offset=2");
    EXPECT_EQ(full.messages_query.events, (std::vector<std::string> { "chat", "gift" }));
    EXPECT_EQ(full.messages_query.event_type, "gift");
    EXPECT_EQ(full.messages_query.limit, 5);
    EXPECT_EQ(full.messages_query.offset, 2);
}

}
