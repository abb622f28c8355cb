#include "common/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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
