#include "platform/child_process.hpp"

#include "common/file_descriptor.hpp"
#include "platform/child_supervisor.hpp"
#include "platform/descriptor_limit.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vanto {

namespace {

bool is_executable_file(std::string const& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The lookup is done here, before fork, so that the child only calls exec.
Result<std::string> resolve_program(std::string const& program)
{
    if (program.empty())
        return fail(AppError::io_from_errno(ENOENT));
    if (program.find('/') != std::string::npos)
        return program;
    char const* path_variable = std::getenv("PATH");
    std::string_view search = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto const colon = search.find(':');
        std::string_view folder = search.substr(0, colon);
        std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        if (is_executable_file(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        search.remove_prefix(colon + 1);
    }
    return fail(AppError::io_from_errno(ENOENT));
}

// Whether the started program is a supervisor, which reports its own child's failed start.
enum class Supervisor { No, Yes };

[[noreturn]] void exec_child(
    char const* path, char* const* arguments, int out_w, int err_w, int report_w, pid_t program, Supervisor supervisor)
{
    ::setpgid(0, 0);
    // A program killed outright cannot kill its children: the kernel does it for the child
    // when the thread that started it (waiting in this run until the child is reaped) dies.
    // A program that died before this line was reached is checked for by hand.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != program)
        ::_exit(127);
    int const null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) {
        int const error = errno;
        [[maybe_unused]] auto written = ::write(report_w, &error, sizeof error);
        ::_exit(127);
    }
    if (supervisor == Supervisor::Yes) {
        // The supervisor's exec must not close the pipe: its child reports there.
        int const kept = report_w == SUPERVISOR_REPORT_DESCRIPTOR ? ::fcntl(report_w, F_SETFD, 0)
                                                                  : ::dup2(report_w, SUPERVISOR_REPORT_DESCRIPTOR);
        if (kept < 0) {
            int const error = errno;
            [[maybe_unused]] auto written = ::write(report_w, &error, sizeof error);
            ::_exit(127);
        }
        report_w = SUPERVISOR_REPORT_DESCRIPTOR;
    }
    // Everything above 2 goes, except the pipe that reports a failed exec.
    if (report_w > 3)
        ::close_range(3, static_cast<unsigned>(report_w - 1), 0);
    ::close_range(static_cast<unsigned>(report_w + 1), ~0U, 0);
    // The program ignores SIGPIPE for its own sockets and SIGXFSZ for its own files; an
    // ignored signal stays ignored across exec, and tools expect to end quietly when their
    // reader goes away, or to be stopped by the file size limit they were given.
    (void)::signal(SIGPIPE, SIG_DFL);
    (void)::signal(SIGXFSZ, SIG_DFL);
    restore_given_descriptor_limit();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr); // NOLINT(concurrency-mt-unsafe): the forked child has one thread
    ::execv(path, arguments);
    int const error = errno;
    [[maybe_unused]] auto written = ::write(report_w, &error, sizeof error);
    ::_exit(127);
}

// How long a supervisor gets to end what its child left behind before its group is killed
// with it; it only reads /proc and kills, so this is spent only on a supervisor that hangs.
constexpr std::chrono::milliseconds SUPERVISOR_END_WAIT { 2000 };

// Asks the run's processes to end: a supervisor is told to, so that it ends the processes that
// left its group too (a SIGKILL would orphan them); any other child goes with its group.
void end_run_processes(pid_t pid, Supervisor supervisor)
{
    if (supervisor == Supervisor::Yes)
        ::kill(pid, SUPERVISOR_END_SIGNAL);
    else
        ::kill(-pid, SIGKILL);
}

// The started child, which leads a process group of its own. Whatever way the run ends, the
// whole group is killed before the leader is reaped: the leader's zombie keeps the group's
// id from being reused, so the kill can only reach processes this run started, and the
// wait that follows cannot outlast the run's time limit on account of a child or grandchild
// that would not stop.
class ChildGroup {
public:
    ChildGroup(pid_t pid, Supervisor supervisor)
        : m_pid(pid)
        , m_supervisor(supervisor)
    {
    }
    ChildGroup(ChildGroup const&) = delete;
    ChildGroup& operator=(ChildGroup const&) = delete;
    ~ChildGroup()
    {
        if (m_pid > 0)
            end_and_reap();
    }

    // Waits, without reaping, until the leader has exited; at most `limit` when one is given.
    // False when the time ran out first.
    bool wait_for_exit(std::optional<std::chrono::milliseconds> limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
        auto pause = std::chrono::milliseconds(1);
        while (true) {
            siginfo_t info {};
            int const options = WEXITED | WNOWAIT | (limit ? WNOHANG : 0);
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, options) == 0) {
                if (info.si_pid == m_pid)
                    return true;
            } else if (errno != EINTR) {
                return true;
            }
            if (!limit)
                continue;
            auto const now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            // The pipes usually close as the child exits, so the first pauses are short.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

    // Kills whatever is left of the group and reaps the leader; answers its wait status. A
    // supervisor first gets its chance to end what left the group.
    int end_and_reap()
    {
        if (m_supervisor == Supervisor::Yes) {
            end_run_processes(m_pid, m_supervisor);
            (void)wait_for_exit(SUPERVISOR_END_WAIT);
        }
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid;
    Supervisor m_supervisor;
};

void keep_tail(std::string& text, std::size_t keep)
{
    // Trimmed in chunks so that a flood does not move the buffer on every read.
    if (text.size() > 2 * keep + 65536)
        text.erase(0, text.size() - keep);
}

}

Result<ChildProcessOutcome> run_child_process(std::vector<std::string> const& argv, ChildProcessLimits limits)
{
    if (argv.empty())
        return fail(AppError::io_from_errno(ENOENT));
    if (limits.stop.stop_requested())
        return fail(AppError::message(std::string(APPLICATION_ENDING_TEXT), AppError::Reason::Stopped));
    std::string path = TRY(resolve_program(argv[0]));
    // A supervisor is started in the child's place, and starts the program found here.
    std::vector<std::string> supervised;
    if (limits.supervisor) {
        supervised = { limits.supervisor->string(), std::string(SUPERVISE_CHILD_ARGUMENT), path };
        supervised.insert(supervised.end(), argv.begin(), argv.end());
        path = supervised.front();
    }
    auto const& started = limits.supervisor ? supervised : argv;
    std::vector<char*> arguments;
    arguments.reserve(started.size() + 1);
    for (auto const& argument : started)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    std::array<int, 2> out_pipe {}, err_pipe {}, report_pipe {};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0)
        return fail(AppError::io_from_errno(errno));
    FileDescriptor out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0)
        return fail(AppError::io_from_errno(errno));
    FileDescriptor err_r(err_pipe[0]), err_w(err_pipe[1]);
    if (::pipe2(report_pipe.data(), O_CLOEXEC) != 0)
        return fail(AppError::io_from_errno(errno));
    FileDescriptor report_r(report_pipe[0]), report_w(report_pipe[1]);
    // Wakes the wait below when the stop comes: the group is dead by then, but a process that
    // left it may still hold the pipes open.
    std::array<int, 2> wake_pipe {};
    if (::pipe2(wake_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(AppError::io_from_errno(errno));
    FileDescriptor wake_r(wake_pipe[0]), wake_w(wake_pipe[1]);

    pid_t const program = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0)
        return fail(AppError::io_from_errno(errno));
    if (pid == 0)
        exec_child(path.c_str(), arguments.data(), out_w.get(), err_w.get(), report_w.get(), program,
            limits.supervisor ? Supervisor::Yes : Supervisor::No);
    ::setpgid(pid, pid);
    // The parent drops its write ends, so that the reads below end when the child does.
    out_w = FileDescriptor();
    err_w = FileDescriptor();
    report_w = FileDescriptor();

    int exec_error = 0;
    ssize_t got;
    do
        got = ::read(report_r.get(), &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return fail(AppError::io_from_errno(exec_error));
    }

    // From here on the child is ended and reaped on every way out, an exception included.
    auto const supervisor = limits.supervisor ? Supervisor::Yes : Supervisor::No;
    ChildGroup child(pid, supervisor);
    // The stop ends the run's processes from the requesting thread, so that the program's stop
    // does not wait for this thread to notice. The leader is not reaped while the callback can
    // run (it goes before end_and_reap), so the group id still names this run's processes.
    std::atomic<bool> stopped = false;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    on_stop.emplace(limits.stop, std::function<void()>([&stopped, pid, supervisor, wake = wake_w.get()] {
        stopped = true;
        end_run_processes(pid, supervisor);
        char byte = 1;
        [[maybe_unused]] auto written = ::write(wake, &byte, 1);
    }));
    ChildProcessOutcome outcome;
    auto const start = std::chrono::steady_clock::now();
    auto const time_left = [&]() -> std::optional<std::chrono::milliseconds> {
        if (limits.time_limit.count() <= 0)
            return std::nullopt;
        return limits.time_limit
            - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    bool timed_out = false;
    int poll_error = 0;
    std::array<pollfd, 3> fds { pollfd { out_r.get(), POLLIN, 0 }, pollfd { err_r.get(), POLLIN, 0 },
        pollfd { wake_r.get(), POLLIN, 0 } };
    std::array<char, 65536> buffer {};
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !stopped) {
        int wait_ms = -1;
        if (auto const left = time_left()) {
            if (left->count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<std::int64_t>(left->count(), 60'000));
        }
        int const ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR) {
            poll_error = errno;
            break;
        }
        for (std::size_t index = 0; index < 2; ++index) {
            if (fds[index].fd < 0 || fds[index].revents == 0)
                continue;
            ssize_t const count = ::read(fds[index].fd, buffer.data(), buffer.size());
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (count <= 0) {
                fds[index].fd = -1;
                continue;
            }
            std::string_view const chunk(buffer.data(), static_cast<std::size_t>(count));
            if (index == 0) {
                std::size_t const room
                    = limits.max_stdout_bytes - std::min(limits.max_stdout_bytes, outcome.standard_output.size());
                outcome.standard_output.append(chunk.substr(0, room));
                if (chunk.size() > room)
                    outcome.stdout_cut = true;
            } else {
                outcome.standard_error.append(chunk);
                keep_tail(outcome.standard_error, limits.kept_stderr_bytes);
            }
        }
    }
    // Both pipes closed does not mean the child is gone: it may have closed them and gone on
    // running. It gets what is left of its time to exit.
    if (!timed_out && poll_error == 0 && !stopped && !child.wait_for_exit(time_left()))
        timed_out = true;
    if (outcome.standard_error.size() > limits.kept_stderr_bytes)
        outcome.standard_error.erase(0, outcome.standard_error.size() - limits.kept_stderr_bytes);

    on_stop.reset();
    int const status = child.end_and_reap();
    if (poll_error != 0)
        return fail(AppError::io_from_errno(poll_error));
    if (stopped)
        outcome.end = ChildProcessOutcome::End::Stopped;
    else if (timed_out)
        outcome.end = ChildProcessOutcome::End::TimedOut;
    else if (WIFSIGNALED(status)) {
        outcome.end = ChildProcessOutcome::End::Signalled;
        outcome.signal = WTERMSIG(status);
    } else {
        outcome.end = ChildProcessOutcome::End::Exited;
        outcome.exit_code = WEXITSTATUS(status);
    }
    return outcome;
}

}
