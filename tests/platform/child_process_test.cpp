#include "platform/child_process.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vanto {
namespace {

using End = ChildProcessOutcome::End;

ChildProcessOutcome run_shell(std::string const& script, std::vector<std::string> extra = {}, ChildProcessLimits limits = {})
{
    std::vector<std::string> argv { "/bin/sh", "-c", script, "sh" };
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto outcome = run_child_process(argv, limits);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().text());
    return outcome ? *outcome : ChildProcessOutcome {};
}

TEST(ChildProcess, PassesEveryArgumentVerbatimWithoutAShell)
{
    std::vector<std::string> const arguments { "a; rm -rf /", "$(id)", "`id`", "*", "two words", "", "quote'\"", "-v" };
    auto const outcome = run_shell("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", arguments);
    std::string expected;
    for (auto const& argument : arguments)
        expected += "[" + argument + "]\n";
    EXPECT_EQ(outcome.standard_output, expected);
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_EQ(outcome.exit_code, 0);
}

TEST(ChildProcess, ReportsExitCodesSignalsAndStandardError)
{
    auto const exited = run_shell("printf 'bad thing' >&2; exit 7");
    EXPECT_EQ(exited.end, End::Exited);
    EXPECT_EQ(exited.exit_code, 7);
    EXPECT_EQ(exited.standard_error, "bad thing");

    auto const signalled = run_shell("kill -TERM $$");
    EXPECT_EQ(signalled.end, End::Signalled);
    EXPECT_EQ(signalled.signal, SIGTERM);
}

TEST(ChildProcess, StandardInputIsTheNullDevice)
{
    auto const outcome = run_shell("cat; readlink /proc/self/fd/0");
    EXPECT_EQ(outcome.standard_output, "/dev/null\n");
}

TEST(ChildProcess, DrainsBothPipesTogether)
{
    // Standard error first: a runner that read standard output alone to its end would stall.
    std::string const script = "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero";
    auto const full = run_shell(script, {}, { .kept_stderr_bytes = 2 * 1024 * 1024 });
    EXPECT_EQ(full.standard_output.size(), 1048576u);
    EXPECT_EQ(full.standard_error.size(), 1048576u);

    auto const kept = run_shell("head -c 1048576 /dev/zero >&2; printf END >&2");
    EXPECT_EQ(kept.standard_error.size(), 64u * 1024u);
    EXPECT_TRUE(kept.standard_error.ends_with("END"));
}

TEST(ChildProcess, CutsStandardOutputAtItsCapAndStillReachesTheEnd)
{
    auto const outcome = run_shell("head -c 5000 /dev/zero; exit 3", {}, { .max_stdout_bytes = 1000 });
    EXPECT_EQ(outcome.standard_output.size(), 1000u);
    EXPECT_TRUE(outcome.stdout_cut);
    EXPECT_EQ(outcome.exit_code, 3);

    auto const exact = run_shell("head -c 1000 /dev/zero", {}, { .max_stdout_bytes = 1000 });
    EXPECT_FALSE(exact.stdout_cut);
}

bool process_gone(pid_t pid)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        auto const close_paren = line.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ChildProcess, TimeLimitKillsTheWholeProcessGroup)
{
    test_support::TempDir folder;
    auto const pid_file = folder.path() / "pid";
    auto const started = std::chrono::steady_clock::now();
    auto const outcome = run_shell("sleep 30 & echo $! > \"$1\"; sleep 30", { pid_file.string() }, { .time_limit = std::chrono::milliseconds(300) });
    EXPECT_EQ(outcome.end, End::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    std::ifstream in(pid_file);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    EXPECT_TRUE(process_gone(background)) << "the background child outlived the time limit";
}

TEST(ChildProcess, ClosesEveryOtherDescriptorInTheChild)
{
    int const leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    auto const outcome = run_shell("ls /proc/$$/fd");
    ::close(leaked);
    EXPECT_EQ(outcome.standard_output, "0\n1\n2\n");
}

TEST(ChildProcess, AProgramThatCannotStartFailsWithTheSystemText)
{
    for (std::string const program : { "vanto-no-such-program-here", "/nonexistent/folder/tool" }) {
        auto const outcome = run_child_process({ program, "--version" });
        ASSERT_FALSE(outcome.has_value()) << program;
        EXPECT_EQ(outcome.error().text(), "No such file or directory (os error 2)") << program;
    }
    test_support::TempDir folder;
    auto const not_executable = folder.path() / "plain";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    auto const outcome = run_child_process({ not_executable.string() });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "Permission denied (os error 13)");
}

}
}
