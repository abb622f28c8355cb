#pragma once

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"

#include <cstdint>
#include <filesystem>

namespace vanto {

// The file in the data folder whose lock says that a program runs on the folder; it holds
// that program's overlay port, so that a second program can say where the first one is.
inline constexpr char const* DATA_FOLDER_LOCK_FILE = "vanto.lock";

// One program per data folder: two on the same key and database would overwrite each
// other's settings and numbering. The lock is the kernel's (flock) and ends with the
// process, however it ends, so a crash leaves nothing to clean up. The descriptor is
// close-on-exec: a child the program starts must not keep the folder locked after it.
class DataFolderLock {
public:
    DataFolderLock() = default;

    // Takes the folder's lock and records `port` in the lock file. Fails, naming the folder
    // and the running program's port, when another program holds it.
    static Result<DataFolderLock> take(std::filesystem::path const& data_dir, std::uint16_t port);

    bool held() const { return m_file.valid(); }

    // Records the port the overlay server listens on, once it is known (a port of 0 asks for a
    // free one). A failure leaves the earlier number, which only a second program reads.
    void record_port(std::uint16_t port) const;

private:
    explicit DataFolderLock(FileDescriptor file)
        : m_file(std::move(file))
    {
    }

    FileDescriptor m_file;
};

}
