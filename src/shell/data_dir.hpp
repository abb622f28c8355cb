#pragma once

#include "common/app_error.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// Reads one environment variable: its value, or nothing when it is unset. Injected so that
// tests can resolve directories from a table instead of the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvironmentLookup process_environment();
// A fixed table of variables; names missing from it are unset.
EnvironmentLookup environment_from_table(std::map<std::string, std::string> table);

inline constexpr std::string_view APP_DATA_FOLDER_NAME = "VANTO Vovodu Zozurez";
inline constexpr std::string_view LEGACY_APP_IDENTIFIER = "com.vanto.stream-overlay";
inline constexpr std::string_view UNRESOLVED_DATA_DIR_TEXT = "Unable to resolve app data directory.";

// The entries of an older installation that are brought over, in this order. The database
// and its journal files travel together.
inline constexpr std::string_view LEGACY_SECRET_ENTRY = "secret";
inline constexpr std::string_view LEGACY_DATABASE_ENTRIES[] = { "vanto.db", "vanto.db-wal", "vanto.db-shm" };
inline constexpr std::string_view LEGACY_ASSETS_ENTRY = "assets";

// Where every file of the program lives. In order: VANTO_APP_DATA_DIR trimmed of white
// space (empty after trimming counts as unset; a relative value stays relative), then
// APPDATA, XDG_DATA_HOME, or HOME/.local/share, joined with "VANTO Vovodu Zozurez". Those
// three count as unset when empty or relative, so the key and database never land in
// whatever the working folder happens to be. A value that is not valid UTF-8 counts as
// unset. Creates nothing. Fails with "Unable to resolve app data directory.".
Result<std::filesystem::path> resolve_app_data_dir(EnvironmentLookup const& environment);
Result<std::filesystem::path> resolve_app_data_dir();

// The data folder of an older installation: the XDG data folder (XDG_DATA_HOME, else
// HOME/.local/share) joined with "com.vanto.stream-overlay". Nothing when neither variable
// is usable; set-up then skips the migration.
std::optional<std::filesystem::path> legacy_data_dir(EnvironmentLookup const& environment);
std::optional<std::filesystem::path> legacy_data_dir();

// Brings "secret", the database with its -wal and -shm, and "assets" over from `legacy_dir`
// where `data_dir` lacks them, as the user's alone: files 0600 (0700 when the user may
// execute them) and folders 0700, whatever the old modes. Nothing that exists is overwritten
// or merged, the database
// files are copied only when the data directory has none of the three, the legacy folder is
// only read, and symbolic links are followed only while they stay inside the entry they
// belong to. Each entry appears
// under its final name only once it is complete. Does nothing when both name the same
// folder. Fails with the first AppError Io; entries completed before it stay.
Result<void> migrate_legacy_data(std::filesystem::path const& legacy_dir, std::filesystem::path const& data_dir);

// The file in the data folder whose lock says that a program runs on the folder; it holds
// that program's overlay port, so that a second program can say where the first one is.
inline constexpr std::string_view DATA_FOLDER_LOCK_FILE = "vanto.lock";

// What the program keeps at the top of its data folder. Only these, and what lies inside the
// folders among them, are the program's: the data folder may be one the user chose that holds
// files of their own.
inline constexpr std::string_view DATA_FOLDER_ENTRIES[]
    = { "secret", "vanto.db", "vanto.db-wal", "vanto.db-shm", "vanto.db-journal", "assets", "cache", "state",
          "static-overlays", "splashscreen", "webview", "overlay-server.log", DATA_FOLDER_LOCK_FILE };

// The data folder holds user names, gift names and the local key: nobody but the user may
// read it. Creates `folder` (and missing parents) with mode 0700, or tightens an existing
// folder to the owner's bits only when it holds nothing but the program's entries (an older
// version's folder). A folder that holds other files, or that `folder` names through a link,
// is the user's and keeps its mode. Fails with AppError Io, also when `folder` is not a folder.
Result<void> create_private_folder(std::filesystem::path const& folder);

// Makes every file and folder the process creates from now on private to the user (0600 and
// 0700), whichever library or child process creates it: the database with its journal files,
// the log, kv files, uploads and downloads.
void restrict_new_file_modes();

// Tightens what an older version or a copy left behind: each of the program's entries
// (DATA_FOLDER_ENTRIES) and everything inside its folders becomes 0700 for a folder and 0600
// for a file (0700 when the user may execute it). Other entries of `data_dir` keep their modes,
// and links are neither followed nor changed, nor is a file with a second name (a hard link),
// whose mode is also that of a file elsewhere. Fails with the first AppError Io.
Result<void> make_data_folder_private(std::filesystem::path const& data_dir);

// The database and its journal files, which SQLite writes in place.
inline constexpr std::string_view DATABASE_FILES[] = { "vanto.db", "vanto.db-wal", "vanto.db-shm", "vanto.db-journal" };

// Fails, naming the file, when one of the DATABASE_FILES in `data_dir` has a second name (a
// hard link): writing the database would change that other file as well.
Result<void> refuse_shared_database_files(std::filesystem::path const& data_dir);

// Copies a file or a whole folder tree from `source` to `destination` when `destination`
// does not exist (whatever it is); a missing `source` is no failure. Files are copied 0600
// (0700 when the user may execute them) and folders 0700. The copy is made under
// a temporary name beside `destination` and renamed into place when complete. Symbolic
// links are followed only while they stay inside `source`'s own tree; others, and special
// files (pipes, sockets, devices), are skipped.
Result<void> copy_dir_recursive(std::filesystem::path const& source, std::filesystem::path const& destination);

}
