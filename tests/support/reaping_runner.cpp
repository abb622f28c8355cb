// Runs one case of a desktop test program for ctest, and fails it when, once the program has
// ended, a process it started still runs or still holds its output open. Either would outlive
// the case: an X server or a WebKit helper running beside the next tests, or ctest waiting for
// a case that passed until its time limit.
//   vanto_reaping_runner PROGRAM ARGS...
// The program's output, its standard error included, is passed on as it comes, so that a case
// that meets ctest's time limit still shows how far it got. What outlived the program is
// ended. VANTO_REAPING_LIMIT_MS sets how long an ending program's leftovers may take to go
// (60 s by default, longer on fewer than four CPUs).
#include "support/session_processes.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vanto::test_support;
using Clock = std::chrono::steady_clock;

void pass_on(std::string_view text)
{
    while (!text.empty()) {
        auto written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::chrono::milliseconds leftover_limit()
{
    if (char const* text = std::getenv("VANTO_REAPING_LIMIT_MS"))
        return std::chrono::milliseconds(std::strtoll(text, nullptr, 10));
    return machine_scaled(std::chrono::seconds(60));
}

int status_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
}

// Forks the program with its standard output and error on the pipe's writing end.
pid_t start(char** argv, int output)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "vanto_reaping_runner: cannot run %s\n", argv[0]);
    ::_exit(127);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vanto_reaping_runner PROGRAM ARGS...\n");
        return 2;
    }
    // What the program leaves behind comes back here instead of to init, to be found and ended.
    adopt_orphans();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("vanto_reaping_runner: pipe");
        return 2;
    }
    pid_t child = start(argv + 1, fds[1]);
    ::close(fds[1]);
    if (child < 0) {
        std::perror("vanto_reaping_runner: fork");
        return 2;
    }

    auto const limit = leftover_limit();
    int output = fds[0];
    std::optional<int> status;
    Clock::time_point ended_at;
    while (output >= 0 || !status) {
        if (status && Clock::now() - ended_at >= limit)
            break;
        if (output >= 0) {
            pollfd poll_fd { output, POLLIN, 0 };
            if (::poll(&poll_fd, 1, 100) > 0) {
                char chunk[4096];
                auto count = ::read(output, chunk, sizeof chunk);
                if (count > 0) {
                    pass_on({ chunk, static_cast<std::size_t>(count) });
                } else if (count == 0 || errno != EINTR) {
                    ::close(output);
                    output = -1;
                }
            }
        }
        if (!status) {
            int wait_status = 0;
            // Once nothing can be read, there is nothing to do but wait for the program.
            auto reaped = ::waitpid(child, &wait_status, output >= 0 ? WNOHANG : 0);
            if (reaped == child || (reaped < 0 && errno != EINTR)) {
                status = reaped == child ? status_of(wait_status) : 2;
                ended_at = Clock::now();
            }
        }
    }

    bool output_held = output >= 0;
    std::vector<std::string> left;
    wait_until(
        [&] { return (left = living_descendants()).empty(); }, output_held ? std::chrono::milliseconds(0) : limit);
    end_descendants();
    if (output_held)
        ::close(output);

    int result = *status;
    if (output_held) {
        pass_on("\nvanto_reaping_runner: the program ended but something it started held its output open\n");
        result = result != 0 ? result : 1;
    }
    if (!left.empty()) {
        pass_on("\nvanto_reaping_runner: still running after the program ended:\n");
        for (auto const& command : left)
            pass_on("  " + command + "\n");
        result = result != 0 ? result : 1;
    }
    return result;
}
