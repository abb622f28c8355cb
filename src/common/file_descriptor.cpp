#include "common/file_descriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vanto {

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

}
