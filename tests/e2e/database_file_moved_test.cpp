// The built program, headless, while its database file is removed or replaced under it: test
// events are no longer answered as stored, the reply and the log name the file, and the next
// start finds nothing of the old write-ahead log in the file that is there now.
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

nlohmann::json post_test_event(std::uint16_t port)
{
    std::string body = R"({"target":"gift-alert"})";
    auto reply = vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port,
        fmt::format("POST /api/tiktok/test HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            port, body.size(), body)));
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

enum class Swap { Remove, Replace };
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
        auto port = vanto::test_support::free_loopback_port();
        HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
        ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
        for (int index = 0; index < 3; ++index)
            ASSERT_EQ(post_test_event(port).value("ok", false), true);

        if (test_case.swap == Swap::Remove)
            fs::remove(database);
        else
            fs::rename(vanto::test_support::other_database(folder.path()), database);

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
        auto port = vanto::test_support::free_loopback_port();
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

}
