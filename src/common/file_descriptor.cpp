/*
 * Opens files and folders through descriptors that close themselves, and writes a file by
 * replacing it whole. An open below a root first refuses paths that leave it by spelling, then
 * holds the root open and resolves the rest from that descriptor, through openat2 or one component
 * at a time, and judges a file by what was opened. A process-wide flag remembers that openat2 is
 * unusable, and a counter keeps temporary names apart. Failures leave as a system error number or
 * wrapped in an AppError.
 */
#include "common/file_descriptor.hpp"

#include "common/scope_exit.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vanto {

namespace {

using Opened = Expected<OpenedFile, std::error_code>;

std::unexpected<std::error_code> failed_with(int number)
{
    return std::unexpected(std::error_code(number, std::generic_category()));
}

// The last component: never through a link, and never waiting for a FIFO's writer or a
// device; O_NONBLOCK changes nothing for the regular file that is then read.
constexpr int FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Set once openat2 has been found missing (ENOSYS) or forbidden by a sandbox (EPERM), so that
// later opens go straight to the component walk.
std::atomic<bool> g_without_openat2 { false };

// Only a regular file is served, as the descriptor (not the name) says.
Opened regular_file(FileDescriptor file)
{
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return failed_with(errno);
    // A folder can get this far because opening one read-only succeeds. It gets its own number,
    // while a FIFO or a device gives EINVAL.
    if (S_ISDIR(status.st_mode))
        return failed_with(EISDIR);
    if (!S_ISREG(status.st_mode))
        return failed_with(EINVAL);
    if (has_second_name(status))
        return failed_with(EMLINK);
    // The size is the one at the time of the check; the file may still grow or shrink while it is
    // read.
    return OpenedFile { std::move(file), static_cast<std::uint64_t>(status.st_size) };
}

// A path that leaves the root by its spelling alone: absolute, or with a "..".
bool spelled_outside(std::filesystem::path const& relative)
{
    if (relative.has_root_name() || relative.has_root_directory())
        return true;
    for (auto const& part : relative) {
        // Whole components are compared: "a/../b" is refused although it would stay inside, and a
        // file named "..a" passes.
        if (part == "..")
            return true;
    }
    return false;
}

Expected<FileDescriptor, std::error_code> open_root(std::filesystem::path const& root)
{
    // O_PATH is enough for a starting point of openat, so the root needs no read permission.
    FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return failed_with(errno);
    return folder;
}

Opened walk_beneath(int root, std::filesystem::path const& relative)
{
    auto const& spelled = relative.native();
    // The walk hands the kernel one component at a time, so the whole length must be checked here.
    // With a PATH_MAX of 4096, 4095 characters pass and 4096 fail.
    if (spelled.size() >= PATH_MAX)
        return failed_with(ENAMETOOLONG);
    if (spelled.empty())
        return failed_with(ENOENT);
    std::vector<std::string> parts;
    // For "a//b" the starts are 0, 2 and 3, giving "a", an empty part that is dropped, and "b";
    // the next start, 5, is past the size of 4 and ends the loop.
    for (std::size_t start = 0; start <= spelled.size();) {
        auto end = std::min(spelled.find('/', start), spelled.size());
        auto part = spelled.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    // Only spellings such as "." or "./." leave no part, and they name the root itself.
    if (parts.empty())
        return failed_with(EISDIR);
    // "song.mp3/" and "song.mp3/." name a folder: a file there is no match.
    bool const names_folder = spelled.ends_with('/') || spelled.ends_with("/.");
    FileDescriptor folder;
    int at = root;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        // Only searched, never listed: a folder that may be searched but not read is passed.
        FileDescriptor inner(::openat(at, parts[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.valid())
            return failed_with(errno);
        // The move closes the previous level, which is no longer needed once the next one is open.
        // `at` only borrows a number, so the caller's root descriptor is never closed here.
        folder = std::move(inner);
        at = folder.get();
    }
    // With O_DIRECTORY a file fails in openat, and a real folder opens but is then refused by
    // regular_file, so a name ending in a separator yields no file either way.
    FileDescriptor file(::openat(at, parts.back().c_str(), FILE_FLAGS | (names_folder ? O_DIRECTORY : 0)));
    if (!file.valid())
        return failed_with(errno);
    return regular_file(std::move(file));
}

}

// Folders are left out because their link count can exceed 1 without any hard link, for example
// through their subfolders.
bool has_second_name(struct stat const& status) { return S_ISREG(status.st_mode) && status.st_nlink > 1; }

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : m_descriptor(other.release())
{
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its number as if it
    // were still open.
    if (this != &other) {
        if (valid())
            ::close(m_descriptor);
        m_descriptor = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (valid())
        ::close(m_descriptor);
}

int FileDescriptor::release() { return std::exchange(m_descriptor, -1); }

Result<void> FileDescriptor::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(m_descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so reading it then would report some older error.
        if (written <= 0)
            return fail(AppError::io_from_errno(written < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> FileDescriptor::close()
{
    // Ownership is given up before closing, so the destructor cannot close the number again after
    // another open has received it. A second call finds -1 and succeeds.
    int descriptor = release();
    if (descriptor < 0)
        return {};
    if (::close(descriptor) != 0 && errno != EINTR)
        return fail(AppError::io_from_errno(errno));
    return {};
}

Result<void> write_file_replacing(std::filesystem::path const& path, std::string_view bytes)
{
    static std::atomic<std::uint64_t> counter { 0 };
    auto temporary = path;
    // The process id separates processes and the counter separates calls: the first write of
    // "a.json" in process 120 uses "a.json.120-0.part". Staying in the same folder lets the rename
    // work within one file system, and O_EXCL makes a leftover of that name fail the call.
    temporary += fmt::format(".{}-{}.part", ::getpid(), counter.fetch_add(1));
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid())
        return fail(AppError::io_from_errno(errno));
    auto written = file.write_all(bytes);
    // Closing comes before the rename, so an error reported only at close still leaves the old
    // file in place.
    if (written)
        written = file.close();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(AppError::io_from_errno(error));
    }
    return {};
}

Result<OpenedFile> open_regular_file(std::filesystem::path const& path)
{
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor.valid())
        return fail(AppError::io_from_errno(errno));
    struct stat status { };
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        int error = S_ISDIR(status.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        return fail(AppError::io_from_errno(error));
    }
    return OpenedFile { std::move(descriptor), static_cast<std::uint64_t>(status.st_size) };
}

Opened open_regular_file_beneath(std::filesystem::path const& root, std::filesystem::path const& relative)
{
    // EXDEV is also what openat2 answers for a path that escapes under RESOLVE_BENEATH, so callers
    // see one number for both.
    if (spelled_outside(relative))
        return failed_with(EXDEV);
    auto folder = open_root(root);
    if (!folder)
        return std::unexpected(folder.error());
    // Relaxed order is enough because the flag guards no other data; a thread that sees it late
    // merely tries openat2 once more.
    if (!g_without_openat2.load(std::memory_order_relaxed)) {
        // Zeroed because openat2 rejects a nonzero mode when no file is being created.
        open_how how {};
        how.flags = FILE_FLAGS;
        // O_NOFOLLOW covers only the last component; these flags refuse links in every component,
        // even those that stay inside the root.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        FileDescriptor file(
            static_cast<int>(::syscall(SYS_openat2, folder->get(), relative.c_str(), &how, sizeof how)));
        if (file.valid())
            return regular_file(std::move(file));
        // Other numbers, such as ENOENT, are the final answer. After these two the same request
        // goes on to the walk, so the call that discovers the lack does not fail for it.
        if (errno != ENOSYS && errno != EPERM)
            return failed_with(errno);
        g_without_openat2.store(true, std::memory_order_relaxed);
    }
    return walk_beneath(folder->get(), relative);
}

Opened open_regular_file_beneath_by_walk(std::filesystem::path const& root, std::filesystem::path const& relative)
{
    if (spelled_outside(relative))
        return failed_with(EXDEV);
    auto folder = open_root(root);
    if (!folder)
        return std::unexpected(folder.error());
    return walk_beneath(folder->get(), relative);
}

Expected<FileDescriptor, std::error_code> open_folder_in(
    int parent, std::filesystem::path const& relative, FolderUse use, MissingFolders missing)
{
    if (spelled_outside(relative))
        return failed_with(EXDEV);
    int const flags = (use == FolderUse::List ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A duplicate lets the loop close each level as it moves on while `parent` stays open for the
    // caller.
    FileDescriptor folder(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (!folder.valid())
        return failed_with(errno);
    for (auto const& part : relative) {
        // A trailing separator produces an empty last part: "a/b/" iterates as "a", "b" and "".
        if (part.empty() || part == ".")
            continue;
        // EEXIST is accepted because the folder may already be there or have just been made by
        // someone else; the open that follows decides whether it really is a folder.
        if (missing == MissingFolders::Make && ::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return failed_with(errno);
        FileDescriptor inner(::openat(folder.get(), part.c_str(), flags));
        if (!inner.valid()) {
            // Kept before fstatat can overwrite errno. O_DIRECTORY combined with O_NOFOLLOW can
            // report a link as ENOTDIR, hence the second look.
            int error = errno;
            // Said as what it is: a link, not just something other than a folder.
            struct stat status { };
            if (error == ENOTDIR && ::fstatat(folder.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(status.st_mode))
                error = ELOOP;
            return failed_with(error);
        }
        folder = std::move(inner);
    }
    // `relative` named no part: the parent was duplicated as it was opened, which may not
    // allow what `use` asks; opened again through "." it does.
    if (relative.empty() || relative == ".") {
        FileDescriptor self(::openat(folder.get(), ".", flags));
        if (!self.valid())
            return failed_with(errno);
        return self;
    }
    return folder;
}

Expected<FileDescriptor, std::error_code> open_folder_beneath(
    std::filesystem::path const& root, std::filesystem::path const& relative, FolderUse use, MissingFolders missing)
{
    if (missing == MissingFolders::Make) {
        std::error_code ignored;
        // The result can be ignored, since a root that could not be made fails the open below with
        // its own error.
        std::filesystem::create_directories(root, ignored);
    }
    FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return failed_with(errno);
    return open_folder_in(folder.get(), relative, use, missing);
}

Result<std::vector<std::string>> folder_entry_names(int folder)
{
    // Opening "." anew gives the listing its own read position, where a duplicate would share and
    // move the caller's. It also works when `folder` was opened with O_PATH.
    FileDescriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.valid())
        return fail(AppError::io_from_errno(errno));
    auto* stream = ::fdopendir(own.get());
    if (!stream)
        return fail(AppError::io_from_errno(errno));
    // The stream owns the descriptor only once fdopendir has succeeded; releasing it earlier would
    // leak it on failure, and keeping it would close it twice.
    own.release();
    // Only read from: a failed close loses nothing. Closed however the listing ends.
    ScopeExit closed([stream] { static_cast<void>(::closedir(stream)); });
    std::vector<std::string> names;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream no other thread reads.
    while (auto* entry = ::readdir(stream)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

}
