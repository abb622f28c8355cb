#pragma once

#include "live_client/blocking_work.hpp"
#include "live_session/live_session_app.hpp"
#include "live_session/live_session_state.hpp"
#include "store/database.hpp"
#include "support/break_lock.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vanto::live_session::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t START_MS = 1'765'000'000'000;

struct EmittedEvent {
    std::string name;
    Json payload;
};

// The parts the shell would hand the live session: the TikTok state, a real database in a
// temporary folder, the cipher, a manual clock and a log that keeps its lines.
struct SessionParts {
    SessionParts(store::Database database, store::LocalKey const& key, std::shared_ptr<Clock const> clock)
        : tiktok(set_tiktok_disconnected(*clock), TIKTOK_STATE_LOCK_FAILED, LockRank::TikTok)
        , db(std::move(database), store::DATABASE_LOCK_FAILED, LockRank::Database)
        , reads(store::guarded_reader_beside(db))
        , cipher(key)
        , clock(std::move(clock))
    {
    }

    Guarded<TikTokState> tiktok;
    Guarded<store::Database> db;
    std::unique_ptr<Guarded<store::Database>> reads;
    store::PayloadCipher const cipher;
    std::shared_ptr<Clock const> clock;
    store::LogSink const log = [](std::string const&) {};
};

// The session's state over its own parts, a manual clock, an async runtime thread, and an
// app handle whose emitted events and detections are recorded.
class SessionHarness {
public:
    explicit SessionHarness(LiveSessionAppOptions options = {})
        : clock(std::make_shared<ManualClock>(START_MS))
        , m_work(asio::make_work_guard(io))
    {
        std::random_device random;
        folder = fs::temp_directory_path()
            / ("vanto-live-session-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(folder);
        auto database = store::open_database(folder / "vanto.db");
        if (!database)
            throw std::runtime_error(database.error().text());
        store::LocalKey key {};
        key.fill(9);
        auto parts = std::make_shared<SessionParts>(std::move(*database), key, clock);
        state = std::make_shared<LiveSessionState const>(LiveSessionState { .tiktok = parts->tiktok,
            .db = parts->db,
            .cipher = parts->cipher,
            .clock = parts->clock,
            .log = parts->log,
            .owner = parts,
            .reads = parts->reads.get() });
        // Durability is not under test here; skipping the syncs keeps the suite fast.
        if (auto locked = state->db.lock())
            (void)(*locked)->execute("PRAGMA synchronous=OFF");
        options.emit = [this](std::string_view name, Json const& payload) -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_emitted.push_back({ std::string(name), payload });
            return {};
        };
        options.detect_song_request = [this](Json const& payload) -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_detected.push_back(payload);
            return fail_message("detection failures are ignored");
        };
        app = make_live_session_app(state, io.get_executor(), std::move(options));
        m_runner = std::thread([this] { io.run(); });
    }

    ~SessionHarness()
    {
        m_work.reset();
        io.stop();
        if (m_runner.joinable())
            m_runner.join();
        live::finish_blocking_work(io);
        app.reset();
        state.reset();
        std::error_code error;
        fs::remove_all(folder, error);
    }

    std::vector<EmittedEvent> emitted()
    {
        std::lock_guard lock(m_mutex);
        return m_emitted;
    }
    std::vector<Json> detected()
    {
        std::lock_guard lock(m_mutex);
        return m_detected;
    }

    // Reads the state under its lock.
    template<class Body> auto with_state(Body body)
    {
        auto locked = state->tiktok.lock();
        if (!locked)
            throw std::runtime_error("TikTok state lock failed.");
        return body(**locked);
    }

    // Makes the session active under `session_key`, as a connect would, without a task.
    void activate(std::string session_key = "budi-1")
    {
        with_state([&](TikTokState& tiktok) {
            tiktok.active = true;
            tiktok.status = "connected";
            tiktok.liveSessionKey = session_key;
        });
    }

    // Waits (bounded) until `done` holds; the async runtime works meanwhile.
    static bool wait_until(std::function<bool()> const& done)
    {
        for (int i = 0; i < 10'000; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    void sql(char const* text)
    {
        auto database = state->db.lock();
        ASSERT_TRUE(database.has_value());
        ASSERT_TRUE((*database)->execute(text).has_value());
    }

    // Waits until the events handed to the writer are stored, as reading the database
    // right after them needs.
    void flush_events()
    {
        auto flushed = app->event_writer->flush();
        ASSERT_TRUE(flushed.has_value()) << flushed.error().text();
    }

    // Counts after the waiting events are stored.
    std::int64_t count_rows(std::string const& sql_text)
    {
        flush_events();
        auto database = state->db.lock();
        auto statement = (*database)->prepare(sql_text);
        if (!statement || !statement->step().value_or(false))
            return -1;
        return statement->column_int64(0);
    }

    fs::path folder;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<LiveSessionState const> state;
    asio::io_context io;
    LiveSessionHandle app;

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_runner;
    std::mutex m_mutex;
    std::vector<EmittedEvent> m_emitted;
    std::vector<Json> m_detected;
};

using test_support::break_lock;

}
