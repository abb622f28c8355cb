#pragma once

// A process in which the system refuses a thread at a known point: a child of the test that
// runs as a user of its own, with no other task, under a process limit (RLIMIT_NPROC) that its
// own threads reach after a given number. The kernel holds every user but root to that limit,
// and only root can take on another user, so these tests need root; CI runs them as root.

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vanto::test_support {

struct RefusalRun {
    bool ended = false; // false: still running at the limit, and killed
    int exit_code = -1;
};

// Whether this process may take on another user; a test without it skips with that reason.
inline bool can_refuse_threads() { return ::geteuid() == 0; }

// Runs `body` in a child process that may start `threads` threads and has the next one refused
// (EAGAIN), and answers how the child ended: `body`'s result as its exit code, or killed once
// `limit` has passed. The child is alone in its process, so `body` may start anything.
inline RefusalRun run_with_threads_refused_after(
    unsigned threads, std::function<int()> const& body, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    pid_t child = ::fork();
    if (child == 0) {
        // A user no other task runs as: the child alone counts against the limit.
        auto const user = static_cast<uid_t>(3'000'000 + ::getpid());
        rlimit processes { threads + 1, threads + 1 };
        if (::setrlimit(RLIMIT_NPROC, &processes) != 0 || ::setresgid(user, user, user) != 0
            || ::setresuid(user, user, user) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    RefusalRun run;
    if (child < 0)
        return run;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.ended = true;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}
