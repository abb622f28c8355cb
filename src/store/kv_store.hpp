#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/sealed_payload.hpp"
#include "store/store_ref.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto::store {

// Namespaced JSON values, sealed on write and opened on read. Every operation takes the
// database lock once ("Database lock failed." when it is broken) and, except kv_update,
// never while sealing.

// The value, or nothing when the entry does not exist.
Result<std::optional<Json>> kv_get(StoreRef store, std::string_view name_space, std::string_view key);

// Inserts or replaces the entry unless `keep_stored` answers true for the entry as stored
// now, checked and written under one hold of the database lock, so that no write made in
// between slips past the check. An entry that no longer opens counts as missing. Answers
// whether the value was stored.
Result<bool> kv_put_unless(StoreRef store, std::string_view name_space, std::string_view key, Json const& value,
    std::function<bool(Json const& stored)> const& keep_stored);

// For readers that can go on without the entry: one that is stored but no longer opens
// (sealed under a local key that was replaced, or damaged) reads as absent, as a missing one
// does. A database that cannot be read is still an error.
Result<std::optional<Json>> kv_get_readable(StoreRef store, std::string_view name_space, std::string_view key);

// Inserts or replaces the entry.
Result<void> kv_put(StoreRef store, std::string_view name_space, std::string_view key, Json const& value);

// Inserts the entry only when none is stored under the key (one that no longer opens counts as
// stored), in one statement, so that a write another caller made first is never overwritten.
// Answers whether the value was stored.
Result<bool> kv_put_if_absent(StoreRef store, std::string_view name_space, std::string_view key, Json const& value);

// For a write the program makes on its own (not one the user asked for): stores the value
// unless the entry exists and no longer opens, which it leaves as it is, so that what was
// sealed under a replaced key is only ever given up for a write of the user's. Answers
// whether the value was stored. Checks and writes under one hold of the database lock.
Result<bool> kv_put_unless_unreadable(
    StoreRef store, std::string_view name_space, std::string_view key, Json const& value);

// For a caller that keeps a large value in memory between reads and must notice any write of
// it: what tells one stored form of an entry from another without reading it whole, its
// length and the random nonce it was sealed with. Every write seals with a fresh nonce.
struct KvSealStamp {
    std::size_t size = 0;
    std::array<std::uint8_t, PayloadCipher::NONCE_SIZE> nonce {};

    bool operator==(KvSealStamp const&) const = default;
};

KvSealStamp seal_stamp_of(std::span<std::uint8_t const> sealed);

// The stamp of the entry as stored now, or nothing when it does not exist.
Result<std::optional<KvSealStamp>> kv_seal_stamp(StoreRef store, std::string_view name_space, std::string_view key);

// The size of the entry as stored (sealed: 28 bytes more than its JSON text), 0 when it does not
// exist; told from its stamp, without reading the value.
Result<std::uint64_t> kv_stored_size(StoreRef store, std::string_view name_space, std::string_view key);

// The entry's sealed bytes as stored (open them with decrypt_payload), or nothing.
Result<std::optional<ByteString>> kv_get_sealed(StoreRef store, std::string_view name_space, std::string_view key);

// Inserts or replaces the entry with a value the caller has already written as compact JSON
// text (to_compact_json of the value); answers the stamp of what it stored.
Result<KvSealStamp> kv_put_json_text(
    StoreRef store, std::string_view name_space, std::string_view key, std::string_view compact_json);

// Stores bytes sealed earlier (an entry's own, from kv_get_sealed) under a key as they are,
// for keeping a copy of an entry that no longer opens.
Result<void> kv_put_sealed(
    StoreRef store, std::string_view name_space, std::string_view key, std::span<std::uint8_t const> sealed);

// Succeeds whether or not the entry existed.
Result<void> kv_delete(StoreRef store, std::string_view name_space, std::string_view key);

// Reads the entry, lets `change` edit it and stores it back when `change` answers true, all
// under one hold of the database lock, so that no write made in between is overwritten with
// an older copy. Opening and sealing happen under the lock here; keep `change` short and
// free of other locks. Answers whether the entry was stored: false when it does not exist
// or `change` left it as it was.
Result<bool> kv_update(
    StoreRef store, std::string_view name_space, std::string_view key, std::function<bool(Json&)> const& change);

// Whether a failure to open a sealed entry says that it was sealed under another key: it does not
// authenticate under this one, as every entry sealed before the local key was replaced. Such an
// entry cannot be told from one damaged after it was sealed; any other failure (cut short, not
// JSON, larger than a read takes) is of an entry sealed under this key.
bool is_sealed_under_another_key(AppError const& error);

// What kv_rewrite did when nothing failed: stored what `change` made, or left an entry that does
// not read as it was, and says why it does not.
struct KvRewriteOutcome {
    std::optional<AppError> unreadable;
};

// Reads the entry and stores what `change` makes of it, in one transaction that holds the file's
// write lock from the read to the write, so that no write of this or another process falls in
// between. `change` gets nothing for an entry that does not exist or that was sealed under
// another local key (is_sealed_under_another_key), which a write of the user's replaces. An entry
// that opens under this key but does not read is never taken for a missing one: `change` is not
// called and the entry stays as it is (the outcome's `unreadable`). A failed `change` stores
// nothing and is the answer.
Result<KvRewriteOutcome> kv_rewrite(StoreRef store, std::string_view name_space, std::string_view key,
    std::function<Result<Json>(std::optional<Json> stored)> const& change);

// Reads and writes of several entries, made by kv_transaction's `work` inside one transaction.
// Sealing happens under the database lock here: keep the work to what belongs together.
class KvTransaction {
public:
    KvTransaction(Database& database, StoreRef store)
        : m_database(database)
        , m_store(store)
    {
    }

    // The entry's value, or nothing when it does not exist. An entry that no longer opens is
    // an error (decrypt_payload's), so that the caller never takes it for a missing one.
    Result<std::optional<Json>> get(std::string_view name_space, std::string_view key);
    // kv_seal_stamp inside the transaction: for a writer that built the value outside it, from
    // what it read then, and stores it only when the entry is still as it read it.
    Result<std::optional<KvSealStamp>> seal_stamp(std::string_view name_space, std::string_view key);
    // Inserts or replaces the entry with a value already written as compact JSON text.
    Result<void> put_json_text(std::string_view name_space, std::string_view key, std::string_view compact_json);
    Result<void> put(std::string_view name_space, std::string_view key, Json const& value);
    // kv_delete inside the transaction.
    Result<void> remove(std::string_view name_space, std::string_view key);
    // kv_prune inside the transaction.
    Result<void> prune(std::string_view name_space, std::int64_t written_before_ms, std::size_t keep_newest);

private:
    Database& m_database;
    StoreRef m_store;
};

// Runs `work` in one transaction that holds the file's write lock from its start to its commit,
// under one hold of the database lock: several entries (of several keys and namespaces) are
// read and written with one wait for another process and stored all or none. A failed `work`
// stores nothing and is the answer; one that throws leaves nothing stored either.
Result<void> kv_transaction(StoreRef store, std::function<Result<void>(KvTransaction&)> const& work);

// Whether a kv operation failed because another process held the database's file past the
// operation's busy wait, rather than for a fault of its own.
bool kv_failed_while_held(AppError const& error);

// Keeps a namespace of short-lived entries bounded: removes its entries last written before
// `written_before_ms`, then all but the `keep_newest` most recently written (the later
// insert wins a tie). For records that outside requests create, which nothing else removes.
Result<void> kv_prune(
    StoreRef store, std::string_view name_space, std::int64_t written_before_ms, std::size_t keep_newest);

// kv_prune then kv_put in one transaction under one hold of the database lock, so that
// concurrent callers never leave more than `keep_newest` + 1 entries, and a failure of either
// changes nothing.
Result<void> kv_prune_then_put(StoreRef store, std::string_view name_space, std::int64_t written_before_ms,
    std::size_t keep_newest, std::string_view key, Json const& value);

// The keys of the namespace in the database's order, without reading a value: for a reader
// that then reads one entry at a time (kv_get_sealed), so that it never holds more than one
// value nor the database lock for longer than one read.
Result<std::vector<std::string>> kv_list_keys(StoreRef store, std::string_view name_space);

using KvEntries = std::vector<std::pair<std::string, Json>>;

// Every entry of the namespace in the database's order. An entry that no longer opens
// (sealed under an earlier key, damaged) is left out and named in the log, so that one bad
// entry does not hide the others for ever.
Result<KvEntries> kv_list_namespace(StoreRef store, std::string_view name_space);

// Every entry of the namespace, or the error of the first one that does not open: for a
// reader that must see each entry or decide nothing.
Result<KvEntries> kv_list_namespace_whole(StoreRef store, std::string_view name_space);

}
