/*
 * Starts, watches and ends processes for tests on Linux, and reports what they leave running.
 * ChildProcess forks a program, reads its output through a pipe and keeps its exit status once it
 * is reaped; SessionBus uses it to run a private dbus-daemon. The descendant functions walk /proc
 * from the calling process, so they find orphaned grandchildren only if adopt_orphans ran before
 * these lost their parent. Reaping is shared: a child collected by end_descendants has no status
 * left for ChildProcess::wait.
 */
#include "support/session_processes.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vanto::test_support {

ChildProcess::~ChildProcess()
{
    // The reading end stays open while the child shuts down; closed earlier, it would turn a last
    // line of output into a SIGPIPE.
    terminate();
    if (m_stdout >= 0)
        ::close(m_stdout);
}

// argv[0] must be a path, since execve does not search PATH. A program that cannot be executed
// still gives true here, as the fork succeeded; it shows later as exit status 127 from wait().
bool ChildProcess::start(std::vector<std::string> const& argv, std::vector<std::string> const& environment,
    bool capture_stdout, ChildExtras const& extras)
{
    int output_fds[2] = { -1, -1 };
    // O_CLOEXEC keeps the pipe ends out of programs started later, where a stray writing end would
    // hold back end-of-file. The copies dup2 makes in the child lose the flag and survive execve.
    if (capture_stdout && ::pipe2(output_fds, O_CLOEXEC) != 0)
        return false;
    int input_fds[2] = { -1, -1 };
    if (!extras.standard_input.empty()) {
        // The text fits the pipe's buffer, so it is written before the child runs.
        if (::pipe2(input_fds, O_CLOEXEC) != 0)
            return false;
        auto written = ::write(input_fds[1], extras.standard_input.data(), extras.standard_input.size());
        ::close(input_fds[1]);
        if (written != static_cast<ssize_t>(extras.standard_input.size()))
            return false;
    }

    // An inherited variable is dropped when `environment` names it: with A=1 inherited and A=2
    // given, the child gets A=2 alone.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (auto const& extra : environment)
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced)
            variables.push_back(text);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    // These pointers lead into the strings of `variables`, which must not change from here until
    // execve has run.
    std::vector<char*> env_pointers;
    env_pointers.reserve(variables.size() + 1);
    for (auto& variable : variables)
        env_pointers.push_back(variable.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers;
    arg_pointers.reserve(arguments.size() + 1);
    for (auto& argument : arguments)
        arg_pointers.push_back(argument.data());
    arg_pointers.push_back(nullptr);

    m_group = extras.group;
    // The argument and environment lists are built before this point because another thread may
    // hold the allocator's lock during the fork, and an allocation in the child could then wait
    // forever.
    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        // Nothing the test starts outlives it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (extras.group == ProcessGroup::Own)
            ::setpgid(0, 0);
        if (capture_stdout)
            ::dup2(output_fds[1], STDOUT_FILENO);
        // Without input text the child meets end-of-file at once instead of reading the test's own
        // standard input.
        int input = input_fds[0] >= 0 ? input_fds[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(input, STDIN_FILENO);
        // execve keeps the signal mask, so a SIGTERM blocked in the calling thread would stay
        // blocked in the program and terminate() would have to fall back on SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        ::_exit(127);
    }
    // Also here, so that a signal to the group cannot come before the child made it.
    if (extras.group == ProcessGroup::Own)
        ::setpgid(m_pid, m_pid);
    if (input_fds[0] >= 0)
        ::close(input_fds[0]);
    // The parent's copy of the writing end has to go, or reading would never meet end-of-file.
    if (capture_stdout) {
        ::close(output_fds[1]);
        m_stdout = output_fds[0];
    }
    return true;
}

// Answers the next line without its newline, taking it from m_buffer before reading more. If
// "a\nb\nc" arrives at once, two calls give "a" and "b", and "c" waits for its newline. On a
// timeout or at the end of the output nothing is answered, and the unfinished line stays buffered
// for read_to_end.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
            auto line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_stdout < 0 || left.count() <= 0)
            return std::nullopt;
        pollfd poll_fd { m_stdout, POLLIN, 0 };
        if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[1024];
        auto count = ::read(m_stdout, chunk, sizeof chunk);
        if (count <= 0)
            return std::nullopt;
        m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

// Reads until the last holder of the writing end closes it, which can be after the child's own end
// if something it started inherited the pipe. On a timeout the text read so far stays in m_buffer
// for the next call.
std::optional<std::string> ChildProcess::read_to_end(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_stdout >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd poll_fd { m_stdout, POLLIN, 0 };
        if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        auto count = ::read(m_stdout, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ::close(m_stdout);
            // Marks the pipe as gone, so that the destructor does not close a descriptor number
            // that may belong to another file by then.
            m_stdout = -1;
            break;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
    return std::exchange(m_buffer, {});
}

// Reaps the child within `limit` and remembers the status, so later calls answer at once. A child
// ended by a signal gives -1, as does one whose status was collected elsewhere.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    if (m_status)
        return m_status;
    if (m_pid <= 0)
        return std::nullopt;
    int status = 0;
    bool reaped_elsewhere = false;
    bool ended = wait_until(
        [&] {
            auto result = ::waitpid(m_pid, &status, WNOHANG);
            // ECHILD means the child was already reaped, for instance through end_descendants: it
            // has ended, but its status is lost.
            reaped_elsewhere = result < 0 && errno == ECHILD;
            return result == m_pid || reaped_elsewhere;
        },
        limit);
    if (!ended)
        return std::nullopt;
    m_status = !reaped_elsewhere && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A reaped number can be given to a new process, so it is forgotten before terminate() could
    // signal a stranger.
    m_pid = -1;
    return m_status;
}

void ChildProcess::terminate()
{
    if (m_pid <= 0)
        return;
    // wait() resets m_pid, but the group keeps its leader's number, which the last killpg needs.
    auto const pid = m_pid;
    auto signal = [this, pid](int number) {
        if (m_group == ProcessGroup::Own)
            ::killpg(pid, number);
        else
            ::kill(pid, number);
    };
    signal(SIGTERM);
    if (!wait(std::chrono::milliseconds(3000))) {
        signal(SIGKILL);
        wait(std::chrono::milliseconds(3000));
    }
    // What the group's leader left behind in the group goes with it.
    if (m_group == ProcessGroup::Own)
        ::killpg(pid, SIGKILL);
}

namespace {

int usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on, which can be fewer than the machine has, and never
    // less than 1, because callers divide by it.
    return std::max(::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1, 1);
}

}

// Stretches a limit on fewer than four CPUs: 60 s stays 60 s on four or more, and becomes 120 s on
// two and 240 s on one.
std::chrono::milliseconds machine_scaled(std::chrono::milliseconds base)
{
    int cpus = usable_cpus();
    return cpus >= 4 ? base : base * 4 / cpus;
}

// The load average of the last minute shared among the usable CPUs, so a load of 6 on 4 CPUs gives
// 1.5; 0 when it cannot be read.
double load_per_cpu()
{
    double load = 0;
    return ::getloadavg(&load, 1) == 1 ? load / usable_cpus() : 0;
}

// Stretches a limit by the heaviest load seen so far in this process, so that a brief lull does
// not shorten later limits. A load of 1.5 per CPU is kept as 1500 and turns 10 s into 25 s on four
// CPUs; the cap of 3.0 bounds this factor at 4.
std::chrono::milliseconds load_scaled(std::chrono::milliseconds base)
{
    // In thousandths, so that the heaviest seen is one atomic for every thread of the test.
    static std::atomic<long> heaviest_thousandths { 0 };
    auto const now = static_cast<long>(std::min(3.0, load_per_cpu()) * 1000);
    auto seen = heaviest_thousandths.load();
    // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
    // thread has stored one at least as high.
    while (now > seen && !heaviest_thousandths.compare_exchange_weak(seen, now)) { }
    auto const heaviest = std::max(now, seen);
    return machine_scaled(base) * (1000 + heaviest) / 1000;
}

// Orphaned descendants get this process as their parent instead of init, which keeps them findable
// below it and lets it reap them.
void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

struct Descendant {
    pid_t pid;
    bool zombie;
    std::string command;
};

// A process can end between being listed and being read: its files then fail to read with
// ESRCH, which libstdc++'s stream buffer throws past the iterator. Nothing read means gone.
std::optional<std::string> read_text(std::filesystem::path const& path)
{
    try {
        std::ifstream file(path);
        if (!file)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (std::ios_base::failure const&) {
        return std::nullopt;
    }
}

// Walks depth first. The kernel lists a child under the thread that forked it, so every task
// folder of the parent is read.
void collect_children(pid_t parent, std::vector<Descendant>& found)
{
    std::error_code error;
    auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
    // With the error code, a parent that is already gone gives an empty range instead of an
    // exception.
    for (auto const& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            auto folder = std::filesystem::path("/proc") / std::to_string(child);
            auto stat = read_text(folder / "stat");
            auto command = read_text(folder / "cmdline");
            if (!stat || stat->empty() || !command)
                continue;
            // The command name stands in parentheses and may itself contain ')', so the last one
            // counts: in "42 (a) b) Z 1" it is at 8 and the state at 10.
            auto state_at = stat->rfind(')');
            bool zombie = state_at != std::string::npos && state_at + 2 < stat->size() && (*stat)[state_at + 2] == 'Z';
            std::replace(command->begin(), command->end(), '\0', ' ');
            found.push_back({ child, zombie, *command });
            collect_children(child, found);
        }
    }
}

std::vector<Descendant> descendants()
{
    std::vector<Descendant> found;
    collect_children(::getpid(), found);
    return found;
}

// Only direct children can be collected; for others waitpid just fails, and WNOHANG keeps it from
// blocking on those still running.
void reap(std::vector<Descendant> const& processes)
{
    for (auto const& process : processes)
        ::waitpid(process.pid, nullptr, WNOHANG);
}

}

std::vector<std::string> living_descendants()
{
    std::vector<std::string> commands;
    for (auto const& process : descendants()) {
        if (!process.zombie)
            commands.push_back(process.command);
    }
    return commands;
}

// Asks with SIGTERM, waits up to `grace`, then uses SIGKILL and waits once more. It answers the
// commands that were alive at the first look. `keep` spares just the listed processes: their own
// descendants are ended unless listed too.
std::vector<std::string> end_descendants(std::vector<pid_t> const& keep, std::chrono::milliseconds grace)
{
    // The tree is walked anew on each call, since processes can start, end or change parents
    // between the steps.
    auto to_end = [&] {
        auto found = descendants();
        std::erase_if(
            found, [&](Descendant const& process) { return std::ranges::find(keep, process.pid) != keep.end(); });
        return found;
    };
    std::vector<std::string> commands;
    for (auto const& process : to_end()) {
        if (process.zombie)
            continue;
        commands.push_back(process.command);
        ::kill(process.pid, SIGTERM);
    }
    auto all_ended = [&] {
        reap(to_end());
        // Zombies do not hold up the wait, because one whose parent is another descendant cannot
        // be reaped from here.
        return std::ranges::none_of(to_end(), [](Descendant const& process) { return !process.zombie; });
    };
    if (!wait_until(all_ended, grace)) {
        for (auto const& process : to_end())
            ::kill(process.pid, SIGKILL);
        wait_until(all_ended, grace);
    }
    reap(to_end());
    return commands;
}

// Ends with either m_address or m_failure set.
SessionBus::SessionBus()
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        m_failure = "dbus-daemon is not installed";
        return;
    }
    m_folder = make_temp_dir("vanto-session-bus-");
    auto config = m_folder / "session.conf";
    // The standard session configuration without its service folders: nothing is activated.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=)" << m_folder.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // --nofork keeps the daemon the very process that m_daemon started and can signal. Its address
    // arrives as the first line of the captured standard output.
    if (!m_daemon.start({ "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                            "--print-address=1" },
            {}, true, { .group = ProcessGroup::Own, .standard_input = {} })) {
        m_failure = "dbus-daemon did not start";
        return;
    }
    if (auto address = m_daemon.read_line(load_scaled(std::chrono::milliseconds(10000))))
        m_address = *address;
    else
        m_failure = "dbus-daemon printed no address";
}

SessionBus::~SessionBus()
{
    // The daemon goes first, as its socket lies in the folder removed next.
    m_daemon.terminate();
    std::error_code error;
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder, error);
}

// Each try runs gdbus as a client of this bus and looks for "true" in its reply. A query that
// fails or answers nothing counts as not there yet.
bool SessionBus::wait_for_name(std::string const& name, std::chrono::milliseconds limit) const
{
    return wait_until(
        [&] {
            ChildProcess query;
            if (!query.start({ "/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name },
                    { "DBUS_SESSION_BUS_ADDRESS=" + m_address }, true))
                return false;
            auto answer = query.read_line(std::chrono::milliseconds(5000));
            query.wait(std::chrono::milliseconds(5000));
            return answer && answer->find("true") != std::string::npos;
        },
        limit);
}

std::filesystem::path make_temp_dir(std::string const& prefix)
{
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real path. An empty path reports failure; removing the folder is up to the caller.
    auto pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

}
