#include "platform/child_process.hpp"
#include "platform/descriptor_limit.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <stop_token>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vanto {
namespace {

using End = ChildProcessOutcome::End;

ChildProcessOutcome run_shell(
    std::string const& script, std::vector<std::string> extra = {}, ChildProcessLimits limits = {})
{
    std::vector<std::string> argv { "/bin/sh", "-c", script, "sh" };
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto outcome = run_child_process(argv, std::move(limits));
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
    auto const outcome = run_shell("sleep 30 & echo $! > \"$1\"; sleep 30", { pid_file.string() },
        { .time_limit = std::chrono::milliseconds(300) });
    EXPECT_EQ(outcome.end, End::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    std::ifstream in(pid_file);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    EXPECT_TRUE(process_gone(background)) << "the background child outlived the time limit";
}

pid_t read_pid(std::filesystem::path const& file)
{
    for (int attempt = 0; attempt < 250; ++attempt) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// A stop kills the whole group from the thread that requests it, without waiting for a time
// limit (the run has none), and a run asked for after the stop starts nothing.
TEST(ChildProcess, AStopEndsTheWholeGroupAtOnceAndStartsNothingAfterIt)
{
    test_support::TempDir folder;
    auto const pid_file = folder.path() / "pid";
    std::stop_source stop;
    auto const started = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        if (read_pid(pid_file) > 0)
            stop.request_stop();
    });
    auto const outcome = run_shell("(trap '' TERM; exec sleep 30) & echo $! > \"$1\"; sleep 30", { pid_file.string() },
        { .stop = stop.get_token() });
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(outcome.end, End::Stopped);
    pid_t const background = read_pid(pid_file);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(process_gone(background)) << "the background child outlived the stop";

    auto const marker = folder.path() / "started";
    auto const refused
        = run_child_process({ "/bin/sh", "-c", "touch \"$1\"", "sh", marker.string() }, { .stop = stop.get_token() });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(AppError::Reason::Stopped)) << refused.error().text();
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The kernel ends a child whose program died without a word (SIGKILL leaves no code of the
// program to run). The program is played by a thread of this test: the death signal goes
// with the thread that started the child.
TEST(ChildProcess, AChildDiesWithTheThreadThatStartedIt)
{
    test_support::TempDir folder;
    auto const pid_file = folder.path() / "pid";
    // The run's thread cannot be killed alone; a forked copy of this test plays the program.
    pid_t const program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        (void)run_child_process({ "/bin/sh", "-c", "echo $$ > \"$1\"; exec sleep 30", "sh", pid_file.string() });
        ::_exit(0);
    }
    pid_t const child = read_pid(pid_file);
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_gone(child)) << "the child outlived its killed program";
}

// Each way a run can end while something of the child's lives on: the leader gone with a
// grandchild holding the pipes, the pipes closed with the leader still running, and a
// normal exit that leaves a process behind. None may outlast the run's limit, and none may
// outlive the run, even when it ignores SIGTERM.
TEST(ChildProcess, NothingTheChildStartedOutlivesTheRunOrItsLimit)
{
    struct Case {
        char const* name;
        char const* script;
        std::chrono::milliseconds limit;
        End end;
    };
    Case const cases[] = {
        { "grandchild holds the pipes after the leader exits", "(trap '' TERM; sleep 30) & echo $! > \"$1\"; exit 0",
            std::chrono::milliseconds(400), End::TimedOut },
        { "leader closes its pipes and runs on",
            "echo $$ > \"$1\"; exec >/dev/null 2>&1; trap '' TERM; sleep 30; exit 0", std::chrono::milliseconds(400),
            End::TimedOut },
        { "leader exits and leaves a quiet process behind",
            "(trap '' TERM; exec sleep 30) >/dev/null 2>&1 & echo $! > \"$1\"; exit 5", std::chrono::milliseconds(0),
            End::Exited },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        test_support::TempDir folder;
        auto const pid_file = folder.path() / "pid";
        auto const started = std::chrono::steady_clock::now();
        auto const outcome = run_shell(test.script, { pid_file.string() }, { .time_limit = test.limit });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(outcome.end, test.end);
        pid_t const left = read_pid(pid_file);
        ASSERT_GT(left, 0);
        EXPECT_TRUE(process_gone(left)) << "process " << left << " outlived the run";
    }
}

extern "C" void ignore_wake(int) { }

// A run whose pipes can no longer be watched fails at once and takes its child with it,
// instead of waiting for a child that will not end on its own. The failure is forced by
// lowering the descriptor limit under the run's poll and waking it with a signal: poll then
// refuses two descriptors.
TEST(ChildProcess, AFailedPollEndsTheChildAndTheRun)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens files of its own while it checks a new thread; with the
    // descriptor limit this test sets it cannot, and reports a fault that is not the program's.
    GTEST_SKIP() << "needs a descriptor limit the sanitizer runtime cannot work under";
#endif
    test_support::TempDir folder;
    auto const pid_file = folder.path() / "pid";
    struct sigaction wake {
    }, previous {};
    wake.sa_handler = ignore_wake;
    ::sigemptyset(&wake.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &wake, &previous), 0);

    std::atomic<bool> done { false };
    std::optional<Result<ChildProcessOutcome>> result;
    auto const started = std::chrono::steady_clock::now();
    std::thread runner([&] {
        result.emplace(
            run_child_process({ "/bin/sh", "-c", "echo $$ > \"$1\"; trap '' TERM; sleep 30", "sh", pid_file.string() },
                { .time_limit = std::chrono::seconds(20) }));
        done = true;
    });
    pid_t const child = read_pid(pid_file);

    rlimit limits {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    rlimit lowered = limits;
    lowered.rlim_cur = 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (!done && std::chrono::steady_clock::now() - started < std::chrono::seconds(40)) {
        ::pthread_kill(runner.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    runner.join();
    ::setrlimit(RLIMIT_NOFILE, &limits);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text(), AppError::io_from_errno(EINVAL).text());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_gone(child)) << "the child outlived the failed run";
}

TEST(ChildProcess, ClosesEveryOtherDescriptorInTheChild)
{
    int const leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    auto const outcome = run_shell("ls /proc/$$/fd");
    ::close(leaked);
    EXPECT_EQ(outcome.standard_output, "0\n1\n2\n");
}

// The program ignores SIGPIPE and raises its descriptor limit for itself; a child starts as
// the program was started: with SIGPIPE's default (a tool that writes into a closed pipe ends
// there) and the soft descriptor limit the program was given.
TEST(ChildProcess, AChildStartsWithTheDefaultSigpipeAndTheGivenDescriptorLimit)
{
    rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 512)
        GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise";
    rlimit given = original;
    given.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
    auto raised = vanto::raise_descriptor_limit();
    auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
    // `yes` is ended by SIGPIPE once head has taken its byte; with SIGPIPE ignored it would end
    // on the write error instead and say so on standard error.
    auto const outcome = run_shell("ulimit -Sn; yes | head -c 1 >/dev/null");
    std::signal(SIGPIPE, previous_sigpipe);
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(raised.given, 512u);
    EXPECT_EQ(raised.raised, original.rlim_max == RLIM_INFINITY ? UINT64_MAX : original.rlim_max);
    EXPECT_EQ(outcome.standard_output, "512\n");
    EXPECT_EQ(outcome.standard_error, "");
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

// What a run answers, as one text, so that two ways of running compare at a glance. Long
// outputs show by their size and their end.
std::string outcome_text(Result<ChildProcessOutcome> const& outcome)
{
    if (!outcome)
        return "fails: " + outcome.error().text();
    auto const shown = [](std::string const& text) {
        if (text.size() <= 200)
            return "[" + text + "]";
        return std::to_string(text.size()) + " bytes ending [" + text.substr(text.size() - 20) + "]";
    };
    char const* const ends[] = { "exited", "signalled", "timed out", "stopped" };
    std::ostringstream text;
    text << ends[static_cast<int>(outcome->end)] << " code " << outcome->exit_code << " signal " << outcome->signal
         << "; out " << shown(outcome->standard_output) << (outcome->stdout_cut ? " cut" : "") << "; err "
         << shown(outcome->standard_error);
    return text.str();
}

ChildProcessLimits supervised(ChildProcessLimits limits)
{
    limits.supervisor = VANTO_BINARY;
    return limits;
}

// The program's own file between the program and a child changes nothing that the run
// answers: the same arguments, input and descriptors reach the child, the same output comes
// back, and the run ends the same way, down to the signal and a start that fails. A direct
// run of the same child is the reference.
TEST(ChildProcess, ASupervisedRunAnswersAsADirectOne)
{
    test_support::TempDir folder;
    auto const not_executable = folder.path() / "plain";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    auto const shell = [](std::string script, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv { "/bin/sh", "-c", std::move(script), "sh" };
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    struct Case {
        char const* name;
        std::vector<std::string> argv;
        ChildProcessLimits limits;
    };
    Case const cases[] = {
        { "arguments verbatim",
            shell(
                "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", { "a; rm -rf /", "$(id)", "", "two words", "-v" }),
            {} },
        { "an exit code and standard error", shell("printf 'bad thing' >&2; exit 7"), {} },
        { "killed by a signal", shell("kill -TERM $$"), {} },
        { "killed by a signal that dumps core", shell("ulimit -c 0; kill -QUIT $$"), {} },
        { "standard input and descriptors", shell("readlink /proc/self/fd/0; ls /proc/$$/fd"), {} },
        { "the descriptor limit and SIGPIPE", shell("ulimit -n; yes | head -c 1"), {} },
        { "both pipes flooded", shell("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; printf END"),
            { .kept_stderr_bytes = 2 * 1024 * 1024 } },
        { "output over its cap", shell("head -c 5000 /dev/zero; exit 3"), { .max_stdout_bytes = 1000 } },
        { "no such program", { "vanto-no-such-program-here", "--version" }, {} },
        { "a program that is not executable", { not_executable.string() }, {} },
        { "a time limit", shell("sleep 30"), { .time_limit = std::chrono::milliseconds(300) } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const direct = outcome_text(run_child_process(row.argv, row.limits));
        EXPECT_EQ(outcome_text(run_child_process(row.argv, supervised(row.limits))), direct);
    }
}

// Killed outright, the program runs no code of its own. With its supervisor between them,
// the kernel's word reaches the supervisor, which ends everything the child started, and
// not the child alone. The run's time limit and stop still reach them all as well.
TEST(ChildProcess, NothingASupervisedChildStartedOutlivesItsProgramOrItsRun)
{
    std::string const script = "sleep 30 & echo $! > \"$1\"; echo $$ >> \"$1\"; exec sleep 30";
    auto const recorded = [](std::filesystem::path const& file) {
        std::vector<pid_t> pids;
        for (int attempt = 0; attempt < 250 && pids.size() < 2; ++attempt) {
            pids.clear();
            std::ifstream in(file);
            for (pid_t pid = 0; in >> pid;)
                pids.push_back(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pids;
    };
    {
        SCOPED_TRACE("the program killed outright");
        test_support::TempDir folder;
        auto const pid_file = folder.path() / "pids";
        // The run's thread cannot be killed alone; a forked copy of this test plays the program.
        pid_t const program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            (void)run_child_process({ "/bin/sh", "-c", script, "sh", pid_file.string() }, supervised({}));
            ::_exit(0);
        }
        auto const pids = recorded(pid_file);
        ::kill(program, SIGKILL);
        int status = 0;
        ::waitpid(program, &status, 0);
        ASSERT_EQ(pids.size(), 2u);
        for (pid_t pid : pids)
            EXPECT_TRUE(process_gone(pid)) << "process " << pid << " outlived its killed program";
    }
    {
        SCOPED_TRACE("the run's time limit");
        test_support::TempDir folder;
        auto const pid_file = folder.path() / "pids";
        auto const outcome = run_child_process({ "/bin/sh", "-c", script, "sh", pid_file.string() },
            supervised({ .time_limit = std::chrono::milliseconds(500) }));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_EQ(outcome->end, End::TimedOut);
        auto const pids = recorded(pid_file);
        ASSERT_EQ(pids.size(), 2u);
        for (pid_t pid : pids)
            EXPECT_TRUE(process_gone(pid)) << "process " << pid << " outlived the run";
    }
}

// A process that leaves the child's group, as a daemon does with setsid, is out of reach of a
// kill of the group; it still must not outlive the run, however the run ends. The daemon keeps
// the run's output pipes, so a run that waited for it would also last until its time limit.
TEST(ChildProcess, NothingASupervisedChildStartedOutlivesTheRunOutsideItsGroup)
{
    // The daemon notes its own id; the child goes on only once it has.
    std::string const start_daemon = "setsid -f /bin/sh -c 'echo $$ > \"$1.part\"; mv \"$1.part\" \"$1\"; "
                                     "exec sleep 903' sh \"$1\"; while [ ! -s \"$1\" ]; do sleep 0.01; done; ";
    enum class Ending { ChildExits, TimeLimit, Stop, ProgramKilled };
    struct Case {
        char const* name;
        Ending ending;
        char const* rest;
        std::chrono::milliseconds limit;
        End end;
    };
    Case const cases[] = {
        { "the child exits", Ending::ChildExits, "exit 4", std::chrono::milliseconds(15000), End::Exited },
        { "the run's time limit", Ending::TimeLimit, "exec sleep 30", std::chrono::milliseconds(500), End::TimedOut },
        { "the run's stop", Ending::Stop, "exec sleep 30", std::chrono::milliseconds(0), End::Stopped },
        { "the program killed outright", Ending::ProgramKilled, "exec sleep 30", std::chrono::milliseconds(0),
            End::Stopped },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        test_support::TempDir folder;
        auto const pid_file = folder.path() / "daemon";
        std::vector<std::string> const argv { "/bin/sh", "-c", start_daemon + row.rest, "sh", pid_file.string() };
        auto const started = std::chrono::steady_clock::now();
        if (row.ending == Ending::ProgramKilled) {
            // The run's thread cannot be killed alone; a forked copy of this test plays the program.
            pid_t const program = ::fork();
            ASSERT_GE(program, 0);
            if (program == 0) {
                (void)run_child_process(argv, supervised({}));
                ::_exit(0);
            }
            pid_t const daemon = read_pid(pid_file);
            ::kill(program, SIGKILL);
            int status = 0;
            ::waitpid(program, &status, 0);
            ASSERT_GT(daemon, 0);
            EXPECT_TRUE(process_gone(daemon)) << "the daemon " << daemon << " outlived its killed program";
            continue;
        }
        std::stop_source stop;
        std::thread stopper;
        if (row.ending == Ending::Stop) {
            stopper = std::thread([&] {
                if (read_pid(pid_file) > 0)
                    stop.request_stop();
            });
        }
        auto const outcome = run_child_process(argv, supervised({ .time_limit = row.limit, .stop = stop.get_token() }));
        if (stopper.joinable())
            stopper.join();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_EQ(outcome->end, row.end);
        if (row.end == End::Exited) {
            EXPECT_EQ(outcome->exit_code, 4);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        pid_t const daemon = read_pid(pid_file);
        ASSERT_GT(daemon, 0);
        EXPECT_TRUE(process_gone(daemon)) << "the daemon " << daemon << " outlived the run";
    }
}
}
}
