// Every allocation made while a request is answered is failed in turn, the way SQLite proves its
// own handling: the 1st, the 2nd, and so on until a pass completes with none left to fail. After
// each failure that request is answered busy (or its one connection is closed) and the same
// request, asked again, is answered as before: the program goes on, with no route left failing.
// The whole program's services answer, over a real database, as the program wires them. The
// keeper of dashboard changes is proved the same way: its store on its own thread (with the
// database free, and once another process lets go of it) and the replay of its journal at start.
#include "common/allocator_settings.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "dashboard_documents/kept_changes.hpp"
#include "overlay_server/overlay_config.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/server.hpp"
#include "shell_fixture.hpp"
#include "song_requests/song_request_store.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"
#include "support/failing_allocator.hpp"
#include "support/raw_http.hpp"
#include "support/write_hold.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace vanto;
using namespace vanto::shell_testing;
namespace failures = vanto::test_support::allocation_failures;

namespace {

// A JSON array of many small values: for its size, the costliest body to parse.
std::string many_small_values(std::size_t bytes)
{
    std::string text = "[";
    while (text.size() + 9 < bytes)
        text += R"({"k":1},)";
    text += R"({"k":1}])";
    return text;
}

struct Row {
    std::string method {};
    std::string target {};
    std::string body {};
    // Large requests take long to answer: their allocations are failed at a stride.
    bool large = false;
    // The route's usual answer is a failure: the cloud it asks is refused.
    bool fails_as_usual = false;
    // A page's change: each send carries the next number (`{seq}` in the body), so that none is
    // refused as older than the last.
    bool numbered = false;
    // The change's store on the keeper's thread may be what failed: the change is then answered
    // as kept (202), stays kept and is stored by the next try.
    bool may_keep = false;
    // Whether a failure may close the connection unanswered wherever it falls. The routes of the
    // dashboard changes answer every failure but those of the allocations the server makes for
    // the connection before it has read a request (see connection_allocations()), where no
    // answer can be built.
    bool may_close = true;
};

// A change of the dashboard document as a page sends it, `text` being the value of "title".
std::string numbered_change(std::string_view page, std::string_view text)
{
    return fmt::format(R"({{"page":"{}","seq":{{seq}},"patch":{{"title":"{}"}}}})", page, text);
}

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
    // A whole document of many small values, each failure at a stride across its read, parse,
    // store and reply. A tenth of the largest a page may send (which every case stores, unfailed,
    // as the document `big`): the same steps in the same order, each pass a tenth of the work, so
    // that its failures, each with the request asked again, fit a machine busy with other work.
    rows.push_back({ "PUT", "/api/state?sid=bulk", many_small_values(200'000), true });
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
    rows.push_back({ .method = "PATCH",
        .target = "/api/state?sid=mix",
        .body = numbered_change("table", "small"),
        .numbered = true,
        .may_keep = true,
        .may_close = false });
    // A change of one long text: its allocations hardly grow with the text's length (a few for
    // each piece of the body read), while each pass reads, parses and writes the text out several
    // times. A tenth of the largest a page may send (which the keeper's own tests store) fails the
    // same steps in a tenth of the time.
    rows.push_back({ .method = "PATCH",
        .target = "/api/state?sid=patched",
        .body = numbered_change("table-large", std::string(100'000, 'x')),
        .large = true,
        .numbered = true,
        .may_keep = true,
        .may_close = false });
    rows.push_back({ .method = "GET", .target = "/api/state/kept?sid=mix", .may_close = false });
    // What a page hears of its own changes, dropped records and refusals among them.
    rows.push_back({ .method = "GET", .target = "/api/state/kept?sid=mix&page=table", .may_close = false });
    // A session with an older document: read from its file (which the keeper imports), then stored.
    rows.push_back({ "GET", "/api/state?sid=older", {} });
    // The read of a session whose older document does not read answers as its change does.
    rows.push_back({ "GET", "/api/state?sid=unreadable", {} });
    // A static overlay's item, found in its session's document (an older one, as it happens).
    rows.push_back({ "GET", "/api/static-overlay/asset/ding?sid=pictured", {} });
    // A session whose older document does not read: every change of it is refused, never kept.
    rows.push_back({ .method = "PATCH",
        .target = "/api/state?sid=unreadable",
        .body = numbered_change("table-unreadable", "lost"),
        .numbered = true,
        .may_close = false });
    // A page with a kept change refused since (see SetUp): each answer to its later changes names
    // the refusal, which stays until the page says it heard of it.
    rows.push_back({ .method = "PATCH",
        .target = "/api/state?sid=refused",
        .body = R"({"page":"table-refused","seq":{seq},"heard":0,"patch":{"title":"after"}})",
        .numbered = true,
        .may_keep = true,
        .may_close = false });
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

enum class Beside : std::uint8_t;

struct Table : ::testing::Test {
    void store_after_hold_fails_in_turn(Beside beside_it);

    void SetUp() override
    {
        failures::excuse_this_thread();
        keep_reserve_for_allocation_failures();
        auto sounds = harness.data_dir() / "assets" / "sounds" / "default";
        std::filesystem::create_directories(sounds);
        std::ofstream(sounds / "ding-1.mp3") << "ding";
        auto sessions = harness.data_dir() / "state" / "sessions";
        std::filesystem::create_directories(sessions);
        std::ofstream(sessions / "older.json") << R"({"older":true,"title":"from the file"})";
        std::ofstream(sessions / "unreadable.json") << R"({"cut":)";
        std::ofstream(sessions / "pictured.json") << Json {
            { "staticOverlay",
                { { "items",
                    Json::array({ { { "id", "ding" }, { "sourcePath", (sounds / "ding-1.mp3").string() } } }) } } }
        }.dump();
        std::ofstream(sessions / "refused.json") << R"({"cut":)";
        auto started = harness.start();
        ASSERT_TRUE(started) << started.error().text();
        server = std::make_unique<overlay::OverlayServer>(
            *harness.app->overlay_context(), overlay::OverlayServerOptions { .port = 0 });
        ASSERT_TRUE(server->start());
        port = server->port();
        // As large as a page may send.
        ASSERT_EQ(status_of(send({ "PUT", "/api/state?sid=big", many_small_values(1'950'000) })), 200);
        // A change kept while the database is held, then refused by the try after it (its older
        // file does not read), then a whole document that lets the page's later changes in.
        {
            test_support::WriteHold hold(harness.data_dir() / "vanto.db");
            ASSERT_EQ(status_of(send({ "PATCH", "/api/state?sid=refused",
                          R"({"page":"table-refused","seq":1,"patch":{"title":"refused"}})" })),
                202);
        }
        ASSERT_TRUE(none_kept());
        ASSERT_EQ(status_of(send({ "PUT", "/api/state?sid=refused", R"({"title":"whole"})" })), 200);
        seq = 1;
        // Told while no other thread (a keeper's retry) allocates in between.
        connection_allocations_before = connection_allocations();
    }
    void TearDown() override
    {
        if (server)
            server->stop();
    }

    std::string send(Row const& row)
    {
        auto body = row.body;
        if (row.numbered)
            body.replace(body.find("{seq}"), 5, std::to_string(++seq));
        auto request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", row.method, row.target, port);
        if (!body.empty() || row.method == "PUT" || row.method == "POST" || row.method == "PATCH")
            request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
        request += "\r\n" + body;
        // Far longer than any machine takes: a large body parsed and stored on a loaded machine
        // can take more than ten seconds, and only a close with nothing said is unanswered.
        return test_support::http_exchange(port, request, std::chrono::seconds(180));
    }

    // Fails each allocation of each row's answer in turn; the faults found.
    std::vector<std::string> fail_each_allocation(std::vector<Row> const& rows);

    // The last of the first allocations whose failure closes a request for no route at all
    // unanswered: the server's own for the connection, made before it has a request to answer.
    // Counted over a few rounds: work another thread starts meanwhile (a sweep after a save) may
    // take some of a round's numbers.
    std::uint64_t connection_allocations()
    {
        std::uint64_t last = 0;
        for (int round = 0; round < 3; ++round) {
            for (std::uint64_t nth = 1; nth <= 16; ++nth) {
                failures::arm(nth);
                auto const status = status_of(send({ "GET", "/api/absent", {} }));
                failures::disarm();
                if (status == 0)
                    last = std::max(last, nth);
            }
        }
        return last;
    }

    // Waits until the program keeps no dashboard change, as the test's own (excused) caller.
    bool none_kept(std::chrono::seconds limit = std::chrono::seconds(30)) const
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (harness.state()->kept_changes->kept_total() > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::size_t failed_in_total = 0;
    std::int64_t seq = 0;
    std::uint64_t connection_allocations_before = 0;

    ShellHarness harness { [](ShellOptions& options) {
        options.cloud_base_url = "http://127.0.0.1:9";
        // Each case of the keeper's store takes a change while the database is held, answered
        // once a try's wait for the database ends: a short wait makes hundreds of cases quick.
        options.kept_changes_timing.busy_wait = std::chrono::milliseconds(20);
    } };
    std::unique_ptr<overlay::OverlayServer> server;
    std::uint16_t port = 0;
};

std::vector<std::string> Table::fail_each_allocation(std::vector<Row> const& rows)
{
    std::vector<std::string> faults;
    auto const before_reading = connection_allocations_before;
    for (auto const& row : rows) {
        auto const name = fmt::format("{} {}", row.method, row.target);
        auto const failed_before = failed_in_total;
        // Asked twice first, so that a route whose first answer differs (a lease claimed again)
        // is compared with what it answers from then on.
        send(row);
        auto const first_usual = status_of(send(row));
        // A change the keeper stored after answering it as kept (202), as a loaded machine may,
        // is usually stored at once (200).
        auto const usual = row.may_keep && first_usual == 202 ? 200 : first_usual;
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
                // Busy, closed unanswered where the row allows it, kept where the keeper's
                // store failed, or the usual answer when what failed was only a shortcut the
                // route does without.
                auto const answered_as_allowed = [&](int answer_status) {
                    return answer_status == 503 || answer_status == usual || (row.may_keep && answer_status == 202)
                        || (answer_status == 0 && (row.may_close || nth <= before_reading));
                };
                bool answered = answered_as_allowed(status);
                // Another thread's allocation (the keeper's try, a sweep) may have taken one of
                // the numbers of the server's own first allocations for the connection: the same
                // failure again tells a route that closes from that. A route that closes at this
                // allocation closes at every try; on a busy machine other threads took a number
                // in two tries in a row, so it is tried up to five times.
                for (int retry = 0; !answered && status == 0 && retry < 5; ++retry) {
                    failures::arm(nth);
                    auto const retried = send(row);
                    failures::disarm();
                    answered = answered_as_allowed(status_of(retried));
                    // How many allocations the server makes for a connection before it reads
                    // one varies with what its loop has cached from the connections before; told
                    // again as it stands now, a failure among them is not the route's.
                    if (!answered && status_of(retried) == 0)
                        answered = nth <= connection_allocations();
                }
                if (!answered)
                    faults.push_back(
                        fmt::format("{}: allocation {} of {} failed, answered {} (the connection's first {})", name,
                            nth, counted, shown(answer), before_reading));
            }
            auto const again = send(row);
            // A large change may take longer to store than a page waits for on a loaded
            // machine: answered as kept, then stored by the keeper, it went on all the same.
            bool const went_on = status_of(again) == usual || (row.may_keep && status_of(again) == 202 && none_kept());
            if (!went_on)
                faults.push_back(fmt::format(
                    "{}: after allocation {} of {} failed, the next answer was {}", name, nth, counted, shown(again)));
            if (!fired && at + 1 >= points.size())
                break;
        }
        // Told as each row ends, so that a run cut off by its time limit shows where it was.
        fmt::print("{}: {} of {} allocations failed in turn\n", name, failed_in_total - failed_before, counted);
        if (failed_in_total == failed_before)
            faults.push_back(fmt::format("{}: none of its {} allocations was failed", name, counted));
    }
    return faults;
}

// The table's rows in parts that run side by side: the three costliest rows, whose large
// bodies and many allocations take most of the time, each alone.
struct TablePart {
    char const* name;
    std::vector<std::string_view> targets;
};

TablePart const MANY_VALUES { "AWholeDocumentOfManyValues", { "/api/state?sid=bulk" } };
TablePart const LARGE_PATCH { "ALargePatch", { "/api/state?sid=patched" } };
TablePart const GIFT_CATALOG { "TheGiftCatalog", { "/api/gifts/catalog" } };
TablePart const EVERY_OTHER_ROW { "EveryOtherRow", {} };

std::vector<Row> rows_of(TablePart const& part)
{
    auto const alone = [](Row const& row) {
        return std::ranges::any_of(std::array { &MANY_VALUES, &LARGE_PATCH, &GIFT_CATALOG },
            [&](TablePart const* other) { return std::ranges::count(other->targets, row.target) > 0; });
    };
    std::vector<Row> rows;
    for (auto& row : request_mix()) {
        bool const ours = part.targets.empty() ? !alone(row) : std::ranges::count(part.targets, row.target) > 0;
        if (ours)
            rows.push_back(std::move(row));
    }
    return rows;
}

void PrintTo(TablePart const& part, std::ostream* out) { *out << part.name; }

struct TableParts : Table, ::testing::WithParamInterface<TablePart> { };

TEST_P(TableParts, EveryAllocationWhileAnsweringFailsInTurnAndTheProgramGoesOn)
{
    auto const rows = rows_of(GetParam());
    ASSERT_FALSE(rows.empty());
    auto faults = fail_each_allocation(rows);
    EXPECT_EQ(faults, std::vector<std::string> {});
    EXPECT_TRUE(none_kept());
}

INSTANTIATE_TEST_SUITE_P(InParts, TableParts,
    ::testing::Values(MANY_VALUES, LARGE_PATCH, GIFT_CATALOG, EVERY_OTHER_ROW),
    [](auto const& info) { return std::string(info.param.name); });

// While another process holds the database, the reads show the kept changes and the routes of
// the changes answer whatever allocation fails.
TEST_F(Table, ReadsAndChangesWhileChangesAreKeptAnswerWhateverAllocationFails)
{
    {
        test_support::WriteHold hold(harness.data_dir() / "vanto.db");
        ASSERT_EQ(status_of(send({ .method = "PATCH",
                      .target = "/api/state?sid=kept",
                      .body = numbered_change("kept-page", "kept while held"),
                      .numbered = true })),
            202);
        ASSERT_NE(test_support::body_of(send({ "GET", "/api/state?sid=kept", {} })).find("kept while held"),
            std::string::npos);
        // Counted again while the keeper tries every second: its tries take numbers of their own,
        // which moves the connection's first allocations later.
        connection_allocations_before = std::max(connection_allocations_before, connection_allocations());
        std::vector<Row> const rows {
            { .method = "GET", .target = "/api/state?sid=kept", .may_close = false },
            { .method = "GET", .target = "/api/state/kept?sid=kept", .may_close = false },
            { .method = "PATCH",
                .target = "/api/state?sid=kept",
                .body = numbered_change("kept-page", "more"),
                .numbered = true,
                .may_close = false },
        };
        auto faults = fail_each_allocation(rows);
        EXPECT_GT(failed_in_total, 100u);
        EXPECT_EQ(faults, std::vector<std::string> {});
    }
    EXPECT_TRUE(none_kept());
}

// What a try of the keeper stores beside a session's kept change: nothing, or an older document to
// import and a kept change to refuse, each in a step of its own.
enum class Beside : std::uint8_t { Nothing, ImportAndRefusal };

// The keeper's store once another process lets go of the database, on the keeper's own thread:
// whichever allocation fails, the change stays kept and a later try stores it, and what is beside
// it is settled too.
void Table::store_after_hold_fails_in_turn(Beside beside_it)
{
    // A change taken while the database is held, so that the keeper stores it once `hold` ends.
    auto const held_change = [&](std::string_view text) {
        auto answer = send({ .method = "PATCH",
            .target = "/api/state?sid=after-hold",
            .body = numbered_change("after-hold", text),
            .numbered = true });
        EXPECT_EQ(status_of(answer), 202) << shown(answer);
    };
    auto& keeper = *harness.state()->kept_changes;
    auto stored_title = [&] {
        auto entry = store::kv_get(harness.state()->read_store(), APP_STATE_NAMESPACE, "after-hold");
        return entry && *entry ? (*entry)->value("title", "") : std::string();
    };
    // Beside it, each try has an older document to import and a kept change to refuse, each in a
    // step of its own: a session whose older file a read found while the database was held, and
    // one whose older file does not read, new each time so that the keeper does not know it yet.
    auto const sessions = harness.data_dir() / "state" / "sessions";
    int round = 0;
    auto const held_beside = [&] {
        if (beside_it == Beside::Nothing)
            return;
        ++round;
        std::ofstream(sessions / fmt::format("import-{}.json", round)) << R"({"title":"imported"})";
        std::ofstream(sessions / fmt::format("cut-{}.json", round)) << R"({"cut":)";
        auto read = send({ "GET", fmt::format("/api/state?sid=import-{}", round), {} });
        EXPECT_EQ(status_of(read), 200) << shown(read);
        auto kept = send({ .method = "PATCH",
            .target = fmt::format("/api/state?sid=cut-{}", round),
            .body = numbered_change(fmt::format("cut-{}", round), "lost"),
            .numbered = true });
        EXPECT_EQ(status_of(kept), 202) << shown(kept);
    };
    // What the steps beside the change left: the older document imported and the refusal told.
    auto const beside_settled = [&] {
        if (beside_it == Beside::Nothing)
            return true;
        auto imported
            = store::kv_get(harness.state()->read_store(), APP_STATE_NAMESPACE, fmt::format("import-{}", round));
        return imported && *imported && (*imported)->value("title", "") == "imported"
            && keeper.refusals(fmt::format("cut-{}", round), fmt::format("cut-{}", round)).size() == 1;
    };
    std::uint64_t counted = 0;
    {
        test_support::WriteHold hold(harness.data_dir() / "vanto.db");
        held_change("counted");
        held_beside();
        failures::arm(0);
        hold.release();
        // Tries follow each other closely while a quit waits; the test waits as a quit does.
        ASSERT_TRUE(keeper.wait_until_stored(std::chrono::seconds(30)));
        counted = failures::disarm();
    }
    ASSERT_EQ(stored_title(), "counted");
    ASSERT_TRUE(beside_settled());
    std::vector<std::string> faults;
    std::size_t fired = 0;
    // Beside its change, a try makes many more allocations: failed at a stride across them.
    for (auto const nth : points_to_fail(counted, beside_it == Beside::ImportAndRefusal)) {
        auto const text = fmt::format("stored after failure {}", nth);
        test_support::WriteHold hold(harness.data_dir() / "vanto.db");
        held_change(text);
        held_beside();
        failures::arm(nth);
        hold.release();
        auto const stored = keeper.wait_until_stored(std::chrono::seconds(30));
        failures::disarm();
        fired += failures::fired() ? 1 : 0;
        if (!stored || stored_title() != text || !beside_settled())
            faults.push_back(fmt::format(
                "allocation {} of {} failed: kept {}, stored {:?}", nth, counted, keeper.kept_total(), stored_title()));
    }
    EXPECT_GT(fired, beside_it == Beside::Nothing ? 50u : 12u);
    EXPECT_EQ(faults, std::vector<std::string> {});
    // The program goes on: a change with the database free is stored at once.
    EXPECT_EQ(status_of(send({ .method = "PATCH",
                  .target = "/api/state?sid=after-hold",
                  .body = numbered_change("after-hold", "at last"),
                  .numbered = true })),
        200);
}

TEST_F(Table, TheKeepersStoreAfterAHoldEndsFailsInTurnAndStoresLater)
{
    store_after_hold_fails_in_turn(Beside::Nothing);
}

TEST_F(Table, TheKeepersImportAndRefusalStepsFailInTurnAndSettleLater)
{
    store_after_hold_fails_in_turn(Beside::ImportAndRefusal);
}

// The replay of a journal an earlier run left, on a thread that is not excused: whichever
// allocation fails, the start either takes every change or fails whole with the journal as it
// was, and a start after it stores each change once.
TEST(KeptChangesStart, TheJournalsReplayFailsInTurnAndLosesNothing)
{
    failures::excuse_this_thread();
    test_support::TempDir folder;
    auto const data_dir = folder.path();
    auto const journal_path = data_dir / STATE_JOURNAL_FILE;
    std::string const journal = std::string(R"({"page":"p","patch":{"a":1},"seq":1,"sid":"one"})") + "\n"
        + R"({"page":"p","patch":{"b":{"c":[1,2]}},"seq":2,"sid":"two"})" + "\n"
        + R"({"page":"q","patch":{"a":3},"seq":1,"sid":"one"})" + "\n";
    store::PayloadCipher cipher { [] {
        store::LocalKey key {};
        key.fill(7);
        return key;
    }() };
    auto clock = system_clock();
    store::LogSink log = [](std::string const&) {};
    auto opened = store::open_database(data_dir / "vanto.db");
    ASSERT_TRUE(opened) << opened.error().text();
    Guarded<store::Database> db(std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
    auto reads = store::guarded_reader_beside(db);
    store::StoreRef const writes { .db = db, .cipher = cipher, .clock = *clock, .log = log };
    store::StoreRef const read_store { .db = *reads, .cipher = cipher, .clock = *clock, .log = log };
    constexpr KeptChangesTiming quick { .answer_within = std::chrono::milliseconds(200),
        .retry_every = std::chrono::milliseconds(20),
        .busy_wait = std::chrono::milliseconds(20) };

    auto reset = [&] {
        ASSERT_TRUE(store::kv_delete(writes, APP_STATE_NAMESPACE, "one"));
        ASSERT_TRUE(store::kv_delete(writes, APP_STATE_NAMESPACE, "two"));
        std::ofstream(journal_path, std::ios::binary | std::ios::trunc) << journal;
    };
    // Starts a keeper on a thread the allocator counts, failing its `nth` allocation: whether its
    // start went through, and the allocations counted.
    auto start_counted = [&](std::unique_ptr<KeptChanges>& keeper, std::uint64_t nth) {
        bool started = false;
        std::uint64_t counted = 0;
        std::thread([&] {
            try {
                keeper = std::make_unique<KeptChanges>(writes, read_store, data_dir, quick);
                failures::arm(nth);
                keeper->start();
                started = true;
            } catch (...) {
            }
            counted = failures::disarm();
        }).join();
        return std::pair { started, counted };
    };
    auto stored_as_expected = [&] {
        auto one = store::kv_get(read_store, APP_STATE_NAMESPACE, "one");
        auto two = store::kv_get(read_store, APP_STATE_NAMESPACE, "two");
        return one && *one && (*one)->value("a", 0) == 3 && two && *two
            && (*two)->value("b", Json()) == Json::parse(R"({"c":[1,2]})");
    };

    reset();
    std::uint64_t counted = 0;
    {
        std::unique_ptr<KeptChanges> keeper;
        bool started = false;
        std::tie(started, counted) = start_counted(keeper, 0);
        ASSERT_TRUE(started);
        // Stored by the keeper's thread, after the start.
        ASSERT_TRUE(keeper->wait_until_stored(std::chrono::seconds(30)));
        ASSERT_TRUE(stored_as_expected());
    }
    std::vector<std::string> faults;
    for (auto const nth : points_to_fail(counted, false)) {
        reset();
        std::unique_ptr<KeptChanges> keeper;
        auto const started = start_counted(keeper, nth).first;
        if (!started) {
            // The start failed whole: the journal is as it was, or its changes were stored and
            // it was emptied before the thread could not be had.
            std::ifstream file(journal_path, std::ios::binary);
            auto const now = std::string(std::istreambuf_iterator<char>(file), {});
            if (now != journal && !(now.empty() && stored_as_expected()))
                faults.push_back(fmt::format("allocation {}: the start failed and the journal changed", nth));
            keeper.reset();
            keeper = std::make_unique<KeptChanges>(writes, read_store, data_dir, quick);
            keeper->start();
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (keeper->kept_total() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (keeper->kept_total() > 0 || !stored_as_expected())
            faults.push_back(fmt::format("allocation {} of {}: the journal's changes were not stored as they were "
                                         "taken (started: {})",
                nth, counted, started));
    }
    EXPECT_EQ(faults, std::vector<std::string> {});
}

}

// The kept count's "held" says that a change waits for another program, and only while the last
// try met that program's hold: a try that then runs out of memory (here the keeper's own thread,
// from the moment it logs that it waits) leaves it false, though the database is still held.
TEST(KeptChangesHeld, ATryThatRunsOutOfMemoryIsNotAHold)
{
    failures::excuse_this_thread();
    test_support::TempDir folder;
    auto const data_dir = folder.path();
    store::PayloadCipher cipher { [] {
        store::LocalKey key {};
        key.fill(7);
        return key;
    }() };
    auto clock = system_clock();
    std::atomic<bool> fail_next_try { false };
    // Runs on the keeper's thread when it logs the first failed try; what that thread allocates
    // next, the next try's first allocation, fails.
    store::LogSink log = [&](std::string const& line) {
        if (line.starts_with("kept dashboard changes wait") && fail_next_try.exchange(false))
            failures::fail_on_this_thread();
    };
    auto opened = store::open_database(data_dir / "vanto.db");
    ASSERT_TRUE(opened) << opened.error().text();
    Guarded<store::Database> db(std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
    auto reads = store::guarded_reader_beside(db);
    // Tried when a change is taken, not again on their own while the test looks.
    constexpr KeptChangesTiming on_request { .answer_within = std::chrono::seconds(30),
        .retry_every = std::chrono::hours(1),
        .busy_wait = std::chrono::milliseconds(20) };
    KeptChanges keeper({ .db = db, .cipher = cipher, .clock = *clock, .log = log },
        { .db = *reads, .cipher = cipher, .clock = *clock, .log = log }, data_dir, on_request);
    keeper.start();

    test_support::WriteHold hold(data_dir / "vanto.db");
    fail_next_try = true;
    auto first = keeper.take(StateChange { "default", "page", 1, Json { { "a", 1 } } });
    ASSERT_TRUE(first && *first == ChangeTaken::Kept);
    EXPECT_TRUE(keeper.database_held());
    auto second = keeper.take(StateChange { "default", "page", 2, Json { { "a", 2 } } });
    ASSERT_TRUE(second && *second == ChangeTaken::Kept);
    EXPECT_FALSE(keeper.database_held());

    hold.release();
    ASSERT_TRUE(keeper.wait_until_stored(std::chrono::seconds(60)));
    EXPECT_FALSE(keeper.database_held());
    auto stored = store::kv_get(
        { .db = *reads, .cipher = cipher, .clock = *clock, .log = log }, APP_STATE_NAMESPACE, "default");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->value("a", 0), 2);
}

namespace {

// Each of the three stored documents a route reads is this large. A route that reads none of
// them allocates less than half of it for a request (the gift catalog's reply, the largest, about
// 3 MB), and a read of one allocates more than all of it: its sealed text alone.
constexpr std::uint64_t STORED_DOCUMENT_BYTES = 8'000'000;
constexpr std::uint64_t FOREIGN_READ_BOUND = STORED_DOCUMENT_BYTES / 2;
// A page's preference is stored from one PUT, so it is at most about as large as a request may
// be; read, it still allocates several times the bound, for its parsed value.
constexpr std::uint64_t PREFERENCE_BYTES = 2'000'000;
static_assert(PREFERENCE_BYTES < overlay::MAX_REQUEST_BYTES);

// What the program's own read of the route's stored document allocates at least: its text.
std::uint64_t stored_bytes_read(overlay::StoredDocumentRead read)
{
    switch (read) {
    case overlay::StoredDocumentRead::None:
        return 0;
    case overlay::StoredDocumentRead::Dashboard:
    case overlay::StoredDocumentRead::OverlayConfig:
    case overlay::StoredDocumentRead::SongRequests:
    case overlay::StoredDocumentRead::DashboardItem:
        return STORED_DOCUMENT_BYTES;
    case overlay::StoredDocumentRead::Preference:
        return PREFERENCE_BYTES;
    }
    return 0;
}

// The song requests as the program stores them, `bytes` large: many requests of one song each.
Json many_song_requests(std::uint64_t bytes)
{
    Json items = Json::array();
    std::uint64_t written = 0;
    for (int index = 0; written < bytes; ++index) {
        Json requester { { "username", "penonton" }, { "displayName", "Penonton" }, { "requestedAt", index } };
        Json item { { "id", fmt::format("song-{}", index) }, { "title", fmt::format("Lagu {}", index) },
            { "artist", "Penyanyi" }, { "normalizedTitle", fmt::format("lagu {}", index) },
            { "requesters", Json::array({ requester }) }, { "requestCount", 1 }, { "source", "manual" },
            { "status", "waiting" }, { "originalComment", "" }, { "createdAt", index }, { "updatedAt", index } };
        written += item.dump().size() + 1;
        items.push_back(std::move(item));
    }
    return Json { { "seq", 1 }, { "items", std::move(items) }, { "updatedAt", 1 } };
}

// A document of many small records, `bytes` large, as pages store their documents.
Json many_records(std::uint64_t bytes)
{
    Json records = Json::array();
    std::uint64_t written = 0;
    for (int index = 0; written < bytes; ++index) {
        Json record { { "id", fmt::format("item-{}", index) }, { "enabled", index % 2 == 0 },
            { "text", "Terima kasih atas hadiahnya!" } };
        written += record.dump().size() + 1;
        records.push_back(std::move(record));
    }
    return Json { { "records", std::move(records) } };
}

}

// Any web page the streamer opens may name an address of the program in an <img> and load it
// again and again. Whatever route of the table it names, such a read allocates less than half a
// stored document, however large the documents and the preference it could read are: none is
// read for it. The same read from the program's own page shows what reading one allocates.
TEST(ForeignImageReads, NoRouteOfTheTableReadsAStoredDocumentForThem)
{
    failures::excuse_this_thread();
    ShellHarness harness;
    auto started = harness.start();
    ASSERT_TRUE(started) << started.error().text();
    auto store = harness.state()->store();
    ASSERT_TRUE(store_app_state(store, "big", many_records(STORED_DOCUMENT_BYTES)));
    ASSERT_TRUE(store::kv_put(store, overlay::OVERLAY_CONFIG_NAMESPACE,
        overlay::overlay_config_key("big", "big", "big"), many_records(STORED_DOCUMENT_BYTES)));
    ASSERT_TRUE(store::kv_put(store, song_requests::SONG_REQUESTS_NAMESPACE, song_requests::SONG_REQUESTS_STATE_KEY,
        many_song_requests(STORED_DOCUMENT_BYTES)));
    ASSERT_TRUE(store::write_preference(store, "big", "big", many_records(PREFERENCE_BYTES)));
    overlay::OverlayServer server(*harness.app->overlay_context(), overlay::OverlayServerOptions { .port = 0 });
    ASSERT_TRUE(server.start());

    auto allocated = [&](std::string const& target, std::string const& headers) {
        failures::arm(0);
        auto reply = test_support::http_get(server.port(), target, headers, std::chrono::minutes(3));
        failures::disarm();
        return std::pair(failures::bytes_counted(), reply);
    };
    constexpr char const* FOREIGN_IMAGE
        = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n";
    std::size_t walked = 0;
    for (auto const& route : overlay::overlay_routes()) {
        if (route.method != "GET")
            continue;
        ++walked;
        auto path = std::string(route.path);
        if (path.ends_with('/'))
            path += "item";
        auto const target = path + "?sid=big&overlayId=big&cfg=big&namespace=big&key=big";
        auto const [foreign, reply] = allocated(target, FOREIGN_IMAGE);
        EXPECT_LT(foreign, FOREIGN_READ_BOUND) << target << ": " << test_support::status_line(reply);
        if (route.read == overlay::StoredDocumentRead::None)
            continue;
        auto const [own, own_reply] = allocated(target, "Origin: vanto://localhost\r\n");
        EXPECT_GT(own, stored_bytes_read(route.read)) << target << ": " << test_support::status_line(own_reply);
    }
    EXPECT_GT(walked, 0u);
    server.stop();
}

namespace {

// What fails in turn before the same session is read: a whole document stored over it, a page's
// change taken (and stored at once), or a kept change stored by the keeper's thread once another
// process lets go of the database.
enum class Unwound : std::uint8_t { WholeDocument, Take, StoreAfterHold };

struct UnwoundCase {
    char const* name;
    Unwound step;
};

void PrintTo(UnwoundCase const& row, std::ostream* out) { *out << row.name; }

struct KeptChangesUnwinding : ::testing::TestWithParam<UnwoundCase> {
    KeptChangesUnwinding()
    {
        failures::excuse_this_thread();
        auto opened = store::open_database(folder.path() / "vanto.db");
        if (!opened)
            throw std::runtime_error(opened.error().text());
        db = std::make_unique<Guarded<store::Database>>(
            std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
        reads = store::guarded_reader_beside(*db);
        keeper = std::make_unique<KeptChanges>(writes(), read_store(), folder.path(),
            KeptChangesTiming { .answer_within = std::chrono::seconds(30),
                .retry_every = std::chrono::milliseconds(20),
                .busy_wait = std::chrono::milliseconds(20) });
        keeper->start();
    }

    store::StoreRef writes() { return { .db = *db, .cipher = cipher, .clock = *clock, .log = log }; }
    store::StoreRef read_store() { return { .db = *reads, .cipher = cipher, .clock = *clock, .log = log }; }

    // The session's title as a page's read gets it, or the read's error.
    std::string read_title()
    {
        auto document
            = keeper->read("doc", [&] { return find_app_state(read_store(), folder.path(), std::string("doc")); });
        if (!document)
            return "error: " + document.error().text();
        return document->value("title", "");
    }

    // Readies the step that writes `title`, then runs it on a thread whose allocations are
    // counted, failing the `nth` (none with 0); answers how many were counted.
    std::uint64_t run_failing(std::string const& title, std::uint64_t nth)
    {
        auto const step = GetParam().step;
        std::optional<test_support::WriteHold> hold;
        if (step == Unwound::StoreAfterHold) {
            hold.emplace(folder.path() / "vanto.db");
            auto taken = keeper->take(StateChange { "doc", "page", ++seq, Json { { "title", title } } });
            EXPECT_TRUE(taken && *taken == ChangeTaken::Kept);
        }
        std::uint64_t counted = 0;
        std::thread([&] {
            failures::arm(nth);
            try {
                switch (step) {
                case Unwound::WholeDocument:
                    (void)keeper->replace("doc", [&](KeptChanges::ReplaceCommit const& commit) {
                        return store_app_state(writes(), std::string("doc"), Json { { "title", title } }, commit);
                    });
                    break;
                case Unwound::Take:
                    (void)keeper->take(StateChange { "doc", "page", ++seq, Json { { "title", title } } });
                    break;
                case Unwound::StoreAfterHold:
                    hold.reset();
                    (void)keeper->wait_until_stored(std::chrono::seconds(60));
                    break;
                }
            } catch (...) {
            }
            counted = failures::disarm();
        }).join();
        return counted;
    }

    test_support::TempDir folder;
    store::PayloadCipher cipher { [] {
        store::LocalKey key {};
        key.fill(7);
        return key;
    }() };
    std::shared_ptr<Clock const> clock = system_clock();
    store::LogSink log = [](std::string const&) {};
    std::unique_ptr<Guarded<store::Database>> db;
    std::unique_ptr<Guarded<store::Database>> reads;
    std::unique_ptr<KeptChanges> keeper;
    std::int64_t seq = 0;
};

}

// Whichever allocation of the step fails, and wherever it unwinds, every mark the keeper set for
// it goes with it: the session's next read answers, with the document as it was or as the step
// stored it, never busy.
TEST_P(KeptChangesUnwinding, ReadsOfTheSessionAnswerAfterEachFailure)
{
    ASSERT_TRUE(store_app_state(writes(), std::string("doc"), Json { { "title", "first" } }));
    auto const counted = run_failing("counted", 0);
    ASSERT_EQ(read_title(), "counted");
    std::vector<std::string> faults;
    std::size_t fired = 0;
    for (auto const nth : points_to_fail(counted, false)) {
        auto const before = read_title();
        auto const title = fmt::format("after failure {}", nth);
        run_failing(title, nth);
        fired += failures::fired() ? 1 : 0;
        auto const after = read_title();
        if (after != before && after != title)
            faults.push_back(
                fmt::format("allocation {} of {}: read {:?} (before it {:?})", nth, counted, after, before));
    }
    EXPECT_GT(fired, 20u);
    EXPECT_EQ(faults, std::vector<std::string> {});
    // The keeper goes on: what is kept is stored, and the next change with it.
    EXPECT_TRUE(keeper->wait_until_stored(std::chrono::seconds(60)));
    auto last = keeper->take(StateChange { "doc", "page", ++seq, Json { { "title", "last" } } });
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(read_title(), "last");
}

INSTANTIATE_TEST_SUITE_P(EachStep, KeptChangesUnwinding,
    ::testing::Values(UnwoundCase { "WholeDocument", Unwound::WholeDocument }, UnwoundCase { "Take", Unwound::Take },
        UnwoundCase { "StoreAfterHold", Unwound::StoreAfterHold }),
    [](auto const& info) { return std::string(info.param.name); });
