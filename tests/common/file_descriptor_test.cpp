#include "common/file_descriptor.hpp"
#include "common/scope_exit.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vanto;

namespace {

bool is_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

// A pipe's write end, so that closing it is visible at the read end too.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
    ~Pipe() { ::close(read_end); }
    // End of file once every owner of the write end has closed it.
    bool writer_gone() const
    {
        char byte;
        return ::read(read_end, &byte, 1) == 0;
    }
};

}

TEST(FileDescriptor, ClosesExactlyOnceWhoeverOwnsIt)
{
    Pipe pipe;
    {
        FileDescriptor first(pipe.write_end);
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_TRUE(second.valid());
        FileDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), pipe.write_end);
        EXPECT_TRUE(is_open(pipe.write_end));
    }
    EXPECT_TRUE(pipe.writer_gone());
}

TEST(FileDescriptor, ReleaseKeepsItOpenAndCloseReportsOnce)
{
    Pipe pipe;
    int kept = -1;
    {
        FileDescriptor owner(pipe.write_end);
        kept = owner.release();
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(is_open(kept));

    FileDescriptor owner(kept);
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(pipe.writer_gone());
    // Nothing left to close: no failure, and no second close of a number that may be reused.
    EXPECT_TRUE(owner.close());
    EXPECT_TRUE(FileDescriptor(-1).close());
}

namespace {

// Root reads and searches any folder whatever its mode; without the two capabilities that let
// it, it meets a folder's mode as its owner would. Given back when the value goes away.
class WithoutFileCapabilities {
public:
    WithoutFileCapabilities()
    {
        if (::geteuid() != 0)
            return;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(m_saved), std::end(m_saved), std::begin(lowered));
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutFileCapabilities()
    {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutFileCapabilities(WithoutFileCapabilities const&) = delete;
    WithoutFileCapabilities& operator=(WithoutFileCapabilities const&) = delete;
    bool lowered() const { return m_lowered || ::geteuid() != 0; }

private:
    __user_cap_header_struct m_header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct m_saved[_LINUX_CAPABILITY_U32S_3] {};
    bool m_lowered = false;
};

// `depth` folders named "d", one inside the other, below `root`, with the seven bytes the table
// reads in the innermost one. Made one level at a time and taken down from the top (the inner
// folder moved up beside the emptied outer one), since the whole path is more than the kernel
// takes in one call.
class DeepFolders {
public:
    DeepFolders(std::filesystem::path root, int depth)
        : m_root(std::move(root))
    {
        FileDescriptor folder(::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; level < depth; ++level) {
            if (::mkdirat(folder.get(), "d", 0755) != 0)
                return;
            folder = FileDescriptor(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
            m_path += "d/";
        }
        FileDescriptor file(::openat(folder.get(), "song.mp3", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (file.valid() && file.write_all("ID3DATA"))
            m_path += "song.mp3";
    }
    ~DeepFolders()
    {
        FileDescriptor top(::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        while (::renameat(top.get(), "d/d", top.get(), "inner") == 0 && ::unlinkat(top.get(), "d", AT_REMOVEDIR) == 0
            && ::renameat(top.get(), "inner", top.get(), "d") == 0) { }
        std::error_code ignored;
        std::filesystem::remove_all(m_root / "d", ignored);
    }
    DeepFolders(DeepFolders const&) = delete;
    DeepFolders& operator=(DeepFolders const&) = delete;
    // The file's path below the root, when it was made.
    std::string const& file() const { return m_path; }

private:
    std::filesystem::path m_root;
    std::string m_path;
};

}

// Below a root only a regular file is opened, and nothing that a link or a ".." would reach
// elsewhere; a FIFO is refused at once instead of waiting for a writer. Both ways of opening
// are run, the kernel's openat2 (where it has one) and the walk used where it has none, and
// both give the same answer.
TEST(FileDescriptor, OpensOnlyRegularFilesBelowTheRoot)
{
    test_support::TempDir dir;
    auto const root = dir.path() / "root";
    auto const outside = dir.path() / "outside";
    std::filesystem::create_directories(root / "folder");
    std::filesystem::create_directories(root / "searchable");
    std::filesystem::create_directories(outside);
    std::ofstream(root / "folder" / "song.mp3") << "ID3DATA";
    std::ofstream(root / "searchable" / "song.mp3") << "ID3DATA";
    std::ofstream(outside / "secret.mp3") << "SECRET";
    ASSERT_EQ(::mkfifo((root / "folder" / "pipe.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink(root / "folder" / "song.mp3", root / "folder" / "link.mp3");
    std::filesystem::create_directory_symlink(outside, root / "linked");
    std::filesystem::create_directory_symlink(root / "folder", root / "inner");
    std::filesystem::create_hard_link(outside / "secret.mp3", root / "folder" / "second-name.mp3");
    DeepFolders deep(root, 2500);
    ASSERT_TRUE(deep.file().ends_with("song.mp3"));
    std::string longest = "folder/";
    while (longest.size() + std::string_view("song.mp3").size() < PATH_MAX - 1)
        longest += "./";
    longest += "song.mp3";
    ASSERT_EQ(longest.size(), PATH_MAX - 1u);
    // May be searched, not listed; given its mode back so that the folder can be removed.
    ASSERT_EQ(::chmod((root / "searchable").c_str(), 0111), 0);
    ScopeExit listable([&] { ::chmod((root / "searchable").c_str(), 0755); });

    // A link on the way: openat2 says ELOOP, the walk's O_DIRECTORY | O_NOFOLLOW says ENOTDIR.
    constexpr int LINK_ON_THE_WAY = -1;
    struct Case {
        std::string relative;
        int error; // 0: opened
    };
    Case const cases[] = {
        { "folder/song.mp3", 0 },
        { "folder//./song.mp3", 0 },
        { "searchable/song.mp3", 0 },
        { "folder/pipe.mp3", EINVAL },
        { "folder", EISDIR },
        { "folder/", EISDIR },
        { ".", EISDIR },
        { "", ENOENT },
        { "folder/song.mp3/", ENOTDIR },
        { "folder/song.mp3/.", ENOTDIR },
        { "folder/song.mp3/x", ENOTDIR },
        { "folder/link.mp3", ELOOP },
        { "folder/link.mp3/", LINK_ON_THE_WAY },
        { "folder/second-name.mp3", EMLINK },
        { "linked/secret.mp3", LINK_ON_THE_WAY },
        { "inner/song.mp3", LINK_ON_THE_WAY },
        { "../outside/secret.mp3", EXDEV },
        { "folder/../../outside/secret.mp3", EXDEV },
        { (outside / "secret.mp3").string(), EXDEV },
        { "folder/missing.mp3", ENOENT },
        { "missing/song.mp3", ENOENT },
        { deep.file(), ENAMETOOLONG },
        // The longest path the kernel takes opens; one byte more does not.
        { longest, 0 },
        { "folder/" + longest.substr(6), ENAMETOOLONG },
    };
    using Opener
        = Expected<OpenedFile, std::error_code> (*)(std::filesystem::path const&, std::filesystem::path const&);
    {
        WithoutFileCapabilities as_owner;
        ASSERT_TRUE(as_owner.lowered());
        for (Opener open : { &open_regular_file_beneath, &open_regular_file_beneath_by_walk }) {
            SCOPED_TRACE(open == &open_regular_file_beneath ? "openat2" : "walk");
            for (auto const& c : cases) {
                SCOPED_TRACE(c.relative.substr(0, 64));
                auto opened = open(root, c.relative);
                if (c.error == 0) {
                    ASSERT_TRUE(opened) << opened.error().message();
                    EXPECT_EQ(opened->size, 7u);
                    // The whole file reads back through the descriptor.
                    std::string bytes(7, '\0');
                    EXPECT_EQ(::read(opened->file.get(), bytes.data(), bytes.size()), 7);
                    EXPECT_EQ(bytes, "ID3DATA");
                } else if (c.error == LINK_ON_THE_WAY) {
                    ASSERT_FALSE(opened);
                    EXPECT_TRUE(opened.error() == std::errc::too_many_symbolic_link_levels
                        || opened.error() == std::errc::not_a_directory)
                        << opened.error().message();
                } else {
                    ASSERT_FALSE(opened);
                    EXPECT_EQ(opened.error(), std::error_code(c.error, std::generic_category()))
                        << opened.error().message();
                }
            }
            EXPECT_EQ(
                open(dir.path() / "no-root", "song.mp3").error(), std::error_code(ENOENT, std::generic_category()));
        }
    }
}
