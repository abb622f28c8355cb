#include "shell/data_folder_lock.hpp"

#include "app_context/config.hpp"
#include "common/text.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vanto {

namespace {

// The port the holder recorded, or nothing when the file holds no number (a holder that
// has not written it yet, or a file of some other program).
std::optional<std::string> recorded_port(int descriptor)
{
    std::array<char, 32> buffer {};
    auto count = ::pread(descriptor, buffer.data(), buffer.size(), 0);
    if (count <= 0)
        return std::nullopt;
    auto text = std::string(trim_white_space(std::string_view(buffer.data(), static_cast<std::size_t>(count))));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return text;
}

}

Result<DataFolderLock> DataFolderLock::take(std::filesystem::path const& data_dir, std::uint16_t port)
{
    auto path = data_dir / DATA_FOLDER_LOCK_FILE;
    auto cannot_lock = [&](std::string const& why) {
        return fail_message(fmt::format("The data folder {} cannot be locked: {}", data_dir.string(), why));
    };
    auto not_its_own = [&] {
        return cannot_lock(fmt::format("{} is a link or not a regular file, and the program writes only into a "
                                       "lock file of its own. Remove it and start the program again.",
            path.string()));
    };
    // Never blocking, so that a FIFO put in its place cannot hold the start in open().
    constexpr int FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    auto writable = Writable::Yes;
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | FLAGS, 0600));
    if (!file.valid() && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // A lock needs only reading; the port record is then left out.
        int const refused = errno;
        file = FileDescriptor(::open(path.c_str(), O_RDONLY | FLAGS));
        writable = Writable::No;
        if (!file.valid() && errno == ENOENT)
            errno = refused;
    }
    if (!file.valid()) {
        if (errno == ELOOP)
            return not_its_own();
        return cannot_lock(fmt::format("{}: {}", path.string(), AppError::io_from_errno(errno).text()));
    }
    // A second name of another file (a hard link) passes O_NOFOLLOW; the port must never be
    // written into a file outside the program's own.
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return cannot_lock(fmt::format("{}: {}", path.string(), AppError::io_from_errno(errno).text()));
    if (!S_ISREG(status.st_mode) || has_second_name(status))
        return not_its_own();
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return cannot_lock(fmt::format("{}: {}", path.string(), AppError::io_from_errno(errno).text()));
        auto running_port = recorded_port(file.get());
        return fail_message(
            fmt::format("{} is already running on the data folder {} (its overlay server port: {}). Stop "
                        "it first, or set VANTO_APP_DATA_DIR to another folder.",
                PRODUCT_NAME, data_dir.string(), running_port.value_or("not known yet")),
            AppError::Reason::InUse);
    }
    DataFolderLock lock(std::move(file), writable);
    lock.record_port(port);
    return lock;
}

void DataFolderLock::record_port(std::uint16_t port) const
{
    if (!held() || m_writable == Writable::No)
        return;
    auto text = fmt::format("{}\n", port);
    // Written in place and then cut to length, so that a reader never sees the file empty
    // between two numbers; a short record is only read by a second program's message.
    if (::pwrite(m_file.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)::ftruncate(m_file.get(), static_cast<off_t>(text.size()));
}

std::string data_folder_in_use_notice(std::string_view line)
{
    return fmt::format("VANTO sudah berjalan dengan folder data ini. Satu folder data hanya bisa dipakai satu VANTO "
                       "pada satu waktu.\n\n"
                       "{}\n\n"
                       "Pakai VANTO yang sudah berjalan, atau tutup dulu lalu buka VANTO lagi. Untuk menjalankan "
                       "VANTO kedua, jalankan dengan VANTO_APP_DATA_DIR berisi folder lain.\n\n"
                       "VANTO ini ditutup setelah pesan ini.",
        line);
}

}
