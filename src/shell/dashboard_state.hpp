#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vanto {

inline constexpr char const* APP_STATE_NAMESPACE = "app_state";
inline constexpr char const* DEFAULT_SESSION_ID = "default";

// The document a session without a saved one starts from, built fresh on every call.
Json default_app_state();

// state/vanto-state.json for "default", else state/sessions/{sanitised id}.json.
std::filesystem::path legacy_state_file(std::filesystem::path const& data_dir, std::string const& session_id);

// Whether a failed read of an entry came from the database itself (its lock, a busy or
// unopenable file) rather than from an entry that no longer opens under the local key.
bool is_database_read_failure(AppError const& error);

// The session's dashboard document: the stored entry; else a legacy file, imported once;
// else the default document. An entry sealed under an earlier key counts as missing, but a
// failed database read is an error: answering the default then would let the page's next
// save overwrite the real document. The entry is read through `reads` (the read connection,
// which never waits for a writer); only the import of a legacy file writes, through `store`.
Result<Json> load_app_state(store::StoreRef reads, store::StoreRef store, std::filesystem::path const& data_dir,
    std::optional<std::string> const& session_id);

// What a load answers for a session without a stored entry, without importing anything: its
// legacy document, else the default one (a legacy file that does not read counts as absent).
Json app_state_when_nothing_stored(std::filesystem::path const& data_dir, std::string const& session_id);

// The size of the session's entry as stored (0 when there is none), read without the entry.
Result<std::uint64_t> stored_app_state_size(store::StoreRef reads, std::optional<std::string> const& session_id);

// The refusal of a page's change older than one the program has taken from that page already
// (AppError::Reason::Superseded).
inline constexpr char const* APP_STATE_SUPERSEDED = "state-older-than-stored";

// Stores any JSON value, null included, and answers it. The whole document replaces the stored
// one whatever it holds: a member that once ordered the copies ("revision") means nothing now,
// so that no value another client stores can refuse a page's later saves.
Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document);

// Applies the merge patches (common/merge_patch.hpp), in order, to the session's document as the
// writing connection holds it, and stores the result, read and write in one transaction. A
// session without a readable entry starts from what a load would answer without storing: its
// legacy document, else the default one (a legacy file that does not read counts as absent).
Result<void> store_app_state_changes(store::StoreRef store, std::filesystem::path const& data_dir,
    std::string const& session_id, std::span<Json const> patches);

}
