// The overlay server's services as the program wires them: every operation from its
// subsystem, set-up refused when one is missing, the documents written through the routes
// kept by the real store, and their kept replies answered anew after every write; the page
// assets sent from one kept copy.
#include "app_context/fixture_assets.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "dashboard_documents/kept_changes.hpp"
#include "overlay_server/asset_pieces.hpp"
#include "overlay_server/overlay_config.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/server.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "shell_fixture.hpp"
#include "store/kv_store.hpp"
#include "support/file_size_limit.hpp"
#include "support/raw_http.hpp"
#include "support/write_hold.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

using test_support::body_of;
using test_support::http_exchange;
using test_support::http_get;
using test_support::parse_http_reply;
using test_support::status_line;

std::string put(std::uint16_t port, std::string_view target, std::string_view body)
{
    return http_exchange(port,
        fmt::format(
            "PUT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", target, port, body.size(), body));
}

std::string patch(std::uint16_t port, std::string_view target, std::string_view body)
{
    return http_exchange(port,
        fmt::format("PATCH {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", target, port,
            body.size(), body));
}

overlay::OverlayRequest post(std::string path, std::string body)
{
    overlay::OverlayRequest request;
    request.method = "POST";
    request.target = path;
    request.path = std::move(path);
    request.body = std::move(body);
    return request;
}

}

TEST(OverlayWiring, EveryOperationIsWiredFromItsSubsystem)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    auto context = harness.app->overlay_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(wiring::unwired_overlay_services(context->services), std::vector<std::string> {});

    // Nothing filled: every member is named, in declaration order.
    auto const all = wiring::unwired_overlay_services(overlay::OverlayServices {});
    ASSERT_EQ(all.size(), 59u);
    EXPECT_EQ(all.front(), "kv.get");
    EXPECT_EQ(all[27], "live.poll_version");
    EXPECT_EQ(all.back(), "append_log_line");
}

TEST(OverlayWiring, AnEmptyOperationStopsSetUpNamingIt)
{
    using Services = overlay::OverlayServices;
    struct Case {
        char const* reported;
        std::function<void(Services&)> empty;
    };
    std::vector<Case> const cases {
        { "kv.remove", [](Services& s) { s.kv.remove = nullptr; } },
        { "shell.build_settings_status", [](Services& s) { s.shell.build_settings_status = nullptr; } },
        { "live.poll_version", [](Services& s) { s.live.poll_version = nullptr; } },
        { "songs.add_youtube_track, songs.parse_youtube_trigger_comment",
            [](Services& s) {
                s.songs.add_youtube_track = nullptr;
                s.songs.parse_youtube_trigger_comment = nullptr;
            } },
        { "game.game_control", [](Services& s) { s.game.game_control = nullptr; } },
        { "cloud.serve_package_page", [](Services& s) { s.cloud.serve_package_page = nullptr; } },
        { "assets.resolve_asset", [](Services& s) { s.assets.resolve_asset = nullptr; } },
        { "append_log_line", [](Services& s) { s.append_log_line = nullptr; } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.reported);
        ShellHarness harness([&](ShellOptions& options) {
            options.wire_services
                = [&](Services& services, std::shared_ptr<DesktopState> const&) { row.empty(services); };
        });
        auto started = harness.start();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().text(), fmt::format("Overlay services not wired: {}.", row.reported));
        EXPECT_EQ(harness.app->overlay_context(), nullptr);
    }
}

TEST(OverlayWiring, TriggerCommentsFollowTheSongRequestRule)
{
    std::vector<Json> added;
    ShellHarness harness([&](ShellOptions& options) {
        options.wire_services = [&](overlay::OverlayServices& services, std::shared_ptr<DesktopState> const&) {
            services.songs.add_youtube_track = [&](Json const& request) -> Result<Json> {
                added.push_back(request);
                return Json { { "ok", true } };
            };
        };
    });
    ASSERT_TRUE(harness.start());
    auto context = harness.app->overlay_context();
    // Blanks around the comment and letter case beyond ASCII, as chat sends them.
    for (auto const* body : { R"({"comment":"  PLAY: Lagu Satu "})",
             R"({"comment":"\u1E9E Lagu Dua","commandPrefix":"\u00DF"})", R"({"comment":"hello"})" })
        EXPECT_TRUE(overlay::overlay_router(*context, post("/api/youtube/test-comment", body)).handled()) << body;
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]["query"], "Lagu Satu");
    EXPECT_EQ(added[1]["query"], "Lagu Dua");
}

TEST(OverlayWiring, DocumentsWrittenThroughTheRoutesOutliveTheApplication)
{
    ShellHarness first;
    std::string saved;
    {
        ASSERT_TRUE(first.start());
        overlay::OverlayServer server(*first.app->overlay_context(), { .port = 0 });
        ASSERT_TRUE(server.start());
        auto port = server.port();
        auto put_config = put(port, "/api/overlay/config",
            R"({"sessionId":"abc","overlayId":"chat","cfg":"main","config":{"color":"red","size":3}})");
        EXPECT_EQ(status_line(put_config), "HTTP/1.1 200 OK");
        saved = body_of(put_config);
        EXPECT_EQ(status_line(put(port, "/api/preferences", R"({"namespace":" ui ","key":"theme","value":"dark"})")),
            "HTTP/1.1 200 OK");
        auto runtime = Json::parse(body_of(http_get(port, "/api/runtime/clients")));
        EXPECT_GT(runtime["dbSizeBytes"].get<std::int64_t>(), 0);
        server.stop();
        first.app.reset();
    }

    // A second application over the same data folder reads them back from the database.
    ShellHarness harness([&](ShellOptions& options) {
        options.environment = environment_from_table({ { "VANTO_APP_DATA_DIR", first.data_dir().string() } });
    });
    auto started = harness.start();
    ASSERT_TRUE(started) << started.error().text();
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    EXPECT_EQ(body_of(http_get(port, "/api/overlay/config?sid=abc&overlayId=chat&cfg=main")), saved);
    auto preference = Json::parse(body_of(http_get(port, "/api/preferences?namespace=ui&key=theme")));
    EXPECT_EQ(preference["ok"], true);
    EXPECT_EQ(preference["value"]["value"], "dark");
    auto status = Json::parse(body_of(http_get(port, "/api/settings/status")));
    EXPECT_EQ(status["account"]["clientUuid"].get<std::string>().size(), 36u);

    // The commands answer over the same services, with the port the server is bound to.
    auto bound = *harness.app->overlay_context();
    bound.port = port;
    harness.app->set_overlay_context(std::move(bound));
    auto domain = harness.shell->invoke_command("main", "get_local_domain_status");
    ASSERT_TRUE(domain);
    EXPECT_EQ((*domain)["active"], true);
    EXPECT_EQ((*domain)["origin"], fmt::format("http://vanto.localhost:{}", port));
    auto uploaded = harness.shell->invoke_command_text("main", "upload_asset",
        Json { { "input", Json::array({ nullptr, "logo", "image", "aGVsbG8=", "Logo.png" }) } });
    ASSERT_TRUE(uploaded) << uploaded.error();
    // The command answers the record with its members sorted, as it always has.
    EXPECT_TRUE(uploaded->starts_with(R"({"asset_url":"asset://local/logo.png","file_name":"logo-)")) << *uploaded;
    EXPECT_TRUE(std::filesystem::exists(Json::parse(*uploaded)["source_path"].get<std::string>()));
    EXPECT_FALSE(
        harness.shell->invoke_command("main", "upload_asset", Json { { "input", Json { { "item_id", "x" } } } }));
}

// A file sent in pieces through the commands is served at its upload address once the last piece
// has come. Half-written files go: an earlier run's at start, an unfinished one's when the page
// cancels it or the program ends.
TEST(OverlayWiring, AnUploadInPiecesIsServedAndHalfWrittenFilesGo)
{
    ShellHarness harness;
    auto folder = harness.data_dir() / "assets" / "sounds" / "ses_1";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "follow-alert-1-ding.mp3.1-1.part") << "left by a run that ended";
    ASSERT_TRUE(harness.start());
    auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    };
    EXPECT_EQ(files(), 0);
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());

    auto begin = [&](std::int64_t size) {
        auto id = harness.shell->invoke_command("main", "begin_asset_upload",
            Json { { "sessionId", "ses_1" }, { "itemId", "follow-alert" }, { "kind", "sound" },
                { "filename", "Ding.mp3" }, { "size", size } });
        EXPECT_TRUE(id && id->is_string()) << (id ? id->dump() : id.error());
        return id ? *id : Json();
    };
    auto piece = [&](Json const& id, std::int64_t offset, char const* base64) {
        return harness.shell->invoke_command(
            "main", "send_asset_piece", Json { { "uploadId", id }, { "offset", offset }, { "bytesBase64", base64 } });
    };
    auto id = begin(8);
    EXPECT_EQ(piece(id, 0, "SUQz"), Json(nullptr));
    auto last = piece(id, 3, "aGVsbG8=");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(body_of(http_get(server.port(), "/api/uploads/sounds/ses_1/" + (*last)["file_name"].get<std::string>())),
        "ID3hello");

    auto cancelled = begin(8);
    EXPECT_EQ(files(), 2);
    EXPECT_EQ(harness.shell->invoke_command("main", "cancel_asset_upload", Json { { "uploadId", cancelled } }),
        Json(nullptr));
    EXPECT_EQ(piece(cancelled, 0, "SUQz"), CommandReply(std::unexpected(std::string(overlay::UNKNOWN_UPLOAD))));
    begin(8);
    EXPECT_EQ(files(), 2);
    // A page that goes cancels by a request to the server, since its command calls go with it.
    auto left = begin(8);
    EXPECT_EQ(files(), 3);
    auto body = Json { { "uploadId", left } }.dump();
    EXPECT_EQ(status_line(http_exchange(server.port(),
                  fmt::format("POST /api/asset-uploads/cancel HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: "
                              "vanto://localhost\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: "
                              "{}\r\n\r\n{}",
                      server.port(), body.size(), body))),
        "HTTP/1.1 200 OK");
    EXPECT_EQ(files(), 2);
    EXPECT_EQ(piece(left, 0, "SUQz"), CommandReply(std::unexpected(std::string(overlay::UNKNOWN_UPLOAD))));
    server.stop();
    harness.app.reset();
    EXPECT_EQ(files(), 1) << "the stored file stays, the unfinished one goes with the program";
}

// The replies of the routes that show a stored document are kept and answered again while
// nothing is written; every write of the document, through a route or from elsewhere in the
// program, shows in the very next reply.
TEST(OverlayWiring, EachWriteOfADocumentShowsInItsNextReply)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    auto send = [&](std::string_view method, std::string_view target, std::string_view body) {
        return http_exchange(port,
            fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", method, target, port,
                body.size(), body));
    };
    struct Case {
        char const* name;
        char const* read;
        std::function<void()> write;
        char const* shown;
    };
    auto route = [&](char const* method, char const* target, char const* body) {
        return [=, &send] { EXPECT_EQ(status_line(send(method, target, body)), "HTTP/1.1 200 OK") << target; };
    };
    std::vector<Case> const cases {
        { "state through its route", "/api/state?sid=s1", route("PUT", "/api/state?sid=s1", R"({"mark":"first"})"),
            R"("mark":"first")" },
        { "state replaced through its route", "/api/state?sid=s1",
            route("PUT", "/api/state?sid=s1", R"({"mark":"second"})"), R"("mark":"second")" },
        { "state written by the program itself", "/api/state?sid=s1",
            [&] {
                ASSERT_TRUE(store_app_state(harness.state()->store(), "s1", Json { { "mark", "third" } }));
            },
            R"("mark":"third")" },
        { "an overlay configuration", "/api/overlay/config?sid=s1&overlayId=chat&cfg=main",
            route("PUT", "/api/overlay/config", R"({"sid":"s1","overlayId":"chat","cfg":"main","config":{"c":1}})"),
            R"("config":{"c":1})" },
        { "an overlay configuration removed by the program", "/api/overlay/config?sid=s1&overlayId=chat&cfg=main",
            [&] {
                ASSERT_TRUE(store::kv_delete(harness.state()->store(), overlay::OVERLAY_CONFIG_NAMESPACE,
                    overlay::overlay_config_key("s1", "chat", "main")));
            },
            "config-not-found" },
        { "a song request added", "/api/song-requests", route("POST", "/api/song-requests", R"({"title":"Lagu Satu"})"),
            "Lagu Satu" },
        { "the song requests reset", "/api/song-requests", route("DELETE", "/api/song-requests", ""), R"("items":[])" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Read twice, so that the reply is kept before the write.
        auto before = http_get(port, row.read);
        EXPECT_EQ(http_get(port, row.read), before);
        EXPECT_EQ(before.find(row.shown), std::string::npos) << before;
        row.write();
        auto after = http_get(port, row.read);
        EXPECT_EQ(status_line(after), "HTTP/1.1 200 OK");
        EXPECT_NE(after.find(row.shown), std::string::npos) << after;
        // HEAD shares the reply as it now is.
        auto head = send("HEAD", row.read, "");
        EXPECT_EQ(head, after.substr(0, after.size() - body_of(after).size()));
    }
}

// During a live, events are committed many times a second on the connection that writes the
// documents too: they, and the copies of the log made to find room, leave the documents'
// version as it is, so that the kept replies keep being answered; a document write moves it.
TEST(OverlayWiring, LiveEventsLeaveTheDocumentsVersionAsItIs)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    auto const& version = harness.app->overlay_context()->services.kv.version;
    auto test_event = [&] {
        auto reply = test_support::http_post(port, "/api/tiktok/test", R"({"target":"gift-alert"})");
        ASSERT_NE(body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    };
    // The first event records the Dock's active session, a stored entry, once.
    test_event();
    ASSERT_EQ(status_line(put(port, "/api/state?sid=s1", R"({"mark":"kept"})")), "HTTP/1.1 200 OK");
    auto kept = http_get(port, "/api/state?sid=s1");
    auto before = version();
    ASSERT_TRUE(before.has_value());

    for (int index = 0; index < 3; ++index)
        test_event();
    ASSERT_TRUE(harness.state()->db.lock().value()->empty_log().has_value());
    EXPECT_EQ(version(), before);
    EXPECT_EQ(http_get(port, "/api/state?sid=s1"), kept);

    ASSERT_EQ(status_line(put(port, "/api/state?sid=s1", R"({"mark":"new"})")), "HTTP/1.1 200 OK");
    EXPECT_NE(version(), before);
}

// Whatever a whole document carries ("revision" beyond 2^53, or far ahead), the route and the
// bridge store the next one, and a page's next change is taken: no value another client stores
// can lock the saves out.
TEST(OverlayWiring, AWholeDashboardDocumentReplacesTheStoredOneWhateverItCarries)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    enum class Way { Route, Bridge };
    struct Step {
        Way way;
        char const* document;
    };
    Step const steps[] = {
        { Way::Route, R"({"mark":"a","revision":9007199254740993})" },
        { Way::Bridge, R"({"mark":"b","revision":100})" },
        { Way::Bridge, R"({"mark":"c","revision":99999999999999})" },
        { Way::Route, R"({"mark":"d","revision":1})" },
        { Way::Route, R"({"mark":"e"})" },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.document);
        auto document = Json::parse(step.document);
        if (step.way == Way::Route) {
            EXPECT_EQ(status_line(put(port, "/api/state?sid=s1", step.document)), "HTTP/1.1 200 OK");
        } else {
            auto reply = harness.shell->invoke_command(
                "main", "save_app_state", Json { { "sessionId", "s1" }, { "stateValue", document } });
            EXPECT_TRUE(reply.has_value()) << reply.error();
        }
        EXPECT_EQ(Json::parse(body_of(http_get(port, "/api/state?sid=s1"))), document);
    }
    ASSERT_EQ(
        status_line(put(port, "/api/state?sid=s1", R"({"mark":"f","revision":9007199254740993})")), "HTTP/1.1 200 OK");
    auto reply = patch(port, "/api/state?sid=s1", R"({"page":"p1","seq":1,"patch":{"mark":"typed"}})");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(Json::parse(body_of(http_get(port, "/api/state?sid=s1"))).value("mark", ""), "typed");
}

// A page's change through the route and the bridge: taken and stored, a change older than its
// page's last refused with 409 and the same words on the bridge, a malformed one refused with
// 400, and the count of kept changes answered both ways.
TEST(OverlayWiring, APageChangeIsTakenByTheRouteAndTheBridgeAlike)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    ASSERT_EQ(status_line(put(port, "/api/state?sid=s1", R"({"title":"old","other":"kept"})")), "HTTP/1.1 200 OK");

    struct Case {
        char const* body;
        char const* status;
        char const* reply;
    };
    Case const cases[] = {
        { R"({"page":"tab","seq":2,"patch":{"title":"new"}})", "HTTP/1.1 200 OK",
            R"({"kept":false,"ok":true,"stored":true})" },
        { R"({"page":"tab","seq":2,"patch":{"title":"again"}})", "HTTP/1.1 409 Conflict",
            R"({"error":"state-older-than-stored","ok":false})" },
        { R"({"page":"tab","seq":1,"patch":{"title":"older"}})", "HTTP/1.1 409 Conflict",
            R"({"error":"state-older-than-stored","ok":false})" },
        { R"({"page":"tab","seq":3})", "HTTP/1.1 400 Bad Request", R"({"error":"invalid-patch","ok":false})" },
        { R"({"page":"tab","seq":3,"patch":{"$byId":{"title":{"v":1}},"$added":["title"]}})",
            "HTTP/1.1 400 Bad Request", R"({"error":"invalid-patch","ok":false})" },
        { R"({"page":"tab","seq":3,"patch":{"title")", "HTTP/1.1 400 Bad Request",
            R"({"error":"invalid-json-body","ok":false})" },
    };
    for (auto const& [body, status, expected] : cases) {
        SCOPED_TRACE(body);
        auto reply = patch(port, "/api/state?sid=s1", body);
        EXPECT_EQ(status_line(reply), status) << reply;
        EXPECT_EQ(Json::parse(body_of(reply)), Json::parse(expected));
    }
    EXPECT_EQ(
        Json::parse(body_of(http_get(port, "/api/state?sid=s1"))), (Json { { "title", "new" }, { "other", "kept" } }));

    auto bridge = [&](char const* command, Json arguments) {
        return harness.shell->invoke_command("main", command, arguments);
    };
    auto taken = bridge("patch_app_state",
        Json { { "sessionId", "s1" }, { "page", "desktop" }, { "seq", 1 }, { "patch", { { "other", "desktop" } } } });
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(*taken, (Json { { "ok", true }, { "stored", true }, { "kept", false } }));
    auto stale = bridge("patch_app_state",
        Json { { "sessionId", "s1" }, { "page", "desktop" }, { "seq", 1 }, { "patch", Json::object() } });
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), APP_STATE_SUPERSEDED);
    auto malformed
        = bridge("patch_app_state", Json { { "page", "desktop" }, { "seq", 0 }, { "patch", Json::object() } });
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error(), CHANGE_INVALID_SEQ);
    EXPECT_EQ(*bridge("get_app_state", Json { { "sessionId", "s1" } }),
        (Json { { "title", "new" }, { "other", "desktop" } }));

    EXPECT_EQ(Json::parse(body_of(http_get(port, "/api/state/kept?sid=s1"))),
        (Json { { "ok", true }, { "kept", 0 }, { "held", false } }));
    EXPECT_EQ(*bridge("get_app_state_kept", Json { { "sessionId", "s1" } }),
        (Json { { "ok", true }, { "kept", 0 }, { "held", false } }));
}

// A change that would make the document larger than a read opens is refused before it is taken,
// through the route (413) and the bridge alike, and nothing of it is kept.
TEST(OverlayWiring, AChangeThatWouldMakeTheDocumentTooLargeIsRefusedWith413)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    // Random text does not shrink when it is sealed: the entry is about as large as a read opens.
    std::string big;
    for (std::uint64_t index = 0; big.size() + 2048 < MAX_STORED_DOCUMENT_BYTES; ++index)
        big += fmt::format("{:016x}", index * 0x9e3779b97f4a7c15ULL);
    ASSERT_TRUE(store_app_state(harness.state()->store(), "big", Json { { "big", big } }));

    auto change = Json { { "page", "p" }, { "seq", 1 }, { "patch", Json { { "more", std::string(4096, 'm') } } } };
    auto reply = patch(port, "/api/state?sid=big", change.dump());
    EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large") << status_line(reply);
    EXPECT_EQ(Json::parse(body_of(reply)), (Json { { "error", "document-too-large" }, { "ok", false } }));
    auto bridged = harness.shell->invoke_command("main", "patch_app_state",
        Json { { "sessionId", "big" }, { "page", "p" }, { "seq", 2 }, { "patch", change["patch"] } });
    ASSERT_FALSE(bridged);
    EXPECT_EQ(bridged.error(), "document-too-large");
    EXPECT_EQ(harness.state()->kept_changes->kept_total(), 0u);
    // A small change of the same document still fits. Storing a document this large may take
    // longer than the answer waits: then it is kept, and says that no other program holds the
    // database.
    auto small = patch(port, "/api/state?sid=big", R"({"page":"p","seq":3,"patch":{"more":"m"}})");
    if (status_line(small) != "HTTP/1.1 200 OK") {
        EXPECT_EQ(status_line(small), "HTTP/1.1 202 Accepted") << small;
        EXPECT_EQ(Json::parse(body_of(small)).value("held", true), false) << small;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (harness.state()->kept_changes->kept_total() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto stored = store::kv_get(harness.state()->read_store(), APP_STATE_NAMESPACE, "big");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->value("more", ""), "m");
}

// A reload while a change waits for the database shows that change, through the route and the
// bridge, although the reply of the route was kept from before; once the database frees, the
// change is stored with no further request.
TEST(OverlayWiring, AChangeKeptWhileTheDatabaseIsHeldShowsInEveryReadAndIsStoredOnceItFrees)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    ASSERT_EQ(status_line(put(port, "/api/state?sid=s1", R"({"title":"old"})")), "HTTP/1.1 200 OK");
    // Read twice, so that the reply is kept for the version of the documents.
    ASSERT_EQ(body_of(http_get(port, "/api/state?sid=s1")), R"({"title":"old"})");
    ASSERT_EQ(body_of(http_get(port, "/api/state?sid=s1")), R"({"title":"old"})");

    test_support::WriteHold hold(harness.data_dir() / "vanto.db");
    auto reply = patch(port, "/api/state?sid=s1", R"({"page":"p","seq":1,"patch":{"title":"E1"}})");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 202 Accepted") << reply;
    // It waits for the program that holds the database, and says so.
    EXPECT_EQ(Json::parse(body_of(reply)),
        (Json { { "ok", true }, { "stored", false }, { "kept", true }, { "held", true } }));
    EXPECT_EQ(body_of(http_get(port, "/api/state?sid=s1")), R"({"title":"E1"})");
    EXPECT_EQ(*harness.shell->invoke_command("main", "get_app_state", Json { { "sessionId", "s1" } }),
        (Json { { "title", "E1" } }));
    EXPECT_EQ(Json::parse(body_of(http_get(port, "/api/state/kept?sid=s1"))),
        (Json { { "ok", true }, { "kept", 1 }, { "held", true } }));
    EXPECT_EQ(Json::parse(body_of(http_get(port, "/api/state/kept?sid=s2"))),
        (Json { { "ok", true }, { "kept", 0 }, { "held", true } }));

    hold.release();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Json::parse(body_of(http_get(port, "/api/state/kept?sid=s1"))).value("kept", -1) != 0
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto stored = store::kv_get(harness.state()->read_store(), APP_STATE_NAMESPACE, "s1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, (Json { { "title", "E1" } }));
}

// The gift rules a page added come back in the page's order, from a read while the change is
// kept for a held database and from what is stored once it frees: the order rides in the patch's
// "$added" list, since the route's body and the keeper hold the patch as JSON with sorted keys.
TEST(OverlayWiring, RecordsAPageAddedKeepItsOrderWhetherKeptOrStored)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    ASSERT_EQ(
        status_line(put(port, "/api/state?sid=s1", R"({"rules":[{"id":"rule-8","gift":"Rose"}]})")), "HTTP/1.1 200 OK");
    auto const expected = Json::parse(
        R"({"rules":[{"id":"rule-8","gift":"Rose"},{"id":"rule-9","gift":"Lion"},{"id":"rule-10","gift":"Heart"}]})");

    test_support::WriteHold hold(harness.data_dir() / "vanto.db");
    auto reply = patch(port, "/api/state?sid=s1",
        R"({"page":"p","seq":1,"patch":{"rules":{"$byId":{"rule-9":{"id":"rule-9","gift":"Lion"},)"
        R"("rule-10":{"id":"rule-10","gift":"Heart"}},"$added":["rule-9","rule-10"]}}})");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 202 Accepted") << reply;
    EXPECT_EQ(Json::parse(body_of(http_get(port, "/api/state?sid=s1"))), expected);

    hold.release();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Json::parse(body_of(http_get(port, "/api/state/kept?sid=s1"))).value("kept", -1) != 0
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto stored = store::kv_get(harness.state()->read_store(), APP_STATE_NAMESPACE, "s1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, expected);
}

// A change the journal cannot hold (the disk is full) is not taken: 503, and nothing of it shows.
TEST(OverlayWiring, AChangeTheJournalCannotHoldIsRefusedAsNotTaken)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    auto port = server.port();
    std::string reply;
    {
        test_support::FileSizeLimit full(10);
        reply = patch(port, "/api/state?sid=s1", R"({"page":"p","seq":1,"patch":{"title":"E1"}})");
    }
    EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Service Unavailable") << reply;
    EXPECT_EQ(Json::parse(body_of(reply)), (Json { { "ok", false }, { "error", STATE_JOURNAL_UNWRITABLE } }));
    EXPECT_EQ(Json::parse(body_of(http_get(port, "/api/state?sid=s1"))), default_app_state());
}

// A quit while the database stays held waits for the kept change a few seconds at most, then
// ends with it in the journal and says so in the log.
TEST(OverlayWiring, AQuitLeavesAChangeTheDatabaseHoldsUpInTheJournal)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    overlay::OverlayServer server(*harness.app->overlay_context(), { .port = 0 });
    ASSERT_TRUE(server.start());
    test_support::WriteHold hold(harness.data_dir() / "vanto.db");
    auto reply = patch(server.port(), "/api/state", R"({"page":"p","seq":1,"patch":{"title":"E1"}})");
    ASSERT_EQ(status_line(reply), "HTTP/1.1 202 Accepted") << reply;
    server.stop();

    auto started = std::chrono::steady_clock::now();
    harness.app->shutdown();
    EXPECT_GE(std::chrono::steady_clock::now() - started, DASHBOARD_CHANGES_QUIT_WAIT);
    std::ifstream journal(harness.data_dir() / STATE_JOURNAL_FILE);
    std::string line;
    ASSERT_TRUE(std::getline(journal, line));
    EXPECT_EQ(Json::parse(line), Json::parse(R"({"sid":"default","page":"p","seq":1,"patch":{"title":"E1"}})"));
    std::ifstream log(harness.data_dir() / "overlay-server.log");
    std::string text(std::istreambuf_iterator<char>(log), {});
    EXPECT_NE(text.find("quitting with 1 dashboard changes kept in the state journal"), std::string::npos) << text;
}

TEST(OverlayWiring, PageAssetsGoFromOneKeptCopyAsStoredWhenTheClientTakesBrotli)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    auto table = fixture_asset_table();
    std::ifstream file(fs::path(FIXTURE_ASSETS_DIR) / "tiktok.html", std::ios::binary);
    std::string const original { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };

    // The fixture's files are all small, so sent from memory; from a size of 0 up every file
    // is sent from its memory file instead.
    for (std::size_t sendable_from : { SENDABLE_ASSET_BYTES, std::size_t { 0 } }) {
        EmbeddedAssets assets(table, MAX_ASSET_BYTES, MAX_KEPT_ASSET_BYTES, sendable_from);
        auto context = *harness.app->overlay_context();
        context.services.assets.resolve_asset
            = [&assets](std::string const& path) { return wiring::embedded_asset(assets, path); };
        overlay::OverlayServer server(context, { .port = 0 });
        ASSERT_TRUE(server.start());
        auto port = server.port();
        auto stored_span = assets.stored_bytes(*lookup_asset_entry(table, "/tiktok.html"));
        std::string const stored(stored_span.begin(), stored_span.end());
        ASSERT_NE(stored, original);

        struct Case {
            char const* method;
            char const* accept_encoding;
            bool brotli;
        };
        for (auto const& [method, accept_encoding, brotli] : std::initializer_list<Case> {
                 { "GET", "gzip, deflate, br", true },
                 { "GET", nullptr, false },
                 { "GET", "gzip, deflate", false },
                 { "GET", "br;q=0", false },
                 { "HEAD", "br", true },
                 { "HEAD", nullptr, false },
             }) {
            auto accept = accept_encoding ? fmt::format("Accept-Encoding: {}\r\n", accept_encoding) : std::string();
            auto reply = parse_http_reply(http_exchange(
                port, fmt::format("{} /tiktok HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, port, accept)));
            auto where = fmt::format("{} {} ({})", method, accept_encoding ? accept_encoding : "-", sendable_from);
            ASSERT_TRUE(reply) << where;
            EXPECT_EQ(reply->status, 200) << where;
            auto head = reply->head + "\r\n";
            auto const& sent = brotli ? stored : original;
            EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", sent.size())), std::string::npos) << where;
            EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << where;
            EXPECT_NE(head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << where;
            EXPECT_EQ(head.find("\r\nContent-Encoding: br\r\n") != std::string::npos, brotli) << where;
            EXPECT_EQ(reply->body, std::string(method) == "HEAD" ? std::string() : sent) << where;
        }
        // Every one of those replies sent the one copy made by the first.
        auto memory_file = sendable_from == 0 ? original.size() : 0;
        EXPECT_EQ(assets.kept_bytes(), original.size() + stored.size() + memory_file) << sendable_from;
        server.stop();
    }
}
