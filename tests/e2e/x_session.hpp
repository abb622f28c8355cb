#pragma once

// A private X server (Xvfb) and session bus for desktop tests, and the few X11 requests the
// tests make as a user or window manager would: find a top-level window by title, ask
// whether it is mapped, send it a close request, press keys, click and take a screenshot.

#include "support/session_processes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

using test_support::ChildProcess;
using test_support::machine_scaled;
using test_support::make_temp_dir;
using test_support::wait_until;

// Where the README's command installs Xvfb.
inline constexpr char const* XVFB_PATH = "/usr/bin/Xvfb";

// Xvfb on a free display number, with a private session bus for the tray and the
// single-instance guard. started() is false when either cannot start here; failure() says why.
// Only a machine without Xvfb skips the desktop tests (xvfb_installed()): where it is installed,
// a display that does not come fails them, so that no desktop test stops running unseen. The test program
// adopts what its children leave behind (WebKit's helper processes, what the program under
// test starts); ending the session ends them all, so that none outlives the test or holds
// its output open.
class XSession {
public:
    XSession();
    ~XSession();

    bool started() const { return m_display != nullptr; }
    std::string const& display_name() const { return m_display_name; }
    std::string const& bus_address() const { return m_bus.address(); }
    std::string const& bus_failure() const { return m_bus.failure(); }
    // Whether `name` has an owner on this session's bus, waiting at most `limit` for one.
    bool wait_for_bus_name(std::string const& name, std::chrono::milliseconds limit) const
    {
        return m_bus.wait_for_name(name, limit);
    }
    Display* display() const { return m_display; }
    std::string const& failure() const { return m_failure; }
    bool xvfb_installed() const { return m_xvfb_installed; }
    // What a desktop test sets for itself and the programs it starts: this display and bus,
    // no accessibility bridge (GTK's and WebKit's would look for an accessibility bus that
    // the private bus does not start, each look a D-Bus time-out inside the main loop).
    std::vector<std::string> environment() const;

private:
    ChildProcess m_xvfb;
    test_support::SessionBus m_bus;
    std::string m_display_name;
    std::string m_failure;
    bool m_xvfb_installed = false;
    Display* m_display = nullptr;
};

// Whether a desktop test can run here. Only a program that the README's command installs and
// this machine lacks skips the test; whatever of an installed one does not come (a display, a
// bus, a web engine that answers no page) fails it with its reason, so that a busy machine can
// never make a desktop test stop running unseen.
struct DesktopReadiness {
    enum class Verdict { Ready, Skip, Fail };
    Verdict verdict = Verdict::Ready;
    std::string reason;
};

enum class NeedsBus { No, Yes };

DesktopReadiness desktop_readiness(
    XSession const& session, NeedsBus needs_bus, std::optional<std::string> const& webkit_failure);

// Ends SetUp() as a skip or a failure when the desktop is not ready.
#define VANTO_REQUIRE_DESKTOP(...)                                                                                     \
    do {                                                                                                               \
        auto const vanto_readiness = ::vanto::e2e::desktop_readiness(__VA_ARGS__);                                     \
        if (vanto_readiness.verdict == ::vanto::e2e::DesktopReadiness::Verdict::Skip)                                  \
            GTEST_SKIP() << vanto_readiness.reason;                                                                    \
        if (vanto_readiness.verdict == ::vanto::e2e::DesktopReadiness::Verdict::Fail)                                  \
            FAIL() << vanto_readiness.reason;                                                                          \
    } while (false)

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

// What a window manager sends when the user clicks the close button.
void send_close_request(Display* display, XWindowId window);
// Presses and releases a key combination (X key symbol names, e.g. "Alt_L", "y").
void press_keys(Display* display, std::vector<std::string> const& key_names);
void focus_window(Display* display, XWindowId window);
// Whether the keyboard's input goes to the window or one inside it.
bool has_input_focus(Display* display, XWindowId window);
// Moves the pointer to a point of the screen and clicks its first button there.
void click_at(Display* display, int x, int y);
// The same with the pointer's third button, as a right click.
void right_click_at(Display* display, int x, int y);
// How many different pixel values a window shows: a handful for a blank window, many more for
// one with text and pictures drawn in it.
std::size_t distinct_colours(Display* display, XWindowId window);
// The same within a rectangle of the window (window coordinates), cut to the window.
std::size_t distinct_colours_in(Display* display, XWindowId window, int x, int y, int width, int height);
// A digest of the pixels within a rectangle of the window (window coordinates), cut to the
// window: equal for the same picture, different (short of a collision) once anything drawn there changes.
std::uint64_t pixel_digest_in(Display* display, XWindowId window, int x, int y, int width, int height);
// How many pixels within a rectangle of the window (window coordinates), cut to the window, are
// ones that `which` takes; each pixel is given as 0xRRGGBB.
std::size_t count_pixels_in(Display* display, XWindowId window, int x, int y, int width, int height,
    std::function<bool(std::uint32_t)> const& which);
// The share (0 to 1) of a window's pixels that are near white: 1 for a blank white window.
double light_share(Display* display, XWindowId window);
// The whole screen as a PNG file.
bool save_screenshot(Display* display, std::filesystem::path const& path);

// A rectangle of a window, in the window's coordinates.
struct XRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(XRect const&) const = default;
};

// What the X server reports as drawn into a window, rectangle by rectangle, from its making on:
// a connection of its own, so that the test's other X calls neither see nor take its reports.
class DrawnAreas {
public:
    DrawnAreas(std::string const& display_name, XWindowId window);
    ~DrawnAreas();
    DrawnAreas(DrawnAreas const&) = delete;
    DrawnAreas& operator=(DrawnAreas const&) = delete;

    bool watching() const { return m_damage != 0; }
    // The rectangles drawn since the last call (or the making), with those still on their way
    // after a round trip to the server.
    std::vector<XRect> take();

private:
    Display* m_display = nullptr;
    unsigned long m_damage = 0;
    int m_event_base = 0;
};

// The web engine's web processes that descend from `ancestor`, found through their parents, so
// that a test can end them as a crash would.
std::vector<pid_t> web_processes_of(pid_t ancestor);

}
