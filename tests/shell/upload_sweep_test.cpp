#include "overlay_server/overlay_config.hpp"
#include "overlay_server/server.hpp"
#include "stored_documents_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

// The uploads of one application driven as the dashboard drives them: an upload command, then
// a save of the document that names the file, through the command or the overlay routes.
struct UploadSweepTest : StoredDocumentsTest {
    // The sweeps asked for are kept, with the pause each was asked to wait, and run when the
    // test says: after each upload and save, as soon as the pause would have passed.
    void SetUp() override
    {
        StoredDocumentsTest::SetUp();
        harness.state()->uploads.run_sweeps_with([this](std::chrono::milliseconds pause, std::function<void()> work) {
            std::lock_guard lock(asked_mutex);
            asked.emplace_back(pause, std::move(work));
            return true;
        });
    }

    // Runs the sweeps asked for so far; answers their pauses.
    std::vector<std::chrono::milliseconds> run_sweeps()
    {
        std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> taken;
        {
            std::lock_guard lock(asked_mutex);
            taken.swap(asked);
        }
        std::vector<std::chrono::milliseconds> pauses;
        for (auto& [pause, work] : taken) {
            pauses.push_back(pause);
            work();
        }
        return pauses;
    }

    fs::path folder() const { return data_dir() / "assets" / "sounds" / "default"; }

    // The file's address, as the alert editor stores it.
    std::string upload(std::string const& file_name)
    {
        auto reply = harness.shell->invoke_command("main", "upload_asset",
            { { "input",
                { { "session_id", "default" }, { "item_id", "gift-alert" }, { "kind", "sound" },
                    { "bytes_base64", "AAAA" }, { "filename", file_name } } } });
        EXPECT_TRUE(reply) << reply.error();
        run_sweeps();
        return "/api/uploads/" + upload_relative_name((*reply)["source_path"].get<std::string>());
    }

    static Json naming(std::string const& address)
    {
        if (address.empty())
            return Json { { "overlays", Json::array() } };
        return Json { { "overlays",
            Json::array({ { { "id", "gift-alert" },
                { "settings",
                    { { "alertMedia", { { "sound", { { "url", address }, { "name", "a.mp3" } } } } } } } } }) } };
    }

    void save_state(std::string const& address)
    {
        auto reply = harness.shell->invoke_command("main", "save_app_state", { { "stateValue", naming(address) } });
        EXPECT_TRUE(reply) << reply.error();
        run_sweeps();
    }

    // Through PUT /api/state's operation.
    void save_state_by_route(std::string const& address)
    {
        auto saved = harness.app->overlay_context()->services.shell.store_app_state("default", naming(address));
        EXPECT_TRUE(saved) << saved.error().text();
        run_sweeps();
    }

    // A named configuration of the overlay, through PUT /api/overlay/config's operation.
    void save_configuration(std::string const& address)
    {
        auto saved = overlay::save_overlay_config(*harness.app->overlay_context(),
            Json { { "sid", "default" }, { "overlayId", "gift-alert" }, { "cfg", "stage" },
                { "config", naming(address) } });
        EXPECT_TRUE(saved) << saved.error().text();
        run_sweeps();
    }

    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder()))
            names.insert(entry.path().filename().string());
        return names;
    }

    static std::string file_of(std::string const& address) { return fs::path(address).filename().string(); }

    void wait(std::chrono::milliseconds duration) { harness.clock->advance(duration.count()); }

    std::mutex asked_mutex;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> asked;
};

TEST_F(UploadSweepTest, AFileIsRemovedOnceNoStoredDocumentHasNamedItForTheGraceAndNeverBefore)
{
    auto first = upload("first.mp3");
    auto second = std::string();
    struct Step {
        char const* what;
        std::function<void()> run;
        std::function<std::set<std::string>()> expected;
    };
    std::vector<Step> const steps = {
        // The editor's save of earlier typing may land between the upload and the save naming it.
        { "a save that does not name the new upload yet", [&] { save_state(""); },
            [&] { return std::set { file_of(first) }; } },
        { "a save that does not name it the grace later",
            [&] {
                wait(UNNAMED_UPLOAD_GRACE);
                save_state("");
            },
            [&] { return std::set { file_of(first) }; } },
        { "the save naming it", [&] { save_state(first); }, [&] { return std::set { file_of(first) }; } },
        { "choosing another sound uploads it", [&] { second = upload("second.mp3"); },
            [&] {
                return std::set { file_of(first), file_of(second) };
            } },
        { "the save naming the new sound leaves the replaced one for the grace", [&] { save_state_by_route(second); },
            [&] {
                return std::set { file_of(first), file_of(second) };
            } },
        { "a save just before the grace has passed",
            [&] {
                wait(UNNAMED_UPLOAD_GRACE - std::chrono::milliseconds(1));
                save_state_by_route(second);
            },
            [&] {
                return std::set { file_of(first), file_of(second) };
            } },
        { "the first save once it has passed removes the replaced one",
            [&] {
                wait(std::chrono::milliseconds(1));
                save_state_by_route(second);
            },
            [&] { return std::set { file_of(second) }; } },
        { "a named configuration names it too", [&] { save_configuration(second); },
            [&] { return std::set { file_of(second) }; } },
        { "Pakai bawaan in the dashboard keeps what the configuration names",
            [&] {
                save_state("");
                wait(UNNAMED_UPLOAD_GRACE);
                save_state("");
            },
            [&] { return std::set { file_of(second) }; } },
        { "the configuration dropping it too starts the grace", [&] { save_configuration(""); },
            [&] { return std::set { file_of(second) }; } },
        { "which removes it once passed",
            [&] {
                wait(UNNAMED_UPLOAD_GRACE);
                save_state("");
            },
            [] { return std::set<std::string> {}; } },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(files(), step.expected());
    }
}

TEST_F(UploadSweepTest, OnlyRegularUploadedFilesAreRemovedAndNothingWhileADocumentCannotBeRead)
{
    vanto::test_support::TempDir outside_dir;
    auto outside = outside_dir.path() / "kept-1-outside.mp3";
    write_file(outside, "x");
    // Left over from an earlier run: nothing holds it.
    write_file(folder() / "gift-alert-1-stale.mp3", "x");
    write_file(folder() / "notes.txt", "x");
    write_file(folder() / "gift-alert-1-folder.mp3" / "inner.mp3", "x");
    fs::create_symlink(outside, folder() / "gift-alert-1-link.mp3");
    write_file(folder() / "gift-alert-1-legacy.mp3", "x");
    write_file(data_dir() / "state" / "sessions" / "stage.json",
        naming("/api/uploads/sounds/default/gift-alert-1-legacy.mp3").dump());
    std::set<std::string> const others
        = { "notes.txt", "gift-alert-1-folder.mp3", "gift-alert-1-link.mp3", "gift-alert-1-legacy.mp3" };

    // An earlier run's file is found unnamed at this run's first sweep, which starts its grace.
    save_state("");
    EXPECT_TRUE(files().contains("gift-alert-1-stale.mp3"));
    wait(UNNAMED_UPLOAD_GRACE);
    // An entry sealed under a replaced key may name any file.
    put_under_foreign_key("overlay_config", "default:gift-alert:old", naming(""));
    save_state("");
    EXPECT_TRUE(files().contains("gift-alert-1-stale.mp3"));

    ASSERT_TRUE(store::kv_delete(store(), "overlay_config", "default:gift-alert:old"));
    save_state("");
    std::set<std::string> remaining = files();
    EXPECT_EQ(remaining, others);
    EXPECT_TRUE(fs::exists(outside));
}

// A file sent in pieces: the temporary file it grows in is never the sweep's, and the file its
// last piece renames into place is held as a whole upload's is.
TEST_F(UploadSweepTest, AFileSentInPiecesIsHeldFromItsLastPieceAndItsTemporaryFileIsNeverSwept)
{
    auto begun = harness.shell->invoke_command("main", "begin_asset_upload",
        { { "sessionId", "default" }, { "itemId", "gift-alert" }, { "kind", "sound" }, { "filename", "pieces.mp3" },
            { "size", 6 } });
    ASSERT_TRUE(begun) << begun.error();
    auto send = [&](int offset) {
        return harness.shell->invoke_command(
            "main", "send_asset_piece", { { "uploadId", *begun }, { "offset", offset }, { "bytesBase64", "AAAA" } });
    };
    auto first = send(0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_null());
    auto temporary = files();
    ASSERT_EQ(temporary.size(), 1U);
    EXPECT_TRUE(temporary.begin()->ends_with(".part")) << *temporary.begin();
    // The editor saves earlier typing while the file goes up.
    save_state("");
    EXPECT_EQ(files(), temporary);

    auto last = send(3);
    ASSERT_TRUE(last) << last.error();
    auto address = "/api/uploads/" + upload_relative_name((*last)["source_path"].get<std::string>());
    // A save that lands between the last piece's answer and the save naming the file.
    save_state("");
    EXPECT_EQ(files(), std::set { file_of(address) });
    save_state(address);
    save_state("");
    wait(UNNAMED_UPLOAD_GRACE);
    save_state("");
    EXPECT_EQ(files(), std::set<std::string> {});
}

TEST_F(UploadSweepTest, AFileWrittenWhileASweepRunsIsHeldOnceTheUploadHandsItOver)
{
    auto state = harness.state();
    auto written = folder() / "gift-alert-5-new.mp3";
    {
        UploadSweep::RunningUpload running(state->uploads);
        write_file(written, "x");
        // A save lands after the upload wrote its file and before it answered.
        save_state("");
        EXPECT_TRUE(fs::exists(written));
        running.written(written, state->clock->monotonic_ms());
    }
    save_state("");
    EXPECT_TRUE(fs::exists(written));
    save_state("/api/uploads/sounds/default/gift-alert-5-new.mp3");
    save_state("");
    wait(UNNAMED_UPLOAD_GRACE);
    save_state("");
    EXPECT_FALSE(fs::exists(written));
}

// The dashboard in a browser tab beside the desktop window, both saving the whole document of
// the session, each its own copy, against the real server.
struct UploadSweepOverHttpTest : UploadSweepTest {
    void SetUp() override
    {
        UploadSweepTest::SetUp();
        server = std::make_unique<overlay::OverlayServer>(
            *harness.app->overlay_context(), overlay::OverlayServerOptions { .port = 0 });
        ASSERT_TRUE(server->start());
    }
    void TearDown() override
    {
        if (server)
            server->stop();
    }

    // The status line of the browser tab's save of its copy, which names `named` (a whole
    // address, a path or a bare file name) wherever the editor keeps it.
    std::string save_from_tab(std::string const& session, std::string const& named)
    {
        auto body = naming(named).dump();
        auto port = server->port();
        auto status = test_support::status_line(test_support::http_exchange(port,
            fmt::format("PUT /api/state?sid={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", session,
                port, body.size(), body)));
        run_sweeps();
        return status;
    }

    std::string served(std::string const& address)
    {
        return test_support::status_line(test_support::http_get(server->port(), address));
    }

    std::unique_ptr<overlay::OverlayServer> server;
};

TEST_F(UploadSweepOverHttpTest, AFileAStaleTabLeftOutIsStillServedWhenTheWindowNamesItAgain)
{
    auto address = upload("ding.mp3");
    save_state(address);
    // The tab loaded the document before the sound was chosen in the window.
    ASSERT_EQ(save_from_tab("default", ""), "HTTP/1.1 200 OK");
    wait(UNNAMED_UPLOAD_GRACE - std::chrono::seconds(1));
    ASSERT_EQ(save_from_tab("default", ""), "HTTP/1.1 200 OK");
    EXPECT_EQ(served(address), "HTTP/1.1 200 OK") << "the window's copy still names it";

    // The window's next save: named again, the grace starts afresh at the tab's next save.
    save_state(address);
    EXPECT_EQ(served(address), "HTTP/1.1 200 OK");
    wait(UNNAMED_UPLOAD_GRACE);
    ASSERT_EQ(save_from_tab("default", ""), "HTTP/1.1 200 OK");
    EXPECT_EQ(served(address), "HTTP/1.1 200 OK");

    // Left out for the whole grace: a replaced file does not stay.
    wait(UNNAMED_UPLOAD_GRACE);
    ASSERT_EQ(save_from_tab("default", ""), "HTTP/1.1 200 OK");
    EXPECT_EQ(served(address), "HTTP/1.1 404 Not Found");
}

// A document names a file in any form that leads to it, an address compared as the route
// decodes it. Each row's file is named plainly once, as the window's save does after an
// upload, then only by its own session's document in the row's form.
TEST_F(UploadSweepOverHttpTest, AFileIsKeptForEveryFormOfItsNameThatLeadsToIt)
{
    struct Uploaded {
        std::string address;
        std::string source_path;
    };
    auto escaped = [](std::string address, std::string_view escape) {
        for (auto at = address.find('-', address.rfind('/')); at != std::string::npos;
             at = address.find('-', at + escape.size()))
            address.replace(at, 1, escape);
        return address;
    };
    struct Row {
        char const* item;
        std::function<std::string(Uploaded const&)> naming;
        // What the route answers for the address the document holds; empty when it holds none.
        char const* route_answers;
        bool kept;
    };
    std::vector<Row> const rows = {
        { "plain", [](auto const& file) { return file.address; }, "HTTP/1.1 200 OK", true },
        { "escaped", [&](auto const& file) { return escaped(file.address, "%2D"); }, "HTTP/1.1 200 OK", true },
        { "lower", [&](auto const& file) { return escaped(file.address, "%2d"); }, "HTTP/1.1 200 OK", true },
        { "path", [](auto const& file) { return file.source_path; }, "", true },
        { "bare", [](auto const& file) { return file_of(file.address); }, "", true },
        // Decoded once, as the route decodes it: another name, which the route refuses.
        { "twice", [&](auto const& file) { return escaped(file.address, "%252D"); }, "HTTP/1.1 400 Bad Request",
            false },
    };
    std::vector<std::string> addresses;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.item);
        auto reply = harness.shell->invoke_command("main", "upload_asset",
            { { "input",
                { { "session_id", "default" }, { "item_id", row.item }, { "kind", "sound" }, { "bytes_base64", "AAAA" },
                    { "filename", "x.mp3" } } } });
        ASSERT_TRUE(reply) << reply.error();
        auto source_path = (*reply)["source_path"].get<std::string>();
        Uploaded file { "/api/uploads/" + upload_relative_name(source_path), source_path };
        save_state(file.address);
        auto named = row.naming(file);
        ASSERT_EQ(save_from_tab(row.item, named), "HTTP/1.1 200 OK");
        if (*row.route_answers) {
            EXPECT_EQ(served(named), row.route_answers) << named;
        }
        addresses.push_back(file.address);
    }
    save_state("");
    wait(UNNAMED_UPLOAD_GRACE);
    save_state("");
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(rows[index].item);
        EXPECT_EQ(served(addresses[index]), rows[index].kept ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
    }
}

// A save asks for a sweep and goes on: the sweep runs on the scheduler's thread, at once when
// none ran for the interval, else once the interval since the last one has passed, and a save
// while one waits asks for nothing more.
TEST_F(UploadSweepTest, SavesAskForASweepOffTheirThreadAtMostOnceAnInterval)
{
    using std::chrono::milliseconds;
    auto save_only = [&] {
        auto reply = harness.shell->invoke_command("main", "save_app_state", { { "stateValue", naming("") } });
        ASSERT_TRUE(reply) << reply.error();
    };
    auto const interval = milliseconds(UPLOAD_SWEEP_INTERVAL);
    save_only();
    save_only();
    EXPECT_EQ(run_sweeps(), std::vector { milliseconds(0) });
    wait(std::chrono::seconds(20));
    save_only();
    save_only();
    EXPECT_EQ(run_sweeps(), std::vector { interval - std::chrono::seconds(20) });
    wait(interval);
    save_only();
    EXPECT_EQ(run_sweeps(), std::vector { milliseconds(0) });
}

// An upload whose naming save never lands (the page closed before it) is held only for the
// hold, then counted as any unnamed file and removed once the grace has passed too.
TEST_F(UploadSweepTest, AnUploadNoSaveEverNamesIsHeldOnlyForTheHold)
{
    auto address = upload("lost.mp3");
    save_state("");
    wait(UPLOAD_HOLD - std::chrono::milliseconds(1));
    save_state("");
    EXPECT_EQ(files(), std::set { file_of(address) });
    wait(std::chrono::milliseconds(1));
    save_state("");
    EXPECT_EQ(files(), std::set { file_of(address) }) << "the grace starts once the hold has passed";
    wait(UNNAMED_UPLOAD_GRACE);
    save_state("");
    EXPECT_EQ(files(), std::set<std::string> {});
}

// The sweep reads the stored documents one at a time: the read lock is held once for each
// namespace's keys and once for each document, never for all at once, and no document is read
// once every file is named.
TEST(UploadSweepReads, EachDocumentIsReadAloneAndNoneOnceEveryFileIsNamed)
{
    test_support::TempDir dir;
    auto database = store::open_database(dir.path() / "vanto.db");
    ASSERT_TRUE(database) << database.error().text();
    Guarded<store::Database> db(std::move(*database), store::DATABASE_LOCK_FAILED, LockRank::Database);
    store::LocalKey key {};
    key.fill(3);
    store::PayloadCipher const cipher(key);
    ManualClock const clock;
    store::LogSink const log;
    store::StoreRef const reads { .db = db, .cipher = cipher, .clock = clock, .log = log };
    constexpr int STATES = 5;
    for (int index = 0; index < STATES; ++index)
        ASSERT_TRUE(store::kv_put(reads, APP_STATE_NAMESPACE, fmt::format("s{}", index), Json { { "n", index } }));
    ASSERT_TRUE(store::kv_put(reads, overlay::OVERLAY_CONFIG_NAMESPACE, "c",
        Json { { "url", "/api/uploads/sounds/default/gift-alert-1-named.mp3" } }));
    auto const folder = dir.path() / "assets" / "sounds" / "default";
    fs::create_directories(folder);

    struct Case {
        char const* what;
        std::vector<std::string> files;
        std::set<std::string> left;
        std::uint64_t lock_holds;
    };
    std::vector<Case> const cases = {
        // Three namespaces listed, every document read.
        { "an unnamed file beside a named one", { "gift-alert-1-named.mp3", "gift-alert-1-unnamed.mp3" },
            { "gift-alert-1-named.mp3" }, 3 + STATES + 1 },
        // The states and the configuration read, the preferences never listed.
        { "only a named file", { "gift-alert-1-named.mp3" }, { "gift-alert-1-named.mp3" }, 2 + STATES + 1 },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.what);
        for (auto const& name : item.files)
            std::ofstream(folder / name) << "x";
        auto const before = db.changes();
        auto outcome = remove_unnamed_uploads(reads, dir.path(), [](std::string const&) { return true; });
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(db.changes() - before, item.lock_holds);
        std::set<std::string> left;
        for (auto const& entry : fs::directory_iterator(folder))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, item.left);
    }
}

}
