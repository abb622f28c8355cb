// The desktop test programs clean up after themselves: once one ends, no process it started
// (its X server and session bus, WebKit's helpers, the program under test and what that
// started) is still running, and nothing holds its output open, which would keep ctest
// waiting for a test that already passed until its time limit.
#include "support/session_processes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vanto::test_support;
using namespace std::chrono_literals;

TEST(GtkTestTeardown, NothingATestProgramStartedOutlivesIt)
{
    struct Case {
        char const* program;
        char const* filter;
    };
    // The shell's quickest test ends its loop before the web process of its window is up;
    // the program's tests start the program, a second launch and the tray's question. Its
    // tests of leaving while the database is held start nothing else and take minutes: they
    // are left out.
    Case const cases[] = {
        { VANTO_GTK_SHELL_TESTS, "GtkShellTest.CallsAfterTheLoopEndedFailInsteadOfWaiting" },
        { VANTO_GTK_PROGRAM_TESTS, "*:-LeavingWhileHeld/*" },
    };
    adopt_orphans();
    for (auto const& row : cases) {
        SCOPED_TRACE(row.program);
        ChildProcess run;
        ASSERT_TRUE(run.start({ row.program, std::string("--gtest_filter=") + row.filter }, {}, true));
        // Each test of the program may take minutes on a busy machine, and what the test program
        // ended as it ended may take a while to go: waited for up to a limit, not a set time.
        auto ended = run.wait(machine_scaled(1200s));
        ASSERT_TRUE(ended) << "the test program did not end";
        auto output = run.read_to_end(machine_scaled(60s));
        std::vector<std::string> left;
        wait_until([&] { return (left = living_descendants()).empty(); }, machine_scaled(60s));
        end_descendants();
        ASSERT_TRUE(output) << "the test program ended but something it started holds its output open";
        if (output->find("[  SKIPPED ]") != std::string::npos)
            GTEST_SKIP() << "the desktop tests skip here:\n" << *output;
        EXPECT_EQ(*ended, 0) << *output;
        EXPECT_TRUE(left.empty()) << "still running after the test program ended: " << ::testing::PrintToString(left);
    }
}

}
