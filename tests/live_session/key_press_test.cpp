// The XTest key presser on a real X server (Xvfb), watched by a small window that records
// the key events it receives.
#include "live_session/hotkeys.hpp"
#include "platform/key_press.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib last: its macros (None, Bool, Status) clash with names in other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that Xvfb runs
// with the test's own environment.
extern char** environ;

namespace vanto::platform {
namespace {

using namespace std::chrono_literals;

// An Xvfb server on a free display number, ended when the test ends.
class VirtualDisplay {
public:
    // Tries up to five display names. Each started server gets up to 200 polls 25 ms apart, about
    // 5 seconds, to accept a connection. When none does, display() stays null, which callers must
    // check.
    VirtualDisplay()
    {
        std::random_device random;
        for (int attempt = 0; attempt < 5 && !m_display; ++attempt) {
            // The remainder is 0 to 4999, so the display number lies between 300 and 5299.
            auto name = ":" + std::to_string(300 + random() % 5000);
            std::vector<std::string> argv_text { "Xvfb", name, "-screen", "0", "320x240x24", "-nolisten", "tcp" };
            // These pointers refer to the strings in argv_text, which must stay alive and
            // unchanged until the spawn call returns. The list has to end with a null pointer.
            std::vector<char*> argv;
            for (auto& text : argv_text)
                argv.push_back(text.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            // posix_spawnp returns the error number itself. A failure here ends the constructor at
            // once, since another display number would not help to start the program.
            int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (spawned != 0)
                return;
            for (int wait = 0; wait < 200; ++wait) {
                if (auto* display = XOpenDisplay(name.c_str())) {
                    // The members are set only once a connection is open, so a failed attempt
                    // leaves m_pid at -1 and the destructor has nothing to end.
                    m_display = display;
                    m_name = name;
                    m_pid = pid;
                    break;
                }
                int status = 0;
                // With WNOHANG the call returns 0 while the server still runs, and its pid once it
                // has ended.
                if (waitpid(pid, &status, WNOHANG) == pid)
                    break; // display number taken: try another
                std::this_thread::sleep_for(25ms);
            }
            if (!m_display) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    ~VirtualDisplay()
    {
        // The connection goes first: Xlib's default handling of a lost server connection ends the
        // whole process.
        if (m_display)
            XCloseDisplay(m_display);
        // The check matters because kill with a pid of -1 would signal every process the user may
        // signal. The wait afterwards keeps the ended server from remaining as a zombie.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Display* display() const { return m_display; }
    std::string const& name() const { return m_name; }

private:
    Display* m_display = nullptr;
    std::string m_name;
    pid_t m_pid = -1;
};

TEST(KeyPresser, ClearErrorWithoutADisplay)
{
    std::vector<std::uint8_t> codes { 65 };
    auto pressed = press_virtual_keys(codes, { .display_name = ":99999", .hold = 35ms });
    ASSERT_FALSE(pressed.has_value());
    EXPECT_EQ(
        pressed.error().text(), "No X display is available for key presses (DISPLAY is unset or cannot be opened).");
}

TEST(KeyPresser, PressesInOrderAndReleasesInReverseOnX11)
{
    VirtualDisplay virtual_display;
    auto* display = virtual_display.display();
    if (!display)
        GTEST_SKIP() << "Xvfb could not be started";
    auto window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display, window);
    XEvent event;
    // Focus may only be given to a viewable window, otherwise the server answers with a BadMatch
    // error. The wait for MapNotify depends on StructureNotifyMask being selected above.
    do
        XNextEvent(display, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // Waits until the server has handled the focus request, so that the key events go to this
    // window. False keeps events that are already queued.
    XSync(display, False);

    // Ctrl+Shift+F5, then a second hotkey through the live session's own parsing.
    std::vector<std::uint8_t> codes { 17, 16, 116 };
    // The codes 17, 16 and 116 should arrive as Control_L, Shift_L and F5.
    auto pressed = press_virtual_keys(codes, { .display_name = virtual_display.name(), .hold = 35ms });
    ASSERT_TRUE(pressed.has_value()) << pressed.error().text();
    auto hotkey = live_session::simulate_tiktok_hotkey_body("alt + a", [&](std::vector<std::uint8_t> const& parsed) {
        return press_virtual_keys(parsed, { .display_name = virtual_display.name(), .hold = 35ms });
    });
    ASSERT_TRUE(hotkey.has_value()) << hotkey.error().text();

    std::vector<std::string> seen;
    // Five keys give ten events, one down and one up each. The limit of 200 rounds of 10 ms makes
    // a lost event fail the comparison below instead of hanging the test.
    for (int wait = 0; wait < 200 && seen.size() < 10; ++wait) {
        // XNextEvent blocks on an empty queue, so it is called only while events are pending.
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type != KeyPress && event.type != KeyRelease)
                continue;
            // Group 0 and level 0 give the unshifted symbol, whatever modifiers are held, hence
            // "a" and not "A".
            auto keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
            seen.push_back(std::string(event.type == KeyPress ? "down " : "up ") + XKeysymToString(keysym));
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen,
        (std::vector<std::string> { "down Control_L", "down Shift_L", "down F5", "up F5", "up Shift_L", "up Control_L",
            "down Alt_L", "down a", "up a", "up Alt_L" }));
    XDestroyWindow(display, window);
}

}
}
