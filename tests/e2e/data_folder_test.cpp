// The built program on a data folder it cannot fully use: a local key file that is damaged,
// and a folder another program already runs on.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanto::test_support::HeadlessProgram;
using vanto::test_support::TempDir;

constexpr auto START_TIME_LIMIT = 60s;

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(fs::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The sealed bytes of every key-value entry, by "namespace/key", read from the file itself.
std::map<std::string, std::string> sealed_entries(fs::path const& database_file)
{
    std::map<std::string, std::string> entries;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(database_file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        ADD_FAILURE() << "cannot open " << database_file;
        return entries;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection, "SELECT namespace, key, payload FROM kv", -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        auto const* blob = static_cast<char const*>(sqlite3_column_blob(statement, 2));
        entries[std::string(reinterpret_cast<char const*>(sqlite3_column_text(statement, 0))) + "/"
            + reinterpret_cast<char const*>(sqlite3_column_text(statement, 1))]
            = std::string(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return entries;
}

// The open flags of the running program's descriptor for `file`, as /proc reports them.
std::optional<long> descriptor_flags(pid_t pid, fs::path const& file)
{
    auto const folder = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder / "fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) != file)
            continue;
        std::ifstream info(folder / "fdinfo" / entry.path().filename());
        std::string name;
        std::string value;
        while (info >> name >> value) {
            if (name == "flags:")
                return std::stol(value, nullptr, 8);
        }
    }
    return std::nullopt;
}

std::optional<vanto::test_support::HttpReply> get(std::uint16_t port, std::string const& target)
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_get(port, target));
}

std::optional<vanto::test_support::HttpReply> send(
    std::uint16_t port, std::string const& method, std::string const& target, std::string const& body)
{
    auto request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port, request));
}

// A data folder as a first run leaves it: a saved dashboard, a preference, the client
// identity, and a test event stored under the dock's active session.
void fill_data_folder(fs::path const& data_dir)
{
    auto port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
    ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();
    EXPECT_EQ(send(port, "PUT", "/api/state", R"({"saved":true})")->status, 200);
    EXPECT_EQ(send(port, "PUT", "/api/preferences", R"({"namespace":"ui","key":"theme","value":"dark"})")->status, 200);
    EXPECT_EQ(get(port, "/api/settings/status")->status, 200);
    EXPECT_EQ(send(port, "POST", "/api/tiktok/test", R"({"target":"chat-box"})")->status, 200);
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A key file that is damaged is set aside and replaced, and the start says so: which file,
// why, and what can no longer be read. Values sealed under the old key read as absent for
// the pages' polls, the client identity stays an error, and nothing the program writes on its
// own (the dock's active session, with each new event) replaces them.
TEST(DataFolder, ADamagedKeyIsReportedReadAsAbsentAndNotOverwritten)
{
    TempDir folder;
    auto original = folder.path() / "original";
    ASSERT_NO_FATAL_FAILURE(fill_data_folder(original));
    auto const key_file = original / "secret" / "vanto-local.key.dpapi";
    auto const key_bytes = read_file(key_file);
    ASSERT_GT(key_bytes.size(), 32u);
    auto const before = sealed_entries(original / "vanto.db");
    ASSERT_TRUE(before.contains("dock/active_session"));
    ASSERT_TRUE(before.contains("client/identity"));

    struct Damage {
        char const* name;
        std::string bytes;
        char const* reason;
    };
    Damage const damages[] = {
        { "random bytes", std::string("\x8f\x11\xc2\x00\x7e\x42", 6) + std::string(90, '\x5a'),
            "has an unknown format" },
        { "truncated", key_bytes.substr(0, key_bytes.size() / 2), "has an unknown format" },
        { "cut after its header", key_bytes.substr(0, key_bytes.size() - 1), "does not open for this user" },
        { "empty", std::string(), "has an unknown format" },
    };
    for (auto const& damage : damages) {
        SCOPED_TRACE(damage.name);
        auto data_dir = folder.path() / damage.name;
        fs::copy(original, data_dir, fs::copy_options::recursive);
        write_file(data_dir / "secret" / "vanto-local.key.dpapi", damage.bytes);

        auto port = vanto::test_support::reserved_loopback_port();
        HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
        ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();

        // Said on standard error and in the log, naming the file set aside and what it took.
        std::vector<fs::path> set_aside;
        for (auto const& entry : fs::directory_iterator(data_dir / "secret")) {
            if (entry.path().filename().string().starts_with("vanto-local.key.dpapi.invalid."))
                set_aside.push_back(entry.path());
        }
        ASSERT_EQ(set_aside.size(), 1u);
        EXPECT_EQ(read_file(set_aside.front()), damage.bytes);
        auto notice = "The local key file could not be used (Windows data protection unlock failed. The protected key "
                      "file "
            + std::string(damage.reason);
        auto lost = "it was set aside as " + set_aside.front().string()
            + " and a new key replaces it. What was sealed under the old key can no longer be read: 4 settings entries "
              "(app_state 1, client 1, dock 1, preferences 1) and 1 stored live event.";
        for (auto const& [where, text] : { std::pair { "output", program.output() },
                 std::pair { "log", read_file(data_dir / "overlay-server.log") } }) {
            EXPECT_NE(text.find(notice), std::string::npos) << where << ":\n" << text;
            EXPECT_NE(text.find(lost), std::string::npos) << where << ":\n" << text;
        }

        // The pages' polls answer; what no longer opens reads as absent.
        for (auto const* target : { "/api/tiktok/messages", "/api/tiktok/events", "/api/state" }) {
            auto reply = get(port, target);
            ASSERT_TRUE(reply) << target;
            EXPECT_EQ(reply->status, 200) << target << "\n" << reply->body;
        }
        // The identity is not made anew while the old one cannot be read.
        auto status = get(port, "/api/settings/status");
        ASSERT_TRUE(status);
        EXPECT_NE(status->status, 200) << status->body;
        EXPECT_NE(status->body.find("encryption failed"), std::string::npos) << status->body;

        // A new event is stored and polled under the session read as absent, and leaves the
        // dock's record as it was.
        EXPECT_EQ(send(port, "POST", "/api/tiktok/test", R"({"target":"chat-box"})")->status, 200);
        auto messages = get(port, "/api/tiktok/messages");
        ASSERT_TRUE(messages);
        EXPECT_EQ(messages->status, 200) << messages->body;
        auto document = nlohmann::json::parse(messages->body, nullptr, false);
        ASSERT_TRUE(document.is_object()) << messages->body;
        EXPECT_EQ(document["messages"].size(), 1u) << messages->body;
        EXPECT_EQ(get(port, "/api/settings/status")->status, status->status);
        EXPECT_EQ(program.stop(SIGTERM), 0);

        auto after = sealed_entries(data_dir / "vanto.db");
        for (auto const* kept :
            { "dock/active_session", "client/identity", "app_state/default", "preferences/ui:theme" })
            EXPECT_EQ(after[kept], before.at(kept)) << kept;
    }
}

// One program per data folder: a second one on the same folder, whatever its port, ends at
// once with status 1, naming the folder and the port of the one that runs, and writes
// nothing into the running program's log.
TEST(DataFolder, ASecondProgramOnTheSameFolderEndsWithStatusOne)
{
    TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram first({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
    ASSERT_TRUE(first.wait_until_listening(START_TIME_LIMIT)) << first.output();
    auto const log_before = read_file(data_dir / "overlay-server.log");
    ASSERT_FALSE(log_before.empty());
    auto const key_before = read_file(data_dir / "secret" / "vanto-local.key.dpapi");
    // The lock is held by a descriptor that no child inherits: a child left running after the
    // program would otherwise keep the folder locked.
    auto const lock_flags = descriptor_flags(first.pid(), data_dir / "vanto.lock");
    ASSERT_TRUE(lock_flags) << "no descriptor of the program opens vanto.lock";
    EXPECT_NE(*lock_flags & O_CLOEXEC, 0) << std::oct << *lock_flags;

    auto expected = "VANTO Vovodu Zozurez is already running on the data folder " + data_dir.string()
        + " (its overlay server port: " + std::to_string(port) + ")";
    struct Case {
        char const* name;
        std::uint16_t port;
    };
    Case const cases[] = {
        { "another port", vanto::test_support::reserved_loopback_port() },
        { "the same port", port },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessProgram second({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = c.port });
        auto status = second.wait_for_end(START_TIME_LIMIT);
        ASSERT_TRUE(status) << "still running beside the first: " << second.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << second.output();
        EXPECT_NE(second.output().find(expected), std::string::npos) << second.output();
        EXPECT_EQ(second.output().find("Overlay server"), std::string::npos) << second.output();
    }
    EXPECT_EQ(read_file(data_dir / "overlay-server.log"), log_before);
    EXPECT_EQ(read_file(data_dir / "secret" / "vanto-local.key.dpapi"), key_before);
    // The first one serves on, and once it has ended the folder is free again.
    EXPECT_EQ(get(port, "/api/state")->status, 200);
    EXPECT_EQ(first.stop(SIGTERM), 0);
    HeadlessProgram again({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
    EXPECT_TRUE(again.wait_until_listening(START_TIME_LIMIT)) << again.output();
    EXPECT_EQ(again.stop(SIGTERM), 0);
}

// The lock file is the program's own. A second name of a file outside the folder (which
// O_NOFOLLOW does not see) or a FIFO in its place is refused at once, naming it, before a byte
// is written; a lock file the user may not write still locks the folder, and keeps no port.
TEST(DataFolder, TheLockFileIsTheProgramsOwn)
{
    enum class Lock { HardLinkOutside, Fifo, ReadOnly };
    struct Case {
        char const* name;
        Lock lock;
    };
    Case const cases[] = {
        { "a second name of a file outside", Lock::HardLinkOutside },
        { "a FIFO", Lock::Fifo },
        { "read-only", Lock::ReadOnly },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        auto const data_dir = folder.path() / "data";
        auto const lock_file = data_dir / "vanto.lock";
        auto const outside = folder.path() / "outside.txt";
        fs::create_directories(data_dir);
        write_file(outside, "outside\n");
        switch (c.lock) {
        case Lock::HardLinkOutside:
            fs::create_hard_link(outside, lock_file);
            break;
        case Lock::Fifo:
            ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
            break;
        case Lock::ReadOnly:
            write_file(lock_file, "");
            fs::permissions(lock_file, fs::perms::owner_read);
            break;
        }
        // Root writes whatever the mode says: without the capability that lets it, the
        // program meets the read-only file as its user would.
        std::vector<std::string> arguments { "--headless" };
        fs::path binary = VANTO_BINARY;
        if (::geteuid() == 0) {
            arguments = { "--inh-caps=-dac_override,-dac_read_search", "--bounding-set=-dac_override,-dac_read_search",
                "--", VANTO_BINARY, "--headless" };
            binary = "/usr/bin/setpriv";
        }
        auto port = vanto::test_support::reserved_loopback_port();
        HeadlessProgram program({ .binary = binary, .arguments = arguments, .data_dir = data_dir, .port = port });
        if (c.lock != Lock::ReadOnly) {
            auto status = program.wait_for_end(START_TIME_LIMIT);
            ASSERT_TRUE(status) << "still running: " << program.output();
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << program.output();
            EXPECT_NE(program.output().find("cannot be locked: " + lock_file.string()), std::string::npos)
                << program.output();
            EXPECT_EQ(read_file(outside), "outside\n");
            EXPECT_FALSE(fs::exists(data_dir / "vanto.db"));
            continue;
        }
        ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();
        int probe = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the folder is not locked";
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(probe);
        EXPECT_EQ(read_file(lock_file), "");
        EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    }
}

// A second name of a file outside the data folder (a hard link, which O_NOFOLLOW does not see)
// is treated like a symbolic link wherever the program serves, writes or changes modes: the
// overlays get 404, the start's pass that makes the folder private leaves its mode, and the
// log goes into a fresh file of the program's own. The program's own files beside them are
// served and made private as ever.
TEST(DataFolder, ASecondNameOfAFileOutsideIsNeitherServedWrittenNorMadePrivate)
{
    struct Case {
        char const* entry;
        char const* address; // answers 404, when the overlays may ask for the entry
    };
    Case const cases[] = {
        { "assets/alerts/default/linked.mp3", "/api/uploads/alerts/default/linked.mp3" },
        { "cache/youtube/thumbs/linked.jpg", "/api/youtube/thumb/linked.jpg" },
        { "state/linked.json", nullptr },
        { "splashscreen/splashscreen.html", nullptr },
        { "overlay-server.log", nullptr },
    };
    TempDir folder;
    auto const data_dir = folder.path() / "data";
    auto const outside_of = [&](std::size_t index) { return folder.path() / ("outside-" + std::to_string(index)); };
    auto const own = data_dir / "assets" / "alerts" / "default" / "own.mp3";
    fs::create_directories(own.parent_path());
    write_file(own, "ID3OWN");
    fs::permissions(own, fs::perms(0644));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        auto const entry = data_dir / cases[index].entry;
        fs::create_directories(entry.parent_path());
        write_file(outside_of(index), "outside\n");
        fs::permissions(outside_of(index), fs::perms(0644));
        fs::create_hard_link(outside_of(index), entry);
    }

    auto port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
    ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();
    auto const served = get(port, "/api/uploads/alerts/default/own.mp3");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "ID3OWN");
    for (auto const& c : cases) {
        if (!c.address)
            continue;
        SCOPED_TRACE(c.address);
        auto reply = get(port, c.address);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404) << reply->body;
    }
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();

    EXPECT_EQ(fs::status(own).permissions(), fs::perms(0600));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].entry);
        EXPECT_EQ(read_file(outside_of(index)), "outside\n");
        EXPECT_EQ(fs::status(outside_of(index)).permissions(), fs::perms(0644));
    }
    // The log the program kept is its own file, in the data folder where the user looks for it.
    auto const log = data_dir / "overlay-server.log";
    EXPECT_EQ(fs::hard_link_count(log), 1u);
    EXPECT_NE(read_file(log).find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << read_file(log);
}

// The database and its journals are written in place, so one with a second name elsewhere would
// change that other file too: the start ends with status 1 naming it, and writes nothing into it.
TEST(DataFolder, ADatabaseFileWithASecondNameEndsTheStart)
{
    for (auto const* name : { "vanto.db", "vanto.db-wal" }) {
        SCOPED_TRACE(name);
        TempDir folder;
        auto const data_dir = folder.path() / "data";
        auto const outside = folder.path() / "outside";
        fs::create_directories(data_dir);
        write_file(outside, "outside\n");
        fs::create_hard_link(outside, data_dir / name);
        HeadlessProgram program(
            { .binary = VANTO_BINARY, .data_dir = data_dir, .port = vanto::test_support::reserved_loopback_port() });
        auto status = program.wait_for_end(START_TIME_LIMIT);
        ASSERT_TRUE(status) << "still running: " << program.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << program.output();
        EXPECT_NE(program.output().find((data_dir / name).string()), std::string::npos) << program.output();
        EXPECT_EQ(read_file(outside), "outside\n");
    }
}

}
