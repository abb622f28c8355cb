#include "platform/child_supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vanto {

namespace {

// How this process hears of the death of the program that started it. Catchable, unlike the
// SIGKILL that the program's direct children get, so that the group goes first.
constexpr int STARTER_DIED_SIGNAL = SIGTERM;

[[noreturn]] void report_and_exit(int error)
{
    [[maybe_unused]] auto written = ::write(SUPERVISOR_REPORT_DESCRIPTOR, &error, sizeof error);
    ::_exit(127);
}

// Ends this process as the child ended: with its exit status, or by its signal.
[[noreturn]] void end_like(int status)
{
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    int const signal_number = WTERMSIG(status);
    // The child has dumped its core already where the system keeps one; a second core, of
    // this process, would only mislead.
    rlimit const no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The child died of it, so it is a signal that can be set and raised.
    (void)::signal(signal_number, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr); // NOLINT(concurrency-mt-unsafe): this process has one thread
    (void)::raise(signal_number);
    ::_exit(128 + signal_number);
}

[[noreturn]] void exec_supervised(std::string const& path, std::vector<char*> const& arguments)
{
    // SIGPIPE's disposition and the descriptor limit are the program's children's already
    // (run_child_process set them before this process started); only the signals this
    // process blocked for its wait are its own.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr); // NOLINT(concurrency-mt-unsafe): the forked child has one thread
    ::close_range(SUPERVISOR_REPORT_DESCRIPTOR + 1, ~0U, 0);
    ::execv(path.c_str(), arguments.data());
    report_and_exit(errno);
}

}

std::optional<int> run_child_supervisor(std::vector<std::string_view> const& arguments)
{
    if (arguments.empty() || arguments.front() != SUPERVISE_CHILD_ARGUMENT)
        return std::nullopt;
    if (arguments.size() < 3)
        return 127;
    std::string const path(arguments[1]);
    std::vector<std::string> texts(arguments.begin() + 2, arguments.end());
    std::vector<char*> child_arguments;
    child_arguments.reserve(texts.size() + 1);
    for (auto& text : texts)
        child_arguments.push_back(text.data());
    child_arguments.push_back(nullptr);

    // Both signals are taken by the wait below, never by a handler: blocked before the child
    // or the starter's death can send them.
    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, STARTER_DIED_SIGNAL);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr); // NOLINT(concurrency-mt-unsafe): this process has one thread
    // The starter made SIGKILL this process's parent-death signal before the exec, so a
    // starter that died before this line has killed it already; one that dies from here on
    // sends the catchable signal, and one that died in between shows in the parent's id.
    pid_t const starter = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, STARTER_DIED_SIGNAL) != 0)
        report_and_exit(errno);
    if (::getppid() != starter)
        ::_exit(127);

    if (::fcntl(SUPERVISOR_REPORT_DESCRIPTOR, F_SETFD, FD_CLOEXEC) != 0)
        ::_exit(127);
    pid_t const child = ::fork();
    if (child < 0)
        report_and_exit(errno);
    if (child == 0)
        exec_supervised(path, child_arguments);
    // The child holds the report pipe until its exec: the starter reads its end there.
    ::close(SUPERVISOR_REPORT_DESCRIPTOR);

    while (true) {
        int const signal_number = ::sigwaitinfo(&watched, nullptr);
        if (signal_number == SIGCHLD) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
                end_like(status);
            continue;
        }
        // The starter is gone, or this run was asked to end: the child, whatever it started
        // and this process go together.
        if (signal_number == STARTER_DIED_SIGNAL)
            ::kill(0, SIGKILL);
    }
}

}
