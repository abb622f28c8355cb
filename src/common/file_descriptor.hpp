#pragma once

#include "common/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace vanto {

// Owns an open file descriptor and closes it when it goes away. A negative value owns
// nothing (the result of a failed open), so `FileDescriptor file(::open(...))` is the
// usual way to take one.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor();

    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor >= 0; }
    // Gives up ownership without closing.
    int release();
    // Writes all of `bytes`, resuming after a short or interrupted write. A write that
    // makes no progress fails with EIO rather than spinning.
    Result<void> write_all(std::string_view bytes);
    // Closes now and reports a failed close, which on some file systems is where a failed
    // write shows up. An interrupted close still closed the descriptor and is no failure.
    Result<void> close();

private:
    int m_descriptor = -1;
};

// A regular file that also has another name (a hard link). Nothing tells where that other name
// is, so such a file is treated like a symbolic link: never served, written or given a mode,
// since the bytes or the mode would be those of a file that may lie outside the program's folders.
bool has_second_name(struct stat const& status);

// Writes `bytes` as the whole of the file `path`: a new temporary file next to it, created
// exclusively and never through a link, renamed into place. Whatever stood at the name (a
// link, a second name of another file) is replaced, never written through, and a reader never
// sees half a file.
Result<void> write_file_replacing(std::filesystem::path const& path, std::string_view bytes);

struct OpenedFile {
    FileDescriptor file;
    std::uint64_t size = 0;
};

// A regular file opened for reading, without following a link at its last component; a
// folder, a link or anything else fails with the system's error text.
Result<OpenedFile> open_regular_file(std::filesystem::path const& path);

// A regular file at `relative` below the folder `root`, opened for reading without following
// a link anywhere below the root and without waiting (a FIFO opens at once and is refused like
// a folder or a device), then checked on the descriptor, so that nothing renamed in between a
// check and the open can be served instead. A file with a second name fails with EMLINK. `relative` holds no "..", and
// an absolute one is refused. The error is the system's number, so that a caller can tell a file that is not there from
// a process short of descriptors or memory. The root itself is trusted: it is opened through any link in its own path.
Expected<OpenedFile, std::error_code> open_regular_file_beneath(
    std::filesystem::path const& root, std::filesystem::path const& relative);

// The same, by opening one component at a time with O_NOFOLLOW, as on kernels without
// openat2 or where a sandbox forbids it, answering as openat2 does: folders are opened only to
// be searched (O_PATH), a name ending in a separator must be a folder (ENOTDIR for a file), and
// a path the kernel would not take (PATH_MAX with its terminating zero) fails with
// ENAMETOOLONG however deep it goes. Declared so that tests run it everywhere.
Expected<OpenedFile, std::error_code> open_regular_file_beneath_by_walk(
    std::filesystem::path const& root, std::filesystem::path const& relative);

// What a folder opened by open_folder_beneath is for: listing its entries (and anything else
// done in it by name), or only working in it by name (O_PATH), which a folder that may be
// searched but not read allows too.
enum class FolderUse { List, ByNameOnly };
// Whether open_folder_beneath makes the folders missing on its way (the root included).
enum class MissingFolders { Fail, Make };

// The folder at `relative` below the open folder `parent`, each part opened in the one before
// without following a link, so that a link planted anywhere on the way fails (ELOOP), whatever
// it leads to; anything else that is not a folder fails with ENOTDIR, a missing part with
// ENOENT unless made. `relative` holds no ".." (EXDEV) and an empty one is `parent` itself.
Expected<FileDescriptor, std::error_code> open_folder_in(
    int parent, std::filesystem::path const& relative, FolderUse use, MissingFolders missing = MissingFolders::Fail);

// The same below the folder `root`, which is trusted: opened through any link in its own path.
Expected<FileDescriptor, std::error_code> open_folder_beneath(std::filesystem::path const& root,
    std::filesystem::path const& relative, FolderUse use, MissingFolders missing = MissingFolders::Fail);

// The names in a folder opened for listing, "." and ".." left out.
Result<std::vector<std::string>> folder_entry_names(int folder);

}
