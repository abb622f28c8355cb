/*
 * Follows a TikTok session from the typed username through connect, the running session task and
 * disconnect. Most tests put their own start_client into LiveSessionAppOptions, so the session
 * task runs against scripted events, a chosen error or a loopback server. connect_tiktok_body
 * answers while that task is still starting, so the tests poll with wait_until and touch
 * TikTokState inside with_state. The generation number in that state ties a task to its session: a
 * task holding an older number must leave the state alone.
 */
#include "fakes/loopback_server.hpp"
#include "live_client/room_lookup.hpp"
#include "live_session/connect.hpp"
#include "live_session/message_path.hpp"
#include "live_session/session_end.hpp"
#include "room_events.hpp"
#include "store/live_event_writer.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace vanto::live_session {
namespace {

using namespace testing;

TEST(UsernameParser, Table)
{
    struct Case {
        char const* typed;
        char const* expected;
    };
    std::vector<Case> cases {
        { "  @@budi ", "budi" },
        { " @ @ ", "" },
        { "https://www.tiktok.com/@Budi.Live/live?lang=id", "Budi.Live" },
        { "HTTPS://WWW.TIKTOK.COM/@BUDI/LIVE", "BUDI" },
        { "tiktok.com/@ani#x", "ani" },
        { "https://www.tiktok.com/@", "" },
        { "budi/", "budi" },
        { "budi/LIVE", "budi" },
        { "https://m.tiktok.com/@budi?x=1", "https://m.tiktok.com/@budi" },
        { "http://tiktok.com/@nama_1", "nama_1" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(parse_tiktok_username(test.typed), test.expected) << test.typed;
}

// Checks that the disconnect waits for the event writer to finish: its reply may come only when
// all 300 queued events are in the database.
TEST(ConnectAndDisconnect, DisconnectAnswersOnceTheEventsAreStored)
{
    SessionHarness harness;
    harness.activate("budi-1");
    auto& app = *harness.app;
    // Once the dock record names the session, events need the database only through the
    // writer. Another thread holds the database lock, so the events wait, and lets go while
    // the disconnect is under way.
    ASSERT_TRUE(record_active_dock_session(app, "budi-1", "", DockRecordWriter::User).has_value());
    // The two flags order the threads: holding tells this thread that the lock is taken, and
    // release tells the holder to give it up. They are atomic because they are written and read on
    // different threads.
    std::atomic<bool> holding { false };
    std::atomic<bool> release { false };
    std::thread holder([&] {
        // The lock lives as long as this local, so it is given back when the loop below sees
        // release and the lambda returns.
        auto held = harness.state->db.lock();
        holding = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Without this wait the first events could be stored before the holder has the lock, and the
    // count of 300 waiting events below would not be certain.
    while (!holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 300; ++i)
        emit_tiktok_message(app, "like", nullptr, "menyukai live", Json::object());
    // Reaching this line also shows that emitting does not need the database lock. The release
    // comes later from this same test, so an emit that waited for the lock would hang here.
    EXPECT_EQ(app.event_writer->waiting(), 300u);
    // The release needs its own thread, because this one is blocked inside the disconnect. The 50
    // ms pause gives the disconnect time to start while the events are still held up.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    ASSERT_TRUE(disconnect_tiktok_body(harness.app).has_value());
    holder.join();
    releaser.join();
    EXPECT_EQ(app.event_writer->waiting(), 0u);
    auto database = harness.state->db.lock();
    // A count of 300 shows that no event was lost or stored twice, and a highest seq of 300 shows
    // that the numbering of the session did not run past its events.
    auto rows = (*database)->prepare("SELECT COUNT(*), MAX(seq) FROM live_events WHERE live_session_id = 'budi-1'");
    ASSERT_TRUE(rows->step().value());
    EXPECT_EQ(rows->column_int64(0), 300);
    EXPECT_EQ(rows->column_int64(1), 300);
}

// A started client whose events come from a script: each is handed over only when the
// session task takes it (an unbuffered channel), then the channel ends unless kept open.
asio::awaitable<live::LiveResult<live::LiveClientHandle>> scripted_client(
    std::vector<webcast::LiveEvent> script, bool keep_open = false)
{
    auto executor = co_await asio::this_coro::executor;
    // A capacity of 0 makes each send wait for its receiver, so no event runs ahead of the session
    // task.
    auto channel = std::make_shared<live::LiveEventChannel>(executor, 0);
    // The feeder takes its data as parameters and captures nothing. Parameters are kept in the
    // coroutine's own frame, while captures would live in the lambda object, which is gone when
    // this function returns and the feeder is still running.
    auto feeder = [](std::shared_ptr<live::LiveEventChannel> channel, std::vector<webcast::LiveEvent> script,
                      bool keep_open) -> asio::awaitable<void> {
        for (auto& event : script) {
            // as_tuple delivers a failed send as a value instead of an exception, so a channel
            // closed by the receiving side ends the feeder quietly.
            auto [error] = co_await channel->async_send(
                boost::system::error_code {}, std::move(event), asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
        }
        if (!keep_open)
            channel->close();
    };
    // The feeder runs beside the session task on the same executor. Nobody waits for it, and its
    // own shared_ptr keeps the channel alive until it ends.
    asio::co_spawn(executor, feeder(channel, std::move(script), keep_open), asio::detached);
    co_return live::LiveClientHandle(channel, nullptr);
}

// Walks one session from disconnected through connecting and connected and back. The generation
// reads 1 once connected and 2 after the disconnect, so the refused blank name did not use one up.
TEST(ConnectAndDisconnect, StateTransitions)
{
    LiveSessionAppOptions options;
    options.start_client
        = [](live::LiveClientConfig config) -> asio::awaitable<live::LiveResult<live::LiveClientHandle>> {
        EXPECT_EQ(config.language, "id");
        EXPECT_EQ(config.region, "ID");
        EXPECT_EQ(config.max_retries, 8u);
        std::vector<webcast::LiveEvent> script;
        script.push_back(events::Connected { "room-1" });
        // The channel stays open so that the session remains connected until the test disconnects
        // it. A closed channel would end the task, and the wait for "connected" could miss its
        // moment.
        co_return co_await scripted_client(std::move(script), true);
    };
    SessionHarness harness(std::move(options));
    // A value set before the connect, to show further down that connecting does not reset it.
    harness.with_state([](TikTokState& state) { state.clearSeq = 7; });

    // A blank username is an ordinary reply with ok set to false and the current status, not an
    // error result, so value() is valid here.
    auto empty = connect_tiktok_body(harness.app, " @@ ").value();
    EXPECT_EQ(empty["ok"], false);
    EXPECT_EQ(empty["error"], "TikTok username wajib diisi.");
    EXPECT_EQ(empty["status"]["status"], "disconnected");

    auto reply = connect_tiktok_body(harness.app, "https://www.tiktok.com/@Budi/live").value();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["username"], "Budi");
    EXPECT_EQ(reply["status"]["status"], "connecting");
    // The session key is the parsed username, a hyphen and the start time in milliseconds. The
    // same key must be in the dock record by the time the reply arrives.
    EXPECT_EQ(reply["status"]["liveSessionKey"], "Budi-" + std::to_string(testing::START_MS));
    EXPECT_EQ(get_active_dock_session(*harness.state).value(), "Budi-" + std::to_string(testing::START_MS));
    ASSERT_TRUE(SessionHarness::wait_until(
        [&] { return harness.with_state([](TikTokState& s) { return s.status == "connected"; }); }));
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.roomId, "room-1");
        EXPECT_EQ(state.generation, 1u);
        EXPECT_EQ(state.clearSeq, 7);
    });

    // Disconnecting empties the room id but keeps the username.
    auto status = disconnect_tiktok_body(harness.app).value();
    EXPECT_EQ(status["status"], "disconnected");
    EXPECT_EQ(status["username"], "Budi");
    EXPECT_EQ(status["roomId"], "");
    // The old session's task ends at once, without another event from the server.
    ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.app->sessions.running() == 0; }));
    // An empty warning shows that the ending task did not report its closed channel over the state
    // the disconnect had already written.
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.generation, 2u);
        EXPECT_FALSE(state.active);
        EXPECT_EQ(state.lastWarning, "");
    });
}

// Three ways for a session to end without a disconnect call: the channel closes before Connected,
// it closes after Connected, or the client sends Disconnected with a reason. Each must leave its
// own warning.
TEST(ConnectAndDisconnect, SessionTaskEndsAndRecordsWhy)
{
    struct Case {
        std::vector<webcast::LiveEvent> script;
        char const* warning;
    };
    std::vector<Case> cases;
    // An empty script closes the channel at once, so the task never sees Connected.
    cases.push_back({ {}, CLOSED_BEFORE_CONNECTING_TEXT });
    {
        std::vector<webcast::LiveEvent> script;
        script.push_back(events::Connected { "r" });
        script.push_back(chat("hi"));
        cases.push_back({ std::move(script), ENDED_AFTER_CONNECTING_TEXT });
    }
    {
        std::vector<webcast::LiveEvent> script;
        script.push_back(events::Connected { "r" });
        // Reconnecting writes a warning of its own (2 seconds, attempt 1 of 8), and the reason in
        // the Disconnected event that follows must replace it.
        script.push_back(events::Reconnecting { 2, 1, 8 });
        script.push_back(events::Disconnected { "WebSocket closed by peer" });
        cases.push_back({ std::move(script), "Koneksi WebSocket ke TikTok gagal" });
    }
    for (auto& test : cases) {
        // Starting the client moves the script out of this shared vector, so each case's script
        // serves a single start.
        auto script = std::make_shared<std::vector<webcast::LiveEvent>>(std::move(test.script));
        LiveSessionAppOptions options;
        options.start_client
            = [script](live::LiveClientConfig) -> asio::awaitable<live::LiveResult<live::LiveClientHandle>> {
            co_return co_await scripted_client(std::move(*script));
        };
        SessionHarness harness(std::move(options));
        ASSERT_TRUE(connect_tiktok_body(harness.app, "budi").has_value());
        // The state is read only after the task has ended, because the final status and warning
        // are written as it finishes.
        ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.app->sessions.running() == 0; }));
        harness.with_state([&](TikTokState& state) {
            EXPECT_EQ(state.status, "disconnected");
            EXPECT_TRUE(state.lastWarning.starts_with(test.warning)) << state.lastWarning;
        });
    }
}

// The real client against a live service that takes the connection and never answers: the
// status gives the code that the pages say in the streamer's words, and the client's own line,
// which names its library, goes to the log whole.
TEST(ConnectAndDisconnect, AConnectTheServiceNeverAnswersIsToldByItsCodeAndLogged)
{
    // The handler keeps reading until the stream ends and writes nothing, so the client connects
    // and then waits until its own time-out. The server is declared before the harness and
    // therefore outlives it.
    fakes::LoopbackServer silent(fakes::UseTls::No, nullptr, [](fakes::FakeStream& stream, std::size_t) {
        while (stream.fill()) { }
    });
    // The log callback may run on another thread than the test, hence the mutex. It holds its own
    // shared_ptr, so the lines stay valid for as long as the callback exists.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto log = std::make_shared<Log>();
    LiveSessionAppOptions options;
    options.log = [log](std::string_view line) {
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(line);
    };
    // The configuration is a by-value copy, so the address and time-out can be changed here before
    // the real client starts with them. The origin is plain http to match UseTls::No.
    options.start_client = [port = silent.port()](live::LiveClientConfig config) {
        config.service.web_origin = fmt::format("http://127.0.0.1:{}", port);
        // The program waits 15 s for the service; the same time-out comes sooner here.
        config.timeout = std::chrono::seconds(1);
        return live::start_live_client(std::move(config));
    };
    SessionHarness harness(std::move(options));
    ASSERT_TRUE(connect_tiktok_body(harness.app, "budi").has_value());
    ASSERT_TRUE(SessionHarness::wait_until(
        [&] { return harness.with_state([](TikTokState& s) { return s.status == "error"; }); }));
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.lastError, CONNECT_TIMED_OUT_CODE); });
    // Declared after the harness, so the lock is released before the harness is destroyed and a
    // line logged during shutdown cannot block on it.
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_TRUE(log->lines[0].starts_with(CONNECT_TIMED_OUT_LOG_PREFIX)) << log->lines[0];
    // Being longer than the prefix proves that the client's message follows it.
    EXPECT_GT(log->lines[0].size(), CONNECT_TIMED_OUT_LOG_PREFIX.size()) << "the client's own text is missing";
}

// Covers starts that fail, the text shown for each kind of error, and work that finishes after its
// session has been replaced.
TEST(ConnectAndDisconnect, FailedStartAndStaleGeneration)
{
    // Shared with the start_client lambda, which reads it at each start. Changing it between
    // connects lets one harness go through all the failures.
    auto outcome = std::make_shared<std::optional<live::LiveClientError>>(
        live::LiveClientError::host_not_online("no active room"));
    LiveSessionAppOptions options;
    options.start_client
        = [outcome](live::LiveClientConfig) -> asio::awaitable<live::LiveResult<live::LiveClientHandle>> {
        co_return std::unexpected(**outcome);
    };
    SessionHarness harness(std::move(options));
    harness.with_state([](TikTokState& state) { state.lastWarning = "old"; });
    ASSERT_TRUE(connect_tiktok_body(harness.app, "budi").has_value());
    ASSERT_TRUE(SessionHarness::wait_until(
        [&] { return harness.with_state([](TikTokState& s) { return s.status == "error"; }); }));
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.lastError, "Akun TikTok ditemukan, tapi live stream sedang offline.");
        EXPECT_FALSE(state.isConnecting);
        EXPECT_FALSE(state.active);
    });

    // The text is the expected beginning of lastError, so further detail may follow it.
    struct FailureCase {
        live::LiveClientError error;
        char const* text;
    };
    // Several errors share one text: an unknown user and a missing room id read the same, as do a
    // blocked device and a challenge page. A closed connection has no translated text here and
    // shows the client's own.
    std::vector<FailureCase> failures {
        { live::LiveClientError::user_not_found("budi"), "Room TikTok Live tidak ditemukan." },
        { live::LiveClientError::room_id_missing(), "Room TikTok Live tidak ditemukan." },
        { live::LiveClientError::host_not_online("no active room"),
            "Akun TikTok ditemukan, tapi live stream sedang offline." },
        { live::LiveClientError::device_blocked(), "TikTok menolak koneksi sementara." },
        { live::LiveClientError::http("challenge page returned"), "TikTok menolak koneksi sementara." },
        { live::LiveClientError::websocket("upgrade refused"),
            "Koneksi WebSocket ke TikTok gagal atau ditutup paksa." },
        { live::LiveClientError::connection_closed(), "connection closed" },
    };
    for (auto const& failure : failures) {
        *outcome = failure.error;
        (void)connect_tiktok_body(harness.app, "budi");
        // Connecting sets the status to "connecting" before it returns, so an "error" seen here
        // belongs to this case and not to the one before.
        ASSERT_TRUE(SessionHarness::wait_until(
            [&] { return harness.with_state([](TikTokState& s) { return s.status == "error"; }); }));
        harness.with_state(
            [&](TikTokState& state) { EXPECT_TRUE(state.lastError.starts_with(failure.text)) << state.lastError; });
    }

    // A start failure after a disconnect leaves the newer state alone.
    *outcome = live::LiveClientError::user_not_found("budi");
    // Connect and disconnect each move the generation on from 100, so the start belongs to an
    // older generation than the final state. Whether its failure arrives before or after the
    // disconnect, the outcome must be the same: disconnected, with no error.
    harness.with_state([](TikTokState& state) { state.generation = 100; });
    (void)connect_tiktok_body(harness.app, "budi");
    (void)disconnect_tiktok_body(harness.app);
    ASSERT_TRUE(SessionHarness::wait_until([&] { return harness.app->sessions.running() == 0; }));
    harness.with_state([](TikTokState& state) {
        EXPECT_EQ(state.status, "disconnected");
        EXPECT_EQ(state.lastError, "");
    });

    // Events of a replaced session are not mapped and its end changes nothing.
    harness.activate();
    // With the state at 200, a task holding 199 is stale, so finishing it must leave the status
    // "connected".
    harness.with_state([](TikTokState& state) { state.generation = 200; });
    EXPECT_FALSE(is_current_tiktok_session(*harness.app, 199));
    finish_tiktok_session(*harness.app, 199, true, std::nullopt);
    harness.with_state([](TikTokState& state) { EXPECT_EQ(state.status, "connected"); });
}

}
}
