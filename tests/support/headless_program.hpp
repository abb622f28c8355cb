#pragma once

// The built program started headless as a child process, the way the end-to-end tests and
// the start-up benchmark run it: on a data folder and overlay port of the caller's choosing,
// with no display, no Wayland and no session bus of the user running the tests.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace vanto::test_support {

// Where the program's standard output and error go.
enum class ProgramOutput {
    Capture, // one pipe for both, read by wait_for_output() and output()
    Discard, // /dev/null
    Inherit, // the caller's own, so that the program's lines land in the test's log
};

// What a still running program gets when its HeadlessProgram goes away.
enum class ProgramEnd {
    Kill, // SIGKILL at once
    Terminate, // SIGTERM, and SIGKILL when it has not ended within a few seconds
};

struct ProgramLaunch {
    std::filesystem::path binary {};
    std::vector<std::string> arguments { "--headless" };
    // VANTO_APP_DATA_DIR and VANTO_OVERLAY_PORT, when given.
    std::optional<std::filesystem::path> data_dir {};
    std::optional<std::uint16_t> port {};
    // Further variables, set after the ones above.
    std::vector<std::pair<std::string, std::string>> environment {};
    // A display to offer the program; none by default.
    std::optional<std::string> display {};
    ProgramOutput output = ProgramOutput::Capture;
    ProgramEnd end = ProgramEnd::Kill;
    // A control group (its folder) to start the program in: the child moves itself there
    // before it becomes the program, so that every thread of the program counts in it.
    std::optional<std::filesystem::path> control_group {};
};

// The line the overlay server logs once it accepts connections on `port`.
inline std::string overlay_listening_line(std::uint16_t port)
{
    return "Overlay server listening on http://127.0.0.1:" + std::to_string(port) + "/";
}

// Resident memory of a process, in megabytes (10^6 bytes).
inline std::optional<double> resident_megabytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) * 1024 / 1e6;
    }
    return std::nullopt;
}

class HeadlessProgram {
public:
    explicit HeadlessProgram(ProgramLaunch launch)
        : m_launch(std::move(launch))
    {
        // Everything the child needs is built here: between fork and exec a process with other
        // threads (the loopback fakes) may only make async-signal-safe calls.
        std::vector<std::string> arguments { m_launch.binary.string() };
        arguments.insert(arguments.end(), m_launch.arguments.begin(), m_launch.arguments.end());
        auto variables = child_environment();
        auto argument_pointers = pointers_to(arguments);
        auto variable_pointers = pointers_to(variables);

        auto const group_tasks
            = m_launch.control_group ? (*m_launch.control_group / "cgroup.procs").string() : std::string();

        int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int output_fds[2] = { -1, -1 };
        if (m_launch.output == ProgramOutput::Capture && ::pipe2(output_fds, O_CLOEXEC) != 0) {
            ::close(input);
            throw std::runtime_error("pipe2 failed for the program's output");
        }
        if (m_launch.output == ProgramOutput::Discard)
            output_fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(input, STDIN_FILENO);
            if (output_fds[1] >= 0) {
                ::dup2(output_fds[1], STDOUT_FILENO);
                ::dup2(output_fds[1], STDERR_FILENO);
            }
            // A runner started with SIGHUP ignored (nohup) would pass that on; the program
            // meets SIGHUP as a run from a terminal does.
            (void)::signal(SIGHUP, SIG_DFL);
            if (!group_tasks.empty()) {
                // "0" is the writer itself.
                int tasks = ::open(group_tasks.c_str(), O_WRONLY | O_CLOEXEC);
                if (tasks < 0 || ::write(tasks, "0", 1) != 1)
                    ::_exit(126);
                ::close(tasks);
            }
            ::execve(argument_pointers[0], argument_pointers.data(), variable_pointers.data());
            ::_exit(127);
        }
        ::close(input);
        if (output_fds[1] >= 0)
            ::close(output_fds[1]);
        m_output = output_fds[0];
        if (m_pid < 0) {
            if (m_output >= 0)
                ::close(m_output);
            throw std::runtime_error("fork failed for " + m_launch.binary.string());
        }
    }

    HeadlessProgram(HeadlessProgram const&) = delete;
    HeadlessProgram& operator=(HeadlessProgram const&) = delete;

    ~HeadlessProgram()
    {
        if (m_launch.end == ProgramEnd::Terminate)
            terminate_or_kill(std::chrono::seconds(5));
        else
            kill_now();
        if (m_output >= 0)
            ::close(m_output);
    }

    pid_t pid() const { return m_pid; }

    // Reads the output until it contains `text`; false when the limit passes or the output ends first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_seen.find(text) == std::string::npos) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(left))
                return false;
        }
        return true;
    }

    // Waits for the overlay server's line about the port the program was given.
    bool wait_until_listening(std::chrono::milliseconds limit)
    {
        if (!m_launch.port)
            throw std::logic_error("the program was started without a port to wait for");
        return wait_for_output(overlay_listening_line(*m_launch.port), limit);
    }

    // The captured output so far, with whatever is waiting in the pipe.
    std::string const& output()
    {
        while (read_some(std::chrono::milliseconds(0))) { }
        return m_seen;
    }

    void send_signal(int signal_number)
    {
        if (m_pid > 0)
            ::kill(m_pid, signal_number);
    }

    // The raw wait status once the program has ended within `limit` (with its resource use when
    // asked), else nothing.
    std::optional<int> wait_for_end(std::chrono::milliseconds limit, rusage* usage = nullptr)
    {
        if (m_status)
            return m_status;
        if (m_pid <= 0)
            return std::nullopt;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            if (::wait4(m_pid, &status, WNOHANG, usage) == m_pid) {
                m_status = status;
                m_pid = -1;
                return m_status;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The raw wait status, waiting as long as the program runs (with its resource use when asked).
    std::optional<int> wait_for_end(rusage* usage = nullptr)
    {
        if (m_status || m_pid <= 0)
            return m_status;
        int status = 0;
        while (::wait4(m_pid, &status, 0, usage) != m_pid) {
            if (errno != EINTR)
                return std::nullopt;
        }
        m_status = status;
        m_pid = -1;
        return m_status;
    }

    // Sends the signal and answers the exit code (128 + the signal for a program ended by one),
    // or nothing when it does not end within `limit`.
    std::optional<int> stop(int signal_number, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        send_signal(signal_number);
        auto status = wait_for_end(limit);
        if (!status)
            return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    // SIGKILL: no handler, no destructor, no last commit runs.
    void kill_now()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        wait_for_end();
    }

    // SIGTERM, then SIGKILL when the program is still there after `grace`.
    void terminate_or_kill(std::chrono::milliseconds grace)
    {
        if (m_pid <= 0)
            return;
        send_signal(SIGTERM);
        if (!wait_for_end(grace))
            kill_now();
    }

private:
    std::vector<std::string> child_environment() const
    {
        std::vector<std::pair<std::string, std::string>> settings;
        if (m_launch.data_dir)
            settings.emplace_back("VANTO_APP_DATA_DIR", m_launch.data_dir->string());
        if (m_launch.port)
            settings.emplace_back("VANTO_OVERLAY_PORT", std::to_string(*m_launch.port));
        settings.insert(settings.end(), m_launch.environment.begin(), m_launch.environment.end());
        if (m_launch.display)
            settings.emplace_back("DISPLAY", *m_launch.display);

        // No desktop unless asked for, and no keyring of the user running the tests.
        std::vector<std::string> const removed { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" };
        auto overridden = [&](std::string_view name) {
            for (auto const& [set_name, value] : settings) {
                if (set_name == name)
                    return true;
            }
            for (auto const& removed_name : removed) {
                if (removed_name == name)
                    return true;
            }
            return false;
        };
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            if (!overridden(text.substr(0, text.find('='))))
                variables.emplace_back(text);
        }
        // A later setting of the same name wins, as with setenv one after the other.
        for (std::size_t index = 0; index < settings.size(); ++index) {
            bool set_again = false;
            for (std::size_t later = index + 1; later < settings.size(); ++later)
                set_again = set_again || settings[later].first == settings[index].first;
            if (!set_again)
                variables.push_back(settings[index].first + "=" + settings[index].second);
        }
        return variables;
    }

    static std::vector<char*> pointers_to(std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;
        for (auto& text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    bool read_some(std::chrono::milliseconds limit)
    {
        if (m_output < 0)
            return false;
        pollfd wait { m_output, POLLIN, 0 };
        if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        char buffer[4096];
        auto received = ::read(m_output, buffer, sizeof buffer);
        if (received <= 0)
            return false;
        m_seen.append(buffer, static_cast<std::size_t>(received));
        return true;
    }

    ProgramLaunch m_launch;
    pid_t m_pid = -1;
    int m_output = -1;
    std::optional<int> m_status;
    std::string m_seen;
};

}
