#include "overlay_server/dock_audio_lease.hpp"
#include "support/temp_dir.hpp"
#include "overlay_server/origin_gate.hpp"
#include "overlay_server/overlay_config.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/runtime_clients.hpp"
#include "overlay_server/static_assets.hpp"
#include "overlay_server/uploads.hpp"
#include "fakes/overlay/stand_in_services.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vanto;
using namespace vanto::overlay;
namespace fs = std::filesystem;

namespace {

using TempDir = vanto::test_support::TempDir;

// Existing content at the path is replaced. The bytes are written in binary mode, so what a route
// later serves can be compared one for one.
void write_file(fs::path const& path, std::string const& bytes)
{
    // An ofstream creates the file but not its folders, so a missing parent would leave nothing
    // written.
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a route opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// One class serves all the suites: the aliases below only give it other suite names, and each test
// still gets a fresh object. Member order matters, since `context` is filled from `dir`, `clock`
// and `own`; declared last, it is built after them and destroyed before them. Tests look into
// `own` directly to see what a call through `context` stored.
struct Fixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
    OverlayOwnState own;
    OverlayContext context;

    Fixture()
    {
        context.data_dir = dir.path();
        context.clock = clock;
        context.state = own.refs();
        // The lambda keeps its own shared pointer to the manual clock, so times stamped by the
        // services and times stamped by the overlay code move together when a test advances it.
        context.services = fakes::stand_in_services({ .data_dir = dir.path(), .now_ms = [c = clock] { return c->unix_ms(); }, .kv = {} });
    }

    // Splits a target at its first '?': "/api/static-overlay/asset/logo?sid=other" gives the path
    // before it and the query "sid=other". No headers are set; a test that needs a Range or a user
    // agent adds it to the returned request, under a lower-case name.
    OverlayRequest request(std::string method, std::string target, std::string body = {})
    {
        OverlayRequest r;
        r.method = std::move(method);
        // Copied and not moved, because the path and the query are still cut from `target` below.
        r.target = target;
        auto question = target.find('?');
        // Only the path is decoded here, so "a%2Fb.mp3" reaches the router as "a/b.mp3", while a
        // query such as "cfg=%20%20" stays encoded for the handler. Without a '?', `question` is
        // npos and substr takes the whole target.
        r.path = percent_decode(target.substr(0, question));
        // The check is needed: npos + 1 wraps to 0, so a target without '?' would otherwise become
        // its own query.
        if (question != std::string::npos)
            r.query = target.substr(question + 1);
        r.body = std::move(body);
        return r;
    }

    // The request carries no Host header, which request_allowed refuses, yet the tests expect
    // answers: routing is tested apart from the origin gate.
    RouteOutcome route(std::string method, std::string target, std::string body = {})
    {
        return overlay_router(context, request(std::move(method), std::move(target), std::move(body)));
    }

    // Claiming and renewing are the same call, so asking who owns the audio this way also stamps
    // the asking client's claim with the current time. That can change who holds the oldest claim.
    Json claim(std::string const& id, std::string const& type)
    {
        return claim_dock_audio_lease(context, Json { { "clientId", id }, { "clientType", type } }).value();
    }
};

using Router = Fixture;
using DockLease = Fixture;
using RuntimeClients = Fixture;
using OverlayConfig = Fixture;
using Uploads = Fixture;
using StaticAssets = Fixture;

}

// Separates the router's own 404 from a request it leaves unhandled. An unknown path below "/api/"
// gets the 404, with the rest of the path compared by case, as "/api/State" shows. "/API/state",
// "/api" and "/index.html" lie outside that prefix and are left alone, and so is a well-formed
// audio name whose file does not exist.
TEST_F(Router, DispatchTable)
{
    struct Case {
        char const* method;
        char const* target;
        int status; // 0: not handled
        char const* body;
    };
    Case const cases[] = {
        { "OPTIONS", "/anything", 204, "" },
        { "OPTIONS", "/api/unknown", 204, "" },
        { "GET", "/api/state/", 404, R"({"error":"not-found"})" },
        { "GET", "/api/State", 404, R"({"error":"not-found"})" },
        { "POST", "/api/state", 404, R"({"error":"not-found"})" },
        { "FETCH", "/api/state", 404, R"({"error":"not-found"})" },
        { "HEAD", "/api/tiktok/status", 404, R"({"error":"not-found"})" },
        { "PATCH", "/api/tiktok/status", 404, R"({"error":"not-found"})" },
        { "GET", "/api/", 404, R"({"error":"not-found"})" },
        { "GET", "/API/state", 0, "" },
        { "GET", "/index.html", 0, "" },
        { "GET", "/api", 0, "" },
        { "GET", "/api/static-overlay/asse", 404, R"({"error":"not-found"})" },
        { "GET", "/api/automation/hotkey-events", 200, R"({"events":[],"latestSeq":0})" },
        { "GET", "/api/automation/overlay-events", 200, R"({"events":[],"latestSeq":0})" },
        { "POST", "/api/automation/apply", 200, R"({"ok":true})" },
        { "GET", "/api/youtube/audio/", 400, R"({"error":"invalid-audio-file","ok":false})" },
        { "GET", "/api/youtube/audio/a%2Fb.mp3", 400, R"({"error":"invalid-audio-file","ok":false})" },
        { "GET", "/api/youtube/thumb/..", 400, R"({"error":"invalid-thumbnail-file","ok":false})" },
        { "GET", "/api/youtube/audio/missing.mp3", 0, "" },
        { "GET", "/api/notif-sound/proxy", 400, R"({"error":"invalid-sound-url","ok":false})" },
        { "GET", "/api/notif-sound/proxy?url=ftp://x", 400, R"({"error":"invalid-sound-url","ok":false})" },
        { "GET", "/api/notif-sound/proxy?url=HTTPS://x", 400, R"({"error":"invalid-sound-url","ok":false})" },
        { "GET", "/api/overlay/config?cfg=%20%20", 200, R"({"error":"missing-cfg","ok":false})" },
        { "GET", "/api/overlay/config?cfg=theme", 200, R"({"error":"config-not-found","ok":false})" },
    };
    for (auto const& c : cases) {
        auto outcome = route(c.method, c.target);
        // An unhandled outcome has no response to compare, so the row ends here.
        if (c.status == 0) {
            EXPECT_FALSE(outcome.handled()) << c.method << " " << c.target;
            continue;
        }
        // Fatal on purpose: the next lines dereference the response, which is there only when the
        // request was handled.
        ASSERT_TRUE(outcome.handled()) << c.method << " " << c.target;
        EXPECT_EQ(outcome.response->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(outcome.response->body, c.body) << c.method << " " << c.target;
    }
}

// Guards against a route dropping out of the table. The calls share one context and run in order,
// so a later route may see state that an earlier PUT, POST or DELETE left behind.
TEST_F(Router, EveryListedRouteAnswers)
{
    std::pair<char const*, char const*> const routes[] = {
        { "GET", "/api/state" }, { "PUT", "/api/state" }, { "GET", "/api/settings/status" }, { "GET", "/api/preferences" },
        { "PUT", "/api/preferences" }, { "DELETE", "/api/preferences" }, { "GET", "/api/tiktok/status" }, { "GET", "/api/tiktok/joins" },
        { "GET", "/api/tiktok/events" }, { "GET", "/api/tiktok/messages" }, { "POST", "/api/tiktok/test" }, { "POST", "/api/tiktok/clear" },
        { "POST", "/api/tiktok/highlight" }, { "POST", "/api/tiktok/connect" }, { "POST", "/api/tiktok/disconnect" },
        { "GET", "/api/gifts/catalog" }, { "GET", "/api/overlay/config" }, { "PUT", "/api/overlay/config" }, { "GET", "/api/runtime/clients" },
        { "POST", "/api/dock/audio-lease" }, { "POST", "/api/dock/audio-lease/release" }, { "GET", "/api/song-requests" },
        { "POST", "/api/song-requests" }, { "PATCH", "/api/song-requests" }, { "DELETE", "/api/song-requests" },
        { "GET", "/api/song-requests/settings" }, { "PUT", "/api/song-requests/settings" }, { "DELETE", "/api/song-requests/settings" },
        { "POST", "/api/song-requests/test" }, { "GET", "/api/youtube/queue" }, { "POST", "/api/youtube/queue" }, { "PATCH", "/api/youtube/queue" },
        { "DELETE", "/api/youtube/queue" }, { "POST", "/api/youtube/queue/stop" }, { "POST", "/api/youtube/test-comment" },
        { "POST", "/api/youtube/player" }, { "GET", "/api/youtube/player/visuals" }, { "GET", "/api/game/state" }, { "POST", "/api/game/state" },
        { "POST", "/api/game/power" }, { "POST", "/api/game/control" }, { "GET", "/api/releases/latest" },
        { "GET", "/api/overlay-packages/catalog" }, { "GET", "/api/overlay-packages/session" }, { "POST", "/api/overlay-packages/sync" },
        { "GET", "/api/notif-sound/proxy?url=https://example.invalid/a.mp3" }, { "HEAD", "/api/notif-sound/proxy?url=http://" },
    };
    for (auto const& [method, target] : routes) {
        // Document routes refuse an empty body; every other route reads "{}" as it reads
        // an empty one.
        auto outcome = route(method, target, "{}");
        ASSERT_TRUE(outcome.handled()) << method << " " << target;
        EXPECT_EQ(outcome.response->status, 200) << method << " " << target;
        EXPECT_NE(outcome.response->body, R"({"error":"not-found"})") << method << " " << target;
    }
}

// Shows what reaches the services when an argument is missing, malformed or of the wrong type.
// Each replaced callback appends one entry to a shared log, and the fourteen calls must yield the
// fourteen expected entries in order.
TEST_F(Router, RouteArgumentDefaults)
{
    std::vector<std::string> seen;
    // An absent, empty or non-numeric `since` arrives as no value and is logged as "none"; a
    // leading sign is accepted, so "+5" arrives as 5 and "-3" as -3.
    context.services.live.get_tiktok_joins = [&](std::optional<std::int64_t> since) -> JsonResult {
        seen.push_back(since ? std::to_string(*since) : "none");
        return Json::object();
    };
    // A target that is not a string falls back to "chat-box", but the body is still passed on
    // whole as the options, so {"target":5} shows up beside the default.
    context.services.live.push_tiktok_test_event = [&](std::string const& target, Json const& options) -> JsonResult {
        seen.push_back(target + " " + options.dump());
        return Json::object();
    };
    // Only a JSON integer that fits std::int64_t is taken as `seq`. The string "12", the float
    // 12.0 and 18446744073709551615 (2^64 - 1, above the signed maximum) all become 0, while -4
    // goes through unchanged.
    context.services.live.highlight_tiktok_message = [&](std::int64_t seq, std::optional<Json> const& message) -> JsonResult {
        seen.push_back(std::to_string(seq) + (message ? " " + message->dump() : " none"));
        return Json::object();
    };
    // A body that is not JSON is treated like one without a username, so the service is still
    // called, with an empty name.
    context.services.live.connect_tiktok = [&](std::string const& username) -> JsonResult {
        seen.push_back("connect[" + username + "]");
        return Json::object();
    };
    // Defaults apply only to absent parameters. With no query the pair is "preferences" and "key";
    // "namespace=" is present but empty and stays empty, unlike an empty `since`.
    context.services.shell.read_preference = [&](std::string const& ns, std::string const& key) -> JsonResult {
        seen.push_back("pref[" + ns + "|" + key + "]");
        return Json::object();
    };
    route("GET", "/api/tiktok/joins?since=abc");
    route("GET", "/api/tiktok/joins?since=");
    route("GET", "/api/tiktok/joins");
    route("GET", "/api/tiktok/joins?since=+5");
    route("GET", "/api/tiktok/joins?since=-3");
    route("POST", "/api/tiktok/test", "");
    route("POST", "/api/tiktok/test", R"({"target":5})");
    route("POST", "/api/tiktok/highlight", R"({"seq":"12"})");
    route("POST", "/api/tiktok/highlight", R"({"seq":12.0})");
    route("POST", "/api/tiktok/highlight", R"({"seq":-4,"message":{"a":1}})");
    route("POST", "/api/tiktok/highlight", R"({"seq":18446744073709551615})");
    route("POST", "/api/tiktok/connect", "not json");
    route("GET", "/api/preferences");
    route("GET", "/api/preferences?namespace=&key=x");
    std::vector<std::string> const expected = {
        "none", "none", "none", "5", "-3",
        "chat-box {}", R"(chat-box {"target":5})",
        "0 none", "0 none", R"(-4 {"a":1})", "0 none",
        "connect[]", "pref[preferences|key]", "pref[|x]",
    };
    EXPECT_EQ(seen, expected);
}

// An error from this service leaves the outcome unhandled, just like an unmatched path, so a
// caller must look at `failure` to tell the two apart. Some routes, such as adding a song request,
// turn the error into a reply themselves.
TEST_F(Router, FailedOperationIsReportedNotAnswered)
{
    context.services.live.get_tiktok_status = []() -> JsonResult { return fail_message("TikTok state lock failed."); };
    auto outcome = route("GET", "/api/tiktok/status");
    EXPECT_FALSE(outcome.handled());
    EXPECT_EQ(outcome.failure, "TikTok state lock failed.");
}

// Compares reply text and not parsed JSON, so a change in key order fails here even when the
// values are equal.
TEST_F(Router, WrappedRepliesKeepByteOrder)
{
    auto disconnect = route("POST", "/api/tiktok/disconnect");
    EXPECT_TRUE(disconnect.response->body.starts_with(R"({"ok":true,"status":{)"));

    std::vector<SongRequestForm> forms;
    // Records the form as the route filled it in and returns a bare item. Nothing is stored, which
    // is why the reply below still shows an empty state beside the new item.
    context.services.songs.add_song_request = [&](SongRequestForm const& form) -> JsonResult {
        forms.push_back(form);
        return Json { { "id", 1 } };
    };
    // The title is a number, not a string, so it reaches the form as empty text; the route does
    // not refuse it but leaves that to the service. The other fields were not sent and take their
    // defaults.
    auto added = route("POST", "/api/song-requests", R"({"title":7})");
    EXPECT_EQ(added.response->body, R"({"item":{"id":1},"ok":true,"state":{"items":[],"updatedAt":0}})");
    // Checked fatally, because forms[0] is read next.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].title, "");
    EXPECT_EQ(forms[0].username, "host");
    EXPECT_EQ(forms[0].display_name, "Host");
    EXPECT_EQ(forms[0].source, "manual");
    EXPECT_EQ(forms[0].status, "waiting");

    // With the service now failing, its message becomes the `error` of a 400 reply, so this
    // operation's failure is handled by the route.
    context.services.songs.add_song_request = [](SongRequestForm const&) -> JsonResult { return fail_message("Judul lagu wajib diisi."); };
    auto refused = route("POST", "/api/song-requests", "{}");
    EXPECT_EQ(refused.response->status, 400);
    EXPECT_EQ(refused.response->body, R"({"error":"Judul lagu wajib diisi.","ok":false})");
}

// Follows a comment from prefix matching to the track request. A match strips the prefix and the
// separator after it, so "play: Lagu Satu" asks for "Lagu Satu".
TEST_F(Router, YoutubeTestComment)
{
    std::vector<Json> added;
    context.services.songs.add_youtube_track = [&](Json const& request) -> JsonResult {
        added.push_back(request);
        return Json { { "ok", true } };
    };
    // A comment without the prefix is still answered ok, with the reason in `skipped`, and adds no
    // track: the count of one after the next call would otherwise be two.
    auto skipped = route("POST", "/api/youtube/test-comment", R"({"comment":"hello"})");
    EXPECT_TRUE(skipped.response->body.starts_with(R"({"ok":true,"skipped":"no-trigger-match","state":{)"));
    // A commandPrefix that is not a string is ignored in favour of the default, which "play"
    // matches, and the missing requestedBy becomes "Dock Test".
    route("POST", "/api/youtube/test-comment", R"({"comment":"play: Lagu Satu","commandPrefix":5})");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], (Json { { "query", "Lagu Satu" }, { "requestedBy", "Dock Test" } }));
    // The song requests' rule: blanks around the comment and the prefix are dropped, and
    // letters compare without case beyond ASCII ("\u1E9E" lower-cases to the prefix "\u00DF").
    route("POST", "/api/youtube/test-comment", R"({"comment":"  PLAY - Lagu Dua ","requestedBy":"Sari"})");
    // In a raw string these stay JSON escapes, so it is the JSON parser that turns them into
    // letters, as it would for a real client.
    route("POST", "/api/youtube/test-comment", R"({"comment":"\u1E9E Lagu Tiga","commandPrefix":" \u00DF "})");
    // One track from the earlier match and one from each of the last two calls.
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[1], (Json { { "query", "Lagu Dua" }, { "requestedBy", "Sari" } }));
    EXPECT_EQ(added[2]["query"], "Lagu Tiga");

    // A failing service gives 500 on this route, where adding a song request gives 400.
    context.services.songs.add_youtube_track = [](Json const&) -> JsonResult { return fail_message("yt-dlp gagal"); };
    auto failed = route("POST", "/api/youtube/test-comment", R"({"comment":"!sr judul","commandPrefix":"!sr"})");
    EXPECT_EQ(failed.response->status, 500);
    EXPECT_EQ(failed.response->body, R"({"error":"yt-dlp gagal","ok":false})");
}

// The bytes a reply sends, whether held in memory or read from its file as it is written.
std::string sent_body(OverlayResponse const& response)
{
    // Small or generated replies hold their bytes in memory; only a reply with `file_body` needs
    // the read below.
    if (!response.file_body)
        return std::string(response.body_bytes());
    // Sized to the part being sent, not to the file: for "bytes=0-0" the length is 1.
    std::string bytes(response.file_body->length, '\0');
    // pread takes the offset as an argument and leaves the descriptor's position alone, so looking
    // at the bytes does not disturb the response.
    auto got = ::pread(response.file_body->file.get(), bytes.data(), bytes.size(), static_cast<off_t>(response.file_body->offset));
    // Cut down to what was really read. A failed or short read then shows as a shorter string and
    // not as trailing zeros.
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

TEST_F(Router, AudioRangesAndThumbnails)
{
    auto audio_dir = context.services.songs.youtube_audio_cache_dir().value();
    auto thumb_dir = context.services.songs.youtube_thumb_cache_dir().value();
    write_file(audio_dir / "song.mp3", "0123456789");
    write_file(audio_dir / "song.wav", "wav");
    write_file(thumb_dir / "t.png", "PNG");

    auto ranged = request("GET", "/api/youtube/audio/song.mp3");
    // Headers are looked up by lower-case name, and this request does not pass through the HTTP
    // parser, so the test must write the key that way itself.
    ranged.headers["range"] = "bytes=0-0";
    auto partial = overlay_router(context, ranged).response.value();
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.reason, "Partial Content");
    EXPECT_EQ(sent_body(partial), "0");
    EXPECT_EQ(partial.content_type, "audio/mpeg");
    // The headers are compared as an ordered list, so swapping the two would fail as well. The
    // range is inclusive at both ends: 0-0 of 10 bytes is one byte.
    EXPECT_EQ(partial.extra_headers, (std::vector<std::pair<std::string, std::string>> { { "Accept-Ranges", "bytes" }, { "Content-Range", "bytes 0-0/10" } }));

    ranged.headers["range"] = "bytes=20-30";
    auto whole = overlay_router(context, ranged).response.value();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(sent_body(whole), "0123456789");
    EXPECT_EQ(whole.extra_headers.size(), 1u);

    // An extension without a known audio type is still served, as plain binary data.
    EXPECT_EQ(route("GET", "/api/youtube/audio/song.wav").response->content_type, "application/octet-stream");

    // Thumbnails have no ranges: the same header that gave one byte of audio is ignored here, and
    // the reply does not offer Accept-Ranges.
    auto thumb_request = request("GET", "/api/youtube/thumb/t.png");
    thumb_request.headers["range"] = "bytes=0-0";
    auto thumb = overlay_router(context, thumb_request).response.value();
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(sent_body(thumb), "PNG");
    EXPECT_EQ(thumb.content_type, "image/png");
    EXPECT_TRUE(thumb.extra_headers.empty());
}

// An address must pass the scheme and length checks before the download service is called; `urls`
// lists the calls that got that far.
TEST_F(Router, SoundProxyChecksBeforeDownloading)
{
    std::vector<std::string> urls;
    context.services.cloud.download_notif_sound = [&](std::string const& url) -> Result<DownloadedSound> {
        urls.push_back(url);
        if (url.ends_with("fail"))
            return fail_message("sound-http-404");
        return DownloadedSound { "audio/mpeg", "abcdef" };
    };
    std::string exact = "https://x/" + std::string(1500 - 10, 'a');
    std::string over = exact + "a";
    EXPECT_EQ(route("GET", "/api/notif-sound/proxy?url=" + over).response->status, 400);
    EXPECT_EQ(route("GET", "/api/notif-sound/proxy?url=" + exact).response->status, 200);
    EXPECT_EQ(route("GET", "/api/notif-sound/proxy?url=%20http://a/s.mp3%20").response->status, 200);
    // A failed download is reported as 502 with the service's message, apart from the 400 for an
    // address that was never tried.
    auto failed = route("GET", "/api/notif-sound/proxy?url=http://a/fail").response.value();
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, R"({"error":"sound-http-404","ok":false})");
    // `over` is missing from the list, which proves that it was refused without a download.
    EXPECT_EQ(urls, (std::vector<std::string> { exact, "http://a/s.mp3", "http://a/fail" }));

    // The last two of the six bytes "abcdef" are "ef". The router fills in the body for HEAD too,
    // so leaving it off the wire must happen after routing.
    auto head = request("HEAD", "/api/notif-sound/proxy?url=http://a/s.mp3");
    head.headers["range"] = "bytes=-2";
    auto partial = overlay_router(context, head).response.value();
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.body, "ef");
}

// `force` has three states. Only a JSON boolean counts: "yes" arrives as no value, not as true,
// and an explicit false stays distinct from an absent flag.
TEST_F(Router, PackageSyncForceFlag)
{
    std::vector<std::string> seen;
    context.services.cloud.sync_overlay_packages = [&](std::optional<bool> force) -> JsonResult {
        seen.push_back(force ? (*force ? "true" : "false") : "none");
        return Json::object();
    };
    route("POST", "/api/overlay-packages/sync", R"({"force":"yes"})");
    route("POST", "/api/overlay-packages/sync", R"({"force":false})");
    EXPECT_EQ(seen, (std::vector<std::string> { "none", "false" }));
}

// Runs the gate on hand-made requests, with the port passed in as 18991. Both the Host and, when
// present, the Origin must be acceptable.
TEST(OriginGate, AllowedAndRefusedRequests)
{
    struct Case {
        char const* method;
        char const* path;
        char const* host;   // nullptr: absent
        char const* origin; // nullptr: absent
        bool allowed;
    };
    Case const cases[] = {
        { "GET", "/api/state", "127.0.0.1:18991", nullptr, true },
        { "GET", "/api/state", "localhost:18991", nullptr, true },
        { "GET", "/api/state", "vanto.localhost:18991", nullptr, true },
        { "GET", "/api/state", "LOCALHOST:18991", nullptr, true },
        { "GET", "/api/state", "evil.example:18991", nullptr, false },
        { "GET", "/api/state", "127.0.0.1", nullptr, false },
        { "GET", "/api/state", "127.0.0.1:80", nullptr, false },
        { "GET", "/api/state", nullptr, nullptr, false },
        { "PUT", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:18991", true },
        { "PUT", "/api/state", "127.0.0.1:18991", "http://vanto.localhost:18991", true },
        { "PUT", "/api/state", "127.0.0.1:18991", "vanto://localhost", true },
        { "PUT", "/api/state", "127.0.0.1:18991", "https://evil.example", false },
        { "GET", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:8080", false },
        { "GET", "/api/state", "127.0.0.1:18991", "http://127.0.0.1:18991.evil.example", false },
        { "GET", "/api/tiktok/messages", "127.0.0.1:18991", "null", true },
        { "GET", "/api/tiktok/events", "127.0.0.1:18991", "null", true },
        { "GET", "/api/tiktok/status", "127.0.0.1:18991", "null", true },
        { "GET", "/api/tiktok/joins", "127.0.0.1:18991", "null", true },
        { "POST", "/api/tiktok/connect", "127.0.0.1:18991", "null", false },
        { "GET", "/api/state", "127.0.0.1:18991", "null", false },
        { "GET", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", true },
        { "HEAD", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", true },
        { "OPTIONS", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", true },
        { "POST", "/api/overlay-packages/assets/neon/1.0.0/app.js", "127.0.0.1:18991", "null", false },
        { "GET", "/api/overlay-packages/session", "127.0.0.1:18991", "null", false },
        { "GET", "/api/overlay-packages/assetsx", "127.0.0.1:18991", "null", false },
        { "HEAD", "/api/tiktok/joins", "127.0.0.1:18991", "null", false },
        { "POST", "/api/tiktok/test", "127.0.0.1:18991", "https://evil.example", false },
    };
    for (auto const& c : cases) {
        OverlayRequest request;
        request.method = c.method;
        request.path = c.path;
        // The header is set only when the row names one, because an absent header and an empty one
        // are different inputs.
        if (c.host)
            request.headers["host"] = c.host;
        if (c.origin)
            request.headers["origin"] = c.origin;
        EXPECT_EQ(request_allowed(request, 18991), c.allowed) << c.method << " " << c.path << " " << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-");
    }
}

// The oldest live claim among equals owns the audio, and a dialog outranks a main client whatever
// their ages. Counting from the start, main-a claims at 0 ms, main-b at 1,000, and main-a renews
// at 1,010, which makes main-b's claim the older one.
TEST_F(DockLease, OwnerOrderAndLapseEdge)
{
    EXPECT_EQ(claim("main-a", "main")["canPlay"], true);
    clock->advance(std::chrono::milliseconds(1000));
    auto main_b = claim("main-b", "main");
    EXPECT_EQ(main_b["canPlay"], false);
    EXPECT_EQ(main_b["ownerClientId"], "main-a");
    // The expiry belongs to the caller's own claim and not to the owner's: main-a claimed 1,000 ms
    // earlier, so its lease would end at now + 4,000.
    EXPECT_EQ(main_b["expiresAt"], clock->unix_ms() + 5000);
    clock->advance(std::chrono::milliseconds(10));
    // main-a renews: main-b now holds the older claim and owns the audio.
    EXPECT_EQ(claim("main-a", "main")["canPlay"], false);
    // The dialog takes over at once, although main-b has held a claim for 10 ms longer.
    auto dialog = claim("dock", "dialog");
    EXPECT_EQ(dialog["canPlay"], true);
    EXPECT_EQ(claim("main-b", "main")["ownerClientType"], "dialog");

    // The dialog's claim is exactly 5,000 ms old: it still counts.
    clock->advance(std::chrono::milliseconds(5000));
    // Lapse is judged as older than 5,000 ms, not as 5,000 or older. This call also renews main-a,
    // which is why main-a is the live main client at the next step.
    auto at_edge = claim("main-a", "main");
    EXPECT_EQ(at_edge["ownerClientId"], "dock");
    // One millisecond later it has lapsed and is swept.
    clock->advance(std::chrono::milliseconds(1));
    auto after_edge = claim("main-a", "main");
    EXPECT_EQ(after_edge["ownerClientType"], "main");
    // Looks into the shared state itself: the lapsed lease has been erased by the claim, not
    // merely passed over when choosing the owner.
    EXPECT_EQ(own.dock_audio_leases.lock().value()->count("dock"), 0u);
}

// A missing id is answered with a normal reply whose `ok` is false, so value() can be used on it.
// Unknown client types are not refused but counted as "url".
TEST_F(DockLease, ClientIdAndTypeRules)
{
    EXPECT_EQ(claim_dock_audio_lease(context, Json { { "clientId", "   " } }).value(),
        (Json { { "canPlay", false }, { "error", "missing-client-id" }, { "ok", false } }));
    // A body that is not an object is treated as one without an id.
    EXPECT_EQ(claim_dock_audio_lease(context, Json::array()).value()["error"], "missing-client-id");
    // Types are matched by case, so "Main" is not "main" and falls back to "url".
    EXPECT_EQ(claim(" x ", "Main")["clientType"], "url");
    EXPECT_EQ(claim("x", "")["clientId"], "x");
    EXPECT_EQ(claim_dock_audio_lease(context, Json { { "clientId", "y" }, { "clientType", 5 } }).value()["clientType"], "url");
    // Ids are cut to 96 characters, so two longer ids with the same first 96 would share one
    // lease.
    std::string long_id(120, 'z');
    EXPECT_EQ(claim(long_id, "dialog")["clientId"], std::string(96, 'z'));

    EXPECT_EQ(release_dock_audio_lease(context, Json { { "clientId", " " } }).value(), (Json { { "ok", true } }));
    // Releases the dialog claimed above by its shortened id. Had that lease stayed, the dialog
    // would outrank the main client claimed next and `canPlay` would be false.
    EXPECT_EQ(release_dock_audio_lease(context, Json { { "clientId", std::string(96, 'z') } }).value(), (Json { { "ok", true } }));
    EXPECT_EQ(claim("x", "main")["canPlay"], true);
}

// Follows two clients through recording, listing and forgetting. Three polls are made 15,000 ms
// apart, and the clock moves once more after the last, so the poller is 15,000 ms idle when
// listed.
TEST_F(RuntimeClients, RecordsListsAndForgets)
{
    auto poll = request("GET", "/api/tiktok/events?sid=abc&token=secret");
    poll.headers["user-agent"] = "OBS";
    for (int i = 0; i < 3; ++i) {
        // Only the port changes between the polls, and they still count as one client; the address
        // shown is that of the latest, 50002.
        record_runtime_client(context, poll, "127.0.0.1", "127.0.0.1:" + std::to_string(50000 + i), "127.0.0.1:18991");
        clock->advance(std::chrono::milliseconds(15000));
    }
    // The client list's own route and the favicon are not recorded, so reading the list does not
    // add to it. The poller and "/overlays" make up the count of two.
    record_runtime_client(context, request("GET", "/api/runtime/clients"), "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");
    record_runtime_client(context, request("GET", "/favicon.ico"), "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");
    record_runtime_client(context, request("GET", "/overlays"), "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");

    auto status = runtime_clients_status(context).value();
    EXPECT_EQ(status["clientCount"], 2);
    EXPECT_EQ(status["ttlMs"], 30000);
    // The most recently seen client comes first. The reference points into `status`, which must
    // stay alive while it is used.
    auto const& newest = status["clients"][0];
    EXPECT_EQ(newest["route"], "/overlays");
    EXPECT_EQ(newest["userAgent"], "unknown");
    // Compared as text to pin the decimal form. A single request has no time span, and the value
    // fits a span of at least 1 ms: 1 * 60,000 / 1 = 60000.0.
    EXPECT_EQ(to_compact_json(newest["requestRatePerMinute"]), "60000.0");
    auto const& poller = status["clients"][1];
    EXPECT_EQ(poller["requestCount"], 3);
    // The token's value is masked before it is shown, while the session id stays readable.
    EXPECT_EQ(poller["query"], "sid=abc&token=***");
    EXPECT_EQ(poller["remoteAddr"], "127.0.0.1:50002");
    EXPECT_EQ(poller["idleMs"], 15000);
    // The rate covers the time from first to last request, not up to now: 3 requests over 30,000
    // ms make 6.0 a minute, whereas counting the 15,000 idle ms would give 4.0.
    EXPECT_EQ(to_compact_json(poller["requestRatePerMinute"]), "6.0");

    // Exactly 30,000 ms idle is still listed; one more millisecond is not.
    clock->advance(std::chrono::milliseconds(15000));
    EXPECT_EQ(runtime_clients_status(context).value()["clientCount"], 2);
    clock->advance(std::chrono::milliseconds(1));
    // The poller is now 30,001 ms idle and drops out; "/overlays", seen 15,000 ms later, remains.
    EXPECT_EQ(runtime_clients_status(context).value()["clientCount"], 1);
}

// Fills the registry five past its limit. The agent name is part of the key, so each round adds a
// new client.
TEST_F(RuntimeClients, RegistryIsBounded)
{
    for (std::size_t i = 0; i < MAX_RUNTIME_CLIENTS + 5; ++i) {
        auto r = request("GET", "/api/state");
        r.headers["user-agent"] = "agent-" + std::to_string(i);
        record_runtime_client(context, r, "127.0.0.1", "127.0.0.1:1", "127.0.0.1:18991");
        // Gives each client its own last-seen time, so agent-0 is clearly the oldest. The whole
        // loop takes about one second on the manual clock, far below the 30,000 ms limit, so the
        // missing entry went for lack of room and not by age.
        clock->advance(std::chrono::milliseconds(1));
    }
    // The lock is held until the end of the test, so no function that takes the same lock may be
    // called after this line.
    auto registry = own.runtime_clients.lock().value();
    EXPECT_EQ(registry->size(), MAX_RUNTIME_CLIENTS);
    EXPECT_EQ(registry->count("GET|/api/state|127.0.0.1|agent-0"), 0u);
    // The last index is MAX_RUNTIME_CLIENTS + 4, so this name holds only while the limit is 1000;
    // changing the limit means changing this key.
    EXPECT_EQ(registry->count("GET|/api/state|127.0.0.1|agent-1004"), 1u);
}

TEST_F(OverlayConfig, KeysAndRoundTrip)
{
    // Each part is lower-cased, blanks become hyphens, and the parts are joined by colons. A part
    // with no usable character falls back to a fixed word, as "***" becomes "cfg".
    EXPECT_EQ(overlay_config_key("Studio One", "Chat Box", "Main"), "studio-one:chat-box:main");
    EXPECT_EQ(overlay_config_key("default", "overlay", "***"), "default:overlay:cfg");

    // `sessionId` is accepted in place of `sid`, and the record returned on saving is the same one
    // a later read gives back.
    auto saved = save_overlay_config(context, Json { { "sessionId", "abc" }, { "overlayId", "chat" }, { "cfg", "main" }, { "config", { { "color", "red" } } } }).value();
    EXPECT_EQ(saved["sid"], "abc");
    EXPECT_EQ(saved["updatedAt"], clock->unix_ms());
    EXPECT_EQ(get_overlay_config(context, "abc", "chat", "main").value(), saved);

    // A `sid` that is present but not a string hides `sessionId`: the result is "default", not
    // "abc".
    auto with_both = save_overlay_config(context, Json { { "sid", 5 }, { "sessionId", "abc" }, { "cfg", "x" } }).value();
    EXPECT_EQ(with_both["sid"], "default");

    // Without a cfg, a name is made from the clock, so two such saves in the same millisecond
    // would get the same name.
    auto generated = save_overlay_config(context, Json::object()).value();
    EXPECT_EQ(generated["cfg"], "cfg_" + std::to_string(clock->unix_ms()));
    EXPECT_EQ(generated["config"], Json::object());
    // Reading with no session and no overlay must use the same defaults as saving without them, or
    // the record would not be found.
    EXPECT_EQ(get_overlay_config(context, std::nullopt, std::nullopt, generated["cfg"].get<std::string>()).value(), generated);

    // An explicit null is kept as the stored value; only a missing config becomes an empty object.
    auto null_config = save_overlay_config(context, Json { { "cfg", "n" }, { "config", nullptr } }).value();
    EXPECT_TRUE(null_config["config"].is_null());
}

// A store that cannot be read must stay distinct from a config that does not exist, which the
// route reports as "config-not-found".
TEST_F(OverlayConfig, StoreFailureIsAFailure)
{
    context.services.kv.get = [](std::string const&, std::string const&) -> Result<std::optional<Json>> { return fail_message("Database lock failed."); };
    EXPECT_EQ(get_overlay_config(context, std::nullopt, std::nullopt, "x").error().text(), "Database lock failed.");
}

TEST_F(Uploads, WritesInsideTheSessionFolder)
{
    // The client's file name tries to climb out with "../../". Only its last part is used,
    // lower-cased and with the blank turned into a hyphen, and the item id and clock time go in
    // front on disk. The asset address keeps the cleaned name without that prefix.
    auto uploaded = upload_asset_body(context, { std::nullopt, "logo", "image", "aGVsbG8=", "../../My Logo.PNG" }).value();
    auto expected_name = "logo-" + std::to_string(clock->unix_ms()) + "-my-logo.png";
    EXPECT_EQ(uploaded.file_name, expected_name);
    EXPECT_EQ(uploaded.asset_url, "asset://local/my-logo.png");
    // The kind "image" selects the folder "images", and an upload without a session goes under
    // "default".
    auto path = dir.path() / "assets" / "images" / "default" / expected_name;
    EXPECT_EQ(uploaded.source_path, path.string());
    std::ifstream file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "hello");
    // The first 13 characters are exactly {"file_name": and so pin the first key of the reply.
    EXPECT_EQ(to_compact_json(uploaded.to_json()).substr(0, 13), R"({"file_name":)");

    auto defaults = upload_asset_body(context, { std::nullopt, "", "", "", "a.json" }).value();
    EXPECT_TRUE(fs::exists(dir.path() / "assets" / "assets" / "default" / defaults.file_name));
    EXPECT_TRUE(defaults.file_name.starts_with("asset-"));
}

TEST_F(Uploads, ALinkAtTheTargetNameIsReplacedNotFollowed)
{
    auto victim = dir.path() / "victim.txt";
    write_file(victim, "keep me");
    auto folder = dir.path() / "assets" / "images" / "default";
    fs::create_directories(folder);
    // The stored name contains the current time, so the link can be placed there beforehand only
    // because the manual clock does not move before the upload.
    auto target = folder / ("logo-" + std::to_string(clock->unix_ms()) + "-logo.png");
    fs::create_symlink(victim, target);

    auto uploaded = upload_asset_body(context, { std::nullopt, "logo", "image", "aGVsbG8=", "logo.png" });
    // Fatal, because the upload's path is read next; on failure the error text explains why.
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    EXPECT_EQ(fs::path(uploaded->source_path), target);
    // The name now holds a regular file. Writing through the link would have left it a link and
    // put "hello" into victim.txt, which the last read rules out.
    EXPECT_FALSE(fs::is_symlink(target));
    std::ifstream written(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "hello");
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    // No temporary file is left beside the upload.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(Uploads, RefusedUploads)
{
    struct Case {
        char const* filename;
        std::string base64;
        std::string error;
    };
    // Only the last extension counts, a leading dot alone is no extension, and blanks inside one
    // are not accepted. "aGVsbG8" lacks its closing "=". The last row decodes to MAX_UPLOAD_BYTES
    // / 3 * 3 + 6 bytes; the division drops at most 2, so it is over the limit by at least 4. Its
    // length is a multiple of four, so size and not padding is what refuses it.
    Case const cases[] = {
        { "archive.tar.gz", "", UNSUPPORTED_FILE_TYPE },
        { "README", "", UNSUPPORTED_FILE_TYPE },
        { ".png", "", UNSUPPORTED_FILE_TYPE },
        { "photo.j p g", "", UNSUPPORTED_FILE_TYPE },
        { "a.png", "aGVsbG8", "Invalid padding" },
        { "a.png", std::string(MAX_UPLOAD_BYTES / 3 * 4 + 8, 'A'), UPLOAD_TOO_LARGE },
    };
    for (auto const& c : cases) {
        auto result = upload_asset_body(context, { "s", "i", "image", c.base64, c.filename });
        ASSERT_FALSE(result) << c.filename;
        EXPECT_EQ(result.error().text(), c.error) << c.filename;
    }
    // Refusal comes before anything touches the disk: not even the assets folder was created.
    EXPECT_FALSE(fs::exists(dir.path() / "assets"));
}

TEST_F(Uploads, InputReaders)
{
    // A null session_id is allowed and means no session, while the other fields may not be
    // missing, as the next refusal shows.
    auto from_map = deserialize_upload_asset_input_map(Json { { "session_id", nullptr }, { "item_id", "i" }, { "kind", "k" }, { "bytes_base64", "" }, { "filename", "f.png" } });
    ASSERT_TRUE(from_map);
    EXPECT_FALSE(from_map->session_id);
    EXPECT_FALSE(deserialize_upload_asset_input_map(Json { { "item_id", "i" } }));
    EXPECT_FALSE(deserialize_upload_asset_input_map(Json::array()));
    // The list form goes by position: session, item, kind, bytes, file name. All five places are
    // needed, so the four-element list below is refused and not filled with a default.
    auto from_seq = deserialize_upload_asset_input_seq(Json::array({ "s", "i", "k", "", "f.png" }));
    ASSERT_TRUE(from_seq);
    EXPECT_EQ(from_seq->session_id, "s");
    EXPECT_FALSE(deserialize_upload_asset_input_seq(Json::array({ "s", "i", "k", "" })));
}

// An item is served only if its stored source path really lies inside an asset folder, whatever
// the path looks like as text.
TEST_F(StaticAssets, ServesOnlyFilesInsideTheAssetFolders)
{
    write_file(dir.path() / "assets" / "images" / "default" / "logo.png", "PNGDATA");
    write_file(dir.path() / "static-overlays" / "bg.webp", "WEBP");
    write_file(dir.path() / "secret" / "vanto-local.key", "KEY");
    write_file(dir.path() / "vanto.db", "DB");
    // The link itself sits inside the assets folder but leads to the database outside it, so
    // checking where the link lies would not be enough.
    fs::create_symlink(dir.path() / "vanto.db", dir.path() / "assets" / "link.png");
    // The first "logo" has no source path and must not hide the second. The "db" path begins with
    // the assets folder and leaves it through "..", which joining paths does not remove.
    Json items = Json::array({
        Json { { "id", "logo" } },
        Json { { "id", "logo" }, { "sourcePath", (dir.path() / "assets" / "images" / "default" / "logo.png").string() } },
        Json { { "id", "bg" }, { "sourcePath", (dir.path() / "static-overlays" / "bg.webp").string() } },
        Json { { "id", "key" }, { "sourcePath", (dir.path() / "secret" / "vanto-local.key").string() } },
        Json { { "id", "db" }, { "sourcePath", (dir.path() / "assets" / ".." / "vanto.db").string() } },
        Json { { "id", "link" }, { "sourcePath", (dir.path() / "assets" / "link.png").string() } },
        Json { { "id", "" }, { "sourcePath", (dir.path() / "static-overlays" / "bg.webp").string() } },
    });
    // Stored without a session, so the request with sid=other at the end finds no such item.
    context.services.shell.store_app_state(std::nullopt, Json { { "staticOverlay", { { "items", items } } } }).value();

    auto logo = route("GET", "/api/static-overlay/asset/logo");
    ASSERT_TRUE(logo.handled());
    EXPECT_EQ(logo.response->content_type, "image/png");
    EXPECT_EQ(logo.response->body, "PNGDATA");
    EXPECT_EQ(route("GET", "/api/static-overlay/asset/bg").response->content_type, "image/webp");
    EXPECT_TRUE(route("GET", "/api/static-overlay/asset/").handled());
    // "LOGO" is among them because item ids are compared by case. A refused item is left unhandled
    // just like an unknown id, so the outcome does not reveal that a file exists.
    for (char const* refused : { "key", "db", "link", "LOGO", "missing" })
        EXPECT_FALSE(route("GET", std::string("/api/static-overlay/asset/") + refused).handled()) << refused;
    EXPECT_FALSE(route("GET", "/api/static-overlay/asset/logo?sid=other").handled());
}

// No server is started on this context, so the status is inactive, while both origins still carry
// the port a server would use.
TEST_F(Fixture, LocalDomainStatus)
{
    EXPECT_EQ(get_local_domain_status_body(context),
        (Json { { "active", false }, { "domain", "vanto.localhost" }, { "fallbackOrigin", "http://127.0.0.1:18991" }, { "lastError", "" },
            { "origin", "http://vanto.localhost:18991" }, { "port", 18991 } }));
}
