// The built program is killed with SIGKILL while pages post test events; every test event
// whose reply reached its page must be in the database file it leaves behind.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int POSTING_THREADS = 16;

// The seq of an acknowledged test event: a whole 200 reply that says ok and names its seq.
std::optional<std::int64_t> post_test_event(std::uint16_t port)
{
    std::string body = R"({"target":"gift-alert"})";
    auto request
        = fmt::format("POST /api/tiktok/test HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            port, body.size(), body);
    auto reply = vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port, request));
    if (!reply || reply->status != 200)
        return std::nullopt;
    auto document = nlohmann::json::parse(reply->body, nullptr, false);
    if (!document.is_object() || document.value("ok", false) != true || !document.contains("latestSeq")
        || !document["latestSeq"].is_number_integer())
        return std::nullopt;
    return document["latestSeq"].get<std::int64_t>();
}

// The seqs stored in the file, read by SQLite itself after the program is gone (it replays the
// write-ahead log the program left).
std::set<std::int64_t> stored_seqs(fs::path const& database_file)
{
    std::set<std::int64_t> seqs;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(database_file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << database_file;
        sqlite3_close(connection);
        return seqs;
    }
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(
                  connection, "SELECT seq FROM live_events WHERE event_type = 'gift'", -1, &statement, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(connection);
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        seqs.insert(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return seqs;
}

TEST(AcknowledgedTestEvents, SurviveAKillOfTheProgram)
{
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    std::set<std::int64_t> acknowledged;
    // Each round restarts the program on the same folder, so that numbering goes on from what
    // the last kill left and a later round cannot hide an earlier loss.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        auto port = vanto::test_support::reserved_loopback_port();
        vanto::test_support::HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
        ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();

        auto earlier_last = acknowledged.empty() ? 0 : *acknowledged.rbegin();
        std::mutex mutex;
        std::set<std::int64_t> this_round;
        std::atomic<bool> stop = false;
        std::atomic<int> answered = 0;
        std::vector<std::thread> posters;
        for (int index = 0; index < POSTING_THREADS; ++index) {
            posters.emplace_back([&] {
                while (!stop) {
                    auto seq = post_test_event(port);
                    if (!seq)
                        continue;
                    std::lock_guard lock(mutex);
                    acknowledged.insert(*seq);
                    this_round.insert(*seq);
                    ++answered;
                }
            });
        }
        // Killed in full flow: some posts are answered, others are on their way in.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (answered < 200 * (round + 1) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
        program.kill_now();
        stop = true;
        for (auto& poster : posters)
            poster.join();
        ASSERT_GE(answered.load(), 200) << program.output();
        // The restarted program numbers on from what the file holds, so no seq is told twice.
        EXPECT_GT(*this_round.begin(), earlier_last);

        auto stored = stored_seqs(data_dir / "vanto.db");
        std::vector<std::int64_t> lost;
        for (auto seq : acknowledged) {
            if (!stored.contains(seq))
                lost.push_back(seq);
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged test events are missing, the first " << lost.front()
                                  << "; " << acknowledged.size() << " acknowledged, " << stored.size() << " stored";
    }
}

}
