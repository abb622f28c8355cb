#pragma once

// A private X server (Xvfb) and session bus for desktop tests, and the few X11 requests the
// tests make as a user or window manager would: find a top-level window by title, ask
// whether it is mapped, send it a close request, press keys and take a screenshot.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Xlib's own declaration of the display; its macros stay out of the tests' sources.
typedef struct _XDisplay Display;

namespace vanto::e2e {

using XWindowId = unsigned long;

// Makes Xlib safe for the test's own connection beside the toolkit's; call before any other
// X11 call of the process.
void init_x_threads();

// A child process whose standard output the caller may read line by line.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    ~ChildProcess();

    // Starts argv with extra environment entries ("NAME=value"); stdout to a pipe when asked.
    bool start(std::vector<std::string> const& argv, std::vector<std::string> const& environment, bool capture_stdout);
    // The next line of standard output, waiting at most `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // The exit code once the process ended within `limit`; none otherwise (-1 for a signal).
    std::optional<int> wait(std::chrono::milliseconds limit);
    void terminate();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

// Xvfb on a free display number, with a session bus for the tray and the single-instance
// guard. started() is false when either cannot start here.
class XSession {
public:
    XSession();
    ~XSession();

    bool started() const { return m_display != nullptr; }
    std::string const& display_name() const { return m_display_name; }
    std::string const& bus_address() const { return m_bus_address; }
    Display* display() const { return m_display; }
    std::string const& failure() const { return m_failure; }

private:
    ChildProcess m_xvfb;
    ChildProcess m_bus;
    std::string m_display_name;
    std::string m_bus_address;
    std::string m_failure;
    Display* m_display = nullptr;
};

struct XWindowInfo {
    XWindowId id = 0;
    std::string title;
    bool viewable = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The top-level windows of the screen, in stacking order (bottom first).
std::vector<XWindowInfo> top_level_windows(Display* display);
std::optional<XWindowInfo> find_window(Display* display, std::string const& title, bool viewable_only = false);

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

// What a window manager sends when the user clicks the close button.
void send_close_request(Display* display, XWindowId window);
// Presses and releases a key combination (X key symbol names, e.g. "Alt_L", "y").
void press_keys(Display* display, std::vector<std::string> const& key_names);
void focus_window(Display* display, XWindowId window);
// The whole screen as a PNG file.
bool save_screenshot(Display* display, std::filesystem::path const& path);

std::filesystem::path make_temp_dir(std::string const& prefix);

}
