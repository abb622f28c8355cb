// Events sealed and stored per second through the path the live session stores them on (the
// event writer: seal, rows and totals committed in batches, pruning every 250th seq), beside
// plain SQLite inserting rows of the same size into the same schema in the same run.

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "store/database.hpp"
#include "store/live_event_writer.hpp"
#include "store/sealed_payload.hpp"
#include "store/store_ref.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <sqlite3.h>
#include <string>

namespace {

using namespace vanto;
namespace fs = std::filesystem;

// Times two ways of storing the same number of events, each in its own fresh database file, and
// prints both rates with their ratio. The writer side has to run first, because it also returns
// the size of a sealed payload, which sets the blob size of the plain inserts. Both files get
// their schema from store::open_database and the same prefilled rows before their clock starts.
// Failures travel as exceptions to main, which prints them, removes the temporary folder in either
// case and returns 1.
constexpr int EVENTS = 20'000;
// Rows stored before timing, so that every prune has rows to delete.
constexpr int PREFILLED = 30'000;

// Only receivedAt and seq change from event to event. The user name, gift id, gift name, count 3
// and diamond count 1 are repeated as bound values in measure_plain, so a change here needs the
// same change there.
Json sample_payload(int seq)
{
    return Json {
        { "username", "penonton_setia" },
        { "nickname", "Penonton Setia" },
        { "receivedAt", 1'765'000'000'000 + seq },
        { "seq", seq },
        { "eventType", "gift" },
        { "message", "mengirim Mawar" },
        { "actions",
            { { "giftId", "5655" }, { "giftName", "Mawar" }, { "giftCount", 3 }, { "likeCount", 0 },
                { "giftImageUrl", "" }, { "diamondCount", 1 }, { "absent", false }, { "followed", false },
                { "shared", false }, { "debugEvent", "" } } },
    };
}

// The recursive query counts from 1 and adds one while i is below PREFILLED, so the last row has
// seq 30000. The rows belong to session 'old', which keeps their seq numbers apart from those of
// the timed session.
void prefill(sqlite3* connection)
{
    sqlite3_exec(connection,
        fmt::format("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO live_events(live_session_id, seq, event_type, received_at, payload) "
                    "SELECT 'old', i, 'chat', 1, zeroblob(300) FROM n; COMMIT;",
            PREFILLED)
            .c_str(),
        nullptr, nullptr, nullptr);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Measured {
    double events_per_second;
    std::size_t payload_bytes;
};

Measured measure_ours(fs::path const& path)
{
    auto opened = store::open_database(path);
    if (!opened)
        throw std::runtime_error(opened.error().text());
    // Done before the move below, while the handle can still be reached through opened.
    prefill(opened->handle());
    Guarded<store::Database> database(std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
    store::LocalKey key {};
    key.fill(0x5a);
    store::PayloadCipher cipher(key);
    SystemClock clock;
    store::LogSink log;
    store::StoreRef ref { .db = database, .cipher = cipher, .clock = clock, .log = log };

    auto payload_bytes = store::encrypt_payload(cipher, sample_payload(1)).value().size();
    // As a busy room stores them: every event handed to the writer, which commits in batches;
    // the time runs until the last one is on disk.
    auto start = std::chrono::steady_clock::now();
    {
        // The writer lives in an inner block, so its destruction also falls inside the measured
        // time. The cipher, clock, log and database it works with are declared outside and outlive
        // it.
        store::LiveEventWriter writer(ref);
        for (int seq = 1; seq <= EVENTS; ++seq) {
            writer.hand_over(store::PendingLiveEvent { .live_session_id = "bench-session",
                .seq = seq,
                .event_type = "gift",
                .payload = std::make_shared<Json const>(sample_payload(seq)),
                .handed_over_ms = 0,
                .payload_text = nullptr });
        }
        // A flush that reports an error throws, so no rate is returned for events that may not
        // have been stored.
        if (auto flushed = writer.flush(std::chrono::minutes(5)); !flushed)
            throw std::runtime_error(flushed.error().text());
    }
    return { EVENTS / seconds_since(start), payload_bytes };
}

double measure_plain(fs::path const& path, std::size_t payload_bytes)
{
    // The same schema and file settings, then one plain INSERT per row of the same size.
    (void)store::open_database(path).value();
    sqlite3* connection = nullptr;
    sqlite3_open(path.c_str(), &connection);
    prefill(connection);
    sqlite3_stmt* insert = nullptr;
    // Prepared once and run again for each row, so parsing the SQL is not part of the measured
    // time.
    sqlite3_prepare_v2(connection,
        "INSERT INTO live_events(live_session_id, seq, event_type, username, gift_id, gift_name, count, diamonds, "
        "received_at, "
        "payload) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        -1, &insert, nullptr);
    std::string blob(payload_bytes, 'x');
    auto start = std::chrono::steady_clock::now();
    for (int seq = 1; seq <= EVENTS; ++seq) {
        // SQLITE_STATIC tells SQLite not to copy, so the bound memory must stay unchanged while
        // the statement uses it. Literals do, and blob is declared outside the loop.
        sqlite3_bind_text(insert, 1, "bench-session", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, seq);
        sqlite3_bind_text(insert, 3, "gift", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "penonton_setia", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, "5655", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, "Mawar", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 7, 3);
        sqlite3_bind_int64(insert, 8, 1);
        sqlite3_bind_int64(insert, 9, 1'765'000'000'000 + seq);
        sqlite3_bind_blob(insert, 10, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        // An INSERT without RETURNING yields no rows, so SQLITE_DONE is its only success. No
        // transaction is open here, so each step commits its own row.
        if (sqlite3_step(insert) != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(connection));
        sqlite3_reset(insert);
    }
    // Read before the statement and connection are closed, which keeps that work out of the rate.
    auto rate = EVENTS / seconds_since(start);
    sqlite3_finalize(insert);
    sqlite3_close(connection);
    return rate;
}

}

int main()
{
    std::random_device random;
    // The random number keeps the folders of separate runs apart.
    auto folder = fs::temp_directory_path() / fmt::format("vanto-bench-store-{}", random());
    fs::create_directories(folder);
    int status = 0;
    try {
        auto ours = measure_ours(folder / "ours.db");
        auto anchor = measure_plain(folder / "plain.db", ours.payload_bytes);
        fmt::print("store_live_event_writer: ours {:.0f} events/s, anchor {:.0f} events/s (plain SQLite insert of "
                   "{}-byte rows), "
                   "ratio {:.3f}\n",
            ours.events_per_second, anchor, ours.payload_bytes, ours.events_per_second / anchor);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "bench_store: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    // The error_code overload reports failure without throwing, so a failed cleanup leaves the
    // status as it was.
    fs::remove_all(folder, ignored);
    return status;
}
