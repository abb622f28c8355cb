#include "common/file_descriptor.hpp"

#include <cerrno>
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

}
