// File replies through the real server on a loopback socket: the cached audio answers each
// Range header (and If-Range beside it) with the right status, headers and exact bytes, a
// large static-overlay item goes out whole from its file, HEAD on every file route gets
// GET's head without the body, a FIFO or a link below a root answers 404 at once, and a
// download short of descriptors is answered busy.

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/server.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace vanto;
using namespace vanto::overlay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view RANGE_REFUSED = R"({"error":"range-not-satisfiable","ok":false})";

// Bytes that say where they sit, so that a range shows its exact place.
std::string numbered_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>('a' + index % 26);
    return bytes;
}

// A file of `size` bytes that costs no disk: zeros (a hole) with `mark` as its last byte.
void write_sparse(fs::path const& path, std::uint64_t size, char mark)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size - 1);
    std::ofstream(path, std::ios::binary | std::ios::app) << mark;
}

// The value of a header in a reply head, or "<none>".
std::string header_value(std::string const& head, std::string_view name)
{
    auto const line_start = head.find(fmt::format("\r\n{}: ", name));
    if (line_start == std::string::npos)
        return "<none>";
    auto const value_start = line_start + name.size() + 4;
    return head.substr(value_start, head.find("\r\n", value_start) - value_start);
}

struct FileReplies : ::testing::Test {
    test_support::TempDir dir;
    OverlayContext context;
    std::unique_ptr<OverlayServer> server;
    std::uint16_t port = 0;

    void SetUp() override
    {
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        OverlayServerOptions options;
        options.port = 0;
        server = std::make_unique<OverlayServer>(context, options);
        ASSERT_TRUE(server->start());
        port = server->port();
    }

    void TearDown() override
    {
        if (server)
            server->stop();
    }

    fs::path audio_dir() const { return context.services.songs.youtube_audio_cache_dir().value(); }

    // The reply's bytes as they came, to a request with `headers` (each ending in CR LF).
    std::string exchange(std::string_view method, std::string const& target, std::string const& headers = {})
    {
        return test_support::http_exchange(
            port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, target, port, headers));
    }

    test_support::HttpReply get(std::string const& target, std::string const& range, std::string const& if_range = {})
    {
        std::string headers;
        if (!range.empty())
            headers += fmt::format("Range: {}\r\n", range);
        if (!if_range.empty())
            headers += fmt::format("If-Range: {}\r\n", if_range);
        auto reply = test_support::parse_http_reply(exchange("GET", target, headers));
        if (!reply) {
            ADD_FAILURE() << target << " with " << range << " got no whole reply";
            return {};
        }
        return *reply;
    }

    void add_static_item(std::string const& id, fs::path const& path)
    {
        Json items = Json::array({ Json { { "id", id }, { "sourcePath", path.string() } } });
        ASSERT_TRUE(
            context.services.shell.store_app_state(std::nullopt, Json { { "staticOverlay", { { "items", items } } } }));
    }
};

}

TEST_F(FileReplies, AudioAnswersEachRangeHeader)
{
    auto const bytes = numbered_bytes(1000);
    std::ofstream(audio_dir() / "song.mp3", std::ios::binary) << bytes;
    struct Case {
        std::string range; // empty: no Range header
        int status;
        std::string content_range; // "<none>" when the reply has none
        std::string body;
        std::string if_range = {}; // empty: no If-Range header
    };
    auto const whole = Case { "", 200, "<none>", bytes };
    auto const refused = Case { "", 416, "bytes */1000", std::string(RANGE_REFUSED) };
    auto with = [](Case c, std::string range) {
        c.range = std::move(range);
        return c;
    };
    std::vector<Case> const cases {
        whole,
        { "bytes=0-0", 206, "bytes 0-0/1000", "a" },
        { "bytes=26-51", 206, "bytes 26-51/1000", bytes.substr(26, 26) },
        { "bytes=990-", 206, "bytes 990-999/1000", bytes.substr(990) },
        { "bytes=-4", 206, "bytes 996-999/1000", bytes.substr(996) },
        { "bytes=-5000", 206, "bytes 0-999/1000", bytes },
        { "bytes=900-123456789012345678901234567890", 206, "bytes 900-999/1000", bytes.substr(900) },
        with(whole, "items=0-1"),
        with(whole, "bytes=0-1,5-6"),
        with(refused, "bytes=1000-"),
        with(refused, "bytes=1000-1200"),
        with(refused, "bytes=5-3"),
        with(refused, "bytes=-0"),
        with(refused, "bytes=+10"),
        with(refused, "bytes=+10-20"),
        with(refused, "bytes=10-+20"),
        with(refused, "bytes=-+5"),
        with(refused, "bytes= 5-10"),
        with(refused, "bytes=5 -10"),
        with(refused, "bytes=5- 10"),
        with(refused, "bytes=abc"),
        // The reply names no validator, so no If-Range matches it: the Range is ignored, even
        // one that could not be served.
        { "bytes=0-0", 200, "<none>", bytes, R"("no-such-tag")" },
        { "bytes=0-0", 200, "<none>", bytes, R"(W/"weak")" },
        { "bytes=0-0", 200, "<none>", bytes, "Sun, 06 Nov 1994 08:49:37 GMT" },
        { "bytes=1000-", 200, "<none>", bytes, R"("no-such-tag")" },
        { "", 200, "<none>", bytes, R"("no-such-tag")" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE((test.range.empty() ? "no range" : test.range) + " if-range " + test.if_range);
        auto const reply = get("/api/youtube/audio/song.mp3", test.range, test.if_range);
        EXPECT_EQ(reply.status, test.status) << reply.head;
        EXPECT_EQ(reply.body, test.body);
        EXPECT_EQ(header_value(reply.head, "Content-Length"), std::to_string(test.body.size()));
        EXPECT_EQ(header_value(reply.head, "Content-Type"),
            test.status == 416 ? "application/json; charset=utf-8" : "audio/mpeg");
        EXPECT_EQ(header_value(reply.head, "Accept-Ranges"), "bytes");
        EXPECT_EQ(header_value(reply.head, "Content-Range"), test.content_range);
    }
}

TEST_F(FileReplies, RangePastTheEndOfALargeFileIsRefusedWithItsSize)
{
    constexpr std::uint64_t SIZE = 64ull * 1024 * 1024;
    write_sparse(audio_dir() / "long.webm", SIZE, 'Z');

    auto const refused = get("/api/youtube/audio/long.webm", "bytes=67108864-");
    EXPECT_EQ(refused.status, 416) << refused.head;
    EXPECT_EQ(header_value(refused.head, "Content-Range"), "bytes */67108864");
    EXPECT_EQ(refused.body, RANGE_REFUSED);

    auto const last = get("/api/youtube/audio/long.webm", "bytes=67108863-");
    EXPECT_EQ(last.status, 206) << last.head;
    EXPECT_EQ(header_value(last.head, "Content-Range"), "bytes 67108863-67108863/67108864");
    EXPECT_EQ(last.body, "Z");
}

TEST_F(FileReplies, LargeStaticOverlayItemIsSentWhole)
{
    constexpr std::uint64_t SIZE = 50ull * 1024 * 1024;
    auto const path = dir.path() / "static-overlays" / "intro.webp";
    write_sparse(path, SIZE, 'Z');
    add_static_item("intro", path);

    // This route has no ranges: a Range header is not looked at.
    auto const reply = get("/api/static-overlay/asset/intro", "bytes=0-9");
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(header_value(reply.head, "Content-Type"), "image/webp");
    EXPECT_EQ(header_value(reply.head, "Content-Length"), std::to_string(SIZE));
    EXPECT_EQ(header_value(reply.head, "Accept-Ranges"), "<none>");
    ASSERT_EQ(reply.body.size(), SIZE);
    EXPECT_EQ(reply.body.find_first_not_of('\0'), SIZE - 1);
    EXPECT_EQ(reply.body.back(), 'Z');
}

TEST_F(FileReplies, HeadAnswersGetsHeadWithoutTheBody)
{
    std::ofstream(audio_dir() / "song.mp3", std::ios::binary) << numbered_bytes(1000);
    auto const thumbnail = context.services.songs.youtube_thumb_cache_dir().value() / "cover.png";
    fs::create_directories(thumbnail.parent_path());
    std::ofstream(thumbnail, std::ios::binary) << numbered_bytes(300);
    auto const item = dir.path() / "static-overlays" / "logo.png";
    fs::create_directories(item.parent_path());
    std::ofstream(item, std::ios::binary) << numbered_bytes(700);
    add_static_item("logo", item);

    struct Case {
        std::string target;
        std::string headers;
        int status;
    };
    std::vector<Case> const cases {
        { "/api/youtube/audio/song.mp3", "", 200 },
        { "/api/youtube/audio/song.mp3", "Range: bytes=10-19\r\n", 206 },
        { "/api/youtube/audio/song.mp3", "Range: bytes=5000-\r\n", 416 },
        { "/api/youtube/audio/song.mp3", "Range: bytes=10-19\r\nIf-Range: \"old\"\r\n", 200 },
        { "/api/youtube/audio/missing.mp3", "", 404 },
        { "/api/youtube/thumb/cover.png", "", 200 },
        { "/api/static-overlay/asset/logo", "", 200 },
        { "/api/static-overlay/asset/nothing", "", 404 },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.target + " " + test.headers);
        auto const full = exchange("GET", test.target, test.headers);
        auto const head = exchange("HEAD", test.target, test.headers);
        auto const body = test_support::body_of(full);
        ASSERT_EQ(test_support::status_line(full).substr(9, 3), std::to_string(test.status)) << full;
        ASSERT_FALSE(body.empty());
        // The same head byte for byte, Content-Length of the body included, and nothing after it.
        EXPECT_EQ(head, full.substr(0, full.size() - body.size()));
        EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(body.size()));
    }
}

// What a page names below a root is opened there without following a link and without waiting:
// a FIFO (which would hold a handler in open() until a writer came) and a link to a file or a
// folder outside answer 404 at once on every file route, and nothing from outside is sent.
TEST_F(FileReplies, FifosAndLinksBelowTheRootsAnswerNotFoundAtOnce)
{
    auto const outside = dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.mp3", std::ios::binary) << "SECRET";
    std::ofstream(outside / "secret.png", std::ios::binary) << "SECRET";
    auto const uploads = dir.path() / "assets" / "sounds";
    fs::create_directories(uploads / "default");
    ASSERT_EQ(::mkfifo((uploads / "default" / "pipe.mp3").c_str(), 0600), 0);
    fs::create_directory_symlink(outside, uploads / "linked");
    ASSERT_EQ(::mkfifo((audio_dir() / "pipe.mp3").c_str(), 0600), 0);
    auto const thumbnails = context.services.songs.youtube_thumb_cache_dir().value();
    fs::create_directories(thumbnails);
    fs::create_symlink(outside / "secret.png", thumbnails / "cover.png");
    Json items = Json::array({
        Json { { "id", "fifo" }, { "sourcePath", (uploads / "default" / "pipe.mp3").string() } },
        Json { { "id", "linked" }, { "sourcePath", (uploads / "linked" / "secret.mp3").string() } },
    });
    ASSERT_TRUE(
        context.services.shell.store_app_state(std::nullopt, Json { { "staticOverlay", { { "items", items } } } }));

    for (auto const* target : { "/api/uploads/sounds/default/pipe.mp3", "/api/uploads/sounds/linked/secret.mp3",
             "/api/youtube/audio/pipe.mp3", "/api/youtube/thumb/cover.png", "/api/static-overlay/asset/fifo",
             "/api/static-overlay/asset/linked" }) {
        SCOPED_TRACE(target);
        auto const began = std::chrono::steady_clock::now();
        auto const reply = get(target, "");
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
        EXPECT_EQ(reply.status, 404) << reply.head;
        EXPECT_NE(reply.body.find(R"("error":"asset-not-found")"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    }
}

// A file that is there but cannot be opened for want of descriptors is not missing: the
// download answers busy, and once descriptors are free again the same address is served.
TEST_F(FileReplies, ADownloadShortOfDescriptorsIsBusyNotMissing)
{
    auto const song = dir.path() / "assets" / "sounds" / "default" / "song.mp3";
    fs::create_directories(song.parent_path());
    std::ofstream(song, std::ios::binary) << numbered_bytes(1000);
    auto const target = "/api/uploads/sounds/default/song.mp3";

    // Connected and accepted first, so that the shortage meets the file's open and not the
    // accept, which has a busy answer of its own.
    int client = test_support::connect_to(port);
    ASSERT_GE(client, 0);
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (server->context().state.active_connections->load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->context().state.active_connections->load(), 1u);

    auto const refused = [&] {
        test_support::DescriptorShortage shortage;
        EXPECT_TRUE(shortage.started());
        test_support::send_text(client, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
        return test_support::read_until_closed(client, 5s);
    }();
    ::close(client);

    EXPECT_EQ(test_support::status_line(refused), "HTTP/1.1 503 Service Unavailable") << refused;
    EXPECT_EQ(test_support::body_of(refused), R"({"error":"overlay-server-busy"})");
    auto const served = get(target, "");
    EXPECT_EQ(served.status, 200) << served.head;
    EXPECT_EQ(served.body, numbered_bytes(1000));
}
