// The built program, headless, while its database file is removed, renamed or replaced under it:
// test events are no longer answered as stored, the reply and the log name the file, the reads
// of the Dock and the overlays go on from the file the program has open, and the next start finds
// nothing of the old write-ahead log in the file that is there now.
#include "support/headless_program.hpp"
#include "support/other_database.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanto::test_support::HeadlessProgram;

std::optional<vanto::test_support::HttpReply> send(
    std::uint16_t port, std::string_view method, std::string_view target, std::string_view body)
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            method, target, port, body.size(), body)));
}

nlohmann::json post_test_event(std::uint16_t port)
{
    auto reply = send(port, "POST", "/api/tiktok/test", R"({"target":"gift-alert"})");
    return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
}

std::string read_file(fs::path const& path)
{
    std::ifstream input(path);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

std::size_t occurrences(std::string const& text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Runs SQL on the file once no program has it open; answers the first column of the first row.
std::string query_text(fs::path const& file, char const* sql)
{
    sqlite3* connection = nullptr;
    std::string text = "(no row)";
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) != SQLITE_OK)
        text = std::string("(error) ") + sqlite3_errmsg(connection);
    else if (sqlite3_step(statement) == SQLITE_ROW)
        text = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return text;
}

enum class Swap { Remove, Rename, Replace };

// Takes the database file away from its path as a user or a tool would.
void swap_file(Swap swap, fs::path const& folder, fs::path const& database)
{
    switch (swap) {
    case Swap::Remove:
        fs::remove(database);
        break;
    case Swap::Rename:
        fs::rename(database, folder / "away.db");
        break;
    case Swap::Replace:
        fs::rename(vanto::test_support::other_database(folder), database);
        break;
    }
}
enum class End { Quit, Kill };

struct MovedCase {
    char const* name;
    Swap swap;
    // Test events are posted after the swap, so that the program meets the swap while writing.
    bool events_after;
    End end;
};

class DatabaseFileMoved : public ::testing::TestWithParam<MovedCase> { };

TEST_P(DatabaseFileMoved, StopsAnsweringStoredAndLeavesNoLogForTheNextFile)
{
    auto const& test_case = GetParam();
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    auto database = data_dir / "vanto.db";
    {
        auto port = vanto::test_support::reserved_loopback_port();
        HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
        ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
        for (int index = 0; index < 3; ++index)
            ASSERT_EQ(post_test_event(port).value("ok", false), true);

        swap_file(test_case.swap, folder.path(), database);

        if (test_case.events_after) {
            for (int index = 0; index < 2; ++index) {
                auto reply = post_test_event(port);
                EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
                EXPECT_EQ(reply.value("error", ""), "database-file-moved") << reply.dump();
                EXPECT_NE(reply.value("message", "").find(database.string()), std::string::npos) << reply.dump();
            }
            // Said once in the log, naming the file, however many events meet it.
            auto log = read_file(data_dir / "overlay-server.log");
            EXPECT_EQ(occurrences(log,
                          fmt::format("live events: the database file {} was removed or replaced", database.string())),
                1u)
                << log;
        }
        if (test_case.end == End::Quit) {
            EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
        } else {
            program.kill_now();
        }
    }

    // The next start takes events into the file that is there now, and that file holds
    // nothing of the old log: only the new event, and the other database's own row.
    {
        auto port = vanto::test_support::reserved_loopback_port();
        HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
        ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
        EXPECT_EQ(post_test_event(port).value("ok", false), true) << program.output();
        EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    }
    EXPECT_EQ(query_text(database, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(database, "SELECT COUNT(*) FROM live_events"), "1");
    if (test_case.swap == Swap::Replace) {
        EXPECT_EQ(query_text(database, "SELECT text FROM note"), "other");
    }
}

INSTANTIATE_TEST_SUITE_P(Swaps, DatabaseFileMoved,
    ::testing::Values(MovedCase { "removed_while_writing", Swap::Remove, true, End::Quit },
        MovedCase { "replaced_while_writing_then_killed", Swap::Replace, true, End::Kill },
        MovedCase { "replaced_without_a_write_after", Swap::Replace, false, End::Quit }),
    [](auto const& info) { return std::string(info.param.name); });

// The Dock's and the overlays' reads once the file went from its path, before any of them had
// read and again after an event the program could only keep in memory: each answers what was
// stored before, the feed with the new event too, and none answers SQLite's own words.
class DatabaseFileMovedReads : public ::testing::TestWithParam<Swap> { };

TEST_P(DatabaseFileMovedReads, AnswerWhatTheProgramStillHas)
{
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
    ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
    struct Write {
        char const* method;
        char const* target;
        char const* body;
    };
    for (auto const& write : { Write { "PUT", "/api/state?sid=s1", R"({"mark":"before the move"})" },
             Write { "PUT", "/api/overlay/config", R"({"sid":"s1","overlayId":"chat","cfg":"main","config":{"c":1}})" },
             Write { "POST", "/api/song-requests", R"({"title":"Lagu Satu"})" } }) {
        auto reply = send(port, write.method, write.target, write.body);
        ASSERT_TRUE(reply && reply->status == 200) << write.target;
    }
    for (int index = 0; index < 3; ++index)
        ASSERT_EQ(post_test_event(port).value("ok", false), true);

    swap_file(GetParam(), folder.path(), data_dir / "vanto.db");

    struct Read {
        char const* target;
        char const* shown;
    };
    Read const reads[] = {
        { "/api/tiktok/messages", R"("giftName":"Gift")" },
        { "/api/state?sid=s1", R"("mark":"before the move")" },
        { "/api/overlay/config?sid=s1&overlayId=chat&cfg=main", R"("config":{"c":1})" },
        { "/api/song-requests", "Lagu Satu" },
        { "/api/song-requests/settings", R"("maxList")" },
    };
    for (std::size_t events : { 3u, 4u }) {
        if (events == 4u) {
            auto reply = post_test_event(port);
            EXPECT_EQ(reply.value("error", ""), "database-file-moved") << reply.dump();
        }
        for (auto const& read : reads) {
            SCOPED_TRACE(fmt::format("{} with {} events", read.target, events));
            auto reply = send(port, "GET", read.target, "");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200) << reply->body;
            EXPECT_NE(reply->body.find(read.shown), std::string::npos) << reply->body;
            EXPECT_EQ(reply->body.find("disk I/O error"), std::string::npos) << reply->body;
        }
        auto feed_reply = send(port, "GET", "/api/tiktok/messages", "");
        ASSERT_TRUE(feed_reply);
        auto feed = nlohmann::json::parse(feed_reply->body, nullptr, false);
        EXPECT_EQ(feed.value("latestSeq", 0), static_cast<int>(events)) << feed.dump();
        EXPECT_EQ(feed.value("messages", nlohmann::json::array()).size(), events) << feed.dump();
    }
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, DatabaseFileMovedReads, ::testing::Values(Swap::Remove, Swap::Rename, Swap::Replace), [](auto const& info) {
        switch (info.param) {
        case Swap::Remove:
            return std::string("removed");
        case Swap::Rename:
            return std::string("renamed_away");
        case Swap::Replace:
            return std::string("replaced");
        }
        return std::string();
    });

}
