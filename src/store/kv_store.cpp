/*
 * Keeps JSON values in the kv table, one sealed payload per namespace and key. The plain writes
 * seal the value first and then take the database lock, while the plain reads copy the sealed
 * bytes under the lock and open them after it is released. Functions whose write depends on the
 * stored value hold the lock from the read to the write. KvTransaction's methods take no lock
 * themselves: kv_transaction holds it, with an immediate transaction, around the work it calls.
 * Statements that read borrow a cached statement through read_sealed or seal_stamp_in, whose lease
 * ends on return, so no read is left running when a write follows.
 */
#include "store/kv_store.hpp"

#include "store/detail/kv_rows.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sqlite3.h>

namespace vanto::store {

namespace {
constexpr char const* SELECT_ONE = "SELECT payload FROM kv WHERE namespace = ?1 AND key = ?2";
// A conflict updates the row in place instead of replacing it, so an entry keeps its rowid over
// repeated writes.
constexpr char const* UPSERT
    = "INSERT INTO kv(namespace, key, payload, updated_at) VALUES(?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(namespace, key) DO UPDATE SET payload = excluded.payload, updated_at = excluded.updated_at";
// An existing row keeps both its payload and its updated_at, so a refused insert does not make the
// entry look newer to a prune.
constexpr char const* INSERT_IF_ABSENT = "INSERT INTO kv(namespace, key, payload, updated_at) VALUES(?1, ?2, ?3, ?4)\n"
                                         "ON CONFLICT(namespace, key) DO NOTHING";
constexpr char const* DELETE_ONE = "DELETE FROM kv WHERE namespace = ?1 AND key = ?2";
constexpr char const* SELECT_ROWID = "SELECT rowid FROM kv WHERE namespace = ?1 AND key = ?2";
constexpr char const* SELECT_NAMESPACE = "SELECT key, payload FROM kv WHERE namespace = ?1";
constexpr char const* SELECT_NAMESPACE_KEYS = "SELECT key FROM kv WHERE namespace = ?1";
// A row goes when it is too old or not among the newest ?3; surviving takes both. With ?2 = 1000,
// ?3 = 2 and rows written at 900, 1100, 1200 and 1300, the first goes by age, the second by count,
// and the last two stay. A row written at exactly 1000 is not too old. The rowid settles ties
// between equal times, and a limit of 0 empties the namespace.
constexpr char const* PRUNE_NAMESPACE
    = "DELETE FROM kv WHERE namespace = ?1 AND (updated_at < ?2 OR rowid NOT IN (\n"
      "  SELECT rowid FROM kv WHERE namespace = ?1 ORDER BY updated_at DESC, rowid DESC LIMIT ?3))";

// The entry's sealed bytes, read by a caller that holds the database lock.
Result<std::optional<ByteString>> read_sealed(Database& database, std::string_view name_space, std::string_view key)
{
    auto statement = TRY(database.cached(SELECT_ONE));
    statement->bind(1, name_space).bind(2, key);
    if (!TRY(statement->step()))
        return std::optional<ByteString>();
    // The bytes are copied out here because the lease rewinds the statement on return, which ends
    // the life of SQLite's own buffer.
    return std::optional<ByteString>(statement->column_blob(0));
}

}

// An empty optional means there is no such entry; an entry that does not open is an error, unlike
// in kv_get_readable.
Result<std::optional<Json>> kv_get(StoreRef store, std::string_view name_space, std::string_view key)
{
    auto sealed = TRY(kv_get_sealed(store, name_space, key));
    if (!sealed)
        return std::optional<Json>();
    return std::optional<Json>(TRY(decrypt_payload(store.cipher, *sealed)));
}

Result<std::optional<Json>> kv_get_readable(StoreRef store, std::string_view name_space, std::string_view key)
{
    auto sealed = TRY(kv_get_sealed(store, name_space, key));
    if (!sealed)
        return std::optional<Json>();
    // Only a failure to open the payload turns into "no entry"; a failed lock or query has already
    // been returned as an error above.
    auto value = decrypt_payload(store.cipher, *sealed);
    if (!value)
        return std::optional<Json>();
    return std::optional<Json>(std::move(*value));
}

Result<bool> detail::put_sealed_unless_unreadable(Database& database, PayloadCipher const& cipher,
    std::string_view name_space, std::string_view key, ByteString const& sealed, std::int64_t now_ms)
{
    // The read's statement is rewound before the write below.
    auto stored = TRY(read_sealed(database, name_space, key));
    // Whatever the reason a stored payload does not open, it is left untouched and the answer is
    // false. An absent entry goes straight to the write.
    if (stored && !decrypt_payload(cipher, *stored))
        return false;
    auto upsert = TRY(database.cached(UPSERT));
    upsert->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, now_ms);
    TRY(upsert->run());
    return true;
}

Result<bool> kv_put_unless_unreadable(
    StoreRef store, std::string_view name_space, std::string_view key, Json const& value)
{
    // Sealed before the lock is taken, so that other users of the connection do not wait for the
    // encryption.
    auto sealed = TRY(encrypt_payload(store.cipher, value));
    auto database = TRY(store.db.lock());
    return detail::put_sealed_unless_unreadable(
        *database, store.cipher, name_space, key, sealed, store.clock.unix_ms());
}

// Answers false when keep_stored chose the stored value. The callback runs while the database lock
// is held, so it should be quick and must not call the functions here that take the lock
// themselves.
Result<bool> kv_put_unless(StoreRef store, std::string_view name_space, std::string_view key, Json const& value,
    std::function<bool(Json const& stored)> const& keep_stored)
{
    auto sealed = TRY(encrypt_payload(store.cipher, value));
    auto database = TRY(store.db.lock());
    // The read's statement is rewound before the write below.
    auto stored = TRY(read_sealed(*database, name_space, key));
    if (stored) {
        auto opened = decrypt_payload(store.cipher, *stored);
        // A stored value that does not open is never shown to keep_stored and is overwritten, the
        // opposite of kv_put_unless_unreadable.
        if (opened && keep_stored(*opened))
            return false;
    }
    auto upsert = TRY(database->cached(UPSERT));
    upsert->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, store.clock.unix_ms());
    TRY(upsert->run());
    return true;
}

Result<void> kv_put(StoreRef store, std::string_view name_space, std::string_view key, Json const& value)
{
    auto sealed = TRY(encrypt_payload(store.cipher, value));
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->cached(UPSERT));
    statement->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, store.clock.unix_ms());
    return statement->run();
}

// Presence is judged by the row alone: an entry whose payload no longer opens still counts as
// present and is kept.
Result<bool> kv_put_if_absent(StoreRef store, std::string_view name_space, std::string_view key, Json const& value)
{
    auto sealed = TRY(encrypt_payload(store.cipher, value));
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->cached(INSERT_IF_ABSENT));
    statement->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, store.clock.unix_ms());
    TRY(statement->run());
    // The count belongs to the connection's latest finished write, so it has to be read before the
    // lock is released and another statement replaces it. It is 1 after an insert and 0 after a
    // conflict.
    return sqlite3_changes(sqlite3_db_handle(statement->handle())) > 0;
}

// Takes the total size and the leading bytes, the same parts seal_stamp_in reads from the table,
// so a stamp made from bytes in memory can be compared with one of the stored entry. The two must
// change together.
KvSealStamp seal_stamp_of(std::span<std::uint8_t const> sealed)
{
    KvSealStamp stamp;
    stamp.size = sealed.size();
    // Bounded by both lengths, so that input shorter than the nonce is not read past its end.
    std::copy_n(sealed.begin(), std::min(sealed.size(), stamp.nonce.size()), stamp.nonce.begin());
    return stamp;
}

namespace {

Result<std::optional<KvSealStamp>> seal_stamp_in(Database& database, std::string_view name_space, std::string_view key)
{
    // The lease lasts to the end of the function and the statement stays on its row, which keeps
    // one read transaction open: the rowid and the blob opened by it come from the same state of
    // the file.
    auto statement = TRY(database.cached(SELECT_ROWID));
    statement->bind(1, name_space).bind(2, key);
    if (!TRY(statement->step()))
        return std::optional<KvSealStamp>();
    auto rowid = statement->column_int64(0);
    // Only the nonce is read: a query of any part of the value would load all of it.
    auto* connection = sqlite3_db_handle(statement->handle());
    sqlite3_blob* blob = nullptr;
    // The 0 opens the value for reading only.
    auto opened = sqlite3_blob_open(connection, "main", "kv", "payload", rowid, 0, &blob);
    if (opened != SQLITE_OK) {
        // The handle is null after a failed open, and closing a null handle does nothing.
        sqlite3_blob_close(blob);
        return fail(sqlite_error(opened));
    }
    KvSealStamp stamp;
    stamp.size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
    // SQLite refuses a read that reaches past the end of the value, so a payload of 5 bytes asks
    // for no more than 5.
    auto const readable = static_cast<int>(std::min(stamp.size, stamp.nonce.size()));
    auto read = sqlite3_blob_read(blob, stamp.nonce.data(), readable, 0);
    // Closed before the result is looked at, so that a failed read releases the handle too.
    sqlite3_blob_close(blob);
    if (read != SQLITE_OK)
        return fail(sqlite_error(read));
    return std::optional<KvSealStamp>(stamp);
}

}

Result<std::optional<KvSealStamp>> kv_seal_stamp(StoreRef store, std::string_view name_space, std::string_view key)
{
    auto database = TRY(store.db.lock());
    return seal_stamp_in(*database, name_space, key);
}

// Counts the sealed bytes, not the length of the JSON inside, and answers 0 for an absent entry.
Result<std::uint64_t> kv_stored_size(StoreRef store, std::string_view name_space, std::string_view key)
{
    auto stamp = TRY(kv_seal_stamp(store, name_space, key));
    return stamp ? stamp->size : 0;
}

Result<std::optional<ByteString>> kv_get_sealed(StoreRef store, std::string_view name_space, std::string_view key)
{
    auto database = TRY(store.db.lock());
    return read_sealed(*database, name_space, key);
}

Result<KvSealStamp> kv_put_json_text(
    StoreRef store, std::string_view name_space, std::string_view key, std::string_view compact_json)
{
    auto sealed = TRY(encrypt_json_text(store.cipher, compact_json));
    auto database = TRY(store.db.lock());
    // Declared after `sealed`: the lease rewinds the statement before the bytes go.
    auto statement = TRY(database->cached(UPSERT));
    statement->bind(1, name_space).bind(2, key).bind_blob_in_place(3, sealed).bind(4, store.clock.unix_ms());
    TRY(statement->run());
    // Made from the very bytes just stored, which spares the caller a read to learn the entry's
    // new stamp.
    return seal_stamp_of(sealed);
}

// Answers false, with nothing written, when the entry is absent or when the callback returns
// false; edits it made to its copy are then dropped. An entry that does not open is an error and
// is not overwritten. The callback runs under the database lock.
Result<bool> kv_update(
    StoreRef store, std::string_view name_space, std::string_view key, std::function<bool(Json&)> const& change)
{
    auto database = TRY(store.db.lock());
    // The read's statement is rewound before the write below.
    auto payload = TRY(read_sealed(*database, name_space, key));
    if (!payload)
        return false;
    auto value = TRY(decrypt_payload(store.cipher, *payload));
    if (!change(value))
        return false;
    // The new value depends on the stored one, so this sealing cannot be moved ahead of the lock.
    auto sealed = TRY(encrypt_payload(store.cipher, value));
    auto upsert = TRY(database->cached(UPSERT));
    upsert->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, store.clock.unix_ms());
    TRY(upsert->run());
    return true;
}

bool is_sealed_under_another_key(AppError const& error) { return error.is(AppError::Kind::Crypto); }

// Failures come back in two ways. A stored payload that fails to open with an error other than
// Crypto gives a successful Result whose outcome carries that error; failures of the database, the
// sealing or the callback are the Result's own error. Either way nothing is stored.
Result<KvRewriteOutcome> kv_rewrite(StoreRef store, std::string_view name_space, std::string_view key,
    std::function<Result<Json>(std::optional<Json> stored)> const& change)
{
    auto database = TRY(store.db.lock());
    // Holds the file's write lock from before the read, so no other connection can change the
    // entry until the commit. Declared after the database guard, it rolls back on an early return
    // while the lock is still held.
    auto transaction = TRY(database->begin_immediate_transaction());
    std::optional<Json> stored;
    // The read's statement is rewound before the write below.
    if (auto payload = TRY(read_sealed(*database, name_space, key))) {
        auto opened = decrypt_payload(store.cipher, *payload);
        if (opened)
            stored = std::move(*opened);
        else if (!is_sealed_under_another_key(opened.error()))
            return KvRewriteOutcome { std::move(opened).error() };
    }
    // The callback gets an empty optional both for an absent entry and for one that failed with a
    // Crypto error, which the write below then replaces.
    auto value = TRY(change(std::move(stored)));
    auto sealed = TRY(encrypt_payload(store.cipher, value));
    auto upsert = TRY(database->cached(UPSERT));
    upsert->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, store.clock.unix_ms());
    TRY(upsert->run());
    TRY(transaction.commit());
    return KvRewriteOutcome {};
}

// Stores the bytes as given without trying to open them, so bytes that do not open under the
// store's cipher show up only at a later read. The entry counts as written now.
Result<void> kv_put_sealed(
    StoreRef store, std::string_view name_space, std::string_view key, std::span<std::uint8_t const> sealed)
{
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->cached(UPSERT));
    statement->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, store.clock.unix_ms());
    return statement->run();
}

// Deleting an absent entry succeeds, since a statement that matches no row is not an error.
Result<void> kv_delete(StoreRef store, std::string_view name_space, std::string_view key)
{
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->prepare(DELETE_ONE));
    statement.bind(1, name_space).bind(2, key);
    return statement.run();
}

Result<void> kv_prune(
    StoreRef store, std::string_view name_space, std::int64_t written_before_ms, std::size_t keep_newest)
{
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->cached(PRUNE_NAMESPACE));
    // A count beyond the signed range turns negative in the cast, which SQLite reads as no limit,
    // leaving only the age to decide.
    statement->bind(1, name_space).bind(2, written_before_ms).bind(3, static_cast<std::int64_t>(keep_newest));
    return statement->run();
}

// The prune runs first and does not count the new entry: with keep_newest = 3 and five recent
// entries, three stay and a new key makes four. Both steps share a transaction, so a failed write
// also brings the pruned entries back.
Result<void> kv_prune_then_put(StoreRef store, std::string_view name_space, std::int64_t written_before_ms,
    std::size_t keep_newest, std::string_view key, Json const& value)
{
    auto sealed = TRY(encrypt_payload(store.cipher, value));
    auto database = TRY(store.db.lock());
    auto transaction = TRY(database->begin_transaction());
    auto prune = TRY(database->cached(PRUNE_NAMESPACE));
    prune->bind(1, name_space).bind(2, written_before_ms).bind(3, static_cast<std::int64_t>(keep_newest));
    TRY(prune->run());
    auto upsert = TRY(database->cached(UPSERT));
    upsert->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, store.clock.unix_ms());
    TRY(upsert->run());
    return transaction.commit();
}

// Runs on the transaction's own connection, so it sees what earlier calls in the same transaction
// wrote, before the commit.
Result<std::optional<Json>> KvTransaction::get(std::string_view name_space, std::string_view key)
{
    auto payload = TRY(read_sealed(m_database, name_space, key));
    if (!payload)
        return std::optional<Json>();
    return std::optional<Json>(TRY(decrypt_payload(m_store.cipher, *payload)));
}

Result<std::optional<KvSealStamp>> KvTransaction::seal_stamp(std::string_view name_space, std::string_view key)
{
    return seal_stamp_in(m_database, name_space, key);
}

Result<void> KvTransaction::put_json_text(
    std::string_view name_space, std::string_view key, std::string_view compact_json)
{
    // The sealing happens inside the transaction here, so a large text lengthens the time the lock
    // and the file's write lock are held.
    auto sealed = TRY(encrypt_json_text(m_store.cipher, compact_json));
    // Declared after `sealed`: the lease rewinds the statement before the bytes go.
    auto upsert = TRY(m_database.cached(UPSERT));
    upsert->bind(1, name_space).bind(2, key).bind_blob_in_place(3, sealed).bind(4, m_store.clock.unix_ms());
    return upsert->run();
}

Result<void> KvTransaction::put(std::string_view name_space, std::string_view key, Json const& value)
{
    auto sealed = TRY(encrypt_payload(m_store.cipher, value));
    auto upsert = TRY(m_database.cached(UPSERT));
    upsert->bind(1, name_space).bind(2, key).bind_blob(3, sealed).bind(4, m_store.clock.unix_ms());
    return upsert->run();
}

Result<void> KvTransaction::remove(std::string_view name_space, std::string_view key)
{
    auto statement = TRY(m_database.cached(DELETE_ONE));
    statement->bind(1, name_space).bind(2, key);
    return statement->run();
}

Result<void> KvTransaction::prune(std::string_view name_space, std::int64_t written_before_ms, std::size_t keep_newest)
{
    auto statement = TRY(m_database.cached(PRUNE_NAMESPACE));
    statement->bind(1, name_space).bind(2, written_before_ms).bind(3, static_cast<std::int64_t>(keep_newest));
    return statement->run();
}

// Recognises a held file by the Busy reason or, for errors of kind Sql, by searching the text, so
// that words added around SQLite's message do not hide it. The same words in an error of another
// kind do not count.
bool kv_failed_while_held(AppError const& error)
{
    // SQLite's own words for SQLITE_BUSY, which its message for a statement that gave up carries.
    return error.is(AppError::Reason::Busy)
        || (error.is(AppError::Kind::Sql) && error.text().find(sqlite3_errstr(SQLITE_BUSY)) != std::string::npos);
}

// Commits when the work succeeds and rolls back all its changes when it returns an error. The work
// must go through the KvTransaction it is given, not the free functions here, which would ask for
// the lock already held, and must not keep the reference after it returns.
Result<void> kv_transaction(StoreRef store, std::function<Result<void>(KvTransaction&)> const& work)
{
    auto database = TRY(store.db.lock());
    auto transaction = TRY(database->begin_immediate_transaction());
    KvTransaction changes(*database, store);
    TRY(work(changes));
    return transaction.commit();
}

namespace {

// Skip leaves the entry out and logs it; Fail ends the whole listing with the entry's error.
enum class UnreadableEntry { Skip, Fail };

Result<KvEntries> list_namespace(StoreRef store, std::string_view name_space, UnreadableEntry unreadable)
{
    KvEntries entries;
    std::vector<std::string> skipped;
    {
        auto database = TRY(store.db.lock());
        // The query sets no order, so callers must not rely on the order of the entries.
        auto statement = TRY(database->prepare(SELECT_NAMESPACE));
        statement.bind(1, name_space);
        while (TRY(statement.step())) {
            auto key = statement.column_text(0);
            auto payload = statement.column_blob(1);
            auto value = decrypt_payload(store.cipher, payload);
            if (!value && unreadable == UnreadableEntry::Fail)
                return fail(value.error());
            if (!value) {
                // The quoted format escapes line breaks and other control characters, so an odd
                // key cannot split the log line.
                skipped.push_back(fmt::format("kv entry {:?} in namespace {:?} could not be opened and was skipped: {}",
                    key, std::string(name_space), value.error().text()));
                continue;
            }
            entries.emplace_back(std::move(key), std::move(*value));
        }
    }
    // Logged after the database lock is released: the log writer may take other locks.
    for (auto const& line : skipped)
        store.log_line(line);
    return entries;
}

}

Result<KvEntries> kv_list_namespace(StoreRef store, std::string_view name_space)
{
    return list_namespace(store, name_space, UnreadableEntry::Skip);
}

// Gives the complete namespace or an error, for callers that must not mistake a partial list for a
// full one.
Result<KvEntries> kv_list_namespace_whole(StoreRef store, std::string_view name_space)
{
    return list_namespace(store, name_space, UnreadableEntry::Fail);
}

// No payload is opened, so the list includes keys of entries that kv_list_namespace would skip as
// unreadable.
Result<std::vector<std::string>> kv_list_keys(StoreRef store, std::string_view name_space)
{
    std::vector<std::string> keys;
    auto database = TRY(store.db.lock());
    auto statement = TRY(database->prepare(SELECT_NAMESPACE_KEYS));
    statement.bind(1, name_space);
    while (TRY(statement.step()))
        keys.push_back(statement.column_text(0));
    return keys;
}

}
