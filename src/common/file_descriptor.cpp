#include "common/file_descriptor.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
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
    if (S_ISDIR(status.st_mode))
        return failed_with(EISDIR);
    if (!S_ISREG(status.st_mode))
        return failed_with(EINVAL);
    return OpenedFile { std::move(file), static_cast<std::uint64_t>(status.st_size) };
}

// A path that leaves the root by its spelling alone: absolute, or with a "..".
bool spelled_outside(std::filesystem::path const& relative)
{
    if (relative.has_root_name() || relative.has_root_directory())
        return true;
    for (auto const& part : relative) {
        if (part == "..")
            return true;
    }
    return false;
}

Expected<FileDescriptor, std::error_code> open_root(std::filesystem::path const& root)
{
    FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return failed_with(errno);
    return folder;
}

Opened walk_beneath(int root, std::filesystem::path const& relative)
{
    std::vector<std::string> parts;
    for (auto const& part : relative) {
        if (!part.empty() && part != ".")
            parts.push_back(part.native());
    }
    if (parts.empty())
        return failed_with(EISDIR);
    FileDescriptor folder;
    int at = root;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        FileDescriptor inner(
            ::openat(at, parts[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!inner.valid())
            return failed_with(errno);
        folder = std::move(inner);
        at = folder.get();
    }
    FileDescriptor file(::openat(at, parts.back().c_str(), FILE_FLAGS));
    if (!file.valid())
        return failed_with(errno);
    return regular_file(std::move(file));
}

}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : m_descriptor(other.release())
{
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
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
        if (written <= 0)
            return fail(AppError::io_from_errno(written < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> FileDescriptor::close()
{
    int descriptor = release();
    if (descriptor < 0)
        return {};
    if (::close(descriptor) != 0 && errno != EINTR)
        return fail(AppError::io_from_errno(errno));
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
    if (spelled_outside(relative))
        return failed_with(EXDEV);
    auto folder = open_root(root);
    if (!folder)
        return std::unexpected(folder.error());
    if (!g_without_openat2.load(std::memory_order_relaxed)) {
        open_how how {};
        how.flags = FILE_FLAGS;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        FileDescriptor file(
            static_cast<int>(::syscall(SYS_openat2, folder->get(), relative.c_str(), &how, sizeof how)));
        if (file.valid())
            return regular_file(std::move(file));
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

}
