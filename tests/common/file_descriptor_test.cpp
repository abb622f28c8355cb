#include "common/file_descriptor.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Below a root only a regular file is opened, and nothing that a link or a ".." would reach
// elsewhere; a FIFO is refused at once instead of waiting for a writer. Both ways of opening
// are run, the kernel's openat2 (where it has one) and the walk used where it has none.
TEST(FileDescriptor, OpensOnlyRegularFilesBelowTheRoot)
{
    test_support::TempDir dir;
    auto const root = dir.path() / "root";
    auto const outside = dir.path() / "outside";
    std::filesystem::create_directories(root / "folder");
    std::filesystem::create_directories(outside);
    std::ofstream(root / "folder" / "song.mp3") << "ID3DATA";
    std::ofstream(outside / "secret.mp3") << "SECRET";
    ASSERT_EQ(::mkfifo((root / "folder" / "pipe.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink(root / "folder" / "song.mp3", root / "folder" / "link.mp3");
    std::filesystem::create_directory_symlink(outside, root / "linked");
    std::filesystem::create_directory_symlink(root / "folder", root / "inner");

    // A link on the way: openat2 says ELOOP, the walk's O_DIRECTORY | O_NOFOLLOW says ENOTDIR.
    constexpr int LINK_ON_THE_WAY = -1;
    struct Case {
        std::string relative;
        int error; // 0: opened
    };
    Case const cases[] = {
        { "folder/song.mp3", 0 },
        { "folder/pipe.mp3", EINVAL },
        { "folder", EISDIR },
        { "folder/link.mp3", ELOOP },
        { "linked/secret.mp3", LINK_ON_THE_WAY },
        { "inner/song.mp3", LINK_ON_THE_WAY },
        { "../outside/secret.mp3", EXDEV },
        { "folder/../../outside/secret.mp3", EXDEV },
        { (outside / "secret.mp3").string(), EXDEV },
        { "folder/missing.mp3", ENOENT },
        { "missing/song.mp3", ENOENT },
    };
    using Opener
        = Expected<OpenedFile, std::error_code> (*)(std::filesystem::path const&, std::filesystem::path const&);
    for (Opener open : { &open_regular_file_beneath, &open_regular_file_beneath_by_walk }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.relative);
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
        EXPECT_EQ(open(dir.path() / "no-root", "song.mp3").error(), std::error_code(ENOENT, std::generic_category()));
    }
}
