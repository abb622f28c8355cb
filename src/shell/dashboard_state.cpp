/*
 * Keeps one JSON document per dashboard session in the key-value store, with the session id as the
 * key. Reads fall through three sources in order: the stored entry, a legacy JSON file below the
 * data folder, and a built-in default. Loading moves a legacy file into the store and then removes
 * it, while patching only reads the file to get a starting document. Both go through the same
 * link-refusing reader, so they accept the same files.
 */
#include "shell/dashboard_state.hpp"

#include "common/file_descriptor.hpp"
#include "common/merge_patch.hpp"
#include "common/text.hpp"
#include "game/game_state.hpp"
#include "store/kv_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vanto {

namespace {

// Only an absent id becomes the default session; an id that is present but empty is passed on as
// it is.
std::string session_or_default(std::optional<std::string> const& session_id)
{
    return session_id.value_or(DEFAULT_SESSION_ID);
}

// A legacy document found without following a link: the folder that holds it, its name
// there and its text.
struct LegacyDocument {
    // Kept open so that load_app_state can unlink the file by name in this very folder, even if
    // the path has since come to lead elsewhere.
    FileDescriptor folder;
    std::string name;
    std::string text;
};

Result<std::string> read_descriptor(int fd)
{
    auto text = TRY(read_remaining(fd));
    if (!is_valid_utf8(text))
        return fail(AppError::io("stream did not contain valid UTF-8"));
    return text;
}

// Opens each folder below the data folder and the file itself with O_NOFOLLOW, so that a
// link planted anywhere on the way is skipped like a missing file: nothing outside the data
// folder is read, and the link is never removed. A file with a second name is such a link too,
// since that name may lie outside the data folder.
Result<std::optional<LegacyDocument>> read_legacy_document(
    std::filesystem::path const& data_dir, std::filesystem::path const& file)
{
    auto relative = file.lexically_relative(data_dir);
    if (relative.empty() || !relative.has_filename())
        return std::nullopt;
    // For example, state/sessions/a.json splits into the folder state/sessions and the name
    // a.json.
    auto name = relative.filename().string();
    auto opened = open_folder_beneath(data_dir, relative.parent_path(), FolderUse::List);
    if (!opened)
        return std::nullopt;
    auto folder = std::move(*opened);
    // O_NONBLOCK keeps a FIFO under this name from blocking the open; the regular-file check below
    // then skips it. Any failure to open, a denied permission included, counts as no legacy
    // document.
    FileDescriptor document(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!document.valid())
        return std::nullopt;
    struct stat info { };
    if (::fstat(document.get(), &info) != 0)
        return fail(AppError::io_from_errno(errno));
    // A folder in the file's place is an error, not a missing file, so load_app_state fails here
    // instead of answering the default.
    if (S_ISDIR(info.st_mode))
        return fail(AppError::io(std::make_error_code(std::errc::is_a_directory)));
    if (!S_ISREG(info.st_mode) || has_second_name(info))
        return std::nullopt;
    auto text = TRY(read_descriptor(document.get()));
    return LegacyDocument { std::move(folder), std::move(name), std::move(text) };
}

}

Json app_state_when_nothing_stored(std::filesystem::path const& data_dir, std::string const& session_id)
{
    // Errors and unparsable text end in the default document here, whereas load_app_state returns
    // them to its caller.
    auto legacy = read_legacy_document(data_dir, legacy_state_file(data_dir, session_id));
    if (!legacy || !*legacy)
        return default_app_state();
    auto value = parse_json((*legacy)->text);
    return value ? std::move(*value) : default_app_state();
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

bool is_database_read_failure(AppError const& error)
{
    return error.is(AppError::Kind::Sql) || error.is(AppError::Kind::Io) || error.is(AppError::Reason::LockFailed);
}

Result<Json> load_app_state(store::StoreRef reads, store::StoreRef store, std::filesystem::path const& data_dir,
    std::optional<std::string> const& session_id)
{
    auto session = session_or_default(session_id);
    auto stored = store::kv_get(reads, APP_STATE_NAMESPACE, session);
    if (stored && *stored)
        return std::move(**stored);
    // Any other error falls through as if nothing were stored, so the legacy file or the default
    // answers.
    if (!stored && is_database_read_failure(stored.error()))
        return fail(std::move(stored).error());

    auto legacy = TRY(read_legacy_document(data_dir, legacy_state_file(data_dir, session)));
    if (!legacy)
        return default_app_state();
    auto value = TRY(parse_json(legacy->text));
    // Stored before the file is unlinked: if the put fails, the file remains for the next load.
    // The unlink's result is ignored because a leftover file is no longer consulted once the entry
    // can be read.
    TRY(store::kv_put(store, APP_STATE_NAMESPACE, session, value));
    ::unlinkat(legacy->folder.get(), legacy->name.c_str(), 0);
    return value;
}

Result<std::uint64_t> stored_app_state_size(store::StoreRef reads, std::optional<std::string> const& session_id)
{
    auto stamp = TRY(store::kv_seal_stamp(reads, APP_STATE_NAMESPACE, session_or_default(session_id)));
    return stamp ? stamp->size : 0;
}

Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document)
{
    TRY(store::kv_put(store, APP_STATE_NAMESPACE, session_or_default(session_id), document));
    return document;
}

Result<void> store_app_state_changes(store::StoreRef store, std::filesystem::path const& data_dir,
    std::string const& session_id, std::span<Json const> patches)
{
    return store::kv_rewrite(store, APP_STATE_NAMESPACE, session_id, [&](std::optional<Json> stored) -> Result<Json> {
        auto document = stored ? std::move(*stored) : app_state_when_nothing_stored(data_dir, session_id);
        // Each patch sees the result of the one before, so {"a":1} followed by {"a":2} leaves a at
        // 2. With no patches, the starting document itself is the result.
        for (auto const& patch : patches)
            document = apply_merge_patch(std::move(document), patch);
        return document;
    });
}

}
