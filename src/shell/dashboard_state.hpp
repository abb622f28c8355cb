#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <filesystem>
#include <optional>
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

// The member of a dashboard document that orders its copies: the page stamps each copy it
// sends with a number that only grows (its clock in milliseconds, above any copy it has seen).
inline constexpr char const* APP_STATE_REVISION = "revision";
// The refusal of a copy older than the one stored (AppError::Reason::Superseded).
inline constexpr char const* APP_STATE_SUPERSEDED = "state-older-than-stored";

// Stores any JSON value, null included, and answers it. A copy whose revision is below the
// stored one's is refused with APP_STATE_SUPERSEDED, so that of two copies sent one after the
// other (an earlier save that waited for the database, the one a leaving page sends) the later
// stays whatever order they arrive in. A copy or a stored document without a revision (one an
// earlier version wrote, or a script's) is compared with nothing.
Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document);

}
