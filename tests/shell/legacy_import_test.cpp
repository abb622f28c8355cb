// A session's legacy document (state/sessions/<sid>.json) and the keeper's store of the session's
// first change, driven in each order on a real database file: whichever stores first, the other
// never overwrites it, the change is never lost and the file is removed once, by the one whose
// commit took its content in. The import writes on a connection of its own, whose clock lets the
// test run the keeper's store at the moment the import is about to write.
#include "shell/dashboard_state.hpp"
#include "shell/kept_changes.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"
#include "support/temp_dir.hpp"
#include "support/write_hold.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace vanto;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The keeper tries once when a change is taken, then not again for the test's length unless a
// wait for the store asks it to: the test says when it stores.
constexpr KeptChangesTiming ON_REQUEST { .answer_within = 200ms, .retry_every = 1h, .busy_wait = 20ms };

// The system's time, which runs `before_next_reading` once, on the next reading: a write takes
// its time stamp after it holds the database lock and before its statement runs.
class ClockWithHook final : public Clock {
public:
    std::int64_t unix_ms() const override
    {
        if (auto hook = std::exchange(before_next_reading, {}))
            hook();
        return m_system->unix_ms();
    }
    std::int64_t monotonic_ms() const override { return m_system->monotonic_ms(); }
    void sleep_for(std::chrono::milliseconds duration) const override { m_system->sleep_for(duration); }

    mutable std::function<void()> before_next_reading;

private:
    std::shared_ptr<Clock const> m_system = system_clock();
};

std::unique_ptr<Guarded<store::Database>> open_connection(fs::path const& file)
{
    auto opened = store::open_database(file);
    if (!opened)
        throw std::runtime_error(opened.error().text());
    return std::make_unique<Guarded<store::Database>>(
        std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
}

class LegacyImportTest : public ::testing::Test {
protected:
    store::StoreRef keeper_store() { return { .db = *db, .cipher = cipher, .clock = *clock, .log = log }; }
    store::StoreRef read_store() { return { .db = *reads, .cipher = cipher, .clock = *clock, .log = log }; }
    store::StoreRef import_store() { return { .db = *importer, .cipher = cipher, .clock = import_clock, .log = log }; }

    // A GET's load of the session's document.
    Json import()
    {
        auto loaded = load_app_state(read_store(), import_store(), data_dir, SESSION);
        EXPECT_TRUE(loaded) << loaded.error().text();
        return loaded ? *loaded : Json();
    }

    Json stored()
    {
        auto entry = store::kv_get(read_store(), APP_STATE_NAMESPACE, SESSION);
        return entry && *entry ? **entry : Json();
    }

    void write_legacy(std::string const& text)
    {
        fs::create_directories(legacy.parent_path());
        std::ofstream(legacy, std::ios::binary) << text;
    }

    // A PATCH taken while another program holds the database: kept, and not tried again until
    // the test asks.
    std::unique_ptr<KeptChanges> keeper_with_a_kept_change()
    {
        auto keeper = std::make_unique<KeptChanges>(keeper_store(), read_store(), data_dir, ON_REQUEST);
        keeper->start();
        test_support::WriteHold hold(data_dir / "vanto.db");
        auto taken = keeper->take(StateChange { SESSION, "page", 1, Json { { "title", "new" } } });
        EXPECT_TRUE(taken && *taken == ChangeTaken::Kept);
        // Its try has failed once the log says so; the next waits for the test.
        std::unique_lock lock(log_mutex);
        EXPECT_TRUE(logged.wait_for(lock, 30s, [&] { return !log_lines.empty(); }));
        return keeper;
    }

    static constexpr char const* SESSION = "stage";
    Json const older { { "older", true }, { "title", "old" } };
    Json const changed { { "older", true }, { "title", "new" } };

    test_support::TempDir folder;
    fs::path const data_dir = folder.path();
    fs::path const legacy = data_dir / "state" / "sessions" / "stage.json";
    store::PayloadCipher cipher { [] {
        store::LocalKey key {};
        key.fill(7);
        return key;
    }() };
    std::shared_ptr<Clock const> clock = system_clock();
    ClockWithHook import_clock;
    std::mutex log_mutex;
    std::condition_variable logged;
    std::vector<std::string> log_lines;
    store::LogSink log = [this](std::string const& line) {
        std::lock_guard lock(log_mutex);
        log_lines.push_back(line);
        logged.notify_all();
    };
    std::unique_ptr<Guarded<store::Database>> db = open_connection(data_dir / "vanto.db");
    std::unique_ptr<Guarded<store::Database>> reads = store::guarded_reader_beside(*db);
    std::unique_ptr<Guarded<store::Database>> importer = open_connection(data_dir / "vanto.db");
};

// The import read that nothing is stored and read the file; before it writes, the keeper stores
// the change on the same file's document and removes the file.
TEST_F(LegacyImportTest, TheKeepersStoreBetweenTheImportsReadAndItsWriteIsNotOverwritten)
{
    write_legacy(older.dump());
    auto keeper = keeper_with_a_kept_change();
    bool stored_meanwhile = false;
    import_clock.before_next_reading = [&] {
        // On this thread, which holds the import's connection, no other connection is read.
        stored_meanwhile = keeper->wait_until_stored(30s);
        // Removed after the keeper's commit, which started from it.
        EXPECT_FALSE(fs::exists(legacy));
        // Put back, so that a second removal would show.
        write_legacy(older.dump());
    };

    EXPECT_EQ(import(), changed);
    EXPECT_TRUE(stored_meanwhile);
    EXPECT_EQ(stored(), changed);
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_EQ(keeper->kept_total(), 0u);
}

// The import stores the file's document first; the keeper's store then applies the change to it
// and leaves the file alone (it started from the stored document, not from the file).
TEST_F(LegacyImportTest, AnImportBeforeTheKeepersStoreIsWhatTheChangeIsStoredOn)
{
    write_legacy(older.dump());
    auto keeper = keeper_with_a_kept_change();

    EXPECT_EQ(import(), older);
    EXPECT_EQ(stored(), older);
    EXPECT_FALSE(fs::exists(legacy));
    // Put back with other content, so that a second removal, or a store that started from the
    // file again, would show.
    write_legacy(R"({"put back":true})");

    ASSERT_TRUE(keeper->wait_until_stored(30s));
    EXPECT_EQ(stored(), changed);
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_EQ(import(), changed);
}

}
