/*
 * Starts a private Xvfb for desktop tests and makes the X11 requests they need: finding windows,
 * sending input, reading pixels and following what is drawn. A test builds an XSession, lets
 * desktop_readiness choose between running, skipping and failing, and then passes the session's
 * display to the free functions. Window ids come from top_level_windows or find_window and go to
 * the input and pixel functions. The functions that count or digest pixels share visit_pixels_in,
 * which clips the rectangle and fetches one image. DrawnAreas opens a connection of its own, so
 * its event queue is separate from the session's.
 */
#include "e2e/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <ranges>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

extern char** environ;

namespace vanto::e2e {

void init_x_threads() { XInitThreads(); }

namespace {

// How long Xvfb may take to report its display on an idle machine with four CPUs; a busy one
// waits longer (load_scaled), as the browser suites do.
constexpr auto DISPLAY_WAIT = std::chrono::milliseconds(15000);

}

XSession::XSession()
{
    // Comes before the first child is started, so that whatever a child leaves behind falls to
    // this process and the destructor can end it.
    test_support::adopt_orphans();
    if (::access(XVFB_PATH, X_OK) != 0) {
        m_failure = "Xvfb is not installed";
        return;
    }
    // Set before any later step can fail: from here on a failure makes desktop_readiness answer
    // Fail, while the return above makes it answer Skip.
    m_xvfb_installed = true;
    int fds[2];
    if (::pipe(fds) != 0) {
        m_failure = fmt::format("no pipe for Xvfb's display number: {}", std::strerror(errno));
        return;
    }
    // Xvfb picks a free display and writes its number to the descriptor it is given.
    int display_fd = ::fcntl(fds[1], F_DUPFD, 50);
    ::close(fds[1]);
    // F_DUPFD gives a descriptor numbered 50 or higher without the close-on-exec flag, so Xvfb can
    // inherit it under the number passed as text. The screen's depth of 24 is what the pixel
    // functions below count on, and -noreset keeps the server's state when its last client
    // disconnects.
    if (!m_xvfb.start({ XVFB_PATH, "-displayfd", std::to_string(display_fd), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp", "-noreset" },
            {}, false)) {
        m_failure = "Xvfb did not start";
        return;
    }
    ::close(display_fd);
    // With this process's copies of the write end closed, a read gives 0 once Xvfb has ended,
    // instead of blocking.
    std::string number;
    bool ended = false;
    auto const started = std::chrono::steady_clock::now();
    // The limit is read again as the wait goes on: load that comes meanwhile lengthens it.
    auto waited = std::chrono::milliseconds(0);
    while (waited < test_support::load_scaled(DISPLAY_WAIT)) {
        pollfd poll_fd { fds[0], POLLIN, 0 };
        // Wakes after 250 ms at the latest, so that the limit is checked again even when nothing
        // arrives.
        if (::poll(&poll_fd, 1, 250) > 0) {
            char character = 0;
            auto const got = ::read(fds[0], &character, 1);
            // A newline ends the number: display 99 comes as '9', '9', '\n' and becomes ":99". An
            // end of file before any digit means that Xvfb ended, which gets a failure text other
            // than the time-out's.
            if (got != 1 || character == '\n') {
                ended = got == 0 && number.empty();
                break;
            }
            number.push_back(character);
        }
        waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }
    ::close(fds[0]);
    if (number.empty()) {
        m_failure = ended ? "Xvfb ended without reporting a display"
                          : fmt::format("Xvfb reported no display within {} ms (load {:.1f} per CPU)", waited.count(),
                              test_support::load_per_cpu());
        return;
    }
    // A name with nothing before the colon selects a server on this machine. The error handler set
    // below holds for the whole process; Xlib's default one would print the error and exit.
    m_display_name = ":" + number;

    // Windows come and go while the tests look at them; a request about a window that just
    // went away is no failure of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // started() rests on this pointer alone. It is assigned last, so each early return above
    // leaves the session not started, with m_failure saying why.
    m_display = XOpenDisplay(m_display_name.c_str());
    if (!m_display)
        m_failure = fmt::format("the X display {} did not open", m_display_name);
}

XSession::~XSession()
{
    // The connection is closed while its server still runs. Xlib treats a lost connection as fatal
    // and exits the process, so ending Xvfb first could take the test program down.
    if (m_display)
        XCloseDisplay(m_display);
    // WebKit's helpers and whatever the program under test started, before their display goes.
    test_support::end_descendants({ m_xvfb.pid(), m_bus.pid() });
}

// Call it on a started session: DISPLAY is built from m_display_name, which stays empty until Xvfb
// has reported its number.
std::vector<std::string> XSession::environment() const
{
    return {
        "DISPLAY=" + m_display_name,
        "WAYLAND_DISPLAY=",
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address(),
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        // GIO's remote file systems would be one more service to start on the bus.
        "GIO_USE_VFS=local",
    };
}

// Checks the X server, then the bus if the test needs one, then the web engine, and reports the
// first that did not come. A machine without the Xvfb program gives Skip; one where Xvfb is
// installed but reports no display in time gives Fail.
DesktopReadiness desktop_readiness(
    XSession const& session, NeedsBus needs_bus, std::optional<std::string> const& webkit_failure)
{
    using Verdict = DesktopReadiness::Verdict;
    if (!session.started()) {
        if (!session.xvfb_installed())
            return { Verdict::Skip, "no X server for the desktop shell: " + session.failure() };
        return { Verdict::Fail, "the desktop shell's X server did not come: " + session.failure() };
    }
    if (needs_bus == NeedsBus::Yes && session.bus_address().empty()) {
        // The daemon's file is looked at only after the bus did not come, to tell a missing
        // program (Skip) from an installed one that did not answer (Fail).
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
            return { Verdict::Skip,
                "no session bus for the single-instance guard and the tray: " + session.bus_failure() };
        return { Verdict::Fail, "the desktop session's bus did not come: " + session.bus_failure() };
    }
    if (webkit_failure)
        return { Verdict::Fail, "the web engine answered no page here: " + *webkit_failure };
    return {};
}

namespace {

// Prefers the UTF-8 title in _NET_WM_NAME and falls back to the older WM_NAME, which XFetchName
// reads. A window with neither gives an empty title.
std::string window_title(Display* display, Window window)
{
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length of 1024 counts 32-bit units, so at most 4096 bytes of the title are read. The
    // call also returns Success for a property that is not set, and then `data` stays null; hence
    // both tests.
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

}

std::vector<XWindowInfo> top_level_windows(Display* display)
{
    std::vector<XWindowInfo> windows;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return windows;
    for (unsigned int index = 0; index < count; ++index) {
        XWindowAttributes attributes {};
        // A window can go away between the tree query and this request; it is then left out. That
        // works because the session's error handler lets the failed request return.
        if (!XGetWindowAttributes(display, children[index], &attributes))
            continue;
        XWindowInfo info;
        info.id = children[index];
        info.title = window_title(display, children[index]);
        // IsViewable means that the window and its ancestors are mapped. A window that exists but
        // has not been shown yet is listed with false.
        info.viewable = attributes.map_state == IsViewable;
        // X gives the position relative to the parent, which is the root here, so x and y are
        // screen coordinates that click_at can take.
        info.x = attributes.x;
        info.y = attributes.y;
        info.width = attributes.width;
        info.height = attributes.height;
        windows.push_back(std::move(info));
    }
    if (children)
        XFree(children);
    return windows;
}

// The title has to match exactly. The loop does not stop at a match: the list runs from bottom to
// top, so of two windows with the same title at places 2 and 5, the one at 5, the upper one, is
// returned.
std::optional<XWindowInfo> find_window(Display* display, std::string const& title, bool viewable_only)
{
    std::optional<XWindowInfo> found;
    for (auto& window : top_level_windows(display)) {
        if (window.title == title && (!viewable_only || window.viewable))
            found = window;
    }
    return found;
}

// Asks the program to close its window and destroys nothing itself: the program may show a
// question or ignore the request, so a test has to wait for the effect.
void send_close_request(Display* display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Looks up the key codes first, then presses in the given order and releases in reverse, so that
// modifiers enclose the key: "Alt_L", "y" gives Alt down, y down, y up, Alt up. A key symbol is
// reduced to its key and no Shift is added; a combination that needs Shift has to name it. The
// events go to whatever has the focus.
void press_keys(Display* display, std::vector<std::string> const& key_names)
{
    std::vector<KeyCode> codes;
    codes.reserve(key_names.size());
    for (auto const& name : key_names)
        codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
    for (auto code : codes)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto code : std::views::reverse(codes))
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
}

// Takes a top-level window, since its position is used as a screen position: one at x 100 with a
// width of 400 puts the pointer at x 300. The window has to be viewable, because the server
// refuses the focus to any other, and the session's error handler drops that error.
void focus_window(Display* display, Window window)
{
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, window, &attributes);
    XTestFakeMotionEvent(
        display, -1, attributes.x + attributes.width / 2, attributes.y + attributes.height / 2, CurrentTime);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

// A button event carries no position and lands where the pointer is, so the motion comes first.
// The flush sends the requests without waiting for the program to react; the caller has to wait
// for the effect.
void click_at(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

void right_click_at(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 3, True, CurrentTime);
    XTestFakeButtonEvent(display, 3, False, CurrentTime);
    XFlush(display);
}

// Covers the whole window. 0 means that the window could not be read, as a picture that was read
// has at least one colour.
std::size_t distinct_colours(Display* display, XWindowId window)
{
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(display, window, &attributes))
        return 0;
    return distinct_colours_in(display, window, 0, 0, attributes.width, attributes.height);
}

namespace {

// Calls `visit` with each pixel of the part of `window` at (x, y) of the given size, clipped to
// the window, row by row; false when there is nothing to read.
template<class Visit>
bool visit_pixels_in(Display* display, XWindowId window, int x, int y, int width, int height, Visit visit)
{
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(display, window, &attributes))
        return false;
    // The corner is clamped before the size, because the room left is counted from it: in a window
    // 800 wide, x 700 with a width of 200 becomes a width of 100. The server refuses an image
    // request that reaches beyond the window, so unclipped numbers would give no pixels at all.
    x = std::clamp(x, 0, attributes.width);
    y = std::clamp(y, 0, attributes.height);
    width = std::clamp(width, 0, attributes.width - x);
    height = std::clamp(height, 0, attributes.height - y);
    if (width == 0 || height == 0)
        return false;
    // One request copies the rectangle into this process, so the reads below need no further trip
    // to the server and see one moment's picture. The result is null when, for example, the window
    // is not viewable.
    XImage* image = XGetImage(
        display, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column)
            visit(XGetPixel(image, column, row));
    }
    XDestroyImage(image);
    return true;
}

}

std::size_t distinct_colours_in(Display* display, XWindowId window, int x, int y, int width, int height)
{
    std::unordered_set<unsigned long> colours;
    visit_pixels_in(display, window, x, y, width, height, [&](unsigned long pixel) { colours.insert(pixel); });
    return colours.size();
}

std::size_t count_pixels_in(Display* display, XWindowId window, int x, int y, int width, int height,
    std::function<bool(std::uint32_t)> const& which)
{
    std::size_t taken = 0;
    // A 24-bit visual, as the test servers run: red, green and blue in the low three bytes.
    visit_pixels_in(display, window, x, y, width, height, [&](unsigned long pixel) {
        // The mask drops anything above the low 24 bits, so `which` gets 0xRRGGBB whatever the
        // rest of the pixel value holds.
        if (which(static_cast<std::uint32_t>(pixel & 0xFFFFFFU)))
            ++taken;
    });
    return taken;
}

double light_share(Display* display, XWindowId window)
{
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(display, window, &attributes))
        return 0;
    std::size_t light = 0;
    std::size_t all = 0;
    // A 24-bit visual, as the test servers run: red, green and blue in the low three bytes.
    visit_pixels_in(display, window, 0, 0, attributes.width, attributes.height, [&](unsigned long pixel) {
        ++all;
        // Each channel has to be above 0xE0 (224): 0xF0F0F0 counts as light, while 0xE0E0E0 and a
        // pure yellow, 0xFFFF00, do not.
        if (((pixel >> 16) & 0xFFU) > 0xE0U && ((pixel >> 8) & 0xFFU) > 0xE0U && (pixel & 0xFFU) > 0xE0U)
            ++light;
    });
    // A window that could not be read gives 0, the same as one without a light pixel, and the test
    // for 0 also avoids a division by zero.
    return all == 0 ? 0 : static_cast<double>(light) / static_cast<double>(all);
}

std::uint64_t pixel_digest_in(Display* display, XWindowId window, int x, int y, int width, int height)
{
    // FNV-1a over the pixel values, row by row.
    std::uint64_t digest = 14695981039346656037ULL;
    auto const read = visit_pixels_in(display, window, x, y, width, height, [&](unsigned long pixel) {
        // The whole pixel value goes in at once, not byte by byte. The multiplication after each
        // pixel makes the order count, so the same colours in other places give another digest.
        digest ^= pixel;
        digest *= 1099511628211ULL;
    });
    // 0 stands for a rectangle that could not be read. Two failed reads therefore compare equal,
    // so a caller that looks for an unchanged picture has to rule out 0 first.
    return read ? digest : 0;
}

bool has_input_focus(Display* display, XWindowId window)
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // The focus may sit on a window inside the top-level one: walk up to the root.
    while (focus != 0 && focus != PointerRoot) {
        if (focus == window)
            return true;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        // The focus lies inside another top-level window. Were the root itself focused, its parent
        // would be 0 and the loop would end by its own condition, as it does for no focus and for
        // PointerRoot, which name no window.
        if (parent == root)
            return false;
        focus = parent;
    }
    return false;
}

bool save_screenshot(Display* display, std::filesystem::path const& path)
{
    // The root's image includes the windows shown on top of it, so this one request captures the
    // whole screen.
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    // Three bytes a pixel with no padding between rows: a screen of 1280 by 1024 takes 3,932,160
    // bytes, and the pixel at x 2, y 1 starts at (1280 + 2) * 3 = 3846.
    std::vector<guchar> rgb(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            auto pixel = XGetPixel(image, x, y);
            auto* out = &rgb[(static_cast<std::size_t>(y) * attributes.width + x) * 3];
            // The fixed shifts fit the colour masks of a 24-bit visual, with red in the third byte
            // and green in the second.
            out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<guchar>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    // The pixbuf borrows the memory of `rgb` and has no function to free it, so the vector has to
    // live until the pixbuf is released below.
    auto* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attributes.width,
        attributes.height, attributes.width * 3, nullptr, nullptr);
    std::filesystem::create_directories(path.parent_path());
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

// Goes through the numbered directories of /proc, keeps the web processes by name and climbs from
// each towards `wanted`. Processes may end meanwhile, so the result is a snapshot.
std::vector<pid_t> web_processes_of(pid_t wanted)
{
    auto parent_of = [](pid_t pid) -> pid_t {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name may hold spaces and brackets; the fields after its last ')' are plain.
        auto close = text.rfind(')');
        if (close == std::string::npos)
            return 0;
        // What follows the bracket looks like " S 1234 ...": the state, then the parent's id. A
        // process that has already ended has no text to read, and the check above gives 0 for it.
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    };
    std::vector<pid_t> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        // The kernel cuts the name in comm to 15 characters, so the last letter of
        // WebKitWebProcess is missing here.
        if (!command.starts_with("WebKitWebProces"))
            continue;
        auto pid = static_cast<pid_t>(std::stol(name));
        auto ancestor = pid;
        // Stops at `wanted`, or at 1 or 0 when the chain passes it by or breaks off. With 40 the
        // parent of 57 and `wanted` 40, process 57 is taken after one step.
        while (ancestor > 1 && ancestor != wanted)
            ancestor = parent_of(ancestor);
        if (ancestor == wanted)
            found.push_back(pid);
    }
    return found;
}

DrawnAreas::DrawnAreas(std::string const& display_name, XWindowId window)
    : m_display(XOpenDisplay(display_name.c_str()))
{
    int error_base = 0;
    // Without a connection or the extension, m_damage stays 0: watching() is then false and take()
    // returns nothing. The event base is kept because the server assigns the extension's event
    // numbers.
    if (m_display == nullptr || !XDamageQueryExtension(m_display, &m_event_base, &error_base))
        return;
    // Raw rectangles are reported for each drawing as it happens, even where an area was reported
    // before, so the damage need not be cleared between calls.
    m_damage = XDamageCreate(m_display, window, XDamageReportRawRectangles);
    // The round trip makes sure that the server is watching before the constructor returns; what
    // is drawn after that is reported.
    XSync(m_display, False);
}

DrawnAreas::~DrawnAreas()
{
    if (m_display == nullptr)
        return;
    // Comes before the connection is closed, as the request needs it.
    if (m_damage != 0)
        XDamageDestroy(m_display, m_damage);
    XCloseDisplay(m_display);
}

std::vector<XRect> DrawnAreas::take()
{
    std::vector<XRect> drawn;
    if (m_damage == 0)
        return drawn;
    // After this round trip, the reports the server had already sent are in the local queue. False
    // keeps the queued events, where True would throw away the rectangles wanted here.
    XSync(m_display, False);
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type != m_event_base + XDamageNotify)
            continue;
        auto const& area = reinterpret_cast<XDamageNotifyEvent const&>(event).area;
        drawn.push_back(XRect { area.x, area.y, area.width, area.height });
    }
    return drawn;
}

}
