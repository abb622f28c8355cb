#include "dashboard_documents/dashboard_state.hpp"

#include "common/file_descriptor.hpp"
#include "common/merge_patch.hpp"
#include "common/text.hpp"
#include "game/game_state.hpp"
#include "platform/process_limits.hpp"
#include "store/kv_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vanto {

namespace {

// How many times longer than its file a document may be when written compact: a number of
// three characters ("1E9") is written with at most 24.
constexpr std::size_t COMPACT_GROWTH = 8;

std::string session_or_default(std::optional<std::string> const& session_id)
{
    return session_id.value_or(DEFAULT_SESSION_ID);
}

// Where a session's legacy file would be: the folder that holds it, opened below the data folder
// without following a link, and its name there; nothing when that folder cannot be reached so.
// A shortage of descriptors or memory on the way is no answer about the file: it fails as one
// that passes (AppError::Reason::Busy), since a file taken for missing would have the session
// start over from the default document.
struct LegacyPlace {
    FileDescriptor folder;
    std::string name;
};

Result<std::optional<LegacyPlace>> legacy_place(std::filesystem::path const& data_dir, std::string const& session_id)
{
    auto relative = legacy_state_file(data_dir, session_id).lexically_relative(data_dir);
    if (relative.empty() || !relative.has_filename())
        return std::optional<LegacyPlace>();
    auto folder = open_folder_beneath(data_dir, relative.parent_path(), FolderUse::List);
    if (!folder && short_of_resources(folder.error())) {
        return fail_message(
            fmt::format("the folder of an older dashboard file could not be opened: {}", folder.error().message()),
            AppError::Reason::Busy);
    }
    if (!folder)
        return std::optional<LegacyPlace>();
    return std::optional<LegacyPlace>(LegacyPlace { std::move(*folder), relative.filename().string() });
}

// Whether a folder's entry is a file of the folder's own: a regular file with one name.
bool is_own_file(struct stat const& info) { return S_ISREG(info.st_mode) && !has_second_name(info); }

// The session's legacy file where it stands, when it is a file of the data folder's own (see
// is_own_file), told without opening it: for what may be done by its name, never for reading it.
struct OwnLegacyFile {
    LegacyPlace place;
    std::uint64_t size = 0;
};

std::optional<OwnLegacyFile> own_legacy_file(std::filesystem::path const& data_dir, std::string const& session_id)
{
    // For what is done by name alone: a file a shortage hides is left where it stands.
    auto found = legacy_place(data_dir, session_id);
    if (!found || !*found)
        return std::nullopt;
    auto& place = **found;
    struct stat info { };
    if (::fstatat(place.folder.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !is_own_file(info))
        return std::nullopt;
    return OwnLegacyFile { std::move(place), static_cast<std::uint64_t>(info.st_size) };
}

// A legacy file that is there and does not read: that session's own trouble, answered to its reads
// and changes alike as a stored document that does not read, and named in the log with the file.
AppError legacy_file_unreadable(std::filesystem::path const& data_dir, std::string const& session_id,
    std::string const& why, store::LogSink const& log)
{
    if (log) {
        log(fmt::format("the older dashboard file {} of session {:?} does not read ({}); its reads and changes answer "
                        "{} until a whole document replaces it",
            legacy_state_file(data_dir, session_id).string(), session_id, why, STORED_DOCUMENT_UNREADABLE));
    }
    return AppError::message(STORED_DOCUMENT_UNREADABLE, AppError::Reason::Unstorable);
}

// Why a legacy file that is there could not be read: a shortage of descriptors or memory passes
// and is no fault of the file (AppError::Reason::Busy); anything else is the file's.
Result<void> failed_open(int error_number, std::string& why)
{
    auto const error = std::error_code(error_number, std::generic_category());
    if (short_of_resources(error))
        return fail_message(
            fmt::format("an older dashboard file could not be opened: {}", error.message()), AppError::Reason::Busy);
    why = error.message();
    return {};
}

// The text of the session's legacy document. Each folder below the data folder and the file
// itself are opened with O_NOFOLLOW, so that a link planted anywhere on the way is skipped like a
// missing file: nothing outside the data folder is read, and the link is never removed. A file
// with a second name is such a link too, since that name may lie outside the data folder. A file
// that is there and does not read (not UTF-8, a folder, no permission) fails with why in `why`.
Result<std::optional<std::string>> read_legacy_document(
    std::filesystem::path const& data_dir, std::string const& session_id, std::string& why)
{
    auto place = TRY(legacy_place(data_dir, session_id));
    if (!place)
        return std::nullopt;
    FileDescriptor document(
        ::openat(place->folder.get(), place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Missing, a link, or a socket: no document of the folder's own. A file that is there but
    // cannot be opened (no permission) is an error, not a missing one.
    if (!document.valid() && (errno == ENOENT || errno == ELOOP || errno == ENXIO))
        return std::nullopt;
    if (!document.valid()) {
        TRY(failed_open(errno, why));
        return std::nullopt;
    }
    struct stat info { };
    if (::fstat(document.get(), &info) != 0) {
        TRY(failed_open(errno, why));
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
        why = std::make_error_code(std::errc::is_a_directory).message();
        return std::nullopt;
    }
    if (!is_own_file(info))
        return std::nullopt;
    auto text = read_remaining(document.get());
    if (!text) {
        why = text.error().text();
        return std::nullopt;
    }
    if (!is_valid_utf8(*text)) {
        why = "it is not UTF-8 text";
        return std::nullopt;
    }
    return std::optional<std::string>(std::move(*text));
}

// What a session without a stored document reads as, and whether that came from its legacy file.
struct NothingStored {
    Json document;
    bool from_legacy_file = false;
};

Result<NothingStored> read_when_nothing_stored(
    std::filesystem::path const& data_dir, std::string const& session_id, store::LogSink const& log)
{
    std::string why;
    auto text = TRY(read_legacy_document(data_dir, session_id, why));
    if (!why.empty())
        return fail(legacy_file_unreadable(data_dir, session_id, why, log));
    if (!text)
        return NothingStored { default_app_state(), false };
    auto document = parse_json(*text);
    if (!document)
        return fail(legacy_file_unreadable(data_dir, session_id, document.error().text(), log));
    // Stored, the document is written compact, which only its numbers make longer than the file
    // ("1E14" is written "100000000000000.0"), by less than COMPACT_GROWTH times: only a file
    // that long may be too large to store, and a document no read would open is never stored.
    if (text->size() > JsonLimits {}.max_bytes / COMPACT_GROWTH
        && to_compact_json(*document).size() > JsonLimits {}.max_bytes) {
        return fail(
            legacy_file_unreadable(data_dir, session_id, "written compact it is larger than a read opens", log));
    }
    return NothingStored { std::move(*document), true };
}

// What the log says of a session's stored document that does not read, and why.
std::string unreadable_text(std::string const& session, std::string const& why)
{
    return fmt::format("the dashboard document of session {:?} is stored but does not read ({}); its reads answer {} "
                       "and no change is stored over it",
        session, why, STORED_DOCUMENT_UNREADABLE);
}

// The stored document's text, or nothing when there is none or it was sealed under an earlier
// key. The text is checked to be whole JSON without building a value of it; one that is not is
// named in the log and answered as STORED_DOCUMENT_UNREADABLE.
Result<std::optional<std::string>> read_stored_text(store::StoreRef reads, std::string const& session)
{
    auto sealed = TRY(store::kv_get_sealed(reads, APP_STATE_NAMESPACE, session));
    if (!sealed)
        return std::optional<std::string>();
    auto text = store::decrypt_json_text(reads.cipher, *sealed);
    sealed->clear();
    sealed->shrink_to_fit();
    if (!text && store::is_sealed_under_another_key(text.error()))
        return std::optional<std::string>();
    if (text && is_whole_json(*text))
        return std::optional<std::string>(std::move(*text));
    // Told as a parse tells it; only a text that does not read is parsed here.
    auto why = text ? parse_json(*text).error().text() : text.error().text();
    reads.log_line(unreadable_text(session, why));
    return fail_message(STORED_DOCUMENT_UNREADABLE, AppError::Reason::Unstorable);
}

}

Json default_app_state()
{
    return Json {
        { "tiktok",
            Json { { "mode", "webcast" }, { "username", "" }, { "poolingInterval", 2500 },
                { "status", "disconnected" } } },
        { "overlays", Json::array() },
        { "staticOverlay",
            Json { { "id", "static-overlay" }, { "name", "Static Overlay" }, { "items", Json::array() } } },
        { "gameInteractiveOverlay", game::game_config_defaults() },
        { "activity", Json::array({ "Desktop local state initialized" }) },
    };
}

std::filesystem::path legacy_state_file(std::filesystem::path const& data_dir, std::string const& session_id)
{
    if (session_id == DEFAULT_SESSION_ID)
        return data_dir / "state" / "vanto-state.json";
    return data_dir / "state" / "sessions" / (sanitize_segment(session_id, DEFAULT_SESSION_ID) + ".json");
}

FailureScope failure_scope(AppError const& error)
{
    // The database's busy wait is an SQL error of reason Busy; a Busy of any other kind is a
    // shortage met on a file.
    if (error.is(AppError::Kind::Sql) || error.is(AppError::Reason::LockFailed)
        || error.is(AppError::Reason::OutOfMemory))
        return FailureScope::Database;
    if (error.is(AppError::Reason::Busy))
        return FailureScope::SessionWaits;
    return FailureScope::Session;
}

Result<Json> app_state_when_nothing_stored(
    std::filesystem::path const& data_dir, std::string const& session_id, store::LogSink const& log)
{
    return TRY(read_when_nothing_stored(data_dir, session_id, log)).document;
}

void remove_legacy_state_file(std::filesystem::path const& data_dir, std::string const& session_id)
{
    if (auto file = own_legacy_file(data_dir, session_id))
        ::unlinkat(file->place.folder.get(), file->place.name.c_str(), 0);
}

Result<AppStateFound> find_app_state(
    store::StoreRef reads, std::filesystem::path const& data_dir, std::optional<std::string> const& session_id)
{
    auto session = session_or_default(session_id);
    if (auto stored = TRY(read_stored_text(reads, session)))
        return AppStateFound { std::move(*stored), Json(), false };
    auto nothing_stored = TRY(read_when_nothing_stored(data_dir, session, reads.log));
    if (!nothing_stored.from_legacy_file) {
        // The keeper removes the legacy file after it stored a document that started from it: a
        // file gone since the entry was read may mean that an entry is there now.
        if (auto stored = TRY(read_stored_text(reads, session)))
            return AppStateFound { std::move(*stored), Json(), false };
    }
    return AppStateFound { std::nullopt, std::move(nothing_stored.document), nothing_stored.from_legacy_file };
}

Result<Json> load_app_state(
    store::StoreRef reads, std::filesystem::path const& data_dir, std::optional<std::string> const& session_id)
{
    auto found = TRY(find_app_state(reads, data_dir, session_id));
    if (found.stored_text)
        return parse_json(*found.stored_text);
    return std::move(found.document);
}

Result<LegacyImport> import_legacy_app_state(store::KvTransaction& changes, std::filesystem::path const& data_dir,
    std::string const& session_id, store::LogSink const& log)
{
    auto entry = changes.get(APP_STATE_NAMESPACE, session_id);
    if (!entry && failure_scope(entry.error()) == FailureScope::Database)
        return fail(std::move(entry).error());
    // Stored, or sealed under an earlier key (which only a write of the user's replaces), or
    // there and unreadable (which nothing the program writes on its own replaces).
    if (!entry || *entry)
        return LegacyImport::Nothing;
    auto nothing_stored = TRY(read_when_nothing_stored(data_dir, session_id, log));
    if (!nothing_stored.from_legacy_file)
        return LegacyImport::Nothing;
    TRY(changes.put(APP_STATE_NAMESPACE, session_id, nothing_stored.document));
    return LegacyImport::Imported;
}

Result<std::uint64_t> stored_app_state_size(
    store::StoreRef reads, std::filesystem::path const& data_dir, std::optional<std::string> const& session_id)
{
    auto session = session_or_default(session_id);
    auto stored = TRY(store::kv_stored_size(reads, APP_STATE_NAMESPACE, session));
    if (stored > 0)
        return stored;
    auto file = own_legacy_file(data_dir, session);
    return file ? file->size : 0;
}

Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document)
{
    TRY(store::kv_put(store, APP_STATE_NAMESPACE, session_or_default(session_id), document));
    return document;
}

Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document,
    std::function<Result<void>(store::KvTransaction&)> const& before_commit)
{
    TRY(store::kv_transaction(store, [&](store::KvTransaction& changes) -> Result<void> {
        TRY(changes.put(APP_STATE_NAMESPACE, session_or_default(session_id), document));
        return before_commit(changes);
    }));
    return document;
}

}
