#include "shell/data_dir.hpp"

#include "common/file_descriptor.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vanto {

namespace fs = std::filesystem;

namespace {

// Marks a copy that is not complete yet; a leftover from an interrupted start is removed
// before the entry is copied again.
constexpr std::string_view PARTIAL_COPY_SUFFIX = ".vanto-partial";
constexpr std::size_t COPY_BUFFER_BYTES = 64 * 1024;

std::optional<std::string> usable_value(EnvironmentLookup const& environment, std::string_view name)
{
    auto value = environment(name);
    if (!value || !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

// A folder taken from the environment must be absolute: a relative one would put the key
// and the database wherever the program happens to be started from.
std::optional<fs::path> absolute_folder(EnvironmentLookup const& environment, std::string_view name)
{
    auto value = usable_value(environment, name);
    if (!value || value->empty())
        return std::nullopt;
    fs::path folder(*value);
    if (!folder.is_absolute())
        return std::nullopt;
    return folder;
}

std::optional<fs::path> xdg_data_home(EnvironmentLookup const& environment)
{
    if (auto folder = absolute_folder(environment, "XDG_DATA_HOME"))
        return folder;
    if (auto home = absolute_folder(environment, "HOME"))
        return *home / ".local" / "share";
    return std::nullopt;
}

// Compared component by component: separator runs and a trailing separator do not matter.
fs::path comparable(fs::path path)
{
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

bool lies_within(fs::path const& path, fs::path const& root)
{
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

AppError last_os_error() { return AppError::io_from_errno(errno); }

// The mode a file or folder of the data folder has: the user's alone. A file the user marked
// executable stays executable for them.
mode_t private_mode_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return S_IRWXU;
    return S_IRUSR | S_IWUSR | (mode & S_IXUSR);
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(FileIdentity const&) const = default;
};

// What a source entry turns out to be once links are resolved within the tree.
struct SourceEntry {
    fs::path path;
    struct stat status;
};

// Resolves `source` for copying: nothing when it is missing, a link that leaves `root` or
// dangles, or a special file. A link inside the tree is replaced by what it points to.
std::optional<SourceEntry> resolve_source(fs::path const& source, fs::path const& root)
{
    SourceEntry entry { source, {} };
    if (::lstat(source.c_str(), &entry.status) != 0)
        return std::nullopt;
    if (S_ISLNK(entry.status.st_mode)) {
        std::error_code error;
        auto target = fs::canonical(source, error);
        if (error || !lies_within(target, root))
            return std::nullopt;
        entry.path = target;
        if (::lstat(target.c_str(), &entry.status) != 0)
            return std::nullopt;
    }
    if (!S_ISREG(entry.status.st_mode) && !S_ISDIR(entry.status.st_mode))
        return std::nullopt;
    return entry;
}

Result<void> copy_file_to_new(SourceEntry const& source, fs::path const& destination)
{
    FileDescriptor input(::open(source.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!input.valid())
        return fail(last_os_error());
    struct stat status;
    if (::fstat(input.get(), &status) != 0)
        return fail(last_os_error());
    // The file changed kind since it was looked at: leave it out like any special file.
    if (!S_ISREG(status.st_mode))
        return {};

    // Private from the start: an older installation may have left it readable by others.
    FileDescriptor output(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output.valid())
        return fail(last_os_error());
    std::vector<char> buffer(COPY_BUFFER_BYTES);
    while (true) {
        auto count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(last_os_error());
        if (count == 0)
            break;
        TRY(output.write_all({ buffer.data(), static_cast<std::size_t>(count) }));
    }
    if (::fchmod(output.get(), private_mode_of(status.st_mode)) != 0)
        return fail(last_os_error());
    // The key and the database must be on disk before they appear under their real names.
    if (::fsync(output.get()) != 0)
        return fail(last_os_error());
    return output.close();
}

// Copies a resolved source into `destination`, which does not exist yet and lies inside a
// partial copy that nobody else uses. `open_folders` are the folders being copied above
// this one, so a link back up the tree cannot make the copy endless.
Result<void> copy_into_new(SourceEntry const& source, fs::path const& destination, fs::path const& root,
    std::vector<FileIdentity>& open_folders)
{
    if (S_ISREG(source.status.st_mode))
        return copy_file_to_new(source, destination);

    FileIdentity identity { source.status.st_dev, source.status.st_ino };
    if (std::ranges::find(open_folders, identity) != open_folders.end())
        return {};
    // The listing is taken before anything is created, so a destination that lies inside
    // the source tree is never copied into itself.
    std::vector<fs::path> names;
    std::error_code error;
    for (fs::directory_iterator entries(source.path, error), end; !error && entries != end; entries.increment(error))
        names.push_back(entries->path().filename());
    if (error)
        return fail(AppError::io(error));

    if (::mkdir(destination.c_str(), 0700) != 0)
        return fail(last_os_error());
    open_folders.push_back(identity);
    for (auto const& name : names) {
        auto child = resolve_source(source.path / name, root);
        if (!child)
            continue;
        auto copied = copy_into_new(*child, destination / name, root, open_folders);
        if (!copied) {
            open_folders.pop_back();
            return copied;
        }
    }
    open_folders.pop_back();
    if (::chmod(destination.c_str(), private_mode_of(source.status.st_mode)) != 0)
        return fail(last_os_error());
    return {};
}

// Gives a file or folder of the program its private mode. Links, files with a second name and
// special files are left alone: what a link points to, or what else a second name names, is not
// ours to change.
Result<void> make_private(fs::path const& path, struct stat const& status)
{
    if ((!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) || has_second_name(status))
        return {};
    auto wanted = private_mode_of(status.st_mode);
    if ((status.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0)
        return fail(last_os_error());
    return {};
}

bool is_partial_copy_name(std::string_view name)
{
    return name.starts_with('.') && name.ends_with(PARTIAL_COPY_SUFFIX);
}

// Whether every entry of `folder` is one the program keeps there (or a copy it left
// unfinished): an older version's data folder, not one that also holds the user's own files.
Result<bool> holds_only_own_entries(fs::path const& folder)
{
    std::error_code error;
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        auto name = entries->path().filename().string();
        if (!is_partial_copy_name(name)
            && std::ranges::find(DATA_FOLDER_ENTRIES, name) == std::end(DATA_FOLDER_ENTRIES))
            return false;
    }
    if (error)
        return fail(AppError::io(error));
    return true;
}

bool exists_without_following(fs::path const& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

fs::path partial_path_for(fs::path const& destination)
{
    return destination.parent_path() / ("." + destination.filename().string() + std::string(PARTIAL_COPY_SUFFIX));
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Moves a finished copy to its real name without ever replacing what is there. Answers
// false when the name was taken in the meantime (the copy is then dropped).
Result<bool> publish(fs::path const& partial, fs::path const& destination)
{
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        remove_quietly(partial);
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        auto error = last_os_error();
        remove_quietly(partial);
        return fail(error);
    }
    // A file system without no-replace renames: a hard link never replaces either.
    if (::link(partial.c_str(), destination.c_str()) == 0) {
        ::unlink(partial.c_str());
        return true;
    }
    if (errno == EEXIST) {
        remove_quietly(partial);
        return false;
    }
    // Folders cannot be hard-linked: check, then rename.
    if (exists_without_following(destination)) {
        remove_quietly(partial);
        return false;
    }
    if (::rename(partial.c_str(), destination.c_str()) != 0) {
        auto error = last_os_error();
        remove_quietly(partial);
        return fail(error);
    }
    return true;
}

Result<void> create_parent_of(fs::path const& destination)
{
    if (!destination.has_parent_path())
        return {};
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error)
        return fail(AppError::io(error));
    return {};
}

// Copies `source` to a partial name beside `destination`; answers the partial path, or
// nothing when there was nothing to copy. `source` itself may be a link within `root`; the
// links inside it are then followed only within its own tree, so that no entry brings in
// another one (a link in "assets" never copies the key folder into the served assets).
Result<std::optional<fs::path>> copy_to_partial(
    fs::path const& source, fs::path const& destination, fs::path const& outer_root)
{
    auto resolved = resolve_source(source, outer_root);
    if (!resolved)
        return std::nullopt;
    std::error_code error;
    auto root = fs::canonical(resolved->path, error);
    if (error)
        return std::nullopt;
    TRY(create_parent_of(destination));
    auto partial = partial_path_for(destination);
    remove_quietly(partial);
    std::vector<FileIdentity> open_folders;
    auto copied = copy_into_new(*resolved, partial, root, open_folders);
    if (!copied) {
        remove_quietly(partial);
        return fail(copied.error());
    }
    if (!exists_without_following(partial))
        return std::nullopt;
    return partial;
}

Result<void> copy_confined(fs::path const& source, fs::path const& destination, fs::path const& root)
{
    if (exists_without_following(destination))
        return {};
    auto partial = TRY(copy_to_partial(source, destination, root));
    if (!partial)
        return {};
    TRY(publish(*partial, destination));
    return {};
}

// The database and its journal files are one unit: a database beside a journal of another
// database is corrupt. They are copied only into a data directory that has none of them,
// and the database is renamed into place first, so an interruption leaves either nothing
// or a database that is consistent on its own.
Result<void> copy_database_unit(fs::path const& legacy_dir, fs::path const& data_dir, fs::path const& root)
{
    for (auto name : LEGACY_DATABASE_ENTRIES) {
        if (exists_without_following(data_dir / name))
            return {};
    }
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (auto name : LEGACY_DATABASE_ENTRIES) {
        auto partial = copy_to_partial(legacy_dir / name, data_dir / name, root);
        if (!partial) {
            for (auto const& [copied, destination] : copies)
                remove_quietly(copied);
            return fail(partial.error());
        }
        if (*partial)
            copies.emplace_back(**partial, data_dir / name);
    }
    for (std::size_t index = 0; index < copies.size(); ++index) {
        auto published = publish(copies[index].first, copies[index].second);
        if (!published) {
            for (std::size_t rest = index + 1; rest < copies.size(); ++rest)
                remove_quietly(copies[rest].first);
            return fail(published.error());
        }
    }
    return {};
}

}

EnvironmentLookup process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        char const* value = std::getenv(std::string(name).c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
}

EnvironmentLookup environment_from_table(std::map<std::string, std::string> table)
{
    return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
        auto found = table.find(std::string(name));
        if (found == table.end())
            return std::nullopt;
        return found->second;
    };
}

Result<fs::path> resolve_app_data_dir(EnvironmentLookup const& environment)
{
    if (auto value = usable_value(environment, "VANTO_APP_DATA_DIR")) {
        auto trimmed = trim_white_space(*value);
        if (!trimmed.empty())
            return fs::path(trimmed);
    }
    for (auto name : { "APPDATA", "XDG_DATA_HOME" }) {
        if (auto folder = absolute_folder(environment, name))
            return *folder / APP_DATA_FOLDER_NAME;
    }
    if (auto home = absolute_folder(environment, "HOME"))
        return *home / ".local" / "share" / APP_DATA_FOLDER_NAME;
    return fail_message(std::string(UNRESOLVED_DATA_DIR_TEXT));
}

Result<fs::path> resolve_app_data_dir() { return resolve_app_data_dir(process_environment()); }

std::optional<fs::path> legacy_data_dir(EnvironmentLookup const& environment)
{
    auto data_home = xdg_data_home(environment);
    if (!data_home)
        return std::nullopt;
    return *data_home / LEGACY_APP_IDENTIFIER;
}

std::optional<fs::path> legacy_data_dir() { return legacy_data_dir(process_environment()); }

Result<void> migrate_legacy_data(fs::path const& legacy_dir, fs::path const& data_dir)
{
    if (comparable(legacy_dir) == comparable(data_dir))
        return {};
    std::error_code error;
    auto root = fs::canonical(legacy_dir, error);
    // No older installation: nothing to bring over.
    if (error)
        return {};
    TRY(copy_confined(legacy_dir / LEGACY_SECRET_ENTRY, data_dir / LEGACY_SECRET_ENTRY, root));
    TRY(copy_database_unit(legacy_dir, data_dir, root));
    TRY(copy_confined(legacy_dir / LEGACY_ASSETS_ENTRY, data_dir / LEGACY_ASSETS_ENTRY, root));
    return {};
}

Result<void> create_private_folder(fs::path const& folder)
{
    constexpr mode_t OWNER_BITS = S_IRWXU;
    if (folder.has_parent_path()) {
        std::error_code error;
        fs::create_directories(folder.parent_path(), error);
        if (error)
            return fail(AppError::io(error));
    }
    if (::mkdir(folder.c_str(), OWNER_BITS) != 0 && errno != EEXIST)
        return fail(last_os_error());
    struct stat status;
    if (::lstat(folder.c_str(), &status) != 0)
        return fail(last_os_error());
    // A link to a folder the user chose: that folder is theirs, and so is its mode.
    if (S_ISLNK(status.st_mode)) {
        if (::stat(folder.c_str(), &status) != 0)
            return fail(last_os_error());
        if (!S_ISDIR(status.st_mode))
            return fail(AppError::io_from_errno(ENOTDIR));
        return {};
    }
    if (!S_ISDIR(status.st_mode))
        return fail(AppError::io_from_errno(ENOTDIR));
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return {};
    // An older version, or the user's umask, may have left it readable by others; a folder
    // that also holds files of the user's own is theirs.
    if (!TRY(holds_only_own_entries(folder)))
        return {};
    if (::chmod(folder.c_str(), status.st_mode & (S_ISVTX | OWNER_BITS)) != 0)
        return fail(last_os_error());
    return {};
}

void restrict_new_file_modes() { ::umask(S_IRWXG | S_IRWXO); }

Result<void> make_data_folder_private(fs::path const& data_dir)
{
    for (auto name : DATA_FOLDER_ENTRIES) {
        auto entry = data_dir / name;
        struct stat status;
        if (::lstat(entry.c_str(), &status) != 0) {
            if (errno == ENOENT)
                continue;
            return fail(last_os_error());
        }
        TRY(make_private(entry, status));
        if (!S_ISDIR(status.st_mode))
            continue;
        // Only the user can write in the program's folders once they are 0700, so nobody
        // else can swap an entry for a link between the look and the change below.
        std::error_code error;
        fs::recursive_directory_iterator entries(entry, fs::directory_options::none, error);
        for (fs::recursive_directory_iterator end; !error && entries != end; entries.increment(error)) {
            if (::lstat(entries->path().c_str(), &status) != 0)
                return fail(last_os_error());
            TRY(make_private(entries->path(), status));
        }
        if (error)
            return fail(AppError::io(error));
    }
    return {};
}

Result<void> refuse_shared_database_files(fs::path const& data_dir)
{
    for (auto name : DATABASE_FILES) {
        auto const file = data_dir / name;
        struct stat status;
        if (::lstat(file.c_str(), &status) != 0) {
            if (errno == ENOENT)
                continue;
            return fail(last_os_error());
        }
        if (has_second_name(status)) {
            return fail_message(fmt::format("The database file {} has a second name (a hard link) that may lie outside "
                                            "the data folder, and the database is written in place, so that other "
                                            "file would change too. Give the data folder a copy of its own (copy the "
                                            "file and move the copy over it), and start the program again.",
                file.string()));
        }
    }
    return {};
}

Result<void> copy_dir_recursive(fs::path const& source, fs::path const& destination)
{
    std::error_code error;
    auto root = fs::canonical(source, error);
    if (error)
        return {};
    return copy_confined(source, destination, root);
}

}
