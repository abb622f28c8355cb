// The installed yt-dlp itself, against the loopback media server: its generic extractor takes
// a /watch page that answers media bytes as a direct download, names the video "watch?v=abc"
// and leaves a "<stem>.unknown_video" file. Each run takes one to two seconds.

#include "song_requests/youtube_resolver.hpp"
#include "song_requests/youtube_routes_fixture.hpp"
#include "song_requests/ytdlp_runner.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

namespace vanto::song_requests {
namespace {

using namespace testing;

constexpr char const* WATCH_PATH = "/watch?v=abc";

// Empty when yt-dlp can be started, else why not.
std::string ytdlp_missing()
{
    auto const version = run_ytdlp({ "--version" }, std::chrono::seconds(60));
    return version ? std::string() : version.error().text();
}

// The stem of the files that a resolution started at `started_ms` caches: the id made safe.
std::string stem_at(std::int64_t started_ms) { return "watch-v-abc-" + std::to_string(started_ms); }

class RealYtdlpResolution : public ::testing::Test {
protected:
    store::testing::StoreHarness harness;
    test_support::TempDir root { "vanto-real-ytdlp" };
    MediaServer media { numbered_bytes(5000) };
    ScopedEnv configured_env { "VANTO_YTDLP_PATH", std::nullopt };
    ScopedEnv no_proxy_env { "NO_PROXY", "127.0.0.1,localhost" };
    ScopedEnv lower_no_proxy_env { "no_proxy", "127.0.0.1,localhost" };

    void SetUp() override
    {
        if (auto const missing = ytdlp_missing(); !missing.empty())
            GTEST_SKIP() << "yt-dlp cannot be started here: " << missing;
    }

    YoutubeResolver resolver()
    {
        return YoutubeResolver { .data_dir = root.path(),
            .store = harness.ref(),
            .overlay_port = 4567,
            .web_origin = media.origin(),
            .image_origin = media.origin() };
    }
};

TEST_F(RealYtdlpResolution, ResolvesALoopbackLinkAndTheRepeatIsACacheHit)
{
    auto const url = media.origin() + WATCH_PATH;
    auto const track = resolve_youtube_audio(resolver(), { { "url", url } });
    ASSERT_TRUE(track.has_value()) << track.error().text();

    auto const audio_file = stem_at(harness.clock.unix_ms()) + ".unknown_video";
    auto const thumb_file = stem_at(harness.clock.unix_ms()) + ".png";
    EXPECT_EQ(*track,
        (Json {
            { "url", url },
            { "videoId", "watch?v=abc" },
            { "title", "watch" },
            { "artist", "YouTube" },
            { "durationSec", 180 },
            { "audioFile", audio_file },
            { "audioUrl", "http://127.0.0.1:4567/api/youtube/audio/" + audio_file },
            { "thumbnailFile", thumb_file },
            { "thumbnail", "http://127.0.0.1:4567/api/youtube/thumb/" + thumb_file },
            { "remoteThumbnail", media.origin() + "/vi/watch?v=abc/hqdefault.jpg" },
        }));
    EXPECT_TRUE(read_text(root.path() / "cache" / "youtube" / "audio" / audio_file) == media.body())
        << "the media body, byte for byte";
    EXPECT_EQ(read_text(root.path() / "cache" / "youtube" / "thumbs" / thumb_file), "PNG!");
    // The download asks for the watch page built from the id as found.
    auto const targets = media.targets();
    EXPECT_EQ(targets.front(), WATCH_PATH);
    EXPECT_NE(std::ranges::find(targets, "/watch?v=watch?v=abc"), targets.end());

    auto const asked = media.request_count();
    harness.clock.advance(std::chrono::seconds(1));
    auto const again = resolve_youtube_audio(resolver(), { { "url", media.origin() + "/WATCH?V=ABC" } });
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *track) << "letter case does not matter to the cache";
    EXPECT_EQ(media.request_count(), asked) << "a cache hit starts no yt-dlp and fetches nothing";
}

class RealYtdlpRoutes : public YoutubeRoutesFixture {
protected:
    ScopedEnv configured_env { "VANTO_YTDLP_PATH", std::nullopt };

    void SetUp() override
    {
        if (auto const missing = ytdlp_missing(); !missing.empty())
            GTEST_SKIP() << "yt-dlp cannot be started here: " << missing;
        // Python's start of yt-dlp alone takes seconds on a busy machine.
        reply_limit = std::chrono::seconds(60);
        start();
    }
};

TEST_F(RealYtdlpRoutes, QueuesALoopbackLinkAndServesItsAudioByRange)
{
    auto const added = post("/api/youtube/queue", { { "url", media.origin() + WATCH_PATH } });
    ASSERT_EQ(added["ok"], true) << added.dump();
    auto const audio_file = added["track"]["audioFile"].get<std::string>();
    EXPECT_EQ(audio_file, stem_at(START_MS) + ".unknown_video");
    EXPECT_EQ(added["state"]["current"], added["track"]);

    auto const ranged = send("GET", "/api/youtube/audio/" + audio_file, {}, "Range: bytes=100-1099\r\n");
    EXPECT_EQ(ranged.status, 206) << ranged.head;
    EXPECT_EQ(header_of(ranged, "Content-Range"), "bytes 100-1099/5000");
    EXPECT_EQ(header_of(ranged, "Content-Type"), "application/octet-stream");
    EXPECT_TRUE(ranged.body == media.body().substr(100, 1000)) << "bytes 100 to 1099 of the media body";
    auto const tail = send("GET", "/api/youtube/audio/" + audio_file, {}, "Range: bytes=4990-\r\n");
    EXPECT_EQ(tail.status, 206) << tail.head;
    EXPECT_EQ(header_of(tail, "Content-Range"), "bytes 4990-4999/5000");
    EXPECT_EQ(tail.body, media.body().substr(4990));

    // The same link again plays from the cache: no yt-dlp run reaches the media server.
    auto const asked = media.request_count();
    clock->advance(std::chrono::seconds(3));
    auto const repeated = post("/api/youtube/queue", { { "url", media.origin() + WATCH_PATH } });
    EXPECT_EQ(repeated["track"]["audioFile"], audio_file);
    EXPECT_EQ(repeated["state"]["queue"].size(), 1u);
    EXPECT_EQ(media.request_count(), asked);
}

}
}
