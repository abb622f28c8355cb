// The built program, headless, with a live session on the loopback live service, 20 pages
// polling its messages and test events arriving, is sent SIGTERM: it must end with status 0
// within 2 s, through its destructors, with every event it acknowledged stored.
#include "common/json.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace vanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::PushStep;
using Kind = PushStep::Kind;

// Proves that acknowledged events survive a shutdown by comparing two sets of sequence numbers:
// those the client side was given over HTTP and those SQLite finds in the database file
// afterwards. The test first brings up a live session and collects its chat seqs, then starts page
// threads that share the stop flag, a poll counter and a mutex-guarded set of acknowledged seqs.
// The signal goes out while these threads still send requests, and they are joined only after the
// wait for the process. The database is read last, once an exit status has been obtained.
constexpr int POLLING_PAGES = 20;
constexpr int POSTING_PAGES = 2;
// The failure message for a missing status spells out this limit as text, so change both together.
constexpr auto SHUTDOWN_LIMIT = 2s;

// The JSON body of a 200 reply, else null.
Json exchange(std::uint16_t port, std::string_view method, std::string_view path, std::string_view body = {})
{
    auto reply = test_support::parse_http_reply(test_support::http_exchange(port,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
                    "{}\r\nConnection: close\r\n\r\n{}",
            method, path, port, body.size(), body)));
    if (!reply || reply->status != 200)
        return nullptr;
    // With exceptions turned off, a malformed body gives a discarded value instead of a throw;
    // is_object() is false for it as well as for null, so callers need only that one test.
    return Json::parse(reply->body, nullptr, false);
}

// The seqs of one event type stored in the file, read by SQLite after the program is gone.
std::set<std::int64_t> stored_seqs(fs::path const& database_file, std::string_view event_type)
{
    std::set<std::int64_t> seqs;
    sqlite3* connection = nullptr;
    // Read-only mode does not create a missing file, so an absent database is reported as a
    // failure instead of being read as an empty one.
    if (sqlite3_open_v2(database_file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << database_file;
        // SQLite usually hands back a connection even when opening fails, and it still has to be
        // closed.
        sqlite3_close(connection);
        return seqs;
    }
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(connection, "SELECT seq FROM live_events WHERE event_type = ?1", -1, &statement, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(connection);
    // A failed prepare leaves the statement null and EXPECT_EQ does not return, hence the null
    // checks here and in the loop. The length is passed because a string_view need not end in a
    // zero byte.
    if (statement)
        sqlite3_bind_text(statement, 1, event_type.data(), static_cast<int>(event_type.size()), SQLITE_TRANSIENT);
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        seqs.insert(sqlite3_column_int64(statement, 0));
    // The statement must be finalized before the close, which would otherwise refuse with
    // SQLITE_BUSY.
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return seqs;
}

// Wanted seqs that are not stored, in ascending order: {3, 4, 7} against {3, 7, 9} gives {4}.
// Extra stored seqs are ignored, since an event may be stored without its reply having reached a
// page.
std::vector<std::int64_t> missing_from(std::set<std::int64_t> const& wanted, std::set<std::int64_t> const& stored)
{
    std::vector<std::int64_t> missing;
    for (auto seq : wanted) {
        if (!stored.contains(seq))
            missing.push_back(seq);
    }
    return missing;
}

TEST(Shutdown, TerminationEndsTheBusyProgramWithStatusZeroAndEveryAcknowledgedEventStored)
{
    fakes::TestCertificates certificates;
    fakes::FakeWebServer web(certificates, fakes::live_room_web_route);
    fakes::ScriptedResponse traffic;
    traffic.messages = {
        { "WebcastChatMessage", fakes::chat_payload("ani", "halo semua") },
        { "WebcastChatMessage", fakes::chat_payload("budi", "mantap") },
    };
    // The room stays open and quiet after its first messages: the session is still running
    // when the program is told to end.
    fakes::PushScript script { std::nullopt,
        { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} }, { Kind::Send, fakes::msg_frame(traffic, true) },
            { Kind::Silence, {} } } };
    fakes::FakePushServer push(certificates, { script });

    test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = test_support::reserved_loopback_port();
    test_support::HeadlessProgram program({ .binary = VANTO_BINARY,
        .data_dir = data_dir,
        .port = port,
        .environment = {
            { "VANTO_LIVE_WEB_ORIGIN", web.origin() },
            { "VANTO_LIVE_WS_HOST", push.host() },
            { "VANTO_EXTRA_CA_FILE", certificates.ca_file() },
        } });
    ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();

    ASSERT_TRUE(exchange(port, "POST", "/api/tiktok/connect", R"({"username":"alice"})").is_object());
    std::set<std::int64_t> chat_seqs;
    // Repeated polls may return the same message; the set counts each seq once, so two means two
    // distinct chats.
    auto chats_arrived = [&] {
        auto polled = exchange(port, "GET", "/api/tiktok/messages");
        if (!polled.is_object() || !polled["messages"].is_array())
            return false;
        for (auto const& message : polled["messages"]) {
            if (message.value("eventType", "") == "message")
                chat_seqs.insert(message["seq"].get<std::int64_t>());
        }
        return chat_seqs.size() >= 2;
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!chats_arrived() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    // The loop ends at two or more, or at the deadline; this check rejects both too few and too
    // many.
    ASSERT_EQ(chat_seqs.size(), 2u) << program.output();

    std::atomic<bool> stop = false;
    std::atomic<int> polls = 0;
    std::mutex mutex;
    std::set<std::int64_t> acknowledged;
    std::vector<std::thread> pages;
    for (int index = 0; index < POLLING_PAGES; ++index) {
        pages.emplace_back([&] {
            while (!stop) {
                if (exchange(port, "GET", "/api/tiktok/messages?limit=50").is_object())
                    ++polls;
            }
        });
    }
    for (int index = 0; index < POSTING_PAGES; ++index) {
        pages.emplace_back([&] {
            while (!stop) {
                // Acknowledged: a whole 200 reply that says ok and names its seq.
                auto reply = exchange(port, "POST", "/api/tiktok/test", R"({"target":"gift-alert"})");
                // The object check comes first because value() throws on other JSON types, and an
                // exception leaving a thread would end the whole test process.
                if (!reply.is_object() || reply.value("ok", false) != true || !reply["latestSeq"].is_number_integer())
                    continue;
                std::lock_guard lock(mutex);
                acknowledged.insert(reply["latestSeq"].get<std::int64_t>());
            }
        });
    }
    auto acknowledged_count = [&] {
        std::lock_guard lock(mutex);
        return acknowledged.size();
    };
    deadline = std::chrono::steady_clock::now() + 30s;
    // Both thresholds must be met before the signal: 100 acknowledgements with 150 polls keeps
    // waiting, up to the deadline.
    while ((acknowledged_count() < 100 || polls < 200) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);

    program.send_signal(SIGTERM);
    auto status = program.wait_for_end(SHUTDOWN_LIMIT);
    // Set only after the wait, so requests keep coming during the shutdown. The joins precede the
    // ASSERT lines because an early return with joinable threads would call std::terminate.
    stop = true;
    for (auto& page : pages)
        page.join();

    ASSERT_TRUE(status.has_value()) << "still running 2 s after SIGTERM\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << program.output();
    // The -1 stands in when there is no exit code, so death by a signal cannot pass as status 0.
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.output();
    // Keeps the storage check from passing on few or no events when the load loop ran into its
    // deadline. No lock is needed once the threads are joined.
    ASSERT_GE(acknowledged.size(), 100u) << program.output();
    EXPECT_GE(polls.load(), 200);

    auto lost = missing_from(acknowledged, stored_seqs(data_dir / "vanto.db", "gift"));
    // The streamed message is evaluated only on failure, so front() is not reached when the vector
    // is empty.
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size()
                              << " acknowledged test events are missing, the first " << lost.front();
    // The live session's chat, which the pages saw, was stored too.
    EXPECT_TRUE(missing_from(chat_seqs, stored_seqs(data_dir / "vanto.db", "message")).empty());
}

}
}
