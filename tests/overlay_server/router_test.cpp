/*
 * Drives the request router through a fixture whose context holds service functions that a test
 * can replace. A request ends with a response, with a failure text, or with neither when the
 * router leaves the path to its caller. Many tests put in lambdas that record their arguments,
 * send requests through route(), and compare what was recorded and answered. Requests that need
 * headers are built with request() and given to overlay_router directly; that way brings no permit
 * for reading a stored document, which route() does bring.
 */
#include "overlay_fixture.hpp"
#include "overlay_server/router.hpp"

#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using namespace vanto::overlay::test_fixture;

using Router = OverlayFixture;

}

// A path under /api/ that matches no route is answered with a 404, while a path outside that
// prefix is left unhandled. The prefix is compared with case and with its last slash, so
// /API/state and /api both lie outside it.
TEST_F(Router, DispatchTable)
{
    struct Case {
        char const* method;
        char const* target;
        int status; // 0: not handled
        char const* body;
    };
    // OPTIONS gets a 204 whatever the path. HEAD looks for a GET route, so it finds nothing at the
    // POST route /api/tiktok/connect. A file name that is empty, is two dots or holds an encoded
    // slash is refused with a 400, but a well-formed name whose file is missing is left unhandled.
    // Config lookups report their errors with status 200, and a cfg of two encoded blanks counts
    // as missing.
    Case const cases[] = {
        { "OPTIONS", "/anything", 204, "" },
        { "OPTIONS", "/api/unknown", 204, "" },
        { "GET", "/api/state/", 404, R"({"error":"not-found"})" },
        { "GET", "/api/State", 404, R"({"error":"not-found"})" },
        { "POST", "/api/state", 404, R"({"error":"not-found"})" },
        { "FETCH", "/api/state", 404, R"({"error":"not-found"})" },
        { "HEAD", "/api/state/", 404, R"({"error":"not-found"})" },
        { "HEAD", "/api/tiktok/connect", 404, R"({"error":"not-found"})" },
        { "HEAD", "/api/static-overlay/asse", 404, R"({"error":"not-found"})" },
        { "HEAD", "/api/youtube/audio/", 400, R"({"error":"invalid-audio-file","ok":false})" },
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
        if (c.status == 0) {
            // A failed operation is not handled either, so these rows show only that the router
            // gave no answer.
            EXPECT_FALSE(outcome.handled()) << c.method << " " << c.target;
            continue;
        }
        // ASSERT ends the test here because the lines below read the optional response, and an
        // empty one has nothing to read.
        ASSERT_TRUE(outcome.handled()) << c.method << " " << c.target;
        EXPECT_EQ(outcome.response->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(outcome.response->body, c.body) << c.method << " " << c.target;
    }
}

TEST_F(Router, EveryListedRouteAnswers)
{
    // One fixture lives through the whole list, so what a PUT, POST or DELETE row changes is seen
    // by the rows after it. Keep that in mind when placing a new row.
    std::pair<char const*, char const*> const routes[] = {
        { "GET", "/api/state" },
        { "PUT", "/api/state" },
        { "GET", "/api/settings/status" },
        { "GET", "/api/preferences" },
        { "PUT", "/api/preferences" },
        { "DELETE", "/api/preferences" },
        { "GET", "/api/tiktok/status" },
        { "GET", "/api/tiktok/joins" },
        { "GET", "/api/tiktok/events" },
        { "GET", "/api/tiktok/messages" },
        { "POST", "/api/tiktok/test" },
        { "POST", "/api/tiktok/clear" },
        { "POST", "/api/tiktok/highlight" },
        { "POST", "/api/tiktok/connect" },
        { "POST", "/api/tiktok/disconnect" },
        { "GET", "/api/gifts/catalog" },
        { "GET", "/api/overlay/config" },
        { "PUT", "/api/overlay/config" },
        { "GET", "/api/runtime/clients" },
        { "POST", "/api/dock/audio-lease" },
        { "POST", "/api/dock/audio-lease/release" },
        { "POST", "/api/asset-uploads/cancel" },
        { "GET", "/api/song-requests" },
        { "POST", "/api/song-requests" },
        { "PATCH", "/api/song-requests" },
        { "DELETE", "/api/song-requests" },
        { "GET", "/api/song-requests/settings" },
        { "PUT", "/api/song-requests/settings" },
        { "DELETE", "/api/song-requests/settings" },
        { "POST", "/api/song-requests/test" },
        { "GET", "/api/youtube/queue" },
        { "POST", "/api/youtube/queue" },
        { "PATCH", "/api/youtube/queue" },
        { "DELETE", "/api/youtube/queue" },
        { "POST", "/api/youtube/queue/stop" },
        { "POST", "/api/youtube/test-comment" },
        { "POST", "/api/youtube/player" },
        { "GET", "/api/youtube/player/visuals" },
        { "GET", "/api/game/state" },
        { "POST", "/api/game/state" },
        { "POST", "/api/game/power" },
        { "POST", "/api/game/control" },
        { "GET", "/api/releases/latest" },
        { "GET", "/api/overlay-packages/catalog" },
        { "GET", "/api/overlay-packages/session" },
        { "POST", "/api/overlay-packages/sync" },
        { "GET", "/api/notif-sound/proxy?url=https://example.invalid/a.mp3" },
        { "HEAD", "/api/notif-sound/proxy?url=http://" },
    };
    for (auto const& [method, target] : routes) {
        // Document routes refuse an empty body; every other route reads "{}" as it reads
        // an empty one.
        auto outcome = route(method, target, "{}");
        ASSERT_TRUE(outcome.handled()) << method << " " << target;
        EXPECT_EQ(outcome.response->status, 200) << method << " " << target;
        // Some errors are answered with status 200, as the config rows of the dispatch table show,
        // so the status alone does not prove that a route was found.
        EXPECT_NE(outcome.response->body, R"({"error":"not-found"})") << method << " " << target;
        // Rows with a changing method have no HEAD form to compare, and the HEAD row that ends the
        // list has been checked by the lines above.
        if (std::string_view(method) != "GET")
            continue;
        // HEAD takes the GET route and gets its reply; the writer drops the body.
        auto head = route("HEAD", target, "{}");
        // The HEAD request comes right after its GET, so no other row has changed the state in
        // between and the two replies can be compared field by field.
        ASSERT_TRUE(head.handled()) << "HEAD " << target;
        EXPECT_EQ(head.response->status, outcome.response->status) << "HEAD " << target;
        EXPECT_EQ(head.response->content_type, outcome.response->content_type) << "HEAD " << target;
        EXPECT_EQ(head.response->extra_headers, outcome.response->extra_headers) << "HEAD " << target;
        EXPECT_EQ(head.response->body, outcome.response->body) << "HEAD " << target;
    }
}

TEST_F(Router, RouteArgumentDefaults)
{
    // One list takes the calls of all five replaced services, so it fixes their order as well:
    // fourteen requests must leave fourteen entries, and a request that did not reach its service
    // would shift the ones after it.
    std::vector<std::string> seen;
    // These lambdas refer to the local list, so they may be called only while this test body runs.
    context.services.live.get_tiktok_joins = [&](std::optional<std::int64_t> since) -> JsonResult {
        seen.push_back(since ? std::to_string(*since) : "none");
        return Json::object();
    };
    context.services.live.push_tiktok_test_event = [&](std::string const& target, Json const& options) -> JsonResult {
        seen.push_back(target + " " + options.dump());
        return Json::object();
    };
    context.services.live.highlight_tiktok_message
        = [&](std::int64_t seq, std::optional<Json> const& message) -> JsonResult {
        seen.push_back(std::to_string(seq) + (message ? " " + message->dump() : " none"));
        return Json::object();
    };
    context.services.live.connect_tiktok = [&](std::string const& username) -> JsonResult {
        seen.push_back("connect[" + username + "]");
        return Json::object();
    };
    context.services.shell.read_preference
        = [&](StoredReadPermit const&, std::string const& ns, std::string const& key) -> JsonResult {
        seen.push_back("pref[" + ns + "|" + key + "]");
        return Json::object();
    };
    // A since that is absent, empty or not a number reaches the service as no value and not as 0.
    // Signed numbers are read, so +5 gives 5 and -3 stays negative.
    route("GET", "/api/tiktok/joins?since=abc");
    route("GET", "/api/tiktok/joins?since=");
    route("GET", "/api/tiktok/joins");
    route("GET", "/api/tiktok/joins?since=+5");
    route("GET", "/api/tiktok/joins?since=-3");
    // The target falls back to chat-box when the body is empty or its target is not a string. The
    // options are the body as sent, so the number 5 still reaches the service inside them.
    route("POST", "/api/tiktok/test", "");
    route("POST", "/api/tiktok/test", R"({"target":5})");
    // Only an integer that fits in 64 signed bits is kept as seq. The string "12", the fraction
    // form 12.0 and 18446744073709551615, which is 2^64 - 1, all become 0, while -4 passes
    // unchanged.
    route("POST", "/api/tiktok/highlight", R"({"seq":"12"})");
    route("POST", "/api/tiktok/highlight", R"({"seq":12.0})");
    route("POST", "/api/tiktok/highlight", R"({"seq":-4,"message":{"a":1}})");
    route("POST", "/api/tiktok/highlight", R"({"seq":18446744073709551615})");
    // A body that is not JSON is read as one without a username, so the service gets an empty name
    // and the request is not refused by the router.
    route("POST", "/api/tiktok/connect", "not json");
    // Defaults stand in for absent parameters only. With neither given, the service sees
    // preferences and key; a namespace that is present but empty stays empty.
    route("GET", "/api/preferences");
    route("GET", "/api/preferences?namespace=&key=x");
    std::vector<std::string> const expected = {
        "none",
        "none",
        "none",
        "5",
        "-3",
        "chat-box {}",
        R"(chat-box {"target":5})",
        "0 none",
        "0 none",
        R"(-4 {"a":1})",
        "0 none",
        "connect[]",
        "pref[preferences|key]",
        "pref[|x]",
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(Router, FailedOperationIsReportedNotAnswered)
{
    // When this read fails the router makes no response of its own. The service's message goes
    // unchanged into outcome.failure, for the router's caller to deal with.
    context.services.live.get_tiktok_status = []() -> JsonResult { return fail_message("TikTok state lock failed."); };
    auto outcome = route("GET", "/api/tiktok/status");
    EXPECT_FALSE(outcome.handled());
    EXPECT_EQ(outcome.failure, "TikTok state lock failed.");
}

TEST_F(Router, WrappedRepliesKeepByteOrder)
{
    auto disconnect = route("POST", "/api/tiktok/disconnect");
    // Only the start is compared: ok sorts before status, and the content of status may change
    // without breaking the order checked here.
    EXPECT_TRUE(disconnect.response->body.starts_with(R"({"ok":true,"status":{)"));

    std::vector<SongRequestForm> forms;
    // The stub returns an item but stores nothing, which is why the state in the reply below still
    // has no items.
    context.services.songs.add_song_request = [&](SongRequestForm const& form) -> JsonResult {
        forms.push_back(form);
        return Json { { "id", 1 } };
    };
    // A title of 7 is not a string and becomes empty, yet the form is passed on: refusing an empty
    // title is left to the service. The other absent fields get the defaults checked below.
    auto added = route("POST", "/api/song-requests", R"({"title":7})");
    EXPECT_EQ(added.response->body, R"({"item":{"id":1},"ok":true,"state":{"items":[],"updatedAt":0}})");
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].title, "");
    EXPECT_EQ(forms[0].username, "host");
    EXPECT_EQ(forms[0].display_name, "Host");
    EXPECT_EQ(forms[0].source, "manual");
    EXPECT_EQ(forms[0].status, "waiting");

    // A failure is answered here, unlike that of the TikTok status read: an add that fails becomes
    // a 400 with the service's message as its error.
    context.services.songs.add_song_request
        = [](SongRequestForm const&) -> JsonResult { return fail_message("Judul lagu wajib diisi."); };
    auto refused = route("POST", "/api/song-requests", "{}");
    EXPECT_EQ(refused.response->status, 400);
    EXPECT_EQ(refused.response->body, R"({"error":"Judul lagu wajib diisi.","ok":false})");
}

TEST_F(Router, YoutubeTestComment)
{
    std::vector<Json> added;
    context.services.songs.add_youtube_track = [&](Json const& request) -> JsonResult {
        added.push_back(request);
        return Json { { "ok", true } };
    };
    // A comment without the prefix is a success that says why it was skipped, and it adds no
    // track: the list holds a single entry after the next request.
    auto skipped = route("POST", "/api/youtube/test-comment", R"({"comment":"hello"})");
    EXPECT_TRUE(skipped.response->body.starts_with(R"({"ok":true,"skipped":"no-trigger-match","state":{)"));
    // A commandPrefix that is not a string gives way to the default, which accepts play. The
    // separator goes with the prefix, so "play: Lagu Satu" leaves the query Lagu Satu, and an
    // absent requestedBy becomes Dock Test.
    route("POST", "/api/youtube/test-comment", R"({"comment":"play: Lagu Satu","commandPrefix":5})");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], (Json { { "query", "Lagu Satu" }, { "requestedBy", "Dock Test" } }));
    // The song requests' rule: blanks around the comment and the prefix are dropped, and
    // letters compare without case beyond ASCII ("\u1E9E" lower-cases to the prefix "\u00DF").
    route("POST", "/api/youtube/test-comment", R"({"comment":"  PLAY - Lagu Dua ","requestedBy":"Sari"})");
    // The raw string keeps its backslashes, so it is the JSON parser that turns these escapes into
    // letters.
    route("POST", "/api/youtube/test-comment", R"({"comment":"\u1E9E Lagu Tiga","commandPrefix":" \u00DF "})");
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[1], (Json { { "query", "Lagu Dua" }, { "requestedBy", "Sari" } }));
    EXPECT_EQ(added[2]["query"], "Lagu Tiga");

    // The status of a failed add depends on the route: a track gives 500 where a song request gave
    // 400.
    context.services.songs.add_youtube_track = [](Json const&) -> JsonResult { return fail_message("yt-dlp gagal"); };
    auto failed = route("POST", "/api/youtube/test-comment", R"({"comment":"!sr judul","commandPrefix":"!sr"})");
    EXPECT_EQ(failed.response->status, 500);
    EXPECT_EQ(failed.response->body, R"({"error":"yt-dlp gagal","ok":false})");
}

TEST_F(Router, AudioRangesAndThumbnails)
{
    // The files are written into the directories that the services name, so the router finds them
    // there. song.mp3 holds 10 bytes, the total that the ranges below are measured against.
    auto audio_dir = context.services.songs.youtube_audio_cache_dir().value();
    auto thumb_dir = context.services.songs.youtube_thumb_cache_dir().value();
    write_file(audio_dir / "song.mp3", "0123456789");
    write_file(audio_dir / "song.wav", "wav");
    write_file(thumb_dir / "t.png", "PNG");

    auto ranged = request("GET", "/api/youtube/audio/song.mp3");
    ranged.headers["range"] = "bytes=0-0";
    auto partial = overlay_router(context, ranged).response.value();
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.reason, "Partial Content");
    // The range 0-0 is one byte, since both ends count. The bytes are taken through sent_body
    // because an audio reply can carry them as a file and not in its body field.
    EXPECT_EQ(sent_body(partial), "0");
    EXPECT_EQ(partial.content_type, "audio/mpeg");
    EXPECT_EQ(partial.extra_headers,
        (std::vector<std::pair<std::string, std::string>> {
            { "Accept-Ranges", "bytes" }, { "Content-Range", "bytes 0-0/10" } }));

    // A unit other than bytes is not an error: the whole file goes out with status 200 and one
    // extra header, where the partial reply had two.
    ranged.headers["range"] = "items=0-1";
    auto whole = overlay_router(context, ranged).response.value();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(sent_body(whole), "0123456789");
    EXPECT_EQ(whole.extra_headers.size(), 1u);

    // Byte 20 lies past the 10 bytes of the file, so no part can be served. The reply then carries
    // a JSON error in place of the file, and its Content-Range gives only the total, 10, after an
    // asterisk.
    ranged.headers["range"] = "bytes=20-30";
    auto refused = overlay_router(context, ranged).response.value();
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.reason, "Range Not Satisfiable");
    EXPECT_FALSE(refused.file_body);
    EXPECT_EQ(refused.body, R"({"error":"range-not-satisfiable","ok":false})");
    EXPECT_EQ(refused.extra_headers,
        (std::vector<std::pair<std::string, std::string>> {
            { "Accept-Ranges", "bytes" }, { "Content-Range", "bytes */10" } }));

    // The audio route has its own table, which does not know wav, although mime_for_path gives
    // audio/wav for that extension.
    EXPECT_EQ(route("GET", "/api/youtube/audio/song.wav").response->content_type, "application/octet-stream");

    auto thumb_request = request("GET", "/api/youtube/thumb/t.png");
    // Thumbnails take no ranges: the header is ignored, the three bytes go out whole and no
    // Accept-Ranges is offered.
    thumb_request.headers["range"] = "bytes=0-0";
    auto thumb = overlay_router(context, thumb_request).response.value();
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(sent_body(thumb), "PNG");
    EXPECT_EQ(thumb.content_type, "image/png");
    EXPECT_TRUE(thumb.extra_headers.empty());
}

TEST_F(Router, SoundProxyChecksBeforeDownloading)
{
    // The stub notes each URL it is asked for, so the comparison below shows which requests got
    // past the router's checks.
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
    // A download that fails is answered with a 502 that carries the downloader's message, not
    // reported as a failure of the route.
    auto failed = route("GET", "/api/notif-sound/proxy?url=http://a/fail").response.value();
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, R"({"error":"sound-http-404","ok":false})");
    // Four requests leave three entries: the URL of 1501 characters never reached the stub.
    EXPECT_EQ(urls, (std::vector<std::string> { exact, "http://a/s.mp3", "http://a/fail" }));

    // HEAD downloads the sound as GET does, because the range can be worked out only against its
    // length. Of the 6 bytes in abcdef, a suffix of 2 gives bytes 6 - 2 = 4 up to 5, which are ef.
    auto head = request("HEAD", "/api/notif-sound/proxy?url=http://a/s.mp3");
    head.headers["range"] = "bytes=-2";
    auto partial = overlay_router(context, head).response.value();
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.body, "ef");
    // The sign makes the range malformed, so it is refused and not ignored. The refusal still
    // names the total of 6, which comes from the downloaded sound.
    head.headers["range"] = "bytes=+2";
    auto refused = overlay_router(context, head).response.value();
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.extra_headers.back(), (std::pair<std::string, std::string> { "Content-Range", "bytes */6" }));
}

TEST_F(Router, PackageSyncForceFlag)
{
    std::vector<std::string> seen;
    // The flag is passed on only when it is a JSON boolean. The string "yes" becomes no value,
    // which the service can tell apart from an explicit false.
    context.services.cloud.sync_overlay_packages = [&](std::optional<bool> force) -> JsonResult {
        seen.push_back(force ? (*force ? "true" : "false") : "none");
        return Json::object();
    };
    route("POST", "/api/overlay-packages/sync", R"({"force":"yes"})");
    route("POST", "/api/overlay-packages/sync", R"({"force":false})");
    EXPECT_EQ(seen, (std::vector<std::string> { "none", "false" }));
}

// Both tables match extensions without case. A name with nothing before its dot, such as .mp3,
// counts as having no extension and gets application/octet-stream.
TEST(RouterContentTypes, AudioAndThumbnailTables)
{
    EXPECT_EQ(youtube_audio_content_type("a.webm"), "audio/webm");
    EXPECT_EQ(youtube_audio_content_type("a.OPUS"), "audio/ogg");
    EXPECT_EQ(youtube_audio_content_type("a.m4a"), "audio/mp4");
    EXPECT_EQ(youtube_audio_content_type("a.mp3"), "audio/mpeg");
    EXPECT_EQ(youtube_audio_content_type("a.wav"), "application/octet-stream");
    EXPECT_EQ(youtube_audio_content_type(".mp3"), "application/octet-stream");
    EXPECT_EQ(youtube_thumbnail_content_type("t.JPG"), "image/jpeg");
    EXPECT_EQ(youtube_thumbnail_content_type("t.webp"), "image/webp");
    EXPECT_EQ(youtube_thumbnail_content_type("t"), "application/octet-stream");
}

TEST(EventsQuery, TypesChooseTheListsAndTheFirstPresentNameWins)
{
    struct Case {
        char const* query;
        bool joins;
        bool messages;
        std::optional<std::int64_t> join_since;
        std::optional<std::int64_t> message_since;
    };
    // The names in types are matched without case, in singular or plural. An empty value counts as
    // absent and chooses both lists, while an unknown name such as gift chooses neither. A plain
    // since reaches the messages only, and messageSince goes before it, so messageSince=1 with
    // since=0 gives 1.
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
    // The events value is split at its commas into a list, while eventType stays a single value;
    // the two can be given together.
    auto full = parse_events_query("events=chat,gift&eventType=gift&limit=5&offset=2");
    EXPECT_EQ(full.messages_query.events, (std::vector<std::string> { "chat", "gift" }));
    EXPECT_EQ(full.messages_query.event_type, "gift");
    EXPECT_EQ(full.messages_query.limit, 5);
    EXPECT_EQ(full.messages_query.offset, 2);
}

// Every route that reads a stored document is charged what its document holds before the read
// and only then handed the permit of that read; a static overlay's item is charged as the read of
// its document that it makes, and a route that reads none is charged nothing and has no permit.
TEST_F(Router, EveryStoredReadOfTheTableIsChargedBeforeItHasItsPermit)
{
    // The documents are stored first so that the reads below have something to be charged for. The
    // name big has to match the query built in the loop, or the charge would look at other
    // documents.
    ASSERT_EQ(route("PUT", "/api/state?sid=big", R"({"records":[1,2,3]})").response->status, 200);
    ASSERT_EQ(route("PUT", "/api/overlay/config", R"({"sid":"big","overlayId":"big","cfg":"big","config":[1]})")
                  .response->status,
        200);
    ASSERT_EQ(route("PUT", "/api/preferences", R"({"value":[1,2,3]})").response->status, 200);
    // The loop walks the router's own table, so a route added there is checked here without a
    // change to this test.
    for (auto const& entry : overlay_routes()) {
        auto path = std::string(entry.path);
        // An entry that ends in a slash serves the names below it, so a name is added to make a
        // full path.
        if (path.ends_with('/'))
            path += "item";
        auto const what = fmt::format("{} {}", entry.method, path);
        auto charged = overlay::detail::StoredReads::charge(
            context, budget, request(std::string(entry.method), path + "?sid=big&overlayId=big&cfg=big"));
        ASSERT_TRUE(charged) << what;
        // The budget holds this lease and nothing else, which also shows that the lease of the
        // round before was given back when its charged value went out of scope.
        EXPECT_EQ(budget.held(), charged->lease.bytes()) << what;
        // There is no default case. A new kind of stored read needs a case here, or its routes
        // pass with only the budget checked.
        switch (entry.read) {
        case StoredDocumentRead::None:
            EXPECT_FALSE(charged->permit) << what;
            EXPECT_EQ(charged->lease.bytes(), 0u) << what;
            break;
        // A permit must be present although the lease is empty, which sets this kind apart both
        // from a route without a stored read and from the kinds below.
        case StoredDocumentRead::DashboardItem:
            ASSERT_TRUE(charged->permit) << what;
            EXPECT_EQ(charged->lease.bytes(), 0u) << what;
            break;
        case StoredDocumentRead::Dashboard:
        case StoredDocumentRead::OverlayConfig:
        case StoredDocumentRead::SongRequests:
        case StoredDocumentRead::Preference:
            ASSERT_TRUE(charged->permit) << what;
            // The permit carries the kind of read it was given for, and that has to be the kind
            // named in the table.
            EXPECT_EQ(charged->permit->read(), entry.read) << what;
            EXPECT_GT(charged->lease.bytes(), 0u) << what;
            break;
        }
    }
    EXPECT_EQ(budget.held(), 0u);
}

// A route that reads a stored document does not answer without the permit of that read.
TEST_F(Router, AStoredReadWithoutItsPermitFails)
{
    for (auto const* target :
        { "/api/state", "/api/overlay/config?cfg=main", "/api/song-requests", "/api/preferences" }) {
        // Calling overlay_router directly leaves out the charge that route() makes, so the request
        // arrives without a permit. The router must then fail and give no response.
        auto outcome = overlay_router(context, request("GET", target));
        EXPECT_FALSE(outcome.handled()) << target;
        EXPECT_EQ(outcome.failure.value_or(""), "stored-read-not-charged") << target;
    }
}
