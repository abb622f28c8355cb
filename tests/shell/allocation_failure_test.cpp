// Every allocation made while a request is answered is failed in turn, the way SQLite proves its
// own handling: the 1st, the 2nd, and so on until a pass completes with none left to fail. After
// each failure that request is answered busy (or its one connection is closed) and the same
// request, asked again, is answered as before: the program goes on, with no route left failing.
// The whole program's services answer, over a real database, as the program wires them.
#include "common/allocator_settings.hpp"
#include "overlay_server/server.hpp"
#include "shell_fixture.hpp"
#include "support/failing_allocator.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

using namespace vanto;
using namespace vanto::shell_testing;
namespace failures = vanto::test_support::allocation_failures;

namespace {

// A JSON array of many small values, as large as a page may send: the costliest body to parse.
std::string many_small_values(std::size_t bytes)
{
    std::string text = "[";
    while (text.size() + 9 < bytes)
        text += R"({"k":1},)";
    text += R"({"k":1}])";
    return text;
}

struct Row {
    std::string method;
    std::string target;
    std::string body;
    // Large requests take long to answer: their allocations are failed at a stride.
    bool large = false;
    // The route's usual answer is a failure: the cloud it asks is refused.
    bool fails_as_usual = false;
};

std::vector<Row> request_mix()
{
    std::vector<Row> rows;
    for (auto const* target :
        { "/api/state?sid=mix", "/api/settings/status?sid=mix", "/api/preferences?namespace=ui&key=theme",
            "/api/tiktok/status", "/api/tiktok/joins?since=0", "/api/tiktok/events?types=join,message",
            "/api/tiktok/messages?since=0", "/api/gifts/catalog", "/api/overlay/config?sid=mix&overlayId=chat&cfg=main",
            "/api/runtime/clients", "/api/automation/hotkey-events", "/api/automation/overlay-events",
            "/api/song-requests", "/api/song-requests/settings", "/api/youtube/queue", "/api/youtube/player/visuals",
            "/api/game/state?sid=mix", "/api/overlay-packages/catalog", "/api/overlay-packages/session?sid=mix",
            "/api/youtube/audio/absent.mp3", "/api/youtube/thumb/absent.jpg",
            "/api/overlay-packages/assets/absent/index.html", "/api/uploads/sounds/default/ding-1.mp3",
            "/api/static-overlay/asset/absent.png", "/api/absent" })
        rows.push_back({ "GET", target, {} });
    rows.push_back({ "GET", "/api/state?sid=big", {}, true });
    rows.push_back({ "GET", "/api/releases/latest", {}, false, true });
    rows.push_back({ "OPTIONS", "/api/state", {} });
    // The save names the uploaded file, so the sweep runs after it and keeps it.
    rows.push_back({ "PUT", "/api/state?sid=mix", R"({"sound":"/api/uploads/sounds/default/ding-1.mp3","v":1})" });
    rows.push_back({ "PUT", "/api/state?sid=bulk", many_small_values(2'000'000), true });
    rows.push_back({ "PUT", "/api/preferences", R"({"namespace":"ui","key":"theme","value":"dark"})" });
    rows.push_back({ "DELETE", "/api/preferences?namespace=ui&key=gone", {} });
    rows.push_back({ "PUT", "/api/overlay/config",
        R"({"sessionId":"mix","overlayId":"chat","cfg":"main","config":{"color":"red","size":3}})" });
    rows.push_back({ "POST", "/api/tiktok/test", R"({"target":"chat-box","comment":"halo"})" });
    rows.push_back({ "POST", "/api/tiktok/highlight", R"({"seq":1})" });
    rows.push_back({ "POST", "/api/tiktok/clear", "{}" });
    rows.push_back({ "POST", "/api/tiktok/disconnect", "{}" });
    rows.push_back({ "POST", "/api/dock/audio-lease", R"({"clientId":"dock-1"})" });
    rows.push_back({ "POST", "/api/dock/audio-lease/release", R"({"clientId":"dock-1"})" });
    rows.push_back({ "POST", "/api/asset-uploads/cancel", R"({"uploadId":"absent"})" });
    rows.push_back({ "POST", "/api/automation/apply", "{}" });
    rows.push_back({ "POST", "/api/song-requests", R"({"title":"Lagu","artist":"Penyanyi"})" });
    rows.push_back({ "PATCH", "/api/song-requests", R"({"action":"absent"})" });
    rows.push_back({ "DELETE", "/api/song-requests", {} });
    rows.push_back({ "PUT", "/api/song-requests/settings", R"({"enabled":true})" });
    rows.push_back({ "DELETE", "/api/song-requests/settings", {} });
    rows.push_back({ "PATCH", "/api/youtube/queue", "{}" });
    rows.push_back({ "DELETE", "/api/youtube/queue", {} });
    rows.push_back({ "POST", "/api/youtube/queue/stop", "{}" });
    rows.push_back({ "POST", "/api/youtube/test-comment", R"({"comment":"hello"})" });
    rows.push_back({ "POST", "/api/youtube/player", R"({"action":"pause"})" });
    rows.push_back({ "POST", "/api/game/state", "{}" });
    rows.push_back({ "POST", "/api/game/power", "{}" });
    rows.push_back({ "POST", "/api/game/control", R"({"action":"absent"})" });
    rows.push_back({ "POST", "/api/overlay-packages/sync", "{}" });
    return rows;
}

int status_of(std::string const& response)
{
    auto reply = test_support::parse_http_reply(response);
    return reply ? reply->status : 0;
}

// What a fault shows of an answer: its status and the start of its body.
std::string shown(std::string const& response)
{
    return test_support::status_line(response) + " " + test_support::body_of(response).substr(0, 120);
}

// Which allocations of a request are failed: every one of a small request's first few hundred,
// then a stride across the rest; a large request's first few, then a stride. Past the last
// point, one after another until a pass fails none.
std::vector<std::uint64_t> points_to_fail(std::uint64_t counted, bool large)
{
    std::uint64_t const dense = large ? 8 : 300;
    std::uint64_t const spread = large ? 16 : 60;
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 1; n <= std::min(counted, dense); ++n)
        points.push_back(n);
    if (counted > dense) {
        for (std::uint64_t step = 1; step <= spread; ++step)
            points.push_back(dense + (counted - dense) * step / spread);
    }
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

struct Table : ::testing::Test {
    void SetUp() override
    {
        failures::excuse_this_thread();
        keep_reserve_for_allocation_failures();
        auto sounds = harness.data_dir() / "assets" / "sounds" / "default";
        std::filesystem::create_directories(sounds);
        std::ofstream(sounds / "ding-1.mp3") << "ding";
        auto started = harness.start();
        ASSERT_TRUE(started) << started.error().text();
        server = std::make_unique<overlay::OverlayServer>(
            *harness.app->overlay_context(), overlay::OverlayServerOptions { .port = 0 });
        ASSERT_TRUE(server->start());
        port = server->port();
        ASSERT_EQ(status_of(send({ "PUT", "/api/state?sid=big", many_small_values(1'950'000) })), 200);
    }
    void TearDown() override
    {
        if (server)
            server->stop();
    }

    std::string send(Row const& row) const
    {
        auto request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", row.method, row.target, port);
        if (!row.body.empty() || row.method == "PUT" || row.method == "POST" || row.method == "PATCH")
            request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", row.body.size());
        request += "\r\n" + row.body;
        return test_support::http_exchange(port, request);
    }

    ShellHarness harness { [](ShellOptions& options) { options.cloud_base_url = "http://127.0.0.1:9"; } };
    std::unique_ptr<overlay::OverlayServer> server;
    std::uint16_t port = 0;
};

TEST_F(Table, EveryAllocationWhileAnsweringFailsInTurnAndTheProgramGoesOn)
{
    std::vector<std::string> faults;
    std::size_t failed_in_total = 0;
    for (auto const& row : request_mix()) {
        auto const name = fmt::format("{} {}", row.method, row.target);
        // Asked twice first, so that a route whose first answer differs (a lease claimed again)
        // is compared with what it answers from then on.
        send(row);
        auto const usual = status_of(send(row));
        if (usual == 0 || (usual == 500 && !row.fails_as_usual)) {
            faults.push_back(fmt::format("{}: answered {} before any allocation failed", name, shown(send(row))));
            continue;
        }

        failures::arm(0);
        send(row);
        auto const counted = failures::disarm();

        auto points = points_to_fail(counted, row.large);
        for (std::size_t at = 0; at < points.size() || points.size() < 10'000; ++at) {
            if (at >= points.size())
                points.push_back(points.empty() ? 1 : points.back() + 1);
            auto const nth = points[at];
            failures::arm(nth);
            auto const answer = send(row);
            failures::disarm();
            auto const fired = failures::fired();
            auto const status = status_of(answer);
            if (fired) {
                ++failed_in_total;
                // Busy, closed unanswered, or the usual answer when what failed was only a
                // shortcut the route does without.
                if (status != 503 && status != 0 && status != usual)
                    faults.push_back(
                        fmt::format("{}: allocation {} of {} failed, answered {}", name, nth, counted, shown(answer)));
            }
            auto const again = send(row);
            if (status_of(again) != usual)
                faults.push_back(fmt::format(
                    "{}: after allocation {} of {} failed, the next answer was {}", name, nth, counted, shown(again)));
            if (!fired && at + 1 >= points.size())
                break;
        }
    }
    EXPECT_GT(failed_in_total, 1000u);
    EXPECT_EQ(faults, std::vector<std::string> {});
}

}
