/*
 * Installs an overlay package from a zip archive held in memory. The archive is unpacked into a
 * staging folder beside the final one, each file in the manifest is compared with its SHA-256, and
 * only then do renames put the new version in place. Entry names and manifest paths are judged
 * before they touch the disk, and limits on entries and bytes are enforced during unpacking. A
 * failed attempt removes its staging folder and puts back a version it had already moved aside.
 */
#include "cloud/package_install.hpp"

#include "cloud/detail/files.hpp"
#include "cloud/detail/zip_names.hpp"
#include "common/file_descriptor.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

namespace vanto::cloud {

namespace {

constexpr std::size_t MAX_SEGMENT_CHARS = 100;

// A backslash separates too, so a name written in the Windows manner cannot hide a ".." inside one
// component.
bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string to_ascii_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// Empty parts are dropped, so "a//b\c" gives "a", "b" and "c". The parts are views into the text,
// which must outlive them.
std::vector<std::string_view> split_components(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character, so that the end of the text closes the last part like
    // a separator.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i])) {
            if (i > start)
                parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool has_drive_prefix(std::string_view text)
{
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Any single letter and colon count, so "C:file" is caught as well as a full drive path.
    return text.size() >= 2 && is_letter(text[0]) && text[1] == ':';
}

// Joins with "/" on purpose: the result is compared with the generic form of the manifest paths.
std::string join_components(std::vector<std::string> const& components)
{
    std::string joined;
    for (auto const& component : components) {
        if (!joined.empty())
            joined += '/';
        joined += component;
    }
    return joined;
}

fs::path path_of(std::vector<std::string> const& components)
{
    fs::path path;
    for (auto const& component : components)
        path /= component;
    return path;
}

// An archive name's place below the destination: its components with "." dropped and ".."
// applied, or nothing when it has a NUL, a root, a drive or device prefix, or climbs out.
std::optional<std::vector<std::string>> judge_entry_name(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos || name.empty())
        return std::nullopt;
    if (is_separator(name.front()) || has_drive_prefix(name))
        return std::nullopt;
    std::vector<std::string> components;
    for (auto part : split_components(name)) {
        if (part == ".")
            continue;
        if (part == "..") {
            // Nothing is left to step back from: "a/../b" gives "b", but "a/../../b" climbs out
            // and is refused.
            if (components.empty())
                return std::nullopt;
            components.pop_back();
            continue;
        }
        components.emplace_back(part);
    }
    return components;
}

struct ZipCloser {
    // Discarding frees the archive without trying to write anything back, which suits one opened
    // only for reading.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(zip_error_t* error)
{
    std::string text = zip_error_strerror(error);
    return text;
}

Result<void> create_folders(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail(AppError::io(error));
    return {};
}

// Writes one entry to its target. The running total belongs to the caller and grows across
// entries, so many small files meet the same limit as a large one. A repeated name overwrites the
// earlier file, but both count. A failure may leave a partial file for the caller to clear away.
Result<void> extract_entry(
    zip_t* archive, zip_uint64_t index, fs::path const& target, ExtractLimits const& limits, std::uint64_t& total_bytes)
{
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file)
        return fail_message(zip_error_text(zip_get_error(archive)));
    // Archives need not list folders before the files in them, so the parents are made here.
    TRY(create_folders(target.parent_path()));
    // A fresh file with our own mode; a link planted at the target is not followed.
    FileDescriptor writer(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!writer.valid())
        return fail(AppError::io_from_errno(errno));
    std::uint64_t entry_bytes = 0;
    std::vector<char> buffer(65536);
    while (true) {
        auto count = zip_fread(file.get(), buffer.data(), buffer.size());
        if (count < 0)
            return fail_message(zip_error_text(zip_file_get_error(file.get())));
        if (count == 0)
            break;
        // Counts the bytes really unpacked, whatever size the archive declares, and tests them
        // before they are written. The limits are therefore passed by at most one buffer in
        // memory, not on disk.
        entry_bytes += static_cast<std::uint64_t>(count);
        total_bytes += static_cast<std::uint64_t>(count);
        if (entry_bytes > limits.max_entry_bytes || total_bytes > limits.max_total_bytes)
            return fail_message(ZIP_TOO_LARGE);
        TRY(writer.write_all({ buffer.data(), static_cast<std::size_t>(count) }));
    }
    // The checksum is compared on the last read and again when the entry is closed.
    if (int closed = zip_fclose(file.release()); closed != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, closed);
        auto text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail_message(std::move(text));
    }
    // Closing explicitly lets an error reported only at that point fail the entry.
    return writer.close();
}

bool is_link_entry(zip_t* archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    // The upper 16 bits hold a Unix mode only when the entry says it was made on Unix.
    if (system != ZIP_OPSYS_UNIX)
        return false;
    // Attributes of 0xA1FF0000 shift down to 0xA1FF, octal 120777, which is a symbolic link.
    return S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

}

std::string sanitize_package_segment(std::string_view text, std::string_view fallback)
{
    auto lowered = to_lowercase_full(trim_white_space(text));
    auto mapped = slug_package_chars(lowered);
    // Dashes and dots are trimmed before the cut, so they do not use up the 100 characters.
    auto cut = take_chars(trim_dashes_and_dots(mapped), MAX_SEGMENT_CHARS);
    if (cut.empty())
        return std::string(fallback);
    return cut;
}

Result<fs::path> package_install_dir(fs::path const& data_dir, std::string_view package_id, std::string_view version)
{
    auto id = sanitize_package_segment(package_id, "package");
    auto ver = sanitize_package_segment(version, "version");
    // A name that cleaning would change is refused, not silently rewritten: "Demo" would become
    // "demo" and share a folder with it. An empty name fails as well, since it differs from its
    // fallback.
    if (id != package_id || ver != version)
        return fail_message(PACKAGE_DIR_UNSAFE);
    return data_dir / "cache" / "overlay-packages" / id / ver;
}

// Stricter than the check of archive names: any ".." is refused, even one that would stay inside.
// Leading slashes are dropped, so "/css/a.css" and "css/a.css" are the same file.
std::optional<fs::path> safe_relative_path(std::string_view text)
{
    auto rest = trim_white_space(text);
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    if (rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (rest.starts_with('\\') || has_drive_prefix(rest))
        return std::nullopt;
    std::vector<std::string> components;
    for (auto part : split_components(rest)) {
        if (part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        components.emplace_back(part);
    }
    // Blank text, "/" and "." name no file.
    if (components.empty())
        return std::nullopt;
    return path_of(components);
}

// Unpacks into the destination and stops at the first entry that breaks a rule, leaving what was
// already written to the caller. With a set of paths given, only entries in it are written;
// without one, all are.
Result<void> extract_package_zip(std::string_view zip_bytes, fs::path const& destination,
    std::optional<std::set<std::string>> const& only_paths, ExtractLimits limits)
{
    zip_error_t error;
    zip_error_init(&error);
    // The 0 means that libzip does not free the buffer; it reads from the caller's bytes, which
    // must stay alive as long as the archive.
    zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    if (!source) {
        auto text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail_message(std::move(text));
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // The archive takes over the source only when opening succeeds, so after a failure it must
        // be freed here.
        zip_source_free(source);
        auto text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail_message(std::move(text));
    }
    zip_error_fini(&error);
    TRY(create_folders(destination));

    auto count = zip_get_num_entries(archive.get(), 0);
    if (count < 0)
        return fail_message(zip_error_text(zip_get_error(archive.get())));
    // Tested before the directory is walked, so an excessive count costs no further work.
    if (static_cast<std::uint64_t>(count) > limits.max_entries)
        return fail_message(ZIP_TOO_LARGE);
    auto raw_names = detail::raw_central_names(zip_bytes);
    // The two lists are matched by index below, so different lengths would pair an entry with
    // another one's name or read past the end.
    if (!raw_names || raw_names->size() != static_cast<std::size_t>(count))
        return fail_message(ZIP_PATH_UNSAFE);

    std::uint64_t total_bytes = 0;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // Asks for the name as stored, without conversion, since it is compared byte by byte
        // below.
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0)
            return fail_message(zip_error_text(zip_get_error(archive.get())));
        std::string const& name = (*raw_names)[index];
        // The reader's name must be the stored bytes exactly, or what we judged is not
        // what it would extract.
        if (!(stat.valid & ZIP_STAT_NAME) || name != stat.name)
            return fail_message(ZIP_PATH_UNSAFE);
        auto components = judge_entry_name(name);
        if (!components || is_link_entry(archive.get(), index))
            return fail_message(ZIP_PATH_UNSAFE);
        // Reading the last character is fine here, as an empty name was refused above.
        bool is_folder = is_separator(name.back());
        // A name such as "a/.." leaves no component, and the target would be the destination
        // folder itself.
        if (!is_folder && components->empty())
            return fail_message(ZIP_PATH_UNSAFE);
        // An early refusal from the declared size; the bytes are counted again while unpacking,
        // since a declaration may be absent or untrue.
        if ((stat.valid & ZIP_STAT_SIZE) && stat.size > limits.max_entry_bytes)
            return fail_message(ZIP_TOO_LARGE);
        // Unlisted entries are skipped only after the checks above, so one bad name still fails
        // the whole archive. Names are compared in cleaned form: "./css//a.css" matches
        // "css/a.css".
        if (only_paths && !only_paths->contains(join_components(*components)))
            continue;
        auto target = destination / path_of(*components);
        if (is_folder) {
            TRY(create_folders(target));
            continue;
        }
        TRY(extract_entry(archive.get(), index, target, limits, total_bytes));
    }
    return {};
}

// One entry without a usable path voids the whole list, so the caller never works with a part of
// it. Repeated paths merge into one.
std::optional<std::set<std::string>> listed_package_paths(Json const& manifest)
{
    auto const* files = find_member(manifest, "files");
    if (!files || !files->is_array())
        return std::nullopt;
    std::set<std::string> paths;
    for (auto const& file : *files) {
        auto path = string_member_if_string(file, "path");
        if (!path)
            return std::nullopt;
        auto relative = safe_relative_path(*path);
        if (!relative)
            return std::nullopt;
        paths.insert(relative->generic_string());
    }
    return paths;
}

Result<void> verify_package_files(fs::path const& folder, Json const& manifest)
{
    auto const* files = find_member(manifest, "files");
    if (!files || !files->is_array())
        return fail_message(MANIFEST_FILES_MISSING);
    if (files->empty())
        return fail_message(MANIFEST_FILES_EMPTY);
    for (auto const& file : *files) {
        auto path = string_member_if_string(file, "path");
        if (!path)
            return fail_message(MANIFEST_FILE_PATH_MISSING);
        // Lower-cased because the computed digest is in lower case; a manifest may write it either
        // way.
        auto expected = to_ascii_lower(trim_white_space(string_member_or(file, "sha256", "")));
        if (expected.empty())
            return fail_message(fmt::format("File {} tidak memiliki sha256.", *path));
        auto relative = safe_relative_path(*path);
        if (!relative)
            return fail_message(FILE_PATH_UNSAFE_PREFIX + *path);
        // Reads the unpacked file back from disk, so the digest covers what was really written.
        auto bytes = TRY(detail::read_regular_file(folder / *relative));
        if (detail::sha256_hex(bytes) != expected)
            return fail_message(FILE_HASH_MISMATCH_PREFIX + *path);
    }
    return {};
}

void remove_empty_package_folder(fs::path const& package_folder)
{
    // Removes only an empty folder: any version, staging or set-aside copy inside keeps it.
    std::error_code ignored;
    // The status is taken without following a link, so a link in place of the folder is left
    // alone.
    if (fs::is_directory(fs::symlink_status(package_folder, ignored)))
        fs::remove(package_folder, ignored);
}

// Puts one version in place and returns its folder. Everything up to the first rename works on the
// staging copy, so a bad archive or a wrong digest leaves an installed version untouched.
Result<fs::path> install_package_archive(fs::path const& data_dir, std::string_view package_id,
    std::string_view version, std::string_view zip_bytes, Json const& manifest, Clock const& clock, InstallFiles files,
    ExtractLimits limits)
{
    // Must come first: it proves that both names are plain folder names, and they are used as they
    // stand in the suffix below.
    auto install_dir = TRY(package_install_dir(data_dir, package_id, version));
    auto package_dir = install_dir.parent_path();
    // A random part keeps two attempts in the same millisecond apart.
    auto suffix = fmt::format("{}-{}-{}-{}", package_id, version, clock.unix_ms(), TRY(detail::random_hex(8)));
    // Staging and set-aside folders lie next to the final one, so the later steps are renames
    // between siblings and no copying is needed.
    auto staging = package_dir / (".tmp-" + suffix);
    auto aside = package_dir / (".old-" + suffix);

    // A failed attempt leaves nothing: neither its staging folder nor the package's folder
    // when the attempt created it and no other version lives there.
    struct StagingCleanup {
        fs::path path;
        ~StagingCleanup()
        {
            // An empty path means the install succeeded and there is nothing to undo.
            if (path.empty())
                return;
            std::error_code ignored;
            fs::remove_all(path, ignored);
            remove_empty_package_folder(path.parent_path());
        }
    } cleanup { staging };

    std::error_code error;
    fs::remove_all(staging, error);
    if (error)
        return fail(AppError::io(error));
    std::optional<std::set<std::string>> only_paths;
    // An unusable list becomes an empty set, not "no filter": nothing is unpacked, and the check
    // that follows reports what is wrong with the manifest.
    if (files == InstallFiles::ListedOnly)
        only_paths = listed_package_paths(manifest).value_or(std::set<std::string> {});
    TRY(extract_package_zip(zip_bytes, staging, only_paths, limits));
    TRY(verify_package_files(staging, manifest));

    bool moved_aside = false;
    // Looks at the name itself, so even a dangling link there is moved aside. The old version has
    // to go first, because a folder cannot be renamed onto one that is not empty.
    if (fs::exists(fs::symlink_status(install_dir, error))) {
        fs::rename(install_dir, aside, error);
        if (error)
            return fail(AppError::io(error));
        moved_aside = true;
    }
    fs::rename(staging, install_dir, error);
    if (error) {
        std::error_code ignored;
        // Puts the old version back under its name. The result goes to a separate variable, so the
        // caller still gets the error of the rename that failed.
        if (moved_aside)
            fs::rename(aside, install_dir, ignored);
        return fail(AppError::io(error));
    }
    // From here on the staging name is gone and the install counts as done, so the cleanup is
    // switched off.
    cleanup.path.clear();
    // The old copy goes last, once the new one is in place; trouble in deleting it does not fail
    // the install.
    if (moved_aside)
        fs::remove_all(aside, error);
    return install_dir;
}

}
