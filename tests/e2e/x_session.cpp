#include "e2e/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vanto::e2e {

void init_x_threads() { XInitThreads(); }

ChildProcess::~ChildProcess()
{
    terminate();
    if (m_stdout >= 0)
        ::close(m_stdout);
}

bool ChildProcess::start(
    std::vector<std::string> const& argv, std::vector<std::string> const& environment, bool capture_stdout)
{
    int pipe_fds[2] = { -1, -1 };
    if (capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;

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
    std::vector<char*> env_pointers;
    for (auto& variable : variables)
        env_pointers.push_back(variable.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers;
    for (auto& argument : arguments)
        arg_pointers.push_back(argument.data());
    arg_pointers.push_back(nullptr);

    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        // Nothing the test starts outlives it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (capture_stdout)
            ::dup2(pipe_fds[1], STDOUT_FILENO);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        ::_exit(127);
    }
    if (capture_stdout) {
        ::close(pipe_fds[1]);
        m_stdout = pipe_fds[0];
    }
    return true;
}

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

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    if (m_status)
        return m_status;
    if (m_pid <= 0)
        return std::nullopt;
    int status = 0;
    bool ended = wait_until(
        [&] {
            auto result = ::waitpid(m_pid, &status, WNOHANG);
            return result == m_pid;
        },
        limit);
    if (!ended)
        return std::nullopt;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return m_status;
}

void ChildProcess::terminate()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!wait(std::chrono::milliseconds(3000))) {
        ::kill(m_pid, SIGKILL);
        wait(std::chrono::milliseconds(3000));
    }
}

XSession::XSession()
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        m_failure = "Xvfb is not installed";
        return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        m_failure = "no pipe";
        return;
    }
    // Xvfb picks a free display and writes its number to the descriptor it is given.
    int display_fd = ::fcntl(fds[1], F_DUPFD, 50);
    ::close(fds[1]);
    if (!m_xvfb.start({ "/usr/bin/Xvfb", "-displayfd", std::to_string(display_fd), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp", "-noreset" },
            {}, false)) {
        m_failure = "Xvfb did not start";
        return;
    }
    ::close(display_fd);
    std::string number;
    pollfd poll_fd { fds[0], POLLIN, 0 };
    while (::poll(&poll_fd, 1, 15000) > 0) {
        char character = 0;
        if (::read(fds[0], &character, 1) != 1 || character == '\n')
            break;
        number.push_back(character);
    }
    ::close(fds[0]);
    if (number.empty()) {
        m_failure = "Xvfb reported no display";
        return;
    }
    m_display_name = ":" + number;

    if (::access("/usr/bin/dbus-daemon", X_OK) == 0
        && m_bus.start(
            { "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1" }, {}, true)) {
        if (auto address = m_bus.read_line(std::chrono::milliseconds(10000)))
            m_bus_address = *address;
    }

    // Windows come and go while the tests look at them; a request about a window that just
    // went away is no failure of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    m_display = XOpenDisplay(m_display_name.c_str());
    if (!m_display)
        m_failure = "the X display did not open";
}

XSession::~XSession()
{
    if (m_display)
        XCloseDisplay(m_display);
}

namespace {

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
        if (!XGetWindowAttributes(display, children[index], &attributes))
            continue;
        XWindowInfo info;
        info.id = children[index];
        info.title = window_title(display, children[index]);
        info.viewable = attributes.map_state == IsViewable;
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

std::optional<XWindowInfo> find_window(Display* display, std::string const& title, bool viewable_only)
{
    std::optional<XWindowInfo> found;
    for (auto& window : top_level_windows(display)) {
        if (window.title == title && (!viewable_only || window.viewable))
            found = window;
    }
    return found;
}

void send_close_request(Display* display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

void press_keys(Display* display, std::vector<std::string> const& key_names)
{
    std::vector<KeyCode> codes;
    for (auto const& name : key_names)
        codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
    for (auto code : codes)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XFlush(display);
}

void focus_window(Display* display, Window window)
{
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, window, &attributes);
    XTestFakeMotionEvent(
        display, -1, attributes.x + attributes.width / 2, attributes.y + attributes.height / 2, CurrentTime);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

bool save_screenshot(Display* display, std::filesystem::path const& path)
{
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    std::vector<guchar> rgb(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            auto pixel = XGetPixel(image, x, y);
            auto* out = &rgb[(static_cast<std::size_t>(y) * attributes.width + x) * 3];
            out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<guchar>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    auto* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attributes.width,
        attributes.height, attributes.width * 3, nullptr, nullptr);
    std::filesystem::create_directories(path.parent_path());
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

std::filesystem::path make_temp_dir(std::string const& prefix)
{
    auto pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

}
