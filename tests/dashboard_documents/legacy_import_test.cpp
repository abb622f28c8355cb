// A session's legacy document (state/sessions/<sid>.json), a first read of it and the keeper's
// store, driven in each order on the connections the program uses: the writing one, which the
// keeper's transaction holds, and the read one beside it. A read never writes, so it never waits
// for the keeper nor the keeper for it; the keeper imports the file in a transaction of its own,
// never over a change stored from the same file, and the file is removed once. The keeper's
// connection reads a clock whose hook runs at its next reading: a write takes its time stamp
// while its transaction holds the writing connection.
#include "dashboard_documents/dashboard_state.hpp"
#include "dashboard_documents/kept_changes.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"
#include "support/temp_dir.hpp"
#include "support/write_hold.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace vanto;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The keeper tries once when a change is taken or a read asks for an import, then not again for
// the test's length unless a wait for the store asks it to.
constexpr KeptChangesTiming ON_REQUEST { .answer_within = 30s, .retry_every = 1h, .busy_wait = 20ms };
// Long enough for any machine; a read that waits for the keeper's transaction waits for ever.
constexpr auto NEVER = 60s;

// The system's time, which runs `before_next_reading` once, on the next reading.
class ClockWithHook final : public Clock {
public:
    std::int64_t unix_ms() const override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_mutex);
            hook = std::exchange(before_next_reading, {});
        }
        if (hook)
            hook();
        return m_system->unix_ms();
    }
    std::int64_t monotonic_ms() const override { return m_system->monotonic_ms(); }
    void sleep_for(std::chrono::milliseconds duration) const override { m_system->sleep_for(duration); }

    void arm(std::function<void()> hook)
    {
        std::lock_guard lock(m_mutex);
        before_next_reading = std::move(hook);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::function<void()> before_next_reading;
    std::shared_ptr<Clock const> m_system = system_clock();
};

class LegacyImportTest : public ::testing::Test {
protected:
    LegacyImportTest()
    {
        auto opened = store::open_database(data_dir / "vanto.db");
        if (!opened)
            throw std::runtime_error(opened.error().text());
        db = std::make_unique<Guarded<store::Database>>(
            std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
        reads = store::guarded_reader_beside(*db);
        keeper = std::make_unique<KeptChanges>(keeper_store(), read_store(), data_dir, ON_REQUEST);
        keeper->start();
    }

    store::StoreRef keeper_store() { return { .db = *db, .cipher = cipher, .clock = keeper_clock, .log = log }; }
    store::StoreRef read_store() { return { .db = *reads, .cipher = cipher, .clock = *clock, .log = log }; }

    // A GET's read of the session's document, as the program makes it.
    Result<Json> read()
    {
        return keeper->read(SESSION, [&] { return find_app_state(read_store(), data_dir, SESSION); });
    }

    // The same on a thread of its own, waited for up to NEVER: nothing when it did not answer.
    std::optional<Result<Json>> read_beside()
    {
        auto answer = std::async(std::launch::async, [&] { return read(); });
        if (answer.wait_for(NEVER) != std::future_status::ready) {
            // Answered once whatever held it lets go; the test has failed already.
            reading_left = std::move(answer);
            return std::nullopt;
        }
        return answer.get();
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
    ClockWithHook keeper_clock;
    store::LogSink log = [](std::string const&) {};
    std::unique_ptr<Guarded<store::Database>> db;
    std::unique_ptr<Guarded<store::Database>> reads;
    std::unique_ptr<KeptChanges> keeper;
    std::future<Result<Json>> reading_left;
};

// The keeper's store holds the writing connection when the first read comes: the read answers
// the file's document with the kept change applied, without waiting for the transaction, and
// the change is stored on the file's document, which goes once, with the commit.
TEST_F(LegacyImportTest, AFirstReadDuringTheKeepersStoreAnswersWithoutWaitingForIt)
{
    write_legacy(older.dump());
    std::optional<Result<Json>> read_meanwhile;
    keeper_clock.arm([&] { read_meanwhile = read_beside(); });

    auto taken = keeper->take(StateChange { SESSION, "page", 1, Json { { "title", "new" } } });
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, ChangeTaken::Stored);
    ASSERT_TRUE(read_meanwhile) << "the read waited for the keeper's transaction";
    ASSERT_TRUE(*read_meanwhile) << read_meanwhile->error().text();
    EXPECT_EQ(**read_meanwhile, changed);

    // The import the read asked for finds the change's document and leaves it.
    ASSERT_TRUE(keeper->wait_until_stored(NEVER));
    EXPECT_EQ(stored(), changed);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(*read(), changed);
}

// The first read comes before any change: it answers the file's document and the keeper imports
// it, in a transaction of its own, and removes the file. A change then lands on what is stored,
// never on a file put back at the same name, which stays.
TEST_F(LegacyImportTest, AFirstReadBeforeTheKeepersStoreIsImportedByTheKeeper)
{
    write_legacy(older.dump());
    auto first = read();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, older);
    ASSERT_TRUE(keeper->wait_until_stored(NEVER));
    EXPECT_EQ(stored(), older);
    EXPECT_FALSE(fs::exists(legacy));

    write_legacy(R"({"put back":true})");
    auto taken = keeper->take(StateChange { SESSION, "page", 1, Json { { "title", "new" } } });
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, ChangeTaken::Stored);
    EXPECT_EQ(stored(), changed);
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_EQ(*read(), changed);
}

// A read during the keeper's import transaction (the hook runs at the import's write) answers the
// file's document at once; a second import asked for meanwhile finds the entry and writes nothing.
TEST_F(LegacyImportTest, AReadDuringTheImportAnswersTheFilesDocument)
{
    write_legacy(older.dump());
    std::optional<Result<Json>> read_meanwhile;
    keeper_clock.arm([&] { read_meanwhile = read_beside(); });

    EXPECT_EQ(*read(), older);
    ASSERT_TRUE(keeper->wait_until_stored(NEVER));
    ASSERT_TRUE(read_meanwhile) << "the read waited for the import's transaction";
    ASSERT_TRUE(*read_meanwhile) << read_meanwhile->error().text();
    EXPECT_EQ(**read_meanwhile, older);
    ASSERT_TRUE(keeper->wait_until_stored(NEVER));
    EXPECT_EQ(stored(), older);
    EXPECT_FALSE(fs::exists(legacy));
}

// While another program holds the database, a first read answers the file's document (with a
// kept change applied) instead of waiting to write it; the import happens once the hold ends.
TEST_F(LegacyImportTest, WhileTheDatabaseIsHeldAFirstReadAnswersAndTheImportWaitsForIt)
{
    write_legacy(older.dump());
    {
        test_support::WriteHold hold(data_dir / "vanto.db");
        auto first = read();
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(*first, older);
        auto taken = keeper->take(StateChange { SESSION, "page", 1, Json { { "title", "new" } } });
        ASSERT_TRUE(taken) << taken.error().text();
        EXPECT_EQ(*taken, ChangeTaken::Kept);
        EXPECT_EQ(*read(), changed);
        EXPECT_TRUE(fs::exists(legacy));
        EXPECT_EQ(stored(), Json());
    }
    ASSERT_TRUE(keeper->wait_until_stored(NEVER));
    EXPECT_EQ(stored(), changed);
    EXPECT_FALSE(fs::exists(legacy));
}

}
