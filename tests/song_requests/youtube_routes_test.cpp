// The YouTube routes end to end through the overlay server, with the program's own wiring and
// the fake yt-dlp as the configured program.

#include "song_requests/youtube_routes_fixture.hpp"
#include "store/preferences.hpp"

#include <gtest/gtest.h>

namespace vanto::song_requests {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Runs the routes with the fake yt-dlp. The base's members are built first, so `root` is ready for
// the paths below, and each test starts with its own server, store and empty queue.
class YoutubeRoutes : public YoutubeRoutesFixture {
protected:
    std::filesystem::path log = root.path() / "argv.log";
    std::filesystem::path metadata = root.path() / "metadata.json";
    // An empty PATH: the machine's own yt-dlp never answers in place of the fake.
    ScopedEnv path_env { "PATH", (root.path() / "bin").string() };
    // Optional so that `fake` can replace the setting in the middle of a test.
    std::optional<ScopedEnv> configured_env;

    // The fake has to be in place before `start()` wires the services. The metadata is written
    // too, so a test can send a request at once.
    void SetUp() override
    {
        std::filesystem::create_directories(root.path() / "bin");
        fake("FAKE_BYTES=2000\n");
        video("abc", "Gedung Tua");
        start();
    }

    void fake(std::string const& settings)
    {
        // The script keeps its file name, so a call in the middle of a test changes how the next
        // run behaves without starting the server again.
        auto const path = install_fake_ytdlp(root.path(), "fake-ytdlp",
            "FAKE_LOG='" + log.string() + "'\nFAKE_STDOUT='" + metadata.string() + "'\n" + settings);
        configured_env.emplace("VANTO_YTDLP_PATH", path.string());
    }

    // What the next metadata run reports.
    void video(std::string const& id, std::string const& title)
    {
        // No thumbnail or page address is given, so tracks take the fallback still from the media
        // server. The file is read when the fake runs, so this must come before the request it is
        // meant for.
        write_text(
            metadata, Json { { "id", id }, { "title", title }, { "uploader", "Band" }, { "duration", 200 } }.dump());
    }

    std::size_t runs() { return std::filesystem::exists(log) ? logged_runs(log).size() : 0; }

    // A track added while something plays, so that the player's state can be seen changing.
    Json add(std::string const& id, Json body = Json::object())
    {
        // The title is derived from the id, so `aaa` becomes `Lagu aaa`, which a later check finds
        // in `lastError`.
        video(id, "Lagu " + id);
        // `body` is the function's own copy, so adding the link leaves the caller's object as it
        // was. Other fields, such as the requester, pass through.
        body["url"] = "https://youtu.be/" + id;
        return post("/api/youtube/queue", body);
    }

    // Expects status 200 for refused reports as well: a refusal shows as a `skipped` reason in the
    // reply, not as an error status.
    Json player(Json const& report) { return post("/api/youtube/player", report); }
};

std::string ids_of(Json const& entries)
{
    std::string ids;
    // A space follows each id, the last one too, so two waiting entries read `ccc ddd ` and an
    // empty queue gives an empty string.
    for (auto const& entry : entries)
        ids += entry["videoId"].get<std::string>() + " ";
    return ids;
}

TEST_F(YoutubeRoutes, AddingResolvesQueuesAndAnswersTheStoredEntry)
{
    auto const empty = queue_state();
    EXPECT_EQ(empty["current"], nullptr);
    EXPECT_EQ(empty["seq"], 0);

    auto const added = post("/api/youtube/queue",
        { { "url", " https://youtu.be/abc " }, { "requestedBy", "Rina" }, { "sourceEvent", "chat" },
            { "playbackMode", "main-app-audio" } });
    ASSERT_EQ(added["ok"], true) << added.dump();
    auto const& track = added["track"];
    // The id joins the clock's milliseconds and a running number. The next track, 7 ms later, ends
    // in `1700000000007-2`, so the number does not restart with the time.
    EXPECT_EQ(track["id"], "youtube-track-1700000000000-1");
    EXPECT_EQ(track["requestedBy"], "Rina");
    EXPECT_EQ(track["sourceEvent"], "chat");
    EXPECT_EQ(track["receivedAt"], START_MS);
    EXPECT_EQ(track["title"], "Gedung Tua");
    EXPECT_EQ(track["audioFile"], "abc-1700000000000.webm");
    // Port 18991 is the wired port, not the one that the system picked for this server.
    EXPECT_EQ(track["audioUrl"], "http://127.0.0.1:18991/api/youtube/audio/abc-1700000000000.webm");
    EXPECT_EQ(track["thumbnail"], "http://127.0.0.1:18991/api/youtube/thumb/abc-1700000000000.png");
    EXPECT_EQ(track["remoteThumbnail"], media.origin() + "/vi/abc/hqdefault.jpg");
    // With nothing playing, the new entry becomes current at once and does not wait in the queue.
    EXPECT_EQ(added["state"]["current"], track);
    EXPECT_EQ(added["state"]["playbackMode"], "overlay-audio")
        << "an entry that becomes current starts in overlay mode";
    EXPECT_EQ(added["state"]["seq"], 1);
    // Counts changes of the current entry. A skip request sends this number back to say which
    // track it means.
    EXPECT_EQ(added["state"]["playbackSeq"], 1);
    EXPECT_EQ(queue_state(), added["state"]);

    // yt-dlp was asked about the link, then for the audio of the watch page on the configured origin.
    auto const logged = logged_runs(log);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].back(), "https://youtu.be/abc");
    EXPECT_EQ(logged[1].back(), media.origin() + "/watch?v=abc");

    // A search behind the current entry waits, and its mode holds at once.
    video("def", "Lagu Dua");
    clock->advance(std::chrono::milliseconds(7));
    auto const searched = post("/api/youtube/queue", { { "query", "Lagu Dua" }, { "playbackMode", "main-app-audio" } });
    EXPECT_EQ(logged_runs(log)[2].back(), "ytsearch8:Lagu Dua");
    EXPECT_EQ(searched["track"]["id"], "youtube-track-1700000000007-2");
    // Fields left out take the defaults `Viewer` and `manual`. An empty `requestedBy`, sent
    // further down, is kept as empty, so missing and empty are not the same.
    EXPECT_EQ(searched["track"]["requestedBy"], "Viewer");
    EXPECT_EQ(searched["track"]["sourceEvent"], "manual");
    EXPECT_EQ(ids_of(searched["state"]["queue"]), "def ");
    EXPECT_EQ(searched["state"]["playbackMode"], "main-app-audio");

    // The first link again, in other letters: a cache hit that starts no process.
    auto const before = runs();
    // The cache is looked up without regard to letter case, so the upper-case scheme does no harm
    // here. The new entry still gets its own requester.
    auto const hit = post("/api/youtube/queue", { { "url", "HTTPS://YOUTU.BE/ABC" }, { "requestedBy", "" } });
    EXPECT_EQ(runs(), before);
    EXPECT_EQ(hit["track"]["audioFile"], "abc-1700000000000.webm");
    EXPECT_EQ(hit["track"]["requestedBy"], "");
    // The same video may be queued again while it is current; entries are not merged by id.
    EXPECT_EQ(ids_of(hit["state"]["queue"]), "def abc ");
}

TEST_F(YoutubeRoutes, FailedAdditionsAnswer500AndLeaveTheQueueAlone)
{
    struct Case {
        std::string body;
        std::string error;
    };
    // The second case contains a good link but starts with a dash, so the whole text is refused
    // instead of being searched for a link. A body that is no JSON, or none at all, is treated as
    // an empty request.
    std::vector<Case> const cases {
        { R"({"url":"--version"})", "Load YouTube URL gagal: URL YouTube tidak valid." },
        { R"({"url":"-o/tmp/x https://youtu.be/abc"})", "Load YouTube URL gagal: URL YouTube tidak valid." },
        { R"({"query":"   "})", "Komentar YouTube kosong." },
        { R"({"url":"","query":"Gedung Tua"})", "Komentar YouTube kosong." },
        { "not json", "Komentar YouTube kosong." },
        { "", "Komentar YouTube kosong." },
    };
    for (auto const& entry : cases) {
        // Uses `send` because `post` would turn these texts into JSON strings, and the broken
        // bodies have to arrive as they are.
        auto const reply = send("POST", "/api/youtube/queue", entry.body);
        EXPECT_EQ(reply.status, 500) << entry.body;
        // The whole body is compared, so a failure must not carry a track or a state beside its
        // error.
        EXPECT_EQ(reply.body, Json({ { "ok", false }, { "error", entry.error } }).dump()) << entry.body;
    }
    EXPECT_EQ(runs(), 0u) << "none of these reaches yt-dlp";

    // No earlier addition succeeded, so the cache holds nothing for this link and the request does
    // reach yt-dlp.
    fake("FAKE_EXIT=1\nFAKE_STDERR='ERROR: Unsupported URL'\n");
    auto const failed = post("/api/youtube/queue", { { "url", "https://youtu.be/abc" } }, 500);
    auto const text = failed["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Load YouTube URL gagal: yt-dlp gagal dijalankan: ")) << text;
    EXPECT_NE(text.find(": ERROR: Unsupported URL | yt-dlp: "), std::string::npos) << text;

    // The metadata run succeeds again but the download brings no audio, so the error moves on to
    // the caching step.
    fake("FAKE_BYTES=0\n");
    EXPECT_EQ(post("/api/youtube/queue", { { "url", "https://youtu.be/abc" } }, 500)["error"],
        "Audio YouTube gagal dicache: Audio YouTube tidak berhasil dicache.");

    auto const state = queue_state();
    EXPECT_EQ(state["current"], nullptr);
    // A sequence number still at 0 shows that the failures did not touch the queue's state, not
    // even for a moment.
    EXPECT_EQ(state["seq"], 0);
}

TEST_F(YoutubeRoutes, TheStoredQueueLimitDropsTheOldestWaitingEntries)
{
    // Becomes current, so it takes no place in the waiting queue that the limit applies to.
    add("aaa");
    // Written while the server runs: the limit is taken from the store at the additions that
    // follow, with no restart.
    ASSERT_TRUE(store::write_preference(state->store(), "app-rules", "youtube-playlist.maxQueue", 2).has_value());
    add("bbb");
    add("ccc");
    // With a limit of 2, `bbb ccc ddd` is one too many and the oldest, `bbb`, goes.
    EXPECT_EQ(ids_of(add("ddd")["state"]["queue"]), "ccc ddd ");

    // A limit of 0 drops the entry that was just added as well. The reply still reports success
    // and names the track, and the current entry stays.
    ASSERT_TRUE(store::write_preference(state->store(), "app-rules", "youtube-playlist.maxQueue", 0).has_value());
    auto const dropped = add("eee");
    EXPECT_EQ(dropped["ok"], true);
    EXPECT_EQ(dropped["track"]["videoId"], "eee");
    EXPECT_EQ(dropped["state"]["queue"], Json::array());
    EXPECT_EQ(dropped["state"]["current"]["videoId"], "aaa");

    ASSERT_TRUE(store::write_preference(state->store(), "app-rules", "youtube-playlist.maxQueue", "1").has_value());
    add("fff");
    EXPECT_EQ(queue_state()["queue"].size(), 1u) << "a text is no limit: the default 50 holds";
    // This is the check that tells the two readings apart: if the text `1` were taken as a limit,
    // only `ggg` would be left.
    EXPECT_EQ(ids_of(add("ggg")["state"]["queue"]), "fff ggg ");
}

TEST_F(YoutubeRoutes, PlayerReportsAdvanceClearAndStop)
{
    add("aaa");
    add("bbb");
    add("ccc");

    // Moves the time away from the moment of adding, so that `startedAt` below cannot pass by
    // showing when the track was queued.
    clock->advance(std::chrono::seconds(10));
    auto const claimed = player({ { "action", "claim" }, { "clientId", "overlay-1" }, { "owner", "overlay" },
        { "currentTime", 2.5 }, { "duration", 200 } });
    EXPECT_EQ(claimed["ok"], true);
    EXPECT_EQ(claimed["state"]["activeClientId"], "overlay-1");
    EXPECT_EQ(claimed["state"]["playbackOwner"], "overlay");
    EXPECT_EQ(claimed["state"]["isPlaying"], true);
    // The start is worked back from the reported position: 10 s after the first addition, less the
    // 2.5 s already played, is 7.5 s after it.
    EXPECT_EQ(claimed["state"]["startedAt"], START_MS + 10'000 - 2'500);

    // While one overlay holds the playback, another one's heartbeat is answered but changes
    // nothing, as the equal state below shows.
    auto const rival = player({ { "action", "heartbeat" }, { "clientId", "overlay-2" }, { "owner", "overlay" } });
    EXPECT_EQ(rival["skipped"], "overlay-owner-active");
    EXPECT_EQ(rival["state"], claimed["state"]);
    // The dashboard is turned down for a different reason: the playback mode gives the sound to
    // the overlay.
    auto const dashboard
        = player({ { "action", "heartbeat" }, { "clientId", "main-youtube-player" }, { "owner", "main-app" } });
    EXPECT_EQ(dashboard["skipped"], "overlay-audio-active");

    auto const visuals = player({ { "action", "visuals" }, { "clientId", "overlay-1" }, { "owner", "overlay" },
        { "audioLevel", 0.5 }, { "audioBands", { 0.25, 2, "x" } } });
    // Bands are held to at most 1 and values that are no numbers are left out: 0.25, 2 and `x`
    // become 0.25 and 1.
    EXPECT_EQ(visuals["visuals"]["bands"], Json({ 0.25, 1 }));
    EXPECT_EQ(visuals["visuals"]["level"], 0.5);
    // The last reported levels are kept, so another client can fetch them without sending a
    // report.
    EXPECT_EQ(json_of(send("GET", "/api/youtube/player/visuals")), visuals["visuals"]);

    auto const failed = player(
        { { "action", "error" }, { "clientId", "overlay-1" }, { "owner", "overlay" }, { "error", "decode failed" } });
    EXPECT_EQ(failed["state"]["playerError"], "decode failed");
    EXPECT_EQ(failed["state"]["current"]["videoId"], "aaa") << "a failed track is not skipped";

    // Any overlay may report the end; the dashboard may not while an overlay plays.
    EXPECT_EQ(player({ { "action", "ended" }, { "clientId", "overlay-1" } })["skipped"], "overlay-audio-active");
    // The client `overlay-2` was refused a heartbeat above, yet its end report moves the queue on.
    auto const ended = player({ { "action", "ended" }, { "clientId", "overlay-2" }, { "owner", "overlay" } });
    EXPECT_EQ(ended["state"]["current"]["videoId"], "bbb");
    EXPECT_EQ(ids_of(ended["state"]["queue"]), "ccc ");
    // A new current entry starts with no active client and no player error, so a player has to
    // claim it again.
    EXPECT_EQ(ended["state"]["activeClientId"], "");
    EXPECT_EQ(ended["state"]["playerError"], "");
    EXPECT_EQ(ended["state"]["playbackSeq"], 2);
    EXPECT_EQ(ended["state"]["lastError"], "Lagu aaa: decode failed") << "the failure outlives its track";

    // A skip naming a track that is no longer current moves nothing.
    auto const stale = json_of(send("PATCH", "/api/youtube/queue", Json { { "playbackSeq", 1 } }.dump()));
    EXPECT_EQ(stale["state"]["current"]["videoId"], "bbb");
    EXPECT_EQ(stale["state"]["playbackSeq"], 2);

    // This number matches the current one, so the skip goes through and raises it to 3. A second
    // request with 2 would be stale, so two clients skipping the same track move the queue once.
    auto const advanced = json_of(send("PATCH", "/api/youtube/queue", Json { { "playbackSeq", 2 } }.dump()));
    EXPECT_EQ(advanced["ok"], true);
    EXPECT_EQ(advanced["state"]["current"]["videoId"], "ccc");
    EXPECT_EQ(advanced["state"]["queue"], Json::array());
    EXPECT_EQ(advanced["state"]["playbackSeq"], 3);

    // Gives the clearing below a waiting entry to remove.
    add("ddd");
    // The end report emptied the active client, so a new claim is needed before the clearing can
    // be seen to empty it.
    player({ { "action", "claim" }, { "clientId", "overlay-1" }, { "owner", "overlay" } });
    auto const cleared = json_of(send("DELETE", "/api/youtube/queue"));
    EXPECT_EQ(cleared["state"]["queue"], Json::array());
    EXPECT_EQ(cleared["state"]["current"]["videoId"], "ccc") << "clearing keeps the current entry playing";
    EXPECT_EQ(cleared["state"]["activeClientId"], "");
    EXPECT_EQ(cleared["state"]["isPlaying"], true);

    auto const stopped = json_of(send("POST", "/api/youtube/queue/stop"));
    EXPECT_EQ(stopped["state"]["current"], nullptr);
    EXPECT_EQ(stopped["state"]["isPlaying"], false);
    // Stopping counts as a change of the current entry too, so a skip that still names track 3 is
    // stale afterwards.
    EXPECT_EQ(stopped["state"]["playbackSeq"], 4);
    EXPECT_EQ(queue_state(), stopped["state"]);

    // With nothing current, an advance still counts as a new current entry.
    EXPECT_EQ(json_of(send("PATCH", "/api/youtube/queue"))["state"]["playbackSeq"], 5);
}

TEST_F(YoutubeRoutes, TriggerCommentsSearchForTheTextAfterThePrefix)
{
    video("xyz", "Lagu Satu");
    // Outer spaces, the prefix in any letter case and the dash after it are taken off, which
    // leaves `Lagu Satu` as the search.
    auto const added
        = post("/api/youtube/test-comment", { { "comment", "  !SR - Lagu Satu " }, { "commandPrefix", "!sr" } });
    EXPECT_EQ(added["ok"], true) << added.dump();
    // A test comment that names no viewer is queued under this name, not under the `Viewer` of a
    // plain addition.
    EXPECT_EQ(added["track"]["requestedBy"], "Dock Test");
    EXPECT_EQ(added["track"]["sourceEvent"], "manual");
    EXPECT_EQ(logged_runs(log).at(0).back(), "ytsearch8:Lagu Satu");

    // A bare `play` has no text to search for. The same word followed by text does start a search
    // further down, even though no prefix is sent.
    auto const skipped = post("/api/youtube/test-comment", { { "comment", "play" } });
    EXPECT_EQ(skipped["skipped"], "no-trigger-match");
    EXPECT_EQ(skipped["state"], queue_state());
    // Both runs belong to the first comment, so the skipped one started no process.
    EXPECT_EQ(runs(), 2u);

    fake("FAKE_EXIT=2\n");
    auto const failed = post("/api/youtube/test-comment", { { "comment", "play lagu lain" } }, 500);
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Pencarian YouTube gagal: yt-dlp gagal dijalankan: "))
        << failed.dump();
}

TEST_F(YoutubeRoutes, ServesCachedAudioByRangeAndThumbnailsButNoOtherPath)
{
    auto const track = add("abc")["track"];
    auto const audio_file = track["audioFile"].get<std::string>();
    auto const thumb_file = track["thumbnailFile"].get<std::string>();
    // Replaces the fake's download with bytes whose values follow their position, so that a wrong
    // slice would show. The routes must serve what is on disk now.
    write_text(audio_dir() / audio_file, numbered_bytes(2000));

    auto const whole = send("GET", "/api/youtube/audio/" + audio_file);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(header_of(whole, "Content-Type"), "audio/webm");
    EXPECT_EQ(header_of(whole, "Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.body, numbered_bytes(2000));

    auto const ranged = send("GET", "/api/youtube/audio/" + audio_file, {}, "Range: bytes=26-51\r\n");
    EXPECT_EQ(ranged.status, 206) << ranged.head;
    EXPECT_EQ(header_of(ranged, "Content-Range"), "bytes 26-51/2000");
    // Both ends of a range are included, so 26-51 is 26 bytes. The letters repeat every 26, so
    // this body reads a to z, as bytes 0-25 would; the Content-Range check above shows which part
    // was sent.
    EXPECT_EQ(ranged.body, numbered_bytes(26));

    auto const thumb = send("GET", "/api/youtube/thumb/" + thumb_file);
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(header_of(thumb, "Content-Type"), "image/png");
    EXPECT_EQ(thumb.body, "PNG!");

    // Names that would leave the cache folders, or that the file-name rule would change.
    write_text(state->data_dir / "secret.webm", "secret");
    // The file does exist, so the 400 for it below comes from its name and not from a failed
    // lookup.
    write_text(audio_dir() / "Upper.webm", "upper");
    struct Case {
        std::string target;
        int status;
    };
    // A 400 means that the name was refused, with `%2F` and `%00` standing for a slash and a zero
    // byte. A 404 means that the name is allowed but not in that folder, so audio is not found
    // under `thumb`, nor a thumbnail under `audio`.
    std::vector<Case> const cases {
        { "/api/youtube/audio/..%2Fsecret.webm", 400 },
        { "/api/youtube/audio/%2E%2E%2F%2E%2E%2Fsecret.webm", 400 },
        { "/api/youtube/audio/a%00.webm", 400 },
        { "/api/youtube/audio/Upper.webm", 400 },
        { "/api/youtube/audio/with%20space.webm", 400 },
        { "/api/youtube/thumb/..%2F..%2Fsecret.webm", 400 },
        { "/api/youtube/thumb/" + audio_file, 404 },
        { "/api/youtube/audio/" + thumb_file, 404 },
        { "/api/youtube/audio/missing.webm", 404 },
    };
    for (auto const& entry : cases) {
        auto const reply = send("GET", entry.target);
        EXPECT_EQ(reply.status, entry.status) << entry.target << "\n" << reply.body;
        // Covers more than the file's content: the word is also in the requested name, so an error
        // text that repeated the name would fail here.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << entry.target;
        EXPECT_EQ(reply.body.find("upper"), std::string::npos) << entry.target;
    }
}

}
}
