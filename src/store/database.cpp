#include "store/database.hpp"

#include "common/file_descriptor.hpp"
#include "common/process_stop.hpp"
#include "store/store_ref.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <new>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <utility>

namespace vanto::store {

namespace {

// Why a system call failed, as far as it can be told right after the failing SQLite call:
// the errno SQLite kept for the connection's latest failed system call, and the global errno.
// SQLite keeps the write's own errno where it can; for a failed write to the write-ahead log
// it keeps none (0), and the global errno, read before anything else runs, is then the one.
struct SystemErrors {
    int kept = 0;
    int global = 0;

    bool say_no_room() const
    {
        auto const no_room = [](int error) { return error == EFBIG || error == ENOSPC; };
        return no_room(kept) || (kept == 0 && no_room(global));
    }
};

SystemErrors system_errors_of(sqlite3* connection)
{
    auto const global = errno;
    return SystemErrors { .kept = connection ? sqlite3_system_errno(connection) : 0, .global = global };
}

// A full disk is SQLITE_FULL. A file at the size limit the user set fails its write with
// EFBIG, which SQLite reports as an I/O error.
AppError::Reason reason_of(int result, SystemErrors errors)
{
    auto const primary = result & 0xff;
    if (primary == SQLITE_FULL)
        return AppError::Reason::NoRoom;
    // SQLite out of memory is the program out of memory: a request is answered busy, as for
    // any allocation that fails, never with a failed statement's text.
    if (primary == SQLITE_NOMEM)
        return AppError::Reason::OutOfMemory;
    if (primary == SQLITE_IOERR && errors.say_no_room())
        return AppError::Reason::NoRoom;
    return AppError::Reason::Unspecified;
}

// The file the connection has open is no longer the one at its path: removed, renamed, or
// replaced by another file. What it writes would go to a file nobody finds, and its
// write-ahead log, which keeps the path's name, would be replayed by the next start into
// whatever file is at the path then. So its commits are refused (by the hook below), and the
// log is copied into the file the connection still has open, wherever that is now, and
// emptied: the next start finds no old log beside the file at the path.
bool file_has_moved(sqlite3* connection)
{
    int moved = 0;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return false;
    return moved != 0;
}

// A commit hook: a non-zero answer turns the commit into a rollback. One look at the path per
// commit, a stat beside the commit's own writes.
int refuse_commit_to_moved_file(void* connection) { return file_has_moved(static_cast<sqlite3*>(connection)) ? 1 : 0; }

// Empties the log of a moved file into the file it belongs to. SQLite itself leaves the log of
// a moved file in place when the connection closes.
void empty_log_of_moved_file(sqlite3* connection)
{
    (void)sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

AppError moved_file_error(sqlite3* connection)
{
    auto const* file = sqlite3_db_filename(connection, "main");
    return AppError::sql(fmt::format("the database file {} was removed or replaced while the program ran; nothing "
                                     "more is stored until the program is started again",
                             file ? file : "(unknown)"),
        AppError::Reason::FileMoved);
}

bool refused_for_moved_file(sqlite3* connection, int result)
{
    return connection && (result & 0xff) == SQLITE_CONSTRAINT
        && sqlite3_extended_errcode(connection) == SQLITE_CONSTRAINT_COMMITHOOK;
}

AppError error_of(sqlite3* connection, int result)
{
    // A commit the hook refused: its rollback is done, so the log can be emptied now, before
    // the program has any chance to end without a clean close.
    if (refused_for_moved_file(connection, result)) {
        empty_log_of_moved_file(connection);
        return moved_file_error(connection);
    }
    auto const errors = system_errors_of(connection);
    // SQLite finds some files by the database's path (a log it opens for the first time looks
    // the database up there for its mode); once the file is gone from it, that fails as an
    // I/O error whose words say nothing of why.
    if (connection && (result & 0xff) == SQLITE_IOERR && file_has_moved(connection))
        return moved_file_error(connection);
    auto const reason = reason_of(result, errors);
    if (connection) {
        auto const* message = sqlite3_errmsg(connection);
        // After a failed bind the connection's message may still describe an older success.
        if (message && sqlite3_errcode(connection) == result)
            return AppError::sql(message, reason);
    }
    return AppError::sql(sqlite3_errstr(result), reason);
}

// In WAL mode, NORMAL keeps the file consistent through a crash at any point and only lets
// a power loss forget the last few commits; FULL would sync every event row and caps a busy
// room at a few hundred stored events per second on an ordinary disk.
// An 8 MB page cache (SQLite's default is 2 MB) holds the newest few thousand events, which
// the leaderboards read 500 of a kind at a time every 1.5 seconds; with the default each such
// poll read most of its pages from the file again.
constexpr char const* SCHEMA_BATCH = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA cache_size = -8192;
CREATE TABLE IF NOT EXISTS kv (
  namespace TEXT NOT NULL,
  key TEXT NOT NULL,
  payload BLOB NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(namespace, key)
);
CREATE TABLE IF NOT EXISTS live_sessions (
  id TEXT PRIMARY KEY,
  account_subject TEXT NOT NULL,
  username TEXT NOT NULL,
  live_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE TABLE IF NOT EXISTS live_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  live_session_id TEXT NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  event_type TEXT NOT NULL,
  username TEXT,
  gift_id TEXT,
  gift_name TEXT,
  count INTEGER NOT NULL DEFAULT 0,
  diamonds INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  payload BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS live_stats (
  live_session_id TEXT PRIMARY KEY,
  viewer_total INTEGER NOT NULL DEFAULT 0,
  viewer_max INTEGER NOT NULL DEFAULT 0,
  gift_total INTEGER NOT NULL DEFAULT 0,
  diamond_total INTEGER NOT NULL DEFAULT 0,
  like_total INTEGER NOT NULL DEFAULT 0,
  follow_total INTEGER NOT NULL DEFAULT 0,
  share_total INTEGER NOT NULL DEFAULT 0,
  join_total INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS live_event_totals (
  live_session_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  total INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(live_session_id, event_type)
);
)sql";

constexpr char const* ADD_SEQ_COLUMN = "ALTER TABLE live_events ADD COLUMN seq INTEGER NOT NULL DEFAULT 0";
constexpr char const* INDEX_SESSION_SEQ
    = "CREATE INDEX IF NOT EXISTS idx_live_events_session_seq ON live_events(live_session_id, seq)";
constexpr char const* INDEX_SESSION_TYPE_SEQ
    = "CREATE INDEX IF NOT EXISTS idx_live_events_session_type_seq ON live_events(live_session_id, event_type, seq)";
constexpr char const* COUNT_TOTALS = "SELECT COUNT(*) FROM live_event_totals";
constexpr char const* BACKFILL_TOTALS = "INSERT INTO live_event_totals(live_session_id, event_type, total)\n"
                                        "SELECT live_session_id, event_type, COUNT(*)\n"
                                        "FROM live_events\n"
                                        "GROUP BY live_session_id, event_type";
// Pruning keeps the rows with the highest ids. Walking 30,000 ids down from the top on every
// prune costs more than the event it follows, so the boundary is found from the other end:
// the row count (SQLite counts the smallest index, a few hundred pages) says how many rows are
// over the limit, and the boundary is that many rows up from the lowest id. Ids may have gaps
// (cleared sessions), which a count and a walk from the low end both take as they are.
constexpr char const* COUNT_LIVE_EVENTS = "SELECT COUNT(*) FROM live_events";
constexpr char const* PRUNE_BOUNDARY = "SELECT id FROM live_events ORDER BY id ASC LIMIT 1 OFFSET ?1";
constexpr char const* PRUNE_UP_TO = "DELETE FROM live_events WHERE id <= ?1";

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
constexpr int OPEN_FLAGS = 32838;
static_assert(OPEN_FLAGS == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

// SQLite's busy handler: like its own busy timeout, except that it stops waiting as soon as
// the program is told to end, so that a write held up by another process is answered with
// its failure at once instead of holding the exit for the rest of its wait.
thread_local std::optional<std::chrono::milliseconds> short_busy_wait;
thread_local BusyDeadline const* busy_deadline = nullptr;

int wait_while_busy(void* /*unused*/, int tries)
{
    if (busy_deadline) {
        auto const left = busy_deadline->deadline_ms() - busy_deadline->clock().monotonic_ms();
        if (process_stop_requested() || left <= 0)
            return 0;
        busy_deadline->clock().sleep_for(std::min(BUSY_STEP, std::chrono::milliseconds(left)));
        return process_stop_requested() ? 0 : 1;
    }
    if (short_busy_wait) {
        if (tries >= *short_busy_wait / BUSY_STEP)
            return 0;
        std::this_thread::sleep_for(BUSY_STEP);
        return 1;
    }
    if (process_stop_requested() || tries >= BUSY_WAIT / BUSY_STEP)
        return 0;
    std::this_thread::sleep_for(BUSY_STEP);
    return process_stop_requested() ? 0 : 1;
}

constexpr char const* HAS_SEQ_COLUMN = "SELECT 1 FROM pragma_table_info('live_events') WHERE name = 'seq'";

// The column is looked up rather than recognised from SQLite's "duplicate column" text, which
// is written for people. Any failure (a locked or damaged file, a view under the table's
// name) stops the start-up instead of hiding behind the upgrade.
Result<void> add_seq_column(Database& database)
{
    auto lookup = TRY(database.prepare(HAS_SEQ_COLUMN));
    if (TRY(lookup.step()))
        return {};
    return database.execute(ADD_SEQ_COLUMN);
}

Result<std::int64_t> read_count(Database& database, char const* sql)
{
    auto statement = TRY(database.prepare(sql));
    if (!TRY(statement.step()))
        return 0;
    return statement.column_int64(0);
}

}

void DocumentWrites::note_row_change(
    void* self, int /*operation*/, char const* database, char const* table, long long /*row_id*/)
{
    if (std::string_view(database) == "main" && std::string_view(table) == "kv")
        static_cast<DocumentWrites*>(self)->m_pending = true;
}

void DocumentWrites::settle(sqlite3* connection)
{
    if (m_pending && sqlite3_get_autocommit(connection) != 0) {
        m_pending = false;
        m_count.fetch_add(1);
    }
}

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement, DocumentWrites* writes)
    : m_connection(connection)
    , m_writes(writes)
    , m_statement(statement)
{
}

Statement::Statement(Statement&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr))
    , m_writes(std::exchange(other.m_writes, nullptr))
    , m_statement(std::exchange(other.m_statement, nullptr))
    , m_bind_error(other.m_bind_error)
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_connection = std::exchange(other.m_connection, nullptr);
        m_writes = std::exchange(other.m_writes, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_bind_error = other.m_bind_error;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(m_statement); }

void Statement::note_bind(int result)
{
    if (result != SQLITE_OK && m_bind_error == SQLITE_OK)
        m_bind_error = result;
}

Statement& Statement::bind(int index, std::int64_t value)
{
    note_bind(sqlite3_bind_int64(m_statement, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text)
{
    note_bind(sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::optional<std::string> const& text_or_null)
{
    if (!text_or_null)
        return bind_null(index);
    return bind(index, std::string_view(*text_or_null));
}

namespace {

int bind_blob_bytes(
    sqlite3_stmt* statement, int index, std::span<std::uint8_t const> bytes, sqlite3_destructor_type keep)
{
    // A zero-length blob still has to be a blob, not NULL: the payload columns are NOT NULL.
    if (bytes.empty())
        return sqlite3_bind_zeroblob(statement, index, 0);
    return sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), keep);
}

}

Statement& Statement::bind_blob(int index, std::span<std::uint8_t const> bytes)
{
    note_bind(bind_blob_bytes(m_statement, index, bytes, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_blob_in_place(int index, std::span<std::uint8_t const> bytes)
{
    note_bind(bind_blob_bytes(m_statement, index, bytes, SQLITE_STATIC));
    return *this;
}

Statement& Statement::bind_null(int index)
{
    note_bind(sqlite3_bind_null(m_statement, index));
    return *this;
}

Result<bool> Statement::step()
{
    if (m_bind_error != SQLITE_OK)
        return fail(sqlite_error(m_bind_error));
    auto result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (m_writes)
        m_writes->settle(m_connection);
    if (result == SQLITE_DONE)
        return false;
    return fail(error_of(m_connection, result));
}

Result<void> Statement::run()
{
    while (TRY(step())) { }
    return {};
}

Result<void> Statement::reset()
{
    auto result = sqlite3_reset(m_statement);
    if (m_writes)
        m_writes->settle(m_connection);
    if (result != SQLITE_OK)
        return fail(error_of(m_connection, result));
    return {};
}

void Statement::rewind()
{
    sqlite3_reset(m_statement);
    if (m_writes)
        m_writes->settle(m_connection);
    sqlite3_clear_bindings(m_statement);
    m_bind_error = SQLITE_OK;
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(m_statement, index); }

std::string Statement::column_text(int index) const
{
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, index));
    auto size = sqlite3_column_bytes(m_statement, index);
    return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

ByteString Statement::column_blob(int index) const
{
    auto const* bytes = static_cast<std::uint8_t const*>(sqlite3_column_blob(m_statement, index));
    auto size = sqlite3_column_bytes(m_statement, index);
    return bytes ? ByteString(bytes, bytes + size) : ByteString();
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(m_statement, index) == SQLITE_NULL; }

void Database::Closer::operator()(sqlite3* connection) const
{
    // A connection that never committed since the file moved still holds the log.
    if (connection && file_has_moved(connection))
        empty_log_of_moved_file(connection);
    sqlite3_close_v2(connection);
}

Database::Database(sqlite3* connection)
    : m_document_writes(std::make_shared<DocumentWrites>())
    , m_connection(connection)
{
}

Result<Database> Database::open_file(std::filesystem::path const& path, int flags)
{
    sqlite3* connection = nullptr;
    auto result = sqlite3_open_v2(path.c_str(), &connection, flags, nullptr);
    Database database(connection);
    if (result != SQLITE_OK)
        return fail(error_of(connection, result));
    sqlite3_update_hook(connection, &DocumentWrites::note_row_change, database.m_document_writes.get());
    return database;
}

Result<void> Database::execute(char const* sql)
{
    // The connection keeps the failure and its message, which error_of reads like any other.
    auto result = sqlite3_exec(m_connection.get(), sql, nullptr, nullptr, nullptr);
    m_document_writes->settle(m_connection.get());
    if (result == SQLITE_OK)
        return {};
    return fail(error_of(m_connection.get(), result));
}

Result<Statement> Database::prepare(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    auto result = sqlite3_prepare_v2(m_connection.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        return fail(error_of(m_connection.get(), result));
    }
    return Statement(m_connection.get(), statement, m_document_writes.get());
}

Result<CachedStatement> Database::cached(std::string_view sql)
{
    auto found = m_cache.find(sql);
    if (found == m_cache.end()) {
        auto statement = TRY(prepare(sql));
        found = m_cache.emplace(std::string(sql), std::move(statement)).first;
    }
    return CachedStatement(found->second);
}

void Database::checkpoint_beside(std::filesystem::path const& path, int flags)
{
    m_checkpointer = WalCheckpointer::start(m_connection.get(), path, flags);
}

Result<void> Database::empty_log()
{
    auto result = sqlite3_wal_checkpoint_v2(m_connection.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (result == SQLITE_OK)
        return {};
    auto error = error_of(m_connection.get(), result);
    // Refused at once while another connection runs a checkpoint (SQLite does not call the
    // busy handler for that lock), or after the busy wait for a reader or a writer.
    if ((result & 0xff) == SQLITE_BUSY)
        return fail(AppError::sql(error.text(), AppError::Reason::Busy));
    return fail(std::move(error));
}

std::filesystem::path Database::file() const
{
    auto const* name = sqlite3_db_filename(m_connection.get(), "main");
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

AppError sqlite_error(int result) { return error_of(nullptr, result); }

Result<Transaction> Database::begin_transaction()
{
    TRY(execute("BEGIN DEFERRED"));
    return Transaction(*this);
}

void Database::roll_back_quietly() noexcept
{
    if (!in_transaction())
        return;
    (void)sqlite3_exec(m_connection.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    m_document_writes->settle(m_connection.get());
}

bool Database::recover_after_unwind() noexcept
{
    // A connection that was moved away has nothing to bring back.
    if (!m_connection)
        return false;
    for (auto* statement = sqlite3_next_stmt(m_connection.get(), nullptr); statement;
         statement = sqlite3_next_stmt(m_connection.get(), statement)) {
        if (sqlite3_stmt_busy(statement) != 0)
            (void)sqlite3_reset(statement);
    }
    roll_back_quietly();
    return !in_transaction();
}

Result<Transaction> Database::begin_immediate_transaction()
{
    TRY(execute("BEGIN IMMEDIATE"));
    return Transaction(*this);
}

ShortBusyWait::ShortBusyWait(std::chrono::milliseconds limit)
    : m_outer(std::exchange(short_busy_wait, limit))
{
}

ShortBusyWait::~ShortBusyWait() { short_busy_wait = m_outer; }

BusyDeadline::BusyDeadline(Clock const& clock, std::int64_t deadline_ms)
    : m_clock(clock)
    , m_deadline_ms(deadline_ms)
    , m_outer(std::exchange(busy_deadline, this))
{
}

BusyDeadline::~BusyDeadline() { busy_deadline = m_outer; }

Transaction::~Transaction()
{
    // The rollback's own error is of no use: the caller reports the step that failed.
    if (m_database)
        m_database->roll_back_quietly();
}

Result<void> Transaction::commit()
{
    TRY(m_database->execute("COMMIT"));
    m_database = nullptr;
    return {};
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(m_connection.get()) == 0; }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_connection.get()); }

AppError Database::last_error() const { return error_of(m_connection.get(), sqlite3_errcode(m_connection.get())); }

// SQLite creates a new database with the umask's mode and gives its -wal and -shm files the
// database's mode. The rows hold user names and gift names, so a new file starts as the
// user's alone; an existing one keeps its mode.
static void create_private_file(std::filesystem::path const& path)
{
    FileDescriptor created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

Result<Database> open_database(std::filesystem::path const& path)
{
    create_private_file(path);
    auto database = TRY(Database::open_file(path, OPEN_FLAGS));
    if (auto result = sqlite3_busy_handler(database.handle(), wait_while_busy, nullptr); result != SQLITE_OK)
        return fail(error_of(database.handle(), result));
    sqlite3_commit_hook(database.handle(), refuse_commit_to_moved_file, database.handle());
    TRY(database.execute(SCHEMA_BATCH));
    TRY(add_seq_column(database));
    TRY(database.execute(INDEX_SESSION_SEQ));
    TRY(database.execute(INDEX_SESSION_TYPE_SEQ));

    // Only a file with events to count is written to: a start beside another program that holds
    // the file (a database browser) then goes on, and what waits to be stored is tried later.
    auto totals = TRY(read_count(database, COUNT_TOTALS));
    if (totals == 0 && TRY(read_count(database, COUNT_LIVE_EVENTS)) > 0)
        TRY(database.execute(BACKFILL_TOTALS));

    TRY(prune_live_events(database));
    TRY(database.execute("PRAGMA optimize;"));
    database.checkpoint_beside(path, OPEN_FLAGS);
    return database;
}

Result<Database> open_reader(Database const& database)
{
    auto const* file = sqlite3_db_filename(database.handle(), "main");
    if (!file || *file == '\0')
        return fail_message("the database has no file to read beside");
    auto reader = TRY(Database::open_file(file, OPEN_FLAGS & ~SQLITE_OPEN_CREATE));
    if (auto result = sqlite3_busy_handler(reader.handle(), wait_while_busy, nullptr); result != SQLITE_OK)
        return fail(error_of(reader.handle(), result));
    TRY(reader.execute("PRAGMA query_only = ON"));
    // A connection opens the write-ahead log at its first read, and looks the database file up
    // by its path to do so: a first read after the file was moved would fail.
    TRY(reader.execute("SELECT COUNT(*) FROM sqlite_master"));
    return reader;
}

Result<void> prune_live_events(Database& database)
{
    std::int64_t rows = 0;
    {
        auto count = TRY(database.cached(COUNT_LIVE_EVENTS));
        if (TRY(count->step()))
            rows = count->column_int64(0);
    }
    auto over = rows - LIVE_EVENTS_KEPT;
    if (over <= 0)
        return {};
    std::int64_t boundary = 0;
    {
        auto lowest = TRY(database.cached(PRUNE_BOUNDARY));
        lowest->bind(1, over - 1);
        if (!TRY(lowest->step()))
            return {};
        boundary = lowest->column_int64(0);
    }
    auto remove = TRY(database.cached(PRUNE_UP_TO));
    remove->bind(1, boundary);
    return remove->run();
}

std::unique_ptr<Guarded<Database>> guarded_reader_beside(Guarded<Database>& db)
{
    auto locked = db.lock();
    if (!locked)
        return nullptr;
    auto reader = open_reader(**locked);
    if (!reader)
        return nullptr;
    return std::make_unique<Guarded<Database>>(std::move(*reader), DATABASE_LOCK_FAILED, LockRank::Database);
}

}
