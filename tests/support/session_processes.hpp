#pragma once

// The processes a test starts around the code it tests (a private session bus, a keyring, an
// X server, the program itself), each started and ended by the test, and a sweep that ends
// whatever those started in turn, so that nothing outlives the test program or holds its
// output open after it ended.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vanto::test_support {

// Own: the child leads a process group of its own, and ending it ends the whole group, so
// that what it spawns (a bus's activated services) ends with it.
enum class ProcessGroup { Shared, Own };

struct ChildExtras {
    ProcessGroup group = ProcessGroup::Shared;
    // Written to the child's standard input, which is then closed; /dev/null when empty.
    std::string standard_input;
};

// A child process whose standard output the caller may read line by line.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    ~ChildProcess();

    // Starts argv with extra environment entries ("NAME=value"); stdout to a pipe when asked.
    bool start(std::vector<std::string> const& argv, std::vector<std::string> const& environment, bool capture_stdout,
        ChildExtras const& extras = {});
    // The next line of standard output, waiting at most `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Everything left on standard output once every holder of the pipe closed it (the child
    // and whatever it started), waiting at most `limit`; none when it stayed open.
    std::optional<std::string> read_to_end(std::chrono::milliseconds limit);
    // The exit code once the process ended within `limit`; none otherwise (-1 for a signal).
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM (to the group, for ProcessGroup::Own), then SIGKILL after 3 s.
    void terminate();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    ProcessGroup m_group = ProcessGroup::Shared;
    int m_stdout = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

// Polls `condition` every 50 ms until it holds or `limit` passes.
template<typename Condition> bool wait_until(Condition condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        struct timespec pause {
            0, 50'000'000
        };
        nanosleep(&pause, nullptr);
    }
}

// A limit for waiting on something that a passing run does long before: `base` on a machine
// with four or more CPUs for this process, longer in proportion on fewer.
std::chrono::milliseconds machine_scaled(std::chrono::milliseconds base);

// The same limit, longer still on a machine busy with other work, as the browser suites scale
// theirs: up to four times as long by its load per CPU. The heaviest load this process has seen
// counts, so that a wait that reads it again as it goes on lengthens when work starts beside it.
std::chrono::milliseconds load_scaled(std::chrono::milliseconds base);

// The machine's load per CPU of this process (the last minute's), for a failure's reason.
double load_per_cpu();

// Makes this process the reaper of every orphan among its descendants, so that a process
// that a child started and left behind comes back here instead of to init, for
// end_descendants() to find.
void adopt_orphans();

// Ends every descendant of this process still running but those in `keep`, whose owners end
// them (SIGTERM, then SIGKILL after `grace`), and reaps those that are its children; gives
// the command lines of those it ended.
std::vector<std::string> end_descendants(
    std::vector<pid_t> const& keep = {}, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// The command lines of this process's living descendants.
std::vector<std::string> living_descendants();

// A private session bus (dbus-daemon in a process group of its own) that activates nothing:
// a service a test needs, the test starts itself, so none runs unseen (the accessibility bus
// that GTK and WebKit would otherwise start) and none outlives the bus.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();

    bool started() const { return !m_address.empty(); }
    std::string const& address() const { return m_address; }
    std::string const& failure() const { return m_failure; }
    pid_t pid() const { return m_daemon.pid(); }
    // Whether `name` has an owner on the bus (gdbus), waiting at most `limit` for one.
    bool wait_for_name(std::string const& name, std::chrono::milliseconds limit) const;

private:
    std::filesystem::path m_folder;
    ChildProcess m_daemon;
    std::string m_address;
    std::string m_failure;
};

std::filesystem::path make_temp_dir(std::string const& prefix);

}
