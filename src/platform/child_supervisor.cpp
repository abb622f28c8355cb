#include "platform/child_supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vanto {

namespace {

// How this process hears of the death of the program that started it, or that its run is over.
// Catchable, unlike the SIGKILL that the program's direct children get, so that the child's
// descendants go first.
constexpr int STARTER_DIED_SIGNAL = SUPERVISOR_END_SIGNAL;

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

// What /proc says of one process: its state letter, parent and process group.
struct ProcessEntry {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

std::optional<ProcessEntry> read_process_entry(char const* pid_text)
{
    std::string const path = std::string("/proc/") + pid_text + "/stat";
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[512];
    auto const count = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (count <= 0)
        return std::nullopt;
    text[count] = '\0';
    // The command name in parentheses may hold anything, a closing parenthesis included.
    char const* cursor = std::strrchr(text, ')');
    if (!cursor || cursor[1] != ' ' || cursor[2] == '\0')
        return std::nullopt;
    ProcessEntry entry;
    entry.state = cursor[2];
    cursor += 3;
    char* end = nullptr;
    long const parent = std::strtol(cursor, &end, 10);
    if (end == cursor)
        return std::nullopt;
    cursor = end;
    long const group = std::strtol(cursor, &end, 10);
    if (end == cursor)
        return std::nullopt;
    entry.parent = static_cast<pid_t>(parent);
    entry.group = static_cast<pid_t>(group);
    return entry;
}

// Kills every living process of this process's group but itself, and every child of its own:
// those it started and those it adopted as their parents died. False when /proc cannot be read.
bool kill_group_and_children(pid_t self)
{
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return false;
    while (dirent const* entry = ::readdir(folder)) { // NOLINT(concurrency-mt-unsafe): this process has one thread
        char const* name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        auto const process = read_process_entry(name);
        if (!process || process->state == 'Z')
            continue;
        pid_t const pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
        if (pid != self && (process->parent == self || process->group == self))
            ::kill(pid, SIGKILL);
    }
    ::closedir(folder);
    return true;
}

// Ends everything that descends from this process, the processes that left its group
// included: a process whose parent dies is handed to this one (a child subreaper), so that
// killing the group and this process's children, and again after each death, reaches every
// descendant. Answers the child's wait status when it is reaped here.
std::optional<int> end_descendants(pid_t child)
{
    pid_t const self = ::getpid();
    std::optional<int> child_status;
    while (true) {
        // Without /proc, the group is killed with this process at the end, as before.
        if (!kill_group_and_children(self))
            return child_status;
        int status = 0;
        pid_t const reaped = ::waitpid(-1, &status, 0);
        if (reaped < 0 && errno == EINTR)
            continue;
        if (reaped < 0)
            return child_status;
        if (reaped == child)
            child_status = status;
    }
}

[[noreturn]] void exec_supervised(std::string const& path, std::vector<char*> const& arguments)
{
    // SIGPIPE's and SIGXFSZ's dispositions and the descriptor limit are the program's children's already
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

    // A process the child starts that leaves the group (a daemon that calls setsid) is handed
    // to this process when its parent dies, instead of to the system's init, so that it ends
    // with the run.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        report_and_exit(errno);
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
            // Adopted processes that ended are reaped as they go; the child's end ends the run,
            // and with it whatever the child left behind.
            int status = 0;
            pid_t reaped = 0;
            while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
                if (reaped != child)
                    continue;
                (void)end_descendants(child);
                end_like(status);
            }
            continue;
        }
        // The starter is gone, or this run was asked to end: the child, whatever it started
        // and this process go together.
        if (signal_number == STARTER_DIED_SIGNAL) {
            (void)end_descendants(child);
            ::kill(0, SIGKILL);
        }
    }
}

}
