#include "store/database.hpp"
#include "store/kv_store.hpp"
#include "store_fixture.hpp"
#include "support/other_database.hpp"

#include <cstddef>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vanto::store {
namespace {

using testing::TempDir;

// A second, plain connection for preparing old files and reading results independently.
class RawFile {
public:
    explicit RawFile(std::filesystem::path const& path) { sqlite3_open(path.c_str(), &m_connection); }
    ~RawFile() { sqlite3_close(m_connection); }
    void run(std::string const& sql)
    {
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(m_connection, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
    }
    std::int64_t number(std::string const& sql)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(m_connection, sql.c_str(), -1, &statement, nullptr);
        std::int64_t value = -1;
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }
    std::string text(std::string const& sql)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(m_connection, sql.c_str(), -1, &statement, nullptr);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* m_connection = nullptr;
};

void insert_events(RawFile& file, int count, char const* session = "s", char const* type = "chat")
{
    file.run("BEGIN");
    for (int i = 0; i < count; ++i)
        file.run(fmt::format("INSERT INTO live_events(live_session_id, seq, event_type, received_at, payload) "
                             "VALUES('{}', {}, '{}', 1, x'00')",
            session, i + 1, type));
    file.run("COMMIT");
}

TEST(Database, NewFileGetsSchemaIndexesAndWal)
{
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    auto database = open_database(path);
    ASSERT_TRUE(database.has_value()) << database.error().text();
    RawFile file(path);
    for (auto table : { "kv", "live_sessions", "live_events", "live_stats", "live_event_totals" })
        EXPECT_EQ(
            file.number(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", table)),
            1)
            << table;
    for (auto index : { "idx_live_events_session_seq", "idx_live_events_session_type_seq" })
        EXPECT_EQ(
            file.number(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '{}'", index)),
            1)
            << index;
    EXPECT_EQ(file.number("SELECT COUNT(*) FROM live_event_totals"), 0);
    EXPECT_EQ(file.text("PRAGMA journal_mode"), "wal");
}

TEST(Database, ANewFileAndItsJournalsAreTheUsersAloneUnderAnOpenUmask)
{
    TempDir dir;
    auto previous = ::umask(022);
    auto path = dir.path() / "vanto.db";
    auto database = open_database(path);
    ::umask(previous);
    ASSERT_TRUE(database.has_value()) << database.error().text();
    ASSERT_TRUE(database->execute("INSERT INTO kv(namespace, key, payload, updated_at) VALUES('n', 'k', x'00', 1)"));
    auto const private_file = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    for (auto name : { "vanto.db", "vanto.db-wal", "vanto.db-shm" }) {
        ASSERT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
        EXPECT_EQ(std::filesystem::status(dir.path() / name).permissions() & std::filesystem::perms::mask, private_file)
            << name;
    }
}

TEST(Database, OldEventsTableGetsSeqColumnWithZeroes)
{
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    {
        RawFile file(path);
        file.run(
            "CREATE TABLE live_events (id INTEGER PRIMARY KEY AUTOINCREMENT, live_session_id TEXT NOT NULL, "
            "event_type TEXT NOT NULL, username TEXT, gift_id TEXT, gift_name TEXT, count INTEGER NOT NULL DEFAULT 0, "
            "diamonds INTEGER NOT NULL DEFAULT 0, received_at INTEGER NOT NULL, payload BLOB NOT NULL)");
        file.run(
            "INSERT INTO live_events(live_session_id, event_type, received_at, payload) VALUES('a', 'chat', 1, x'00')");
    }
    ASSERT_TRUE(open_database(path).has_value());
    RawFile file(path);
    EXPECT_EQ(file.number("SELECT seq FROM live_events"), 0);
    EXPECT_EQ(file.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"
                          " AND name LIKE 'idx_live_events_session_%'"),
        2);
}

TEST(Database, TotalsAreBackfilledOnlyWhileEmpty)
{
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    ASSERT_TRUE(open_database(path).has_value());
    {
        RawFile file(path);
        insert_events(file, 3, "a", "chat");
        insert_events(file, 2, "a", "gift");
        insert_events(file, 1, "b", "chat");
    }
    ASSERT_TRUE(open_database(path).has_value());
    {
        RawFile file(path);
        EXPECT_EQ(
            file.number("SELECT total FROM live_event_totals WHERE live_session_id = 'a' AND event_type = 'chat'"), 3);
        EXPECT_EQ(
            file.number("SELECT total FROM live_event_totals WHERE live_session_id = 'a' AND event_type = 'gift'"), 2);
        EXPECT_EQ(
            file.number("SELECT total FROM live_event_totals WHERE live_session_id = 'b' AND event_type = 'chat'"), 1);
        insert_events(file, 4, "c", "like");
    }
    ASSERT_TRUE(open_database(path).has_value());
    RawFile file(path);
    EXPECT_EQ(file.number("SELECT COUNT(*) FROM live_event_totals"), 3);
}

TEST(Database, OpeningPrunesToTheNewest30000Rows)
{
    for (auto [stored, kept, lowest] : { std::tuple { 30'005, 30'000, 6 }, std::tuple { 30'000, 30'000, 1 } }) {
        TempDir dir;
        auto path = dir.path() / "vanto.db";
        ASSERT_TRUE(open_database(path).has_value());
        {
            RawFile file(path);
            insert_events(file, stored);
        }
        ASSERT_TRUE(open_database(path).has_value());
        RawFile file(path);
        EXPECT_EQ(file.number("SELECT COUNT(*) FROM live_events"), kept);
        EXPECT_EQ(file.number("SELECT MIN(id) FROM live_events"), lowest);
        EXPECT_EQ(file.number("SELECT MAX(id) FROM live_events"), stored);
    }
}

TEST(Database, PruneBoundaryCountsRowsNotIds)
{
    // Cleared sessions leave holes in the ids: the 30,000 newest rows reach further down than
    // the highest id minus 30,000.
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    ASSERT_TRUE(open_database(path).has_value());
    {
        RawFile file(path);
        insert_events(file, 30'100, "kept");
        file.run("DELETE FROM live_events WHERE id BETWEEN 20001 AND 20050");
        file.run("DELETE FROM live_events WHERE id % 1000 = 0");
    }
    ASSERT_TRUE(open_database(path).has_value());
    RawFile file(path);
    EXPECT_EQ(file.number("SELECT COUNT(*) FROM live_events"), 30'000);
    EXPECT_EQ(file.number("SELECT MAX(id) FROM live_events"), 30'100);
    // 30,100 rows made, 50 + 30 removed: 20 over the limit, the lowest 20 of them go.
    EXPECT_EQ(file.number("SELECT MIN(id) FROM live_events"), 21);
}

TEST(Database, ReopeningChangesNoData)
{
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    ASSERT_TRUE(open_database(path).has_value());
    {
        RawFile file(path);
        insert_events(file, 5);
        file.run("INSERT INTO kv VALUES('n', 'k', x'01', 7)");
    }
    ASSERT_TRUE(open_database(path).has_value());
    RawFile before(path);
    auto events = before.number("SELECT COUNT(*) FROM live_events");
    auto totals = before.number("SELECT SUM(total) FROM live_event_totals");
    ASSERT_TRUE(open_database(path).has_value());
    RawFile after(path);
    EXPECT_EQ(after.number("SELECT COUNT(*) FROM live_events"), events);
    EXPECT_EQ(after.number("SELECT SUM(total) FROM live_event_totals"), totals);
    EXPECT_EQ(after.number("SELECT updated_at FROM kv"), 7);
}

// Commits fill the write-ahead log; the checkpoints that copy it back into the file run
// beside them, so the file grows while the program keeps its connection open, and nothing is
// left in the log once the connection closes.
TEST(Database, TheLogIsCopiedIntoTheFileWhileOpenAndNothingIsLostAtClose)
{
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    auto wal = std::filesystem::path(path.string() + "-wal");
    constexpr int COMMITS = 30;
    constexpr int ROWS = 50;
    {
        auto database = open_database(path);
        ASSERT_TRUE(database.has_value()) << database.error().text();
        auto empty_size = std::filesystem::file_size(path);
        // About one page a row: half as much again as the log size that starts a copy.
        for (int commit = 0; commit < COMMITS; ++commit)
            ASSERT_TRUE(database
                            ->execute(fmt::format(
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                "INSERT INTO kv SELECT 'n', '{}-' || i, randomblob(4000), 1 FROM n",
                                ROWS, commit)
                                          .c_str())
                            .has_value());
        auto copied_size = empty_size + WalCheckpointer::PAGES * 4096;
        for (int waited = 0; waited < 200 && std::filesystem::file_size(path) < copied_size; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GE(std::filesystem::file_size(path), copied_size) << "the log was not copied into the file";
        // The program's connection still reads every row.
        auto count = database->prepare("SELECT COUNT(*) FROM kv");
        ASSERT_TRUE(count.has_value());
        ASSERT_TRUE(count->step().value_or(false));
        EXPECT_EQ(count->column_int64(0), COMMITS * ROWS);
    }
    EXPECT_FALSE(std::filesystem::exists(wal)) << "the log outlived the connection";
    RawFile file(path);
    EXPECT_EQ(file.number("SELECT COUNT(*) FROM kv"), COMMITS * ROWS);
    EXPECT_EQ(file.text("PRAGMA integrity_check"), "ok");
}

// A log that fell far behind, as under a steady stream of commits that the copy beside them
// never catches up with, is copied by the committing connection before the commit returns,
// so the log stays bounded.
TEST(Database, ALogFarBehindIsCopiedByTheCommitItself)
{
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    auto database = open_database(path);
    ASSERT_TRUE(database.has_value()) << database.error().text();
    auto rows = WalCheckpointer::BEHIND_PAGES + 200;
    ASSERT_TRUE(
        database
            ->execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                  "INSERT INTO kv SELECT 'n', i, randomblob(4000), 1 FROM n",
                rows)
                          .c_str())
            .has_value());
    EXPECT_GE(std::filesystem::file_size(path), std::uintmax_t(WalCheckpointer::BEHIND_PAGES) * 4096);
}

// The file gone from its path (removed, renamed away, replaced) while the program's
// connections have it open. The read connection goes on reading the file it has open, also when
// it had read nothing before; a connection that opens the log only at its first read cannot
// make that read, and says so naming the file instead of SQLite's "disk I/O error".
TEST(Database, ReadsAfterTheFileLeftItsPath)
{
    enum class Swap { Remove, Rename, Replace };
    for (auto swap : { Swap::Remove, Swap::Rename, Swap::Replace }) {
        SCOPED_TRACE(static_cast<int>(swap));
        TempDir dir;
        auto path = dir.path() / "vanto.db";
        auto database = open_database(path);
        ASSERT_TRUE(database.has_value()) << database.error().text();
        ASSERT_TRUE(database->execute("INSERT INTO kv VALUES('n', 'k', x'01', 1)").has_value());
        auto reader = open_reader(*database);
        ASSERT_TRUE(reader.has_value()) << reader.error().text();
        auto lazy = Database::open_file(path, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(lazy.has_value());

        switch (swap) {
        case Swap::Remove:
            std::filesystem::remove(path);
            break;
        case Swap::Rename:
            std::filesystem::rename(path, dir.path() / "away.db");
            break;
        case Swap::Replace:
            std::filesystem::rename(test_support::other_database(dir.path()), path);
            break;
        }

        auto count = reader->prepare("SELECT COUNT(*) FROM kv");
        ASSERT_TRUE(count.has_value()) << count.error().text();
        ASSERT_TRUE(count->step().value_or(false));
        EXPECT_EQ(count->column_int64(0), 1);

        if (swap == Swap::Replace)
            continue; // Its log is found by the path, beside the file now there.
        auto failed = lazy->prepare("SELECT COUNT(*) FROM kv");
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().is(AppError::Reason::FileMoved));
        EXPECT_EQ(failed.error().text(),
            fmt::format("the database file {} was removed or replaced while the program ran; nothing more is "
                        "stored until the program is started again",
                path.string()));
    }
}

TEST(Database, UnopenableFileIsAnError)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "vanto.db");
    auto database = open_database(dir.path() / "vanto.db");
    ASSERT_FALSE(database.has_value());
    EXPECT_TRUE(database.error().is(AppError::Kind::Sql));
}

TEST(Database, DamagedEventsTableIsNotHiddenByTheColumnUpgrade)
{
    TempDir dir;
    auto path = dir.path() / "vanto.db";
    {
        RawFile file(path);
        // A view under the table's name: the upgrade fails for a reason other than a
        // duplicate column, and that must stop the start-up.
        file.run("CREATE VIEW live_events AS SELECT 1 AS id");
    }
    auto database = open_database(path);
    ASSERT_FALSE(database.has_value());
    EXPECT_TRUE(database.error().is(AppError::Kind::Sql));
    EXPECT_EQ(database.error().text(), "Cannot add a column to a view");
}

}
}

namespace vanto::store {
namespace {

// The guard undoes everything unless committed: on an early return, on a failed step that
// left the transaction open, and never after a commit.
TEST(Transaction, RollsBackUnlessCommitted)
{
    testing::TempDir dir;
    auto database = open_database(dir.path() / "vanto.db");
    ASSERT_TRUE(database.has_value());
    auto count = [&] {
        auto statement = database->prepare("SELECT COUNT(*) FROM kv WHERE namespace = 't'");
        EXPECT_TRUE(statement.has_value());
        EXPECT_TRUE(*statement->step());
        return statement->column_int64(0);
    };
    auto insert = [&](char const* key) {
        auto statement
            = database->prepare("INSERT INTO kv(namespace, key, payload, updated_at) VALUES('t', ?1, '1', 1)");
        EXPECT_TRUE(statement.has_value());
        statement->bind(1, std::string_view(key));
        return statement->run();
    };

    {
        auto transaction = database->begin_transaction();
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(insert("left-open").has_value());
        EXPECT_TRUE(database->in_transaction());
    }
    EXPECT_FALSE(database->in_transaction());
    EXPECT_EQ(count(), 0);

    {
        auto transaction = database->begin_transaction();
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(insert("twice").has_value());
        EXPECT_FALSE(insert("twice").has_value());
    }
    EXPECT_FALSE(database->in_transaction());
    EXPECT_EQ(count(), 0);

    {
        auto transaction = database->begin_transaction();
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(insert("kept").has_value());
        ASSERT_TRUE(transaction->commit().has_value());
        EXPECT_FALSE(database->in_transaction());
    }
    EXPECT_EQ(count(), 1);

    // A second BEGIN inside an open transaction fails and must not roll back the outer one.
    {
        auto outer = database->begin_transaction();
        ASSERT_TRUE(outer.has_value());
        ASSERT_TRUE(insert("outer").has_value());
        EXPECT_FALSE(database->begin_transaction().has_value());
        EXPECT_TRUE(database->in_transaction());
        ASSERT_TRUE(outer->commit().has_value());
    }
    EXPECT_EQ(count(), 2);
}

// A holder of the database lock that unwinds (an allocation failing in the middle of a read)
// leaves nothing half-done on the connection: the next read and write on it are answered, and
// whatever the holder had started and not committed is gone.
TEST(Database, ALockHolderThatUnwindsLeavesTheConnectionUsable)
{
    testing::StoreHarness store;
    ASSERT_TRUE(kv_put(store.ref(), "docs", "kept", Json { { "v", 1 } }).has_value());
    struct Case {
        char const* what;
        std::function<void(Database&)> before_throwing;
    };
    std::vector<Case> const cases = {
        { "mid-way through a read's rows",
            [](Database& database) {
                auto rows = database.cached("SELECT key, payload FROM kv");
                ASSERT_TRUE(rows.has_value());
                ASSERT_TRUE(*(*rows)->step());
            } },
        { "inside a transaction with a write made",
            [](Database& database) {
                auto transaction = database.begin_transaction();
                ASSERT_TRUE(transaction.has_value());
                ASSERT_TRUE(database.execute("DELETE FROM kv").has_value());
                throw std::bad_alloc();
            } },
        // Past every guard: only the lock's recovery closes what was opened here.
        { "with a transaction opened by hand and a statement left running",
            [](Database& database) {
                ASSERT_TRUE(database.execute("BEGIN; DELETE FROM kv WHERE key = 'kept'").has_value());
                sqlite3_stmt* handle = nullptr;
                {
                    auto lease = database.cached("SELECT 1 UNION ALL SELECT 2");
                    ASSERT_TRUE(lease.has_value());
                    handle = (*lease)->handle();
                }
                ASSERT_EQ(sqlite3_step(handle), SQLITE_ROW);
            } },
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        auto const& item = cases[index];
        SCOPED_TRACE(item.what);
        EXPECT_THROW((void)store.db->with([&](Database& database) {
            item.before_throwing(database);
            throw std::bad_alloc();
        }),
            std::bad_alloc);

        auto read = kv_get(store.ref(), "docs", "kept");
        ASSERT_TRUE(read.has_value()) << read.error().text();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, (Json { { "v", 1 } }));
        auto key = fmt::format("written-{}", index);
        ASSERT_TRUE(kv_put(store.ref(), "docs", key, Json(index)).has_value());
        EXPECT_TRUE(kv_get(store.ref(), "docs", key)->has_value());
        EXPECT_FALSE(store.db->failed());
    }
}

// A connection that is no longer there cannot be brought back: its lock stays failed.
TEST(Database, ALockWhoseConnectionWasMovedAwayStaysFailed)
{
    testing::StoreHarness store;
    store.break_database_lock();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto read = kv_get(store.ref(), "docs", "kept");
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().text(), DATABASE_LOCK_FAILED);
    }
}

}
}
