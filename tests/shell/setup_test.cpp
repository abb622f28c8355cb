/*
 * Runs the application's start-up against a recording shell and a temporary folder, then checks
 * what it leaves on disk, which shell calls it makes and which requests it sends to a fake cloud.
 * A test arranges the folder first, since the harness creates its program folder and machine-id
 * file but not the data directory, and then calls start(), which creates the configured windows
 * before set-up runs. A restart is a second harness whose environment names the first one's data
 * directory, after the first application has been let go. The permission tests fix the umask
 * before anything is created and compare modes afterwards.
 */
#include "cloud/running_platform.hpp"
#include "common/log.hpp"
#include "fakes/fake_services.hpp"
#include "shell/windows.hpp"
#include "shell_fixture.hpp"
#include "store/kv_store.hpp"

#include <barrier>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

// Paths are taken relative to the root and kept sorted, folders included, so two trees compare
// equal when they hold the same names. Changed file contents do not show.
std::set<std::string> tree_of(fs::path const& root)
{
    std::set<std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto relative = fs::relative(entry.path(), root).string();
        // The journal files come and go with the connection; the log grows.
        if (relative == "vanto.db-wal" || relative == "vanto.db-shm" || relative == "overlay-server.log")
            continue;
        entries.insert(relative);
    }
    return entries;
}

// Flattens the recorded calls, in order, to strings a test can compare whole: a create_window call
// labelled main becomes "create_window:main", while a call with no label, such as create_tray,
// stays bare.
std::vector<std::string> operations_of(fakes::RecordingShell const& shell)
{
    std::vector<std::string> operations;
    for (auto const& call : shell.calls())
        operations.push_back(call.operation + (call.label.empty() ? "" : ":" + call.label));
    return operations;
}

TEST(SetUp, FirstStartCreatesTheDataDirectoryAndShowsTheSplashThenTheTray)
{
    ShellHarness harness;
    ASSERT_TRUE(harness.start());

    auto const data = harness.data_dir();
    for (auto folder : { "assets/static-overlays", "assets/sounds", "assets/theme-assets", "assets/gift-icons",
             "cache/overlay-packages" })
        EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
    EXPECT_TRUE(fs::is_regular_file(data / "secret" / "vanto-local.key.dpapi"));
    EXPECT_TRUE(fs::is_regular_file(data / "vanto.db"));
    EXPECT_TRUE(fs::is_regular_file(data / "splashscreen" / "splashscreen.html"));
    EXPECT_TRUE(fs::is_regular_file(data / "splashscreen" / "vanto-logo.png"));

    // The whole list is compared, so an extra call or a changed order fails too. The windows main
    // and dock-control come first because start() creates the configured windows before it enters
    // set-up.
    EXPECT_EQ(operations_of(*harness.shell),
        (std::vector<std::string> { "create_window:main", "create_window:dock-control", "create_window:splashscreen",
            "focus_window:splashscreen", "create_tray" }));
    auto splash = harness.shell->window("splashscreen");
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->visible);
    EXPECT_EQ(splash->url, *file_url_of(data / "splashscreen" / "splashscreen.html"));
    EXPECT_FALSE(splash->settings.resizable);
    EXPECT_FALSE(splash->settings.decorations);
    EXPECT_TRUE(splash->settings.always_on_top);
    EXPECT_FALSE(harness.shell->window("main")->visible);
    EXPECT_FALSE(harness.shell->window("dock-control")->visible);

    auto state = harness.state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->data_dir, data);
    // The harness skips the background workers and no real page runs behind the recording shell,
    // so these fields still hold their starting values.
    EXPECT_EQ(state->dashboard_heartbeat_ms.load(), 0);
    EXPECT_FALSE(state->dashboard_ready.load());
    EXPECT_EQ(state->main_hidden_since_ms.load(), 0);
    EXPECT_EQ(state->active_connections.load(), 0u);
}

TEST(SetUp, SecondStartFindsEverythingInPlaceAndCreatesNothing)
{
    ShellHarness first;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(store::kv_put(first.state()->store(), "probe", "k", Json { { "kept", true } }));
    // Taken while the first application still has its database open, which is why tree_of has to
    // leave the journal files out.
    auto before = tree_of(first.data_dir());
    // Gives up the harness's hold on the application before another one opens the same directory.
    // The folder itself stays, because it belongs to `first`, which lives to the end of the test.
    first.app.reset();

    // The adjustment runs last in the harness constructor, so it replaces the defaults. The new
    // table holds one variable, which leaves the second harness's own folder out of the lookup.
    ShellHarness second([&](ShellOptions& options) {
        options.environment = environment_from_table({ { "VANTO_APP_DATA_DIR", first.data_dir().string() } });
        auto id_file = first.machine_id();
        // The path is captured by value because the factory is kept in the options and called
        // after this adjustment has returned. Both starts thus build their key protection from the
        // same machine-id file.
        options.key_protection = [id_file] {
            return platform::KeyProtection({ .secret_service = nullptr, .machine_id_path = id_file, .uid = 1000 });
        };
    });
    ASSERT_TRUE(second.start());
    EXPECT_EQ(tree_of(first.data_dir()), before);
    // The same key opens what the first start stored.
    auto kept = store::kv_get(second.state()->store(), "probe", "k");
    // This checks the outer result alone; the second star in the next line opens the value inside
    // it.
    ASSERT_TRUE(kept);
    EXPECT_EQ(**kept, (Json { { "kept", true } }));
}

TEST(SetUp, BringsAnOlderInstallationOver)
{
    ShellHarness harness;
    // The harness points XDG_DATA_HOME at this xdg folder, and the last part is the identifier
    // given in its ShellAppInfo. It must be filled before start(), since set-up is what looks for
    // it.
    auto legacy = harness.folder.path() / "xdg" / "com.vanto.stream-overlay";
    fs::create_directories(legacy / "assets" / "static-overlays");
    std::ofstream(legacy / "assets" / "static-overlays" / "old.png") << "png";
    ASSERT_TRUE(harness.start());
    EXPECT_TRUE(fs::is_regular_file(harness.data_dir() / "assets" / "static-overlays" / "old.png"));
    // The old file must still be there: its content is copied over, not moved.
    EXPECT_TRUE(fs::is_regular_file(legacy / "assets" / "static-overlays" / "old.png"));
}

// The umask most desktops run with: group and others may read what is not made private.
class CommonUmask {
public:
    // With mask 022 a file asked for as 0666 is created as 0644 and a folder asked for as 0777 as
    // 0755, so a private mode has to come from the program itself. The mask belongs to the whole
    // process, hence the restore in the destructor. Declare this before the harness, so that it
    // covers everything the harness creates.
    CommonUmask()
        : m_previous(::umask(022))
    {
    }
    ~CommonUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

// Reads the entry itself, so a link reports its own mode and not its target's. The mask keeps the
// permission bits, including set-id and sticky, so a stray one of those also fails a comparison.
fs::perms mode_of(fs::path const& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

TEST(SetUp, EverythingInAFreshDataDirectoryIsTheUsersAlone)
{
    CommonUmask umask;
    ShellHarness harness;
    ASSERT_TRUE(harness.start());
    auto const data = harness.data_dir();
    // What later work writes: preferences (with the database journals) and the log.
    ASSERT_TRUE(store::kv_put(harness.state()->store(), "probe", "k", Json { { "kept", true } }));
    append_log_line(data, *harness.clock, "probe line");
    // The journal exists while the database is in use. Without this check the loop below could
    // pass without ever having looked at it.
    ASSERT_TRUE(fs::exists(data / "vanto.db-wal"));
    ASSERT_TRUE(fs::exists(data / LOG_FILE_NAME));

    // The recursive iterator does not yield its own root, so the data directory needs a check of
    // its own.
    EXPECT_EQ(mode_of(data), fs::perms::owner_all);
    std::size_t files = 0;
    for (auto const& entry : fs::recursive_directory_iterator(data)) {
        auto relative = fs::relative(entry.path(), data).string();
        if (entry.is_directory()) {
            EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_all) << relative;
            continue;
        }
        ++files;
        EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_read | fs::perms::owner_write) << relative;
    }
    // Keeps the loop from passing because it found next to nothing to check.
    EXPECT_GE(files, 5u);
}

// Empty, or holding only what the program keeps there (the lock file a run left, for one).
TEST(SetUp, AnExistingDataDirectoryOpenToOthersIsTightened)
{
    for (auto const* left : { "", "vanto.lock" }) {
        SCOPED_TRACE(left);
        CommonUmask umask;
        ShellHarness harness;
        fs::create_directories(harness.data_dir());
        if (*left)
            std::ofstream(harness.data_dir() / left).flush();
        // Set outright and not left to the umask: the folder is 0755 when set-up meets it, and
        // must end as 0700.
        fs::permissions(harness.data_dir(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                | fs::perms::others_exec);
        ASSERT_TRUE(harness.start());
        EXPECT_EQ(mode_of(harness.data_dir()), fs::perms::owner_all);
    }
}

TEST(SetUp, EntriesAnOlderVersionLeftOpenAreTightenedBeforeTheKeyAndDatabaseOpen)
{
    CommonUmask umask;
    ShellHarness first;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(store::kv_put(first.state()->store(), "probe", "k", Json { { "kept", true } }));
    // The application is let go before the modes are loosened, so the second start is the one that
    // has to repair them.
    first.app.reset();
    auto const data = first.data_dir();
    std::ofstream(data / "assets" / "sounds" / "ding.mp3") << "mp3";
    std::ofstream(data / "assets" / "tool") << "#!/bin/sh";
    std::ofstream(data / "assets" / "read-only.png") << "png";
    // The target lies outside the data directory. Were the link followed, the machine-id file
    // would be tightened from 0644 and the check near the end would notice.
    fs::create_symlink(first.machine_id(), data / "assets" / "link");
    ::chmod(first.machine_id().c_str(), 0644);

    using fs::perms;
    auto const owner_rw = perms::owner_read | perms::owner_write;
    struct Case {
        char const* entry;
        mode_t left;
        perms tightened;
    };
    // Folders end as 0700. For files the owner's execute bit decides: the tool goes from 0755 to
    // 0700, ding.mp3 from 0666 to 0600. Tightening can also add a bit, as the read-only file goes
    // from 0400 to 0600.
    std::vector<Case> const cases {
        { "vanto.db", 0644, owner_rw },
        { "vanto.lock", 0644, owner_rw },
        { "secret", 0755, perms::owner_all },
        { "assets", 0777, perms::owner_all },
        { "assets/sounds", 0775, perms::owner_all },
        { "assets/sounds/ding.mp3", 0666, owner_rw },
        { "assets/tool", 0755, perms::owner_all },
        { "cache/overlay-packages", 0750, perms::owner_all },
        { "assets/read-only.png", 0400, owner_rw },
    };
    // The files in the secret folder are loosened by listing it, so the test does not depend on
    // their names.
    for (auto const& entry : fs::directory_iterator(data / "secret"))
        ::chmod(entry.path().c_str(), 0644);
    // The folder modes in the table all leave the owner full access, so later rows can still reach
    // entries inside folders changed by earlier ones.
    for (auto const& [entry, left, tightened] : cases)
        ASSERT_EQ(::chmod((data / entry).c_str(), left), 0) << entry;

    ShellHarness second([&](ShellOptions& options) {
        options.environment = environment_from_table({ { "VANTO_APP_DATA_DIR", data.string() } });
        auto id_file = first.machine_id();
        options.key_protection = [id_file] {
            return platform::KeyProtection({ .secret_service = nullptr, .machine_id_path = id_file, .uid = 1000 });
        };
    });
    ASSERT_TRUE(second.start());
    // The mode left behind is printed in octal, so a failure reads "left 644" and not the decimal
    // 420.
    for (auto const& [entry, left, tightened] : cases)
        EXPECT_EQ(mode_of(data / entry), tightened) << entry << " left " << std::oct << left;
    for (auto const& entry : fs::directory_iterator(data / "secret"))
        EXPECT_EQ(mode_of(entry.path()), owner_rw) << entry.path();
    // A link is neither followed nor changed, and the same key still opens the database.
    EXPECT_EQ(
        mode_of(first.machine_id()), perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    auto kept = store::kv_get(second.state()->store(), "probe", "k");
    ASSERT_TRUE(kept);
    EXPECT_EQ(**kept, (Json { { "kept", true } }));
}

// The data folder may be one the user chose, named directly or through a link, that holds
// files of their own. Those, and the folder, keep their modes; what the program keeps there is
// still the user's alone, and a link among the program's entries is not followed either.
TEST(SetUp, FilesOfTheUsersOwnInAChosenDataFolderKeepTheirModes)
{
    CommonUmask umask;
    using fs::perms;
    struct Case {
        char const* name;
        bool through_link;
    };
    for (auto const& [name, through_link] : { Case { "a link to the folder", true }, Case { "the folder", false } }) {
        SCOPED_TRACE(name);
        ShellHarness harness;
        // With a link, the real folder is "chosen" and the data directory's name becomes a link to
        // it further down. Without one, both are the same path.
        auto const chosen = through_link ? harness.folder.path() / "chosen" : harness.data_dir();
        auto const outside = harness.folder.path() / "outside.txt";
        fs::create_directories(chosen / "photos");
        fs::create_directories(chosen / "assets" / "sounds");
        std::ofstream(chosen / "notes.txt") << "notes";
        std::ofstream(chosen / "photos" / "cat.png") << "png";
        std::ofstream(chosen / "assets" / "sounds" / "ding.mp3") << "mp3";
        std::ofstream(outside) << "outside";
        fs::create_symlink(outside, chosen / "assets" / "outside-link");
        struct Mode {
            fs::path path;
            mode_t left;
            perms after;
        };
        // The perms values are the POSIX octal bits, so a mode given to chmod converts directly:
        // 0644 becomes owner read and write plus read for group and others.
        auto const kept = [](mode_t mode) { return static_cast<perms>(mode); };
        // Ownership is judged by the top-level name: photos and notes.txt are the user's and stay
        // as they are, while everything under assets counts as the program's, even a sound file
        // that was there before the first start. The chosen folder keeps 0755 here, unlike the
        // folder in the earlier test that held nothing but the program's entries.
        std::vector<Mode> const modes {
            { chosen, 0755, kept(0755) },
            { chosen / "photos", 0775, kept(0775) },
            { chosen / "notes.txt", 0644, kept(0644) },
            { chosen / "photos" / "cat.png", 0664, kept(0664) },
            { outside, 0644, kept(0644) },
            { chosen / "assets", 0755, perms::owner_all },
            { chosen / "assets" / "sounds" / "ding.mp3", 0644, perms::owner_read | perms::owner_write },
        };
        for (auto const& mode : modes)
            ASSERT_EQ(::chmod(mode.path.c_str(), mode.left), 0) << mode.path;
        // Creating the link needs the name to be free, which it is because the harness constructor
        // does not create the data directory.
        if (through_link)
            fs::create_directory_symlink(chosen, harness.data_dir());

        ASSERT_TRUE(harness.start());
        for (auto const& mode : modes)
            EXPECT_EQ(mode_of(mode.path), mode.after) << mode.path << " left " << std::oct << mode.left;
        // These entries did not exist before the start, so their modes show how the program
        // creates them inside a folder that stays open to others.
        EXPECT_EQ(mode_of(chosen / "vanto.db"), perms::owner_read | perms::owner_write);
        EXPECT_EQ(mode_of(chosen / "secret"), perms::owner_all);
        EXPECT_TRUE(fs::is_regular_file(chosen / "secret" / "vanto-local.key.dpapi"));
    }
}

TEST(SetUp, ADataDirectoryThatIsAFileFailsBeforeAnyWindowOfItsOwn)
{
    ShellHarness harness;
    std::ofstream(harness.data_dir()) << "not a folder";
    auto result = harness.start();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::Io));
    // The windows main and dock-control are already there, as start() creates them before set-up,
    // so the splash and the tray are what show how far set-up got.
    EXPECT_FALSE(harness.shell->window("splashscreen"));
    EXPECT_FALSE(harness.shell->tray());
    // The application object exists even after a failed start, because start() assigns it first.
    // It has no state to hand out.
    EXPECT_FALSE(harness.app->state());
}

TEST(SetUp, WithoutAnyDataDirectoryVariableFailsWithTheFixedText)
{
    // An empty table replaces the harness's defaults, so XDG_DATA_HOME and HOME are missing as
    // well and there is no fallback to build a path from.
    ShellHarness harness([](ShellOptions& options) { options.environment = environment_from_table({}); });
    auto result = harness.start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Unable to resolve app data directory.");
}

TEST(SetUp, TheLogoBesideTheProgramIsPreferred)
{
    ShellHarness harness;
    // The harness passes bin_dir() as the program's folder and has already created it. The marker
    // bytes tell this logo from the one written when none lies beside the program.
    std::ofstream(harness.bin_dir() / "vanto-logo.png", std::ios::binary) << "logo-bytes";
    ASSERT_TRUE(harness.start());
    std::ifstream written(harness.data_dir() / "splashscreen" / "vanto-logo.png", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "logo-bytes");
}

// Real time, but every sleep parks its thread until the application stops: the watchdog, the
// splash handoff and the AI worker that set-up starts stay out of the way of the start-up task
// under test, and still end with the application.
class ParkingClock final : public Clock {
public:
    std::int64_t unix_ms() const override { return system_clock()->unix_ms(); }
    std::int64_t monotonic_ms() const override { return system_clock()->monotonic_ms(); }
    void sleep_for(std::chrono::milliseconds) const override { std::this_thread::sleep_for(std::chrono::hours(24)); }
    // The predicate is never true, so spurious wake-ups go back to waiting and a stop request is
    // the one thing that ends the wait, at once if it was made before. The result false tells the
    // caller that it was stopped. The mutex can be local because nothing is shared under it.
    bool sleep_unless_stopped(std::chrono::milliseconds, std::stop_token const& stop) const override
    {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, stop, [] { return false; });
        return false;
    }
};

TEST(SetUp, StartsTheCloudSyncOnTheCommandWorkersInItsOrder)
{
    std::promise<void> release;
    // A shared future, because the handler keeps a copy and may wait on it from another thread.
    auto released = release.get_future().share();
    fakes::FakeCloud cloud(fakes::UseTls::No, nullptr, [released](fakes::FakeHttpRequest const& request) {
        auto reply = [](std::string body) {
            return fakes::FakeCloudReply { .response
                = { .status = 200, .reason = "OK", .headers = {}, .body = std::move(body) } };
        };
        if (request.target.starts_with("/api/releases/latest?")) {
            // Held until the test has looked at the live session's workers.
            released.wait_for(std::chrono::seconds(20));
            // The same version the harness gives its application.
            return reply(R"({"latestVersion":"0.1.15"})");
        }
        if (request.target == "/remote-config.json")
            return reply(R"({"configVersion":"1"})");
        // Any other target lands here and gets an empty catalog. An unexpected request is still
        // recorded, and fails the comparison of targets at the end.
        return reply(R"({"catalogVersion":"c1","packages":[]})");
    });
    ::setenv("VANTO_REMOTE_CONFIG_URL", (cloud.base_url() + "/remote-config.json").c_str(), 1);
    // Declared after the fake cloud, whose address it needs, and therefore destroyed before it.
    ShellHarness harness([&](ShellOptions& options) {
        options.cloud_base_url = cloud.base_url();
        options.package_public_key = std::string(64, 'a');
        options.workers = BackgroundWorkers::Start;
        // This replaces the clock in the options alone; harness.clock still names the scripted
        // one, which this application does not use.
        options.clock = std::make_shared<ParkingClock>();
    });
    ASSERT_TRUE(harness.start());

    // Set-up has returned while the update check waits for its answer.
    for (int tries = 0; cloud.requests().empty() && tries < 500; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives up after 500 waits of 10 ms, about five seconds. Exactly one request
    // means the later steps wait for the update check's answer and are not sent beside it.
    ASSERT_EQ(cloud.requests().size(), 1u);
    // Both threads of the live session's runtime are free: two tasks that wait for each other
    // both finish. A start-up task holding one of them would leave the second unrun.
    std::barrier meet(2);
    std::promise<void> first_done;
    std::promise<void> second_done;
    auto first = first_done.get_future();
    auto second = second_done.get_future();
    boost::asio::post(harness.app->runtime_executor(), [&] {
        meet.arrive_and_wait();
        first_done.set_value();
    });
    boost::asio::post(harness.app->runtime_executor(), [&] {
        meet.arrive_and_wait();
        second_done.set_value();
    });
    // The two waits take at most ten seconds together, less than the twenty the handler holds its
    // answer, so the start-up task is still blocked while this is measured. The outcome is stored
    // and asserted later, since returning here would leave the tasks using a barrier that is gone.
    auto live_free = first.wait_for(std::chrono::seconds(5)) == std::future_status::ready
        && second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;

    // Must come before the waits below: if the start-up task did occupy a runtime thread, its
    // answer is what would free that thread for the second task.
    release.set_value();
    // The tasks above use this frame's barrier: let them end before it goes.
    first.wait_for(std::chrono::seconds(20));
    second.wait_for(std::chrono::seconds(20));
    // Lets the rest of the sync finish on the command workers, so the request list read below is
    // complete.
    harness.app->async_queue().drain();
    ::unsetenv("VANTO_REMOTE_CONFIG_URL");
    // Asserted only now, so that the release, the waits and the removal of the variable happen
    // whatever the outcome.
    ASSERT_TRUE(live_free) << "the start-up task holds a thread of the live session's runtime";
    std::vector<std::string> targets;
    for (auto const& request : cloud.requests())
        targets.push_back(request.target);
    // Order and number both count: update check, remote configuration, then catalog, each
    // requested once.
    EXPECT_EQ(targets,
        (std::vector<std::string> {
            "/api/releases/latest?currentVersion=0.1.15&platform=linux&arch=" + cloud::running_arch_name(),
            "/remote-config.json", "/api/overlay-packages/catalog" }));
}

TEST(SplashPage, IsAFileUrlOfAnAbsolutePathOnly)
{
    // The space becomes %20 while the slashes stay, and the path's own leading slash is the third
    // one after "file:".
    EXPECT_EQ(*file_url_of("/tmp/a b/splash.html"), "file:///tmp/a%20b/splash.html");
    auto relative = file_url_of("VANTO Vovodu Zozurez/splashscreen/splashscreen.html");
    ASSERT_FALSE(relative);
    // The error repeats the path as given, with its spaces not encoded.
    EXPECT_EQ(
        relative.error().text(), "Invalid splashscreen path: VANTO Vovodu Zozurez/splashscreen/splashscreen.html");
}

}
