#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "store/wal_checkpointer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;

namespace vanto::store {

using ByteString = std::vector<std::uint8_t>;

// How long a statement waits for another process (a database browser, a backup tool) to
// let go of the file before it fails with "database is locked", and the steps it waits in.
inline constexpr auto BUSY_WAIT = std::chrono::milliseconds(5000);
inline constexpr auto BUSY_STEP = std::chrono::milliseconds(10);

// Within its scope, the statements this thread runs wait at most `limit` for another process
// to let go of the file, and go on waiting that long while the program ends: for a writer that
// keeps what it could not store and tries again on its own, which must neither hold its
// callers for the whole busy wait nor give up at once when a quit waits for it.
class ShortBusyWait {
public:
    explicit ShortBusyWait(std::chrono::milliseconds limit);
    ~ShortBusyWait();
    ShortBusyWait(ShortBusyWait const&) = delete;
    ShortBusyWait& operator=(ShortBusyWait const&) = delete;

private:
    std::optional<std::chrono::milliseconds> m_outer;
};

// Within its scope, the statements this thread runs wait for another process to let go of the
// file until `deadline_ms` on `clock`'s monotonic reading, pausing on that clock, and no longer
// once the program is told to end: for a caller whose waits (for locks, for the file) share one
// deadline, which a slow machine must not stretch as it stretches a count of pauses.
class BusyDeadline {
public:
    BusyDeadline(Clock const& clock, std::int64_t deadline_ms);
    ~BusyDeadline();
    BusyDeadline(BusyDeadline const&) = delete;
    BusyDeadline& operator=(BusyDeadline const&) = delete;

    Clock const& clock() const { return m_clock; }
    std::int64_t deadline_ms() const { return m_deadline_ms; }

private:
    Clock const& m_clock;
    std::int64_t const m_deadline_ms;
    BusyDeadline const* m_outer;
};

// How many commits of a connection changed a stored document, an entry of the kv table: the
// version the kept replies of the document routes are checked against. The count moves once
// the commit is done, so that a reader who sees the new count also sees the new document; a
// live event, a prune or a copy of the write-ahead log leaves it as it is. Read from any
// thread; changed only by the thread that uses the connection.
class DocumentWrites {
public:
    std::uint64_t count() const { return m_count.load(); }

private:
    friend class Database;
    friend class Statement;
    // SQLite's update hook: a row of the connection changed.
    static void note_row_change(void* self, int operation, char const* database, char const* table, long long row_id);
    // A statement of the connection ended: the changes of kv it made are counted once no
    // transaction is open any more. A rolled back change is counted too, which only costs a
    // reply built again.
    void settle(sqlite3* connection);

    std::atomic<std::uint64_t> m_count { 0 };
    bool m_pending = false;
};

// One prepared statement. Binding errors are kept and reported by the next step, so that a
// statement reads as one chain of binds followed by one step or run.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::optional<std::string> const& text_or_null);
    Statement& bind_blob(int index, std::span<std::uint8_t const> bytes);
    // Like bind_blob without SQLite's own copy, for large values: the bytes must stay in place
    // until the statement is run and rewound.
    Statement& bind_blob_in_place(int index, std::span<std::uint8_t const> bytes);
    Statement& bind_null(int index);

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until the statement is done.
    Result<void> run();
    Result<void> reset();
    // Resets the statement and forgets its bindings and any binding error, ready for reuse.
    void rewind();

    std::int64_t column_int64(int index) const;
    std::string column_text(int index) const;
    ByteString column_blob(int index) const;
    bool column_is_null(int index) const;

    sqlite3_stmt* handle() const { return m_statement; }

private:
    friend class Database;
    Statement(sqlite3* connection, sqlite3_stmt* statement, DocumentWrites* writes);
    void note_bind(int result);

    sqlite3* m_connection { nullptr };
    DocumentWrites* m_writes { nullptr };
    sqlite3_stmt* m_statement { nullptr };
    int m_bind_error { 0 };
};

class Database;
class Transaction;

// A statement of the connection's cache, lent for one use: it is rewound when the lease ends,
// so that a statement left mid-result never keeps a read transaction open.
class CachedStatement {
public:
    explicit CachedStatement(Statement& statement)
        : m_statement(&statement)
    {
    }
    CachedStatement(CachedStatement&& other) noexcept
        : m_statement(std::exchange(other.m_statement, nullptr))
    {
    }
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement()
    {
        if (m_statement)
            m_statement->rewind();
    }

    Statement& operator*() const { return *m_statement; }
    Statement* operator->() const { return m_statement; }

private:
    Statement* m_statement;
};

// The one SQLite connection of the process. Opened without SQLite's own connection mutex:
// it must be used by one thread at a time, which the database lock of the shared state
// guarantees.
class Database {
public:
    // Opens (and creates) the file with the given SQLite open flags; nothing else.
    static Result<Database> open_file(std::filesystem::path const& path, int flags);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    ~Database() = default;

    // Runs one or more statements without parameters.
    Result<void> execute(char const* sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement prepared once per connection and kept for reuse: for the statements that
    // run on every event or poll. `sql` must be a fixed text (its bytes are the cache key).
    Result<CachedStatement> cached(std::string_view sql);

    // Starts a deferred transaction that rolls back unless it is committed.
    Result<Transaction> begin_transaction();
    // Starts a transaction that takes the file's write lock at once, for a read followed by a
    // write of what was read: no other connection can write in between.
    Result<Transaction> begin_immediate_transaction();
    bool in_transaction() const;
    // After a user of the connection unwound by exception: resets every statement left
    // running and rolls back a transaction left open, so that the next user finds the
    // connection as after any failed step. What unwound was never committed, so nothing is
    // half-stored. Answers whether the connection is back out of any transaction; allocates
    // nothing of ours.
    bool recover_after_unwind() noexcept;
    std::int64_t last_insert_rowid() const;
    // The connection's latest error as our error value.
    AppError last_error() const;
    sqlite3* handle() const { return m_connection.get(); }

    // Copies the whole write-ahead log into the database file and empties the log. Under a
    // file-size limit the log is the file that reaches the limit first, long before the
    // database file would: emptied, the log takes commits again until the database file
    // itself meets the limit. Fails with reason Busy when another connection's checkpoint is
    // under way (refused at once) or a reader or writer outlasted the busy wait.
    Result<void> empty_log();

    // The path the connection opened its file by.
    std::filesystem::path file() const;

    // The count of this connection's commits that changed a stored document; it lives as long
    // as whoever holds it, so that it can be read without the connection.
    std::shared_ptr<DocumentWrites const> document_writes() const { return m_document_writes; }

    // Moves the write-ahead log's checkpoints to a connection and thread of their own.
    void checkpoint_beside(std::filesystem::path const& path, int flags);

private:
    friend class Transaction;
    struct Closer {
        void operator()(sqlite3* connection) const;
    };
    explicit Database(sqlite3* connection);
    // Rolls back an open transaction without building an error: for a destructor and a
    // recovery, neither of which may throw.
    void roll_back_quietly() noexcept;

    // Declared before the connection, whose update hook points at it.
    std::shared_ptr<DocumentWrites> m_document_writes;
    std::unique_ptr<sqlite3, Closer> m_connection;
    // Declared after the connection so that it stops, and its own connection closes, before
    // this one does.
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    // Declared after the connection so that the statements are finalized before it closes.
    std::map<std::string, Statement, std::less<>> m_cache;
};

// A write transaction on the connection: a step that fails returns early and leaves the guard,
// which then rolls back whatever the transaction did. A failed COMMIT rolls back too; a step
// whose failure already ended the transaction (a full disk) leaves nothing to undo.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept
        : m_database(std::exchange(other.m_database, nullptr))
    {
    }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    friend class Database;
    explicit Transaction(Database& database)
        : m_database(&database)
    {
    }

    // Null once committed or moved from.
    Database* m_database;
};

// Live events kept over all sessions together; older rows are pruned.
inline constexpr std::int64_t LIVE_EVENTS_KEPT = 30'000;

// Opens "vanto.db", applies the schema and its upgrades, backfills the totals, prunes and
// optimises. The returned connection is the only one the process uses for its data; a second
// one only copies the write-ahead log into the file. Once the file at the path is no longer
// the one the connection has open (removed, renamed, replaced), its commits fail with reason
// FileMoved and an error naming the file, and its write-ahead log is emptied into the file it
// has open, so that the next start never replays it into another file.
Result<Database> open_database(std::filesystem::path const& path);

// A second connection to the file of `database`, for reads only: beside the write-ahead log a
// read never waits for a write, so the polls' reads go on while a write of ours waits for
// another process to let go of the file. It opens the write-ahead log and its index at once,
// while the file is still at its path, so that once the file is removed or replaced it goes
// on reading the file it has open, as the writing connection does. Fails for a database that
// has no file.
Result<Database> open_reader(Database const& database);

// The error of a SQLite result code from a call that names no connection (a bind, a blob).
AppError sqlite_error(int result);

// Keeps the 30,000 live_events rows with the highest ids and deletes the rest.
Result<void> prune_live_events(Database& database);

}
