/*
 * Song requests are turned into tracks here against a fake yt-dlp script, a loopback image host
 * and a store on a hand-moved clock. The first tests check the parsing helpers with tables of
 * input and result. The rest write what the fake should print into `metadata`, call
 * `resolve_youtube_audio`, then compare the track, the cached files and the logged arguments. The
 * metadata must be written before the request, since the fake reads it when it runs. A full
 * resolution logs two runs, metadata then download, so the run count tells a cache hit from new
 * work.
 */
#include "fakes/loopback_server.hpp"
#include "song_requests/youtube_fixture.hpp"
#include "song_requests/youtube_resolver.hpp"
#include "store/kv_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vanto::song_requests {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// The id ends at the next separator: `abc/def` gives `abc` and `xyz#t=3` gives `xyz`. The query
// key is matched by exact case, so `V=` does not count, and an address with no id gives an empty
// string instead of an error.
TEST(YoutubeIds, VideoIdFromUrl)
{
    std::vector<std::pair<std::string, std::string>> const cases {
        { "https://youtu.be/abc123?t=4", "abc123" },
        { "https://youtu.be/abc/def", "abc" },
        { "https://www.youtube.com/watch?v=xyz&list=1", "xyz" },
        { "https://www.youtube.com/watch?feature=a&v=xyz#t=3", "xyz" },
        { "https://youtu.be/", "" },
        { "https://www.youtube.com/watch?V=xyz", "" },
        { "https://example.com/", "" },
    };
    for (auto const& [url, id] : cases)
        EXPECT_EQ(youtube_video_id_from_url(url), id) << url;
}

TEST(YoutubeIds, MostViewedEntryDurationAndThumbnailExtension)
{
    // Entries b and c tie at 50 views and the later one wins. The two entries with 999 views drop
    // out because one has no id and the other's is a number. Entry e claims 2^64-1, which does not
    // fit a signed 64-bit count, and must not win by it.
    auto const search = Json::parse(R"({"id":"doc","entries":[{"id":"a","view_count":10},{"id":"b","view_count":50},
        {"id":"c","view_count":50},{"view_count":999},{"id":7,"view_count":999},{"id":"d","view_count":12.5},
        {"id":"e","view_count":18446744073709551615}]})");
    EXPECT_EQ(pick_most_viewed_entry(search)["id"], "c");
    // With no usable entry, or with `entries` that is no array, the document itself is the pick,
    // which is how a plain video's metadata passes through.
    EXPECT_EQ(pick_most_viewed_entry(Json::parse(R"({"id":"doc","entries":[{"view_count":3}]})"))["id"], "doc");
    EXPECT_EQ(pick_most_viewed_entry(Json::parse(R"({"id":"doc","entries":"x"})"))["id"], "doc");

    // A number is rounded, then held to at least 15 and at most the largest int64: 7 and -5 give
    // 15, 212.5 gives 213, 1e300 gives the maximum. A missing, null or text duration takes the
    // default of 180.
    std::vector<std::pair<char const*, std::int64_t>> const durations {
        { R"({"duration":7})", 15 },
        { R"({"duration":212.5})", 213 },
        { R"({"duration":212.4})", 212 },
        { R"({})", 180 },
        { R"({"duration":null})", 180 },
        { R"({"duration":"200"})", 180 },
        { R"({"duration":1e300})", std::numeric_limits<std::int64_t>::max() },
        { R"({"duration":18446744073709551615})", std::numeric_limits<std::int64_t>::max() },
        { R"({"duration":-5})", 15 },
    };
    for (auto const& [text, seconds] : durations)
        EXPECT_EQ(youtube_duration_seconds(Json::parse(text)), seconds) << text;
    // JSON text has no way to write infinity, so the value is built directly. It takes the
    // default, unlike the finite 1e300, which is capped.
    EXPECT_EQ(youtube_duration_seconds({ { "duration", std::numeric_limits<double>::infinity() } }), 180);

    struct Case {
        char const* type;
        char const* url;
        char const* extension;
    };
    // An image content type decides over the address, so `image/PNG` with `x.jpg` gives png.
    // Otherwise the extension of the address's path counts, without its query: `a.PNG?x=.gif`
    // gives png. With neither, the answer is jpg.
    for (auto const& entry : std::vector<Case> { { "image/PNG", "x.jpg", "png" }, { "image/webp", "", "webp" },
             { "image/gif", "", "gif" }, { "image/jpeg", "a.png", "jpg" },
             { "text/plain", "https://h/vi/a/hqdefault.jpg", "jpg" }, { "", "https://h/a.PNG?x=.gif", "png" },
             { "", "https://h/a.webp", "webp" }, { "", "https://h/a.gif", "gif" }, { "", "https://h/a", "jpg" } })
        EXPECT_EQ(thumbnail_extension(entry.type, entry.url), entry.extension) << entry.type << " " << entry.url;
}

// A still-image host: /thumb.png answers a small PNG body, /broken answers 500.
class ThumbServer {
public:
    ThumbServer()
        : m_server(fakes::UseTls::No, nullptr, [this](fakes::FakeStream& stream, std::size_t) {
            // A connection that ends before its whole head has arrived is dropped and not
            // recorded, so `requests()` lists complete requests.
            auto head = stream.read_until("\r\n\r\n");
            if (!head)
                return;
            {
                // The inner block ends the lock before the reply is written, so a slow client
                // cannot hold up `requests()`.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(head->substr(0, head->find("\r\n")));
            }
            // Matching by prefix lets a query through, as in `/thumb.png?s=1`. The body is the
            // four bytes `PNG!`, which Content-Length must match.
            if (head->starts_with("GET /thumb.png"))
                stream.write(
                    "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\nConnection: close\r\n\r\nPNG!");
            else
                stream.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        })
    {
    }
    std::string url(std::string const& path) const
    {
        // An empty path gives the bare origin with no slash at its end, the form `resolver()`
        // passes on as the image origin.
        return "http://127.0.0.1:" + std::to_string(m_server.port()) + path;
    }
    Strings requests()
    {
        // The list is copied under the lock, so the caller can read it while further requests
        // arrive.
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    Strings m_requests;
    // Declared last, so the mutex and the list exist before the server can call the handler, and
    // are destroyed after the server is.
    fakes::LoopbackServer m_server;
};

class YoutubeResolverTest : public ::testing::Test {
protected:
    store::testing::StoreHarness harness;
    // Must stay above the paths below, whose initialisers read it.
    test_support::TempDir root { "vanto-youtube" };
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path log = root.path() / "argv.log";
    std::filesystem::path metadata = root.path() / "metadata.json";
    ThumbServer thumbs;
    std::optional<ScopedEnv> path_env;
    std::optional<ScopedEnv> configured_env;
    // Keeps a proxy set in the environment from taking the requests meant for the loopback image
    // host.
    std::optional<ScopedEnv> no_proxy { std::in_place, "NO_PROXY", "127.0.0.1" };

    void SetUp() override
    {
        std::filesystem::create_directories(root.path() / "bin");
        // PATH is narrowed to a folder that stays empty, so a yt-dlp installed on the machine
        // cannot answer in place of the fake.
        path_env.emplace("PATH", (root.path() / "bin").string());
        fake("FAKE_BYTES=1000\n");
    }

    void fake(std::string const& settings)
    {
        // The script is written with its settings as shell-style assignments. The log and metadata
        // paths stay the same at each call, so only the behaviour given in `settings` changes.
        auto const path = install_fake_ytdlp(root.path(), "fake-ytdlp",
            "FAKE_LOG='" + log.string() + "'\nFAKE_STDOUT='" + metadata.string() + "'\n" + settings);
        // `emplace` destroys the earlier override before it makes the new one, so repeated calls
        // do not nest.
        configured_env.emplace("VANTO_YTDLP_PATH", path.string());
    }

    YoutubeResolver resolver()
    {
        // Each call builds a new resolver, so a later hit can only come from the store and the
        // data folder. Nothing has to listen at `web_origin`: the address ends up in the logged
        // arguments and in the track's `url`.
        return YoutubeResolver { .data_dir = data,
            .store = harness.ref(),
            .overlay_port = 4567,
            .web_origin = "http://127.0.0.1:9",
            .image_origin = thumbs.url("") };
    }

    // No log file means that no process has run yet. This counts processes, not requests.
    std::size_t runs() { return std::filesystem::exists(log) ? logged_runs(log).size() : 0; }
};

TEST_F(YoutubeResolverTest, ResolvesALinkDownloadsAndCachesIt)
{
    // The title and the thumbnail address carry outer spaces on purpose; the track below must hold
    // both trimmed.
    write_text(metadata,
        Json { { "id", "Abc_1" }, { "title", " Gedung Tua " }, { "uploader", "Band" }, { "duration", 212.5 },
            { "webpage_url", "https://www.youtube.com/watch?v=Abc_1" },
            { "thumbnail", " " + thumbs.url("/thumb.png?s=1") } }
            .dump());
    // When both fields are given, `url` decides and the query is not searched.
    auto const track = resolve_youtube_audio(
        resolver(), { { "url", " https://www.youtube.com/watch?v=Abc_1 " }, { "query", "ignored" } });
    ASSERT_TRUE(track.has_value()) << track.error().text();

    auto const audio_dir = data / "cache" / "youtube" / "audio";
    auto const cache = (data / "cache" / "youtube").string();
    auto const logged = logged_runs(log);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].back(), "https://www.youtube.com/watch?v=Abc_1");
    // The file name is the id in lower case, a dash and the clock's milliseconds, while the page
    // address keeps the id's own case. yt-dlp itself fills in `%(ext)s`, so the resolver has to
    // find out afterwards that the file became a `.webm`.
    EXPECT_EQ(logged[1],
        (Strings { "-f", "bestaudio[ext=m4a]/bestaudio[ext=webm]/bestaudio/best", "--cache-dir", cache, "--no-playlist",
            "--no-warnings", "--socket-timeout", "12", "--retries", "1", "--max-filesize", "40M", "-o",
            audio_dir.string() + "/abc_1-1700000000000.%(ext)s", "http://127.0.0.1:9/watch?v=Abc_1" }));
    // The links use `overlay_port`, 4567, and the thumbnail's `.png` comes from the image host's
    // content type. The duration 212.5 is stored as 213.
    EXPECT_EQ(*track,
        Json::parse(R"({
        "url": "https://www.youtube.com/watch?v=Abc_1", "videoId": "Abc_1", "title": "Gedung Tua", "artist": "Band",
        "thumbnail": "http://127.0.0.1:4567/api/youtube/thumb/abc_1-1700000000000.png", "thumbnailFile": "abc_1-1700000000000.png",
        "remoteThumbnail": ")"
            + thumbs.url("/thumb.png?s=1") + R"(", "durationSec": 213,
        "audioUrl": "http://127.0.0.1:4567/api/youtube/audio/abc_1-1700000000000.webm", "audioFile": "abc_1-1700000000000.webm"})"));
    EXPECT_EQ(std::filesystem::file_size(audio_dir / "abc_1-1700000000000.webm"), 1000u);
    EXPECT_EQ(read_text(data / "cache" / "youtube" / "thumbs" / "abc_1-1700000000000.png"), "PNG!");

    // Letter case does not matter for the cache, and a hit starts no process.
    auto const again = resolve_youtube_audio(resolver(), { { "query", "see HTTPS://WWW.YOUTUBE.COM/WATCH?V=ABC_1" } });
    ASSERT_TRUE(again.has_value());
    // The upper-case address was searched as text, so it missed the cache: two runs before and two
    // more make four.
    EXPECT_EQ(runs(), 4u);
    EXPECT_EQ(logged_runs(log)[2].back(), "ytsearch8:see HTTPS://WWW.YOUTUBE.COM/WATCH?V=ABC_1")
        << "an upper-case scheme is no link";
    auto const hit = resolve_youtube_audio(resolver(), { { "url", "https://www.YouTube.com/watch?v=Abc_1" } });
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, *track);
    EXPECT_EQ(runs(), 4u);

    // Without its audio file the entry no longer counts: a fresh download under a new name.
    std::filesystem::remove(audio_dir / "abc_1-1700000000000.webm");
    // The clock has to move, because the file name contains its time: without the 5 ms the new
    // download would get the old name and could not be told apart.
    harness.clock.advance(std::chrono::milliseconds(5));
    auto const fresh = resolve_youtube_audio(resolver(), { { "url", "https://www.youtube.com/watch?v=Abc_1" } });
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ((*fresh)["audioFile"], "abc_1-1700000000005.webm");
    EXPECT_EQ(runs(), 6u);
}

TEST_F(YoutubeResolverTest, SearchesPicksTheMostViewedAndKeepsTheRemoteThumbnailOnFailure)
{
    // The entry `top` wins with 9 views against 1. It has a `channel` but no uploader, title or
    // duration, so the fallbacks show, and its last thumbnail has no address and must be passed
    // over.
    write_text(metadata,
        R"({"id":"search","entries":[{"id":"low","view_count":1},{"id":"top","view_count":9,"channel":"Ch",
        "thumbnails":[{"url":")"
            + thumbs.url("/broken") + R"("},{"id":"no-url"}]}]})");
    // A link to another host inside the text does not turn the query into a link; the whole
    // trimmed text is searched.
    auto const track = resolve_youtube_audio(resolver(), { { "query", "  lagu (https://example.com/x) " } });
    ASSERT_TRUE(track.has_value()) << track.error().text();
    auto const logged = logged_runs(log);
    EXPECT_EQ(logged[0].back(), "ytsearch8:lagu (https://example.com/x)");
    // `ytsearch8` asks for a list of eight results, and the metadata run for a search goes without
    // `--no-playlist`.
    EXPECT_EQ(std::ranges::count(logged[0], "--no-playlist"), 0);
    EXPECT_EQ((*track)["videoId"], "top");
    EXPECT_EQ((*track)["artist"], "Ch");
    EXPECT_EQ((*track)["title"], "YouTube Request");
    EXPECT_EQ((*track)["durationSec"], 180);
    // The entry names no page of its own, so the address is built from the web origin and the id.
    EXPECT_EQ((*track)["url"], "http://127.0.0.1:9/watch?v=top");
    // The image host's 500 does not fail the request: the file is null and `thumbnail` falls back
    // to the remote address.
    EXPECT_EQ((*track)["thumbnailFile"], nullptr);
    EXPECT_EQ((*track)["thumbnail"], thumbs.url("/broken"));
    EXPECT_EQ((*track)["remoteThumbnail"], thumbs.url("/broken"));
    EXPECT_EQ(thumbs.requests(), Strings { "GET /broken HTTP/1.1" });

    // A hit even without a cached thumbnail.
    EXPECT_TRUE(resolve_youtube_audio(resolver(), { { "query", "LAGU (https://example.com/x)" } }).has_value());
    EXPECT_EQ(runs(), 2u);
}

TEST_F(YoutubeResolverTest, FallsBackToTheStandardStillAndOnlyFetchesWebAddresses)
{
    write_text(metadata, R"({"webpage_url":"https://youtu.be/q1?x"})");
    auto const still = resolve_youtube_audio(resolver(), { { "query", "lagu [https://youtu.be/q1?x]" } });
    ASSERT_TRUE(still.has_value()) << still.error().text();
    EXPECT_EQ((*still)["videoId"], "q1");
    // Without a thumbnail in the metadata, the address is the image origin plus
    // `/vi/<id>/hqdefault.jpg`. The host answers it with 500, but the request is still counted
    // below.
    EXPECT_EQ((*still)["remoteThumbnail"], thumbs.url("/vi/q1/hqdefault.jpg"));
    // A YouTube link inside a query is opened as a link, and the closing bracket is not part of
    // it.
    EXPECT_EQ(logged_runs(log)[0].back(), "https://youtu.be/q1?x");

    write_text(metadata, R"({"id":"f","thumbnail":"file:///etc/passwd"})");
    auto const local = resolve_youtube_audio(resolver(), { { "url", "https://youtu.be/f" } });
    ASSERT_TRUE(local.has_value()) << local.error().text();
    EXPECT_EQ((*local)["thumbnailFile"], nullptr);
    // The one request is the still from the first half, so the `file:` address caused no fetch.
    EXPECT_EQ(thumbs.requests().size(), 1u);
}

TEST_F(YoutubeResolverTest, FailuresNameTheirStep)
{
    write_text(metadata, R"({"id":"abc"})");
    struct Case {
        Json request;
        std::string error;
        std::size_t runs;
    };
    // A `url` that is present decides even when empty or no text, so `Gedung Tua` is not searched.
    // `--version` is refused before a process starts, since yt-dlp would read a leading dash as an
    // option.
    std::vector<Case> const cases {
        { { { "query", "   " } }, "Komentar YouTube kosong.", 0 },
        { { { "url", "" }, { "query", "Gedung Tua" } }, "Komentar YouTube kosong.", 0 },
        { { { "url", 5 } }, "Komentar YouTube kosong.", 0 },
        { Json::array(), "Komentar YouTube kosong.", 0 },
        { { { "url", "--version" } }, "Load YouTube URL gagal: URL YouTube tidak valid.", 0 },
    };
    for (auto const& entry : cases) {
        auto const result = resolve_youtube_audio(resolver(), entry.request);
        ASSERT_FALSE(result.has_value()) << entry.request.dump();
        EXPECT_EQ(result.error().text(), entry.error) << entry.request.dump();
        EXPECT_EQ(runs(), entry.runs) << entry.request.dump();
    }

    write_text(metadata, R"({"title":"no id"})");
    EXPECT_EQ(resolve_youtube_audio(resolver(), { { "query", "x" } }).error().text(), "Video YouTube tidak ditemukan.");

    // The rest of the message is the parser's own wording, so only the prefix naming the step is
    // compared.
    write_text(metadata, "not json");
    auto const broken = resolve_youtube_audio(resolver(), { { "query", "x" } });
    EXPECT_TRUE(broken.error().text().starts_with("Pencarian YouTube gagal: ")) << broken.error().text();

    write_text(metadata, R"({"id":"abc"})");
    // The metadata run still works here, so the error has to name the caching step and not the
    // loading of the link.
    fake("FAKE_BYTES=0\n");
    EXPECT_EQ(resolve_youtube_audio(resolver(), { { "url", "https://youtu.be/abc" } }).error().text(),
        "Audio YouTube gagal dicache: Audio YouTube tidak berhasil dicache.");

    fake("FAKE_EXIT=1\nFAKE_STDERR='ERROR: nope'\n");
    auto const failed = resolve_youtube_audio(resolver(), { { "url", "https://youtu.be/abc" } });
    EXPECT_TRUE(failed.error().text().starts_with("Load YouTube URL gagal: yt-dlp gagal dijalankan: "))
        << failed.error().text();
    // The fake's error output must reach the message. After the bar the text goes on with a part
    // for plain `yt-dlp`, which the empty PATH cannot supply.
    EXPECT_NE(failed.error().text().find(": ERROR: nope | yt-dlp: "), std::string::npos) << failed.error().text();
}

TEST_F(YoutubeResolverTest, PercentInTheDataFolderStaysLiteral)
{
    // Has to be set before `resolver()` is called, which reads `data`.
    data = root.path() / "a%(title)s%";
    write_text(metadata, R"({"id":"abc","title":"T"})");
    auto const track = resolve_youtube_audio(resolver(), { { "url", "https://youtu.be/abc" } });
    ASSERT_TRUE(track.has_value()) << track.error().text();
    // Index 13 is the value after `-o`, counted in the argument list that the first resolver test
    // compares in full.
    auto const template_argument = logged_runs(log)[1][13];
    // yt-dlp reads `%%` in an output template as one percent sign. Each percent of the folder is
    // doubled, while `%(ext)s` stays single so that it is still filled in; otherwise `%(title)s`
    // would become the title `T`.
    EXPECT_EQ(
        template_argument, (root.path() / "a%%(title)s%%").string() + "/cache/youtube/audio/abc-1700000000000.%(ext)s");
    EXPECT_TRUE(std::filesystem::exists(data / "cache" / "youtube" / "audio" / "abc-1700000000000.webm"));
}

TEST_F(YoutubeResolverTest, AnEntryWithAnUnservableFileNameIsNoHit)
{
    write_text(metadata, R"({"id":"abc"})");
    auto const audio_dir = *youtube_audio_cache_dir(data);
    // One name has a space and capitals, the other an upper-case extension. Both files are written
    // to disk, so a miss is due to the name and not to missing audio.
    for (std::string const name : { "Bad Name.webm", "abc.WEBM" }) {
        write_text(audio_dir / name, "data");
        Json const stored { { "audioFile", name }, { "thumbnailFile", nullptr } };
        auto const first = resolve_youtube_audio(resolver(), { { "url", "https://youtu.be/abc" } });
        ASSERT_TRUE(first.has_value());
        // Overwrite the stored entry with the bad name under the same request's key.
        auto const stored_keys = [&] {
            std::vector<std::string> keys;
            // The lock lives only inside this lambda, so it is released before `kv_put` goes to
            // the same store.
            auto database = harness.db->lock();
            auto statement = (*database)->prepare("SELECT key FROM kv WHERE namespace = 'youtube_cache'");
            // A failed step ends the loop like the end of the rows does; the size check below
            // would then notice missing keys.
            while (statement && statement->step().value_or(false))
                keys.push_back(statement->column_text(0));
            return keys;
        }();
        // One key even in the second round: resolving the same link again replaces its entry
        // instead of adding another.
        ASSERT_EQ(stored_keys.size(), 1u);
        ASSERT_TRUE(store::kv_put(harness.ref(), "youtube_cache", stored_keys[0], stored).has_value());
        auto const before = runs();
        harness.clock.advance(std::chrono::milliseconds(1));
        auto const again = resolve_youtube_audio(resolver(), { { "url", "https://youtu.be/abc" } });
        ASSERT_TRUE(again.has_value());
        // Two more runs mean that the stored entry was passed over and the link resolved in full.
        EXPECT_EQ(runs(), before + 2) << name;
        EXPECT_NE((*again)["audioFile"], name);
    }
}

}
}
