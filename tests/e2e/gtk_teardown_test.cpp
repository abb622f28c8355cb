// Every case of the desktop test programs runs under vanto_reaping_runner, which fails it when
// a process the case started outlives it (its X server and session bus, WebKit's helpers, the
// program under test and what that started) or holds its output open, which would keep ctest
// waiting for a case that passed until its time limit. Here the runner meets programs that do
// each of those.
#include "support/session_processes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vanto::test_support;
using namespace std::chrono_literals;

TEST(GtkTestTeardown, WhatOutlivesACaseFailsItAndIsEnded)
{
    struct Case {
        char const* name;
        char const* script;
        int status;
        char const* told;
    };
    // The runner gives what it ended its leftovers 3 s to go.
    Case const cases[] = {
        { "passes on the status and both outputs", "echo out; echo err >&2; exit 3", 3, "out\nerr\n" },
        { "a signal's status", "kill -TERM $$", 128 + 15, "" },
        { "a helper that ends within the limit", "(sleep 1; echo late) >/dev/null 2>&1 & echo started", 0,
            "started\n" },
        { "a helper left running", "sleep 300 >/dev/null 2>&1 & echo started", 1,
            "still running after the program ended:\n  sleep 300" },
        { "a helper holding the output", "sleep 300 & echo started", 1, "held its output open" },
        { "a failing case keeps its status", "sleep 300 >/dev/null 2>&1 & exit 4", 4, "sleep 300" },
    };
    adopt_orphans();
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ChildProcess run;
        ASSERT_TRUE(
            run.start({ VANTO_REAPING_RUNNER, "/bin/sh", "-c", row.script }, { "VANTO_REAPING_LIMIT_MS=3000" }, true));
        auto output = run.read_to_end(machine_scaled(30s));
        auto ended = run.wait(machine_scaled(30s));
        ASSERT_TRUE(ended) << "the runner did not end";
        ASSERT_TRUE(output) << "the runner's output stayed open";
        EXPECT_EQ(*ended, row.status) << *output;
        EXPECT_NE(output->find(row.told), std::string::npos) << *output;
        EXPECT_TRUE(living_descendants().empty())
            << "the runner left: " << ::testing::PrintToString(living_descendants());
        end_descendants();
    }
}

}
