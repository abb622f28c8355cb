/*
 * Checks the log writer against real files: the line format, the choice of file, and what happens
 * when the place cannot be written, is shared by threads or is already taken by a link or FIFO.
 * Each test calls append_log_line with a directory and a ManualClock, then reads the file back, so
 * the time stamps are exact. The writer reports no failure to its caller, so the tests judge it by
 * what is on disk.
 */
#include "common/log.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

using namespace vanto;
namespace fs = std::filesystem;

namespace {

// Gives each test a directory of its own, made in SetUp and removed with all its content in
// TearDown.
class LogWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random number keeps test runs that share the temporary directory apart.
        m_root = fs::temp_directory_path() / ("vanto-log-test-" + std::to_string(std::random_device {}()));
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    static std::string read_all(fs::path const& path)
    {
        // A file that cannot be opened reads as an empty string, so a missing log fails the
        // comparison with its expected text.
        std::ifstream file(path, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }

    fs::path m_root;
};

}

TEST_F(LogWriter, AppendsTheUnixMillisecondsASpaceTheMessageAndALineFeed)
{
    ManualClock clock(1'700'000'000'123);
    append_log_line(m_root, clock, "x");
    EXPECT_EQ(read_all(m_root / "overlay-server.log"), "1700000000123 x\n");

    // 1700000000123 plus 7 gives the 1700000000130 of the second line; the first line has to stay
    // as it was.
    clock.advance(std::chrono::milliseconds(7));
    append_log_line(m_root, clock, "overlay server error: address in use");
    EXPECT_EQ(read_all(m_root / "overlay-server.log"),
        "1700000000123 x\n1700000000130 overlay server error: address in use\n");
}

TEST_F(LogWriter, UnwritablePlacesAreIgnored)
{
    ManualClock clock;
    std::ofstream(m_root / "a-file") << "not a folder";
    // A data directory below a plain file cannot be written even by root.
    append_log_line(m_root / "a-file" / "data", clock, "lost");
    // The writer does not create a missing data directory; the line is dropped.
    append_log_line(m_root / "missing" / "data", clock, "lost");
    EXPECT_FALSE(fs::exists(m_root / "missing"));
    EXPECT_EQ(read_all(m_root / "a-file"), "not a folder");
}

TEST_F(LogWriter, BeforeTheDataDirectoryIsKnownTheFileIsBesideTheProgram)
{
    auto program = running_program_path();
    ASSERT_TRUE(program.has_value());
    // Ties this test to the name of the test executable: renaming the target breaks it.
    EXPECT_EQ(program->filename(), "common_tests");
    EXPECT_EQ(log_file_path(std::nullopt), program->parent_path() / "overlay-server.log");
    EXPECT_EQ(log_file_path(m_root), m_root / "overlay-server.log");
}

TEST_F(LogWriter, ParallelWritersNeverOverwriteEachOther)
{
    // The clock stands still at 42, so each whole line starts with the same prefix whichever
    // thread wrote it.
    ManualClock clock(42);
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    std::vector<std::thread> writers;
    for (int thread = 0; thread < THREADS; ++thread) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run. What is captured by reference outlives them, as they are joined below.
        writers.emplace_back([&, thread] {
            for (int line = 0; line < LINES; ++line)
                append_log_line(m_root, clock, "writer " + std::to_string(thread) + " line " + std::to_string(line));
        });
    }
    for (auto& writer : writers)
        writer.join();

    std::istringstream content(read_all(m_root / "overlay-server.log"));
    std::string line;
    int count = 0;
    while (std::getline(content, line)) {
        EXPECT_TRUE(line.starts_with("42 writer ")) << line;
        ++count;
    }
    // 8 threads times 200 lines is 1,600; an overwritten line would lower the count or spoil a
    // prefix.
    EXPECT_EQ(count, THREADS * LINES);
}

// The log is the program's own file. A link at its name, symbolic or a second name of a file
// elsewhere, is replaced by a new file and the file it led to keeps its bytes; a FIFO there
// loses the line without holding the writer.
TEST_F(LogWriter, ALinkAtTheNameIsReplacedAndWhatItLedToIsLeftAlone)
{
    enum class Put { HardLink, SymbolicLink, Fifo };
    struct Case {
        char const* name;
        Put put;
        char const* kept; // what the log file holds afterwards; nothing: not a file
    };
    Case const cases[] = {
        { "a second name of a file outside", Put::HardLink, "1 x\n" },
        { "a symbolic link to a file outside", Put::SymbolicLink, "1 x\n" },
        { "a FIFO", Put::Fifo, nullptr },
    };
    ManualClock clock(1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory and outside file, so no case sees the log of another.
        auto const data_dir = m_root / c.name;
        auto const outside = m_root / (std::string(c.name) + ".outside");
        fs::create_directories(data_dir);
        std::ofstream(outside) << "outside\n";
        auto const log = data_dir / "overlay-server.log";
        switch (c.put) {
        case Put::HardLink:
            fs::create_hard_link(outside, log);
            break;
        case Put::SymbolicLink:
            fs::create_symlink(outside, log);
            break;
        case Put::Fifo:
            // Nothing reads from this FIFO, so a writer that opened it in blocking mode would hang
            // the test here.
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
            break;
        }
        append_log_line(data_dir, clock, "x");
        EXPECT_EQ(read_all(outside), "outside\n");
        if (!c.kept) {
            // symlink_status looks at the name itself; status would follow a link and hide that it
            // is still there.
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(log)));
            continue;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
        // A count of 1 shows that the log no longer shares its file with the outside name.
        EXPECT_EQ(fs::hard_link_count(log), 1u);
        EXPECT_EQ(read_all(log), c.kept);
        // The new file is readable and writable by its owner alone, mode 0600.
        EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
}
