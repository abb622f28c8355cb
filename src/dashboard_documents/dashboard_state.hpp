#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/kv_store.hpp"
#include "store/store_ref.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vanto {

inline constexpr char const* APP_STATE_NAMESPACE = "app_state";
inline constexpr char const* DEFAULT_SESSION_ID = "default";

// The document a session without a saved one starts from, built fresh on every call.
Json default_app_state();

// state/vanto-state.json for "default", else state/sessions/{sanitised id}.json.
std::filesystem::path legacy_state_file(std::filesystem::path const& data_dir, std::string const& session_id);

// Whose trouble a failure of a session's read or store is, told in this one place.
enum class FailureScope : std::uint8_t {
    // The database's own (an SQL error, its busy wait, its lock, its memory): every session's,
    // and it ends a try of the keeper of changes.
    Database,
    // A shortage that passes (descriptors) met on one session's older file: that session waits
    // for the next try, and no other session with it.
    SessionWaits,
    // One session's document or older file that does not read: that session's changes are refused.
    Session,
};
FailureScope failure_scope(AppError const& error);

// The answer to a read or a change of a session whose stored document or older file is there but
// does not read (cut short, not JSON or not UTF-8, larger than a read takes, a folder, a file that
// cannot be opened), with AppError::Reason::Unstorable. The default document in its place would
// be saved over it by the page's next change.
inline constexpr char const* STORED_DOCUMENT_UNREADABLE = "stored-document-unreadable";

// What a session's document is while nothing is stored for it (nor anything sealed under the
// current key): its legacy document (legacy_state_file) when that file is the data folder's own,
// else the default document. A legacy file that is there but does not read is an error, not the
// default: a change stored on the default would hide the streamer's older document for good.
// Such a file is STORED_DOCUMENT_UNREADABLE, named in `log` with the session and the file; a
// shortage of descriptors, which passes, is AppError::Reason::Busy. Reads the file every time and
// stores nothing.
Result<Json> app_state_when_nothing_stored(
    std::filesystem::path const& data_dir, std::string const& session_id, store::LogSink const& log);

// Removes the session's legacy file once what it held is stored (a commit that started from it):
// the file of the data folder's own only, never a link or a file with a second name.
void remove_legacy_state_file(std::filesystem::path const& data_dir, std::string const& session_id);

// What a read of a session's document found, as it found it: the entry's text as stored (compact
// JSON, which a reply sends as it is), else the document app_state_when_nothing_stored answers.
struct AppStateFound {
    std::optional<std::string> stored_text;
    Json document;
    // The document came from the session's legacy file, which a writer is to import.
    bool from_legacy_file = false;
};

// The session's dashboard document as `reads` (the read connection, which never waits for a
// writer) finds it; never writes. An entry sealed under an earlier key counts as missing (a write
// of the user's replaces it, nothing the program writes on its own does); an entry that does not
// read is STORED_DOCUMENT_UNREADABLE, named in `reads`' log, and a failed database read is that
// error. A session without an entry reads as app_state_when_nothing_stored answers; its legacy
// document is imported by the keeper of changes (import_legacy_app_state), not here, so that a
// read never waits for the database's write lock.
Result<AppStateFound> find_app_state(
    store::StoreRef reads, std::filesystem::path const& data_dir, std::optional<std::string> const& session_id);

// find_app_state's document as a value.
Result<Json> load_app_state(
    store::StoreRef reads, std::filesystem::path const& data_dir, std::optional<std::string> const& session_id);

// What a session's legacy import did inside the writer's transaction.
enum class LegacyImport : std::uint8_t {
    // An entry is stored already, or there is no legacy file: nothing to do.
    Nothing,
    // The file's document was put; the file goes once the transaction commits.
    Imported,
};

// Stores the session's legacy document when no entry exists (an entry sealed under an earlier
// key is left as it is), inside the writer's transaction, so that a change stored meanwhile,
// which started from the same file, is never overwritten. A legacy file that does not read fails
// it, and nothing is stored.
Result<LegacyImport> import_legacy_app_state(store::KvTransaction& changes, std::filesystem::path const& data_dir,
    std::string const& session_id, store::LogSink const& log);

// What a read of the session's document holds before any kept change is applied, told without
// reading it: the size of the entry as stored, else of its legacy file (0 when there is none).
Result<std::uint64_t> stored_app_state_size(
    store::StoreRef reads, std::filesystem::path const& data_dir, std::optional<std::string> const& session_id);

// The refusal of a page's change older than one the program has taken from that page already
// (AppError::Reason::Superseded).
inline constexpr char const* APP_STATE_SUPERSEDED = "state-older-than-stored";

// Stores any JSON value, null included, and answers it. The whole document replaces the stored
// one whatever it holds: a member that once ordered the copies ("revision") means nothing now,
// so that no value another client stores can refuse a page's later saves.
Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document);
// The same in a transaction of its own, with `before_commit` (which writes what belongs with the
// document) called inside it after the document is put.
Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document,
    std::function<Result<void>(store::KvTransaction&)> const& before_commit);

}
