// The built program, headless, while another process (a database browser, a backup tool)
// holds a write transaction on its database file and a write of ours waits for it: polls,
// stored documents and pages answer at once, the write waits as it must, a quit ends the
// program within 2 s with the waiting write answered, and a clear that gives up changes nothing.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"
#include "support/write_hold.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanto::test_support::HeadlessProgram;
using vanto::test_support::HttpReply;
using vanto::test_support::identity_is_stored;
using vanto::test_support::WriteHold;

// A failure limit, far above what a poll takes, far below the 5 s a write waits for the file.
constexpr auto POLL_LIMIT = 500ms;
// How long after a read's answer a write's answer may come and still be taken for one the read
// waited behind: both are sent as the write's wait ends.
constexpr auto BEHIND_WRITE = 100ms;
constexpr auto QUIT_LIMIT = 2s;

std::optional<HttpReply> exchange(
    std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {})
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
                    "{}\r\nConnection: close\r\n\r\n{}",
            method, target, port, body.size(), body)));
}

nlohmann::json body_of(std::optional<HttpReply> const& reply)
{
    return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
}

// The seqs of the events a messages reply lists, oldest first.
std::vector<std::int64_t> listed_seqs(nlohmann::json const& reply)
{
    std::vector<std::int64_t> seqs;
    for (auto const& event : reply.value("messages", nlohmann::json::array()))
        seqs.push_back(event.value("seq", std::int64_t { -1 }));
    return seqs;
}

// The seqs of the rows in the file, read once the program is gone.
std::vector<std::int64_t> stored_seqs(fs::path const& file)
{
    std::vector<std::int64_t> seqs;
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(connection, "SELECT seq FROM live_events ORDER BY seq", -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(connection);
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        seqs.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return seqs;
}

class DatabaseHeld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
        // One event stored before the hold: the session and its rows exist.
        ASSERT_EQ(
            body_of(exchange(port, "POST", "/api/tiktok/test", R"({"target":"chat-box"})")).value("ok", false), true);
    }

    // A test event posted while the file is held: the reply comes once its write is done with.
    std::future<std::optional<HttpReply>> post_waiting_event()
    {
        return std::async(std::launch::async,
            [port = port] { return exchange(port, "POST", "/api/tiktok/test", R"({"target":"gift-alert"})"); });
    }

    // Waits until the posted event shows in the messages poll: it is then numbered and its
    // write waits for the file.
    bool event_is_waiting(std::int64_t seq)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (body_of(exchange(port, "GET", "/api/tiktok/messages")).value("latestSeq", 0) >= seq)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A test event whose write waits for the held file, numbered `seq`.
    struct WaitingWrite {
        std::future<std::optional<HttpReply>> reply;
        std::int64_t seq = 0;

        bool ended() const { return reply.wait_for(0s) == std::future_status::ready; }
    };

    // Posts a test event while the file is held, and waits until its write waits for the file.
    void post_waiting_write(WaitingWrite& write)
    {
        write.reply = post_waiting_event();
        ++write.seq;
        ASSERT_TRUE(event_is_waiting(write.seq)) << program.output();
    }

    // A write that waits for the file from now: `write` itself, or a new one once its wait (5 s,
    // which a slow machine's reads may outlast) has ended.
    void keep_waiting(WaitingWrite& write)
    {
        if (write.ended())
            post_waiting_write(write);
    }

    // GET `target`, answered while a test event's write waits for the held file: the fault looked
    // for is a read queued behind that write, answered only as the write's wait ends. An answer
    // that came as a write ended is not taken: the read is asked again beside a new write, a few
    // times, so that however slow the machine, only a read that always waits for the write fails.
    std::optional<HttpReply> read_beside(WaitingWrite& write, std::string_view target)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            keep_waiting(write);
            auto reply = exchange(port, "GET", target);
            if (write.reply.wait_for(BEHIND_WRITE) != std::future_status::ready)
                return reply;
        }
        ADD_FAILURE() << target << " was answered only as the waiting write ended, four times";
        return std::nullopt;
    }

    // A test event that must be stored; answers its seq.
    std::int64_t post_stored_event(std::uint16_t to)
    {
        auto reply = body_of(exchange(to, "POST", "/api/tiktok/test", R"({"target":"chat-box"})"));
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        return reply.value("latestSeq", std::int64_t { -1 });
    }

    vanto::test_support::TempDir folder;
    fs::path data_dir = folder.path() / "data";
    std::uint16_t port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program { { .binary = VANTO_BINARY, .data_dir = data_dir, .port = port } };
};

TEST_F(DatabaseHeld, PollsAndPagesAnswerAtOnceWhileAWriteWaitsForTheFile)
{
    WriteHold hold(data_dir / "vanto.db");
    WaitingWrite waiting { .reply = {}, .seq = 1 };
    ASSERT_NO_FATAL_FAILURE(post_waiting_write(waiting));

    // Round after round during the write's wait: the status and messages polls (rebuilt after
    // the new event, so they read the stored rows beside the waiting write) and a page.
    for (int round = 0; round < 5; ++round) {
        for (auto const* target : { "/api/tiktok/status", "/api/tiktok/messages?since=0", "/overlay/chat" }) {
            auto reply = read_beside(waiting, target);
            ASSERT_TRUE(reply) << target;
            EXPECT_EQ(reply->status, 200) << target;
        }
        std::this_thread::sleep_for(50ms);
    }
    auto messages = body_of(read_beside(waiting, "/api/tiktok/messages?since=0"));
    EXPECT_EQ(messages.value("latestSeq", 0), waiting.seq) << messages.dump();
    // The first event is counted from the file, the waiting ones beside it, as the feed lists them.
    EXPECT_EQ(messages["eventTotals"], nlohmann::json({ { "gift", waiting.seq - 1 }, { "message", 1 } }))
        << messages.dump();

    // Let go within the write's wait: the event is stored and its page told so.
    ASSERT_NO_FATAL_FAILURE(keep_waiting(waiting));
    hold.release();
    auto reply = waiting.reply.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(body_of(reply).value("ok", false), true) << reply->body;
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
}

// Every overlay page reads the dashboard state as it loads: the stored documents are read
// beside the waiting writes, never behind them, and show what was stored before the hold
// until a waiting write of one is done.
TEST_F(DatabaseHeld, StoredDocumentsAnswerAtOnceWhileWritesOfThemWait)
{
    ASSERT_EQ(exchange(port, "PUT", "/api/state", R"({"mark":"before"})")->status, 200);
    ASSERT_EQ(exchange(port, "PUT", "/api/overlay/config",
                  R"({"sid":"default","overlayId":"chat","cfg":"main","config":{"mark":"before"}})")
                  ->status,
        200);
    ASSERT_EQ(exchange(port, "POST", "/api/song-requests", R"({"title":"Lagu Sebelum"})")->status, 200);

    WriteHold hold(data_dir / "vanto.db");
    auto waiting = post_waiting_event();
    ASSERT_TRUE(event_is_waiting(2)) << program.output();
    // A write of the state waits behind the event's, for the same file.
    auto state_write = std::async(
        std::launch::async, [port = port] { return exchange(port, "PUT", "/api/state", R"({"mark":"after"})"); });

    struct Read {
        char const* target;
        std::function<bool(nlohmann::json const&)> shows_stored;
    };
    std::vector<Read> const reads {
        { "/api/state", [](auto const& d) { return d.value("mark", "") == "before"; } },
        { "/api/overlay/config?sid=default&overlayId=chat&cfg=main",
            [](auto const& d) { return d["config"].value("mark", "") == "before"; } },
        { "/api/song-requests", [](auto const& d) { return d["items"].size() == 1; } },
    };
    // Each twice (built, then as kept), beside the pages that load them.
    for (int round = 0; round < 2; ++round) {
        for (auto const& read : reads) {
            auto started = std::chrono::steady_clock::now();
            auto reply = exchange(port, "GET", read.target);
            auto took = std::chrono::steady_clock::now() - started;
            ASSERT_TRUE(reply) << read.target;
            EXPECT_EQ(reply->status, 200) << read.target << " " << reply->body;
            EXPECT_TRUE(read.shows_stored(body_of(reply))) << read.target << " " << reply->body;
            EXPECT_LT(took, POLL_LIMIT) << read.target << " took "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
        for (auto const* page : { "/", "/overlay/chat" }) {
            auto started = std::chrono::steady_clock::now();
            auto reply = exchange(port, "GET", page);
            ASSERT_TRUE(reply) << page;
            EXPECT_EQ(reply->status, 200) << page;
            EXPECT_LT(std::chrono::steady_clock::now() - started, POLL_LIMIT) << page;
        }
    }
    EXPECT_NE(state_write.wait_for(0s), std::future_status::ready) << "the state write did not wait for the file";

    // Let go: both writes are stored, and the next read of the state shows the new one.
    hold.release();
    auto event = waiting.get();
    ASSERT_TRUE(event);
    EXPECT_EQ(body_of(event).value("ok", false), true) << event->body;
    auto written = state_write.get();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 200) << written->body;
    EXPECT_EQ(body_of(exchange(port, "GET", "/api/state")).value("mark", ""), "after");
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
}

TEST_F(DatabaseHeld, QuitEndsWithinTwoSecondsAndAnswersTheWaitingWrite)
{
    WriteHold hold(data_dir / "vanto.db");
    auto waiting = post_waiting_event();
    ASSERT_TRUE(event_is_waiting(2)) << program.output();

    auto started = std::chrono::steady_clock::now();
    program.send_signal(SIGTERM);
    auto status = program.wait_for_end(QUIT_LIMIT + 1s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status) << "still running 3 s after SIGTERM\n" << program.output();
    EXPECT_LT(took, QUIT_LIMIT) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();

    // The page that posted the event hears that it is not stored instead of a bare close.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto reply = waiting.get();
    ASSERT_TRUE(reply) << "the waiting write was closed without a reply";
    auto document = body_of(reply);
    EXPECT_EQ(document.value("ok", true), false) << reply->body;
    EXPECT_EQ(document.value("error", ""), "test-event-not-stored") << reply->body;
}

// A clear that gives up (the file stays held past the write's wait) leaves the feed, its
// numbering and the stored rows as they were: the next events go on from the last seq, a page
// polling since that seq gets them, and after a restart every event is there once. While it
// waits for the file, the polls and the status answer at once.
TEST_F(DatabaseHeld, AClearThatFailsChangesNothing)
{
    EXPECT_EQ(post_stored_event(port), 2);
    EXPECT_EQ(post_stored_event(port), 3);
    {
        WriteHold hold(data_dir / "vanto.db");
        auto clear = std::async(std::launch::async, [this] { return exchange(port, "POST", "/api/tiktok/clear"); });
        auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            for (auto const* target : { "/api/tiktok/status", "/api/tiktok/messages?since=0" }) {
                auto started = std::chrono::steady_clock::now();
                auto poll = exchange(port, "GET", target);
                auto took = std::chrono::steady_clock::now() - started;
                ASSERT_TRUE(poll) << target;
                EXPECT_EQ(poll->status, 200) << target;
                EXPECT_LT(took, POLL_LIMIT)
                    << target << " beside the clear took "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            }
            std::this_thread::sleep_for(50ms);
        }
        auto reply = clear.get();
        ASSERT_TRUE(reply) << program.output();
        EXPECT_EQ(reply->status, 500) << reply->body;
        EXPECT_NE(reply->body.find("database is locked"), std::string::npos) << reply->body;
    }
    EXPECT_EQ(post_stored_event(port), 4);
    EXPECT_EQ(post_stored_event(port), 5);

    auto const all = std::vector<std::int64_t> { 1, 2, 3, 4, 5 };
    auto messages = body_of(exchange(port, "GET", "/api/tiktok/messages?since=0"));
    EXPECT_EQ(listed_seqs(messages), all) << messages.dump();
    EXPECT_EQ(messages.value("clearSeq", -1), 0) << messages.dump();
    EXPECT_EQ(listed_seqs(body_of(exchange(port, "GET", "/api/tiktok/messages?since=3"))),
        (std::vector<std::int64_t> { 4, 5 }));
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    EXPECT_EQ(stored_seqs(data_dir / "vanto.db"), all);

    auto again_port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram again({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = again_port });
    ASSERT_TRUE(again.wait_until_listening(60s)) << again.output();
    EXPECT_EQ(listed_seqs(body_of(exchange(again_port, "GET", "/api/tiktok/messages?since=0"))), all);
    EXPECT_EQ(post_stored_event(again_port), 6);
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.output();
}

// After a restart the program knows nothing of the session yet: the first test events read the
// dock's session and its last seq beside the held file, and the session's record waits with
// their rows in the writer. Side by side, each answers within the stated wait of 5 s, as in the
// run before, never one after another; once the file is let go all of them are stored.
TEST_F(DatabaseHeld, TestEventsAfterARestartAnswerSideBySideWithinTheWait)
{
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    auto again_port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram again({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = again_port });
    ASSERT_TRUE(again.wait_until_listening(60s)) << again.output();
    {
        WriteHold hold(data_dir / "vanto.db");
        auto const posted = std::chrono::steady_clock::now();
        std::vector<std::future<std::pair<std::optional<HttpReply>, std::chrono::milliseconds>>> events;
        for (int index = 0; index < 4; ++index) {
            events.push_back(std::async(std::launch::async, [again_port, posted] {
                auto reply = exchange(again_port, "POST", "/api/tiktok/test", R"({"target":"gift-alert"})");
                return std::pair { std::move(reply),
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted) };
            }));
        }
        for (auto& event : events) {
            auto [reply, took] = event.get();
            ASSERT_TRUE(reply) << again.output();
            EXPECT_EQ(body_of(reply).value("error", ""), "test-event-store-timeout") << reply->body;
            // The wait is 5 s; one that waited behind another's would take 10 s or more.
            EXPECT_GE(took, 5s);
            EXPECT_LT(took, 8s) << took.count() << " ms";
        }
    }
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.output();
    EXPECT_EQ(stored_seqs(data_dir / "vanto.db"), (std::vector<std::int64_t> { 1, 2, 3, 4, 5 }));
}

// ---- Every GET route beside a held file ----

std::string client_uuid_in(nlohmann::json const& status)
{
    if (!status.is_object())
        return {};
    auto account = status.value("account", nlohmann::json::object());
    return account.is_object() ? account.value("clientUuid", "") : "";
}

std::string client_uuid_of(std::optional<HttpReply> const& reply) { return client_uuid_in(body_of(reply)); }

// Every GET route of the overlay server, the first settings status of a fresh data folder (which
// makes the installation's identity) among them, answers while the file is held and a test event
// waits: nothing a GET reads goes through the connection the waiting write holds, and the new
// identity is answered from memory and stored once the file is free.
TEST_F(DatabaseHeld, EveryGetRouteAnswersWhileAWriteWaitsForTheFile)
{
    // A stored song-request list limit, which the settings report.
    ASSERT_EQ(exchange(port, "PUT", "/api/preferences",
                  R"({"namespace":"app-rules","key":"song-request-playlist.maxList","value":3})")
                  ->status,
        200);

    WriteHold hold(data_dir / "vanto.db");
    WaitingWrite waiting { .reply = {}, .seq = 1 };
    ASSERT_NO_FATAL_FAILURE(post_waiting_write(waiting));

    struct Read {
        char const* target;
        int status;
        std::function<bool(nlohmann::json const&)> shows = [](auto const&) { return true; };
    };
    std::vector<Read> const reads {
        { "/api/settings/status", 200, [](auto const& d) { return client_uuid_in(d).size() == 36; } },
        { "/api/song-requests/settings", 200, [](auto const& d) { return d.value("maxList", 0) == 3; } },
        { "/api/state", 200 },
        { "/api/preferences?namespace=app-rules&key=song-request-playlist.maxList", 200,
            [](auto const& d) { return d.value("value", nlohmann::json::object()).value("value", 0) == 3; } },
        { "/api/tiktok/status", 200 },
        { "/api/tiktok/joins", 200 },
        { "/api/tiktok/events", 200 },
        { "/api/tiktok/messages", 200 },
        { "/api/gifts/catalog", 200 },
        { "/api/overlay/config?sid=default&overlayId=chat&cfg=main", 200 },
        { "/api/runtime/clients", 200 },
        { "/api/automation/hotkey-events", 200 },
        { "/api/automation/overlay-events", 200 },
        { "/api/song-requests", 200 },
        { "/api/youtube/queue", 200 },
        { "/api/youtube/player/visuals", 200 },
        { "/api/game/state", 200 },
        { "/api/releases/latest", 200 },
        { "/api/overlay-packages/catalog", 200 },
        { "/api/overlay-packages/session?token=unknown", 403 },
        { "/api/notif-sound/proxy", 400 },
        { "/api/youtube/audio/abcdefghijk.m4a", 404 },
        { "/api/youtube/thumb/abcdefghijk.jpg", 404 },
        { "/api/overlay-packages/assets/some-package/1.0.0/index.html", 404 },
        { "/api/uploads/none.png", 400 },
        { "/api/static-overlay/asset/none", 404 },
    };
    std::string identity;
    // Each twice: the first settings status makes the identity, the second answers it again.
    for (int round = 0; round < 2; ++round) {
        for (auto const& read : reads) {
            auto reply = read_beside(waiting, read.target);
            if (!reply) {
                ADD_FAILURE() << read.target << " got no answer beside the waiting write";
                continue;
            }
            EXPECT_EQ(reply->status, read.status) << read.target << " " << reply->body;
            EXPECT_TRUE(read.shows(body_of(reply))) << read.target << " " << reply->body;
            if (std::string_view(read.target) == "/api/settings/status") {
                if (identity.empty())
                    identity = client_uuid_of(reply);
                EXPECT_EQ(client_uuid_of(reply), identity);
            }
        }
    }
    EXPECT_FALSE(identity_is_stored(data_dir / "vanto.db"));

    // Let go: the event and the identity are stored, and the identity is the one answered.
    ASSERT_NO_FATAL_FAILURE(keep_waiting(waiting));
    hold.release();
    auto event = waiting.reply.get();
    ASSERT_TRUE(event);
    EXPECT_EQ(body_of(event).value("ok", false), true) << event->body;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!identity_is_stored(data_dir / "vanto.db") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(identity_is_stored(data_dir / "vanto.db")) << program.output();
    EXPECT_EQ(client_uuid_of(exchange(port, "GET", "/api/settings/status")), identity);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();

    auto again_port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram again({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = again_port });
    ASSERT_TRUE(again.wait_until_listening(60s)) << again.output();
    EXPECT_EQ(client_uuid_of(exchange(again_port, "GET", "/api/settings/status")), identity);
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.output();
}

// A page's change taken while the file is held: answered at once as kept, shown by the next read,
// left in the journal by a quit that ends within its wait, and stored by the next start, which
// listens first and shows it meanwhile.
TEST_F(DatabaseHeld, AChangeKeptAtQuitIsStoredByTheNextStart)
{
    ASSERT_EQ(exchange(port, "PUT", "/api/state", R"({"title":"old","other":1})")->status, 200);
    WriteHold hold(data_dir / "vanto.db");
    auto started = std::chrono::steady_clock::now();
    auto taken = exchange(port, "PATCH", "/api/state", R"({"page":"p1","seq":1,"patch":{"title":"E1"}})");
    ASSERT_TRUE(taken) << program.output();
    EXPECT_EQ(taken->status, 202) << taken->body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(body_of(exchange(port, "GET", "/api/state")), nlohmann::json({ { "title", "E1" }, { "other", 1 } }));
    EXPECT_EQ(body_of(exchange(port, "GET", "/api/state/kept")),
        nlohmann::json({ { "ok", true }, { "kept", 1 }, { "held", true } }));

    started = std::chrono::steady_clock::now();
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    // The quit's wait for the kept change, 3 s, and no more than a second on top.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_GT(fs::file_size(data_dir / "state-journal"), 0u);
    hold.release();

    auto again_port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram again({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = again_port });
    ASSERT_TRUE(again.wait_until_listening(60s)) << again.output();
    EXPECT_EQ(
        body_of(exchange(again_port, "GET", "/api/state")), nlohmann::json({ { "title", "E1" }, { "other", 1 } }));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (body_of(exchange(again_port, "GET", "/api/state/kept")).value("kept", -1) != 0
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(body_of(exchange(again_port, "GET", "/api/state/kept")),
        nlohmann::json({ { "ok", true }, { "kept", 0 }, { "held", false } }));
    EXPECT_EQ(fs::file_size(data_dir / "state-journal"), 0u) << again.output();
    EXPECT_EQ(
        body_of(exchange(again_port, "GET", "/api/state")), nlohmann::json({ { "title", "E1" }, { "other", 1 } }));
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.output();
}

// A start beside a file still held: the journal's change is shown at once and stored by the
// program itself once the file is let go, with no request asking for it.
TEST_F(DatabaseHeld, AStartBesideAHeldFileKeepsTheJournalsChangeUntilTheFileFrees)
{
    ASSERT_EQ(exchange(port, "PUT", "/api/state", R"({"title":"old"})")->status, 200);
    WriteHold hold(data_dir / "vanto.db");
    ASSERT_EQ(exchange(port, "PATCH", "/api/state", R"({"page":"p1","seq":1,"patch":{"title":"E1"}})")->status, 202);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();

    auto again_port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram again({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = again_port });
    ASSERT_TRUE(again.wait_until_listening(60s)) << again.output();
    EXPECT_EQ(body_of(exchange(again_port, "GET", "/api/state")), nlohmann::json({ { "title", "E1" } }));
    // Held once the keeper's first try, which the start no longer waits for, has met the hold.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!body_of(exchange(again_port, "GET", "/api/state/kept")).value("held", false)
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(body_of(exchange(again_port, "GET", "/api/state/kept")),
        nlohmann::json({ { "ok", true }, { "kept", 1 }, { "held", true } }));

    hold.release();
    deadline = std::chrono::steady_clock::now() + 30s;
    while (body_of(exchange(again_port, "GET", "/api/state/kept")).value("kept", -1) != 0
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fs::file_size(data_dir / "state-journal"), 0u) << again.output();
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.output();
}

}
