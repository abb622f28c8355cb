#pragma once

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"
#include "shell/data_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vanto {

// One program per data folder: two on the same key and database would overwrite each
// other's settings and numbering. The lock is the kernel's (flock) and ends with the
// process, however it ends, so a crash leaves nothing to clean up. The descriptor is
// close-on-exec: a child the program starts must not keep the folder locked after it.
class DataFolderLock {
public:
    DataFolderLock() = default;

    // Takes the folder's lock and records `port` in the lock file. The file must be the
    // program's own: a link to another file, or anything but a regular file, is refused before
    // a byte is written, naming it. A file the user may not write is locked all the same (a
    // lock needs only reading) and keeps no port. Fails, naming the folder and the running
    // program's port, with the reason InUse, when another program holds it.
    static Result<DataFolderLock> take(std::filesystem::path const& data_dir, std::uint16_t port);

    bool held() const { return m_file.valid(); }

    // Records the port the overlay server listens on, once it is known (a port of 0 asks for a
    // free one). A failure, or a lock file opened only for reading, leaves the earlier number,
    // which only a second program reads.
    void record_port(std::uint16_t port) const;

private:
    enum class Writable { No, Yes };

    DataFolderLock(FileDescriptor file, Writable writable)
        : m_file(std::move(file))
        , m_writable(writable)
    {
    }

    FileDescriptor m_file;
    Writable m_writable = Writable::No;
};

// The streamer's notice of a second program refused the data folder, around its line.
std::string data_folder_in_use_notice(std::string_view line);

}
