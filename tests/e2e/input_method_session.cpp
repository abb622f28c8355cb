/*
 * Starts one input-method daemon on a test's X display and session bus, and builds the environment
 * that points a GTK program at it. The constructor does all the work: it gives the daemon folders
 * of its own, starts it, then polls for the sign of readiness that daemon gives. A step that fails
 * records its reason and returns, which leaves the program's environment empty, so callers check
 * failure() before they use environment(). Once the program has a text field focused,
 * module_loaded() tells from its memory map whether GTK took the intended module.
 */
#include "e2e/input_method_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace vanto::e2e {

namespace {

using namespace std::chrono_literals;

constexpr char const* IBUS_DAEMON = "/usr/bin/ibus-daemon";
constexpr char const* FCITX5 = "/usr/bin/fcitx5";

// A file that is missing or cannot be opened reads as empty text, so callers can poll for one that
// does not exist yet.
std::string file_text(std::filesystem::path const& path)
{
    std::ifstream file(path);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Whether the XIM server `name` has announced itself on the display's root window.
bool xim_server_announced(Display* display, std::string const& name)
{
    // False lets the server create an atom that does not exist yet, so both are valid before the
    // daemon has announced anything. For "ibus" the wanted atom is "@server=ibus".
    Atom const servers = XInternAtom(display, "XIM_SERVERS", False);
    Atom const wanted = XInternAtom(display, ("@server=" + name).c_str(), False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), servers, 0, 1024, False, XA_ATOM, &type, &format,
            &count, &after, &data)
        != Success)
        return false;
    bool found = false;
    // A property not set yet still returns Success, but with format 0, and so counts as not
    // announced. Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, which is
    // why the data is read as Atom and not as a 32-bit integer.
    if (data != nullptr && format == 32) {
        auto const* atoms = reinterpret_cast<Atom const*>(data);
        for (unsigned long index = 0; index < count && !found; ++index)
            found = atoms[index] == wanted;
    }
    if (data != nullptr)
        XFree(data);
    return found;
}

}

InputMethodSession::InputMethodSession(InputMethod method, XSession const& session, std::filesystem::path const& folder)
    : m_method(method)
{
    auto const limit = machine_scaled(30s);
    std::filesystem::create_directories(folder / "config");
    std::vector<std::string> daemon_environment = session.environment();
    daemon_environment.insert(daemon_environment.end(),
        {
            "HOME=" + folder.string(),
            "XDG_CONFIG_HOME=" + (folder / "config").string(),
            "XDG_DATA_HOME=" + (folder / "data").string(),
            "XDG_CACHE_HOME=" + (folder / "cache").string(),
        });
    switch (method) {
    case InputMethod::IBus:
    case InputMethod::IBusXim: {
        if (::access(IBUS_DAEMON, X_OK) != 0) {
            m_failure = "ibus-daemon is not installed (scripts/install-deps installs ibus and ibus-gtk3)";
            return;
        }
        // The daemon writes its address here once it listens, and the program's module reads it.
        auto const address_file = "IBUS_ADDRESS_FILE=" + (folder / "ibus-address").string();
        daemon_environment.push_back(address_file);
        std::vector<std::string> argv { IBUS_DAEMON, "--panel=disable", "--emoji-extension=disable", "--config=disable",
            "--cache=none" };
        if (method == InputMethod::IBusXim)
            argv.emplace_back("--xim");
        if (!m_daemon.start(
                argv, daemon_environment, false, { .group = test_support::ProcessGroup::Own, .standard_input = {} })) {
            m_failure = "ibus-daemon did not start";
            return;
        }
        // Looks for the key, not just the file, so a file created but still empty does not count
        // as ready.
        if (!wait_until(
                [&] { return file_text(folder / "ibus-address").find("IBUS_ADDRESS=") != std::string::npos; }, limit)) {
            m_failure = "ibus-daemon never wrote its address";
            return;
        }
        // The written address does not show that the XIM server is up, so this mode waits for its
        // announcement too.
        if (method == InputMethod::IBusXim) {
            if (!wait_until([&] { return xim_server_announced(session.display(), "ibus"); }, limit)) {
                m_failure = "ibus's XIM server never announced itself";
                return;
            }
            m_environment = { address_file, "GTK_IM_MODULE=xim", "XMODIFIERS=@im=ibus" };
        } else {
            m_environment = { address_file, "GTK_IM_MODULE=ibus", "XMODIFIERS=@im=ibus" };
        }
        return;
    }
    case InputMethod::Fcitx5: {
        if (::access(FCITX5, X_OK) != 0) {
            m_failure = "fcitx5 is not installed (scripts/install-deps installs fcitx5 and fcitx5-frontend-gtk3)";
            return;
        }
        // Only what a GTK program's keys pass through: the bus, its front end, the display, the keyboard.
        if (!m_daemon.start({ FCITX5, "--disable=all", "--enable=dbus,dbusfrontend,xcb,keyboard" }, daemon_environment,
                false, { .group = test_support::ProcessGroup::Own, .standard_input = {} })) {
            m_failure = "fcitx5 did not start";
            return;
        }
        // This daemon writes no address file here; owning its bus name is the sign that clients
        // can reach it.
        if (!session.wait_for_bus_name("org.fcitx.Fcitx5", limit)) {
            m_failure = "fcitx5 never took its name on the session bus";
            return;
        }
        m_environment = { "GTK_IM_MODULE=fcitx", "XMODIFIERS=@im=fcitx" };
        return;
    }
    }
}

InputMethodSession::~InputMethodSession() { m_daemon.terminate(); }

std::string_view InputMethodSession::module_file() const
{
    // The leading slash makes the match start at a file name, so a library such as
    // "/usr/lib/other-im-ibus.so" is not taken for the module.
    switch (m_method) {
    case InputMethod::IBus:
        return "/im-ibus.so";
    case InputMethod::IBusXim:
        return "/im-xim.so";
    case InputMethod::Fcitx5:
        return "/im-fcitx5.so";
    }
    return {};
}

bool InputMethodSession::module_loaded(pid_t pid) const
{
    // The map is read afresh at each call, so a module loaded later is seen; a process that has
    // gone reads as empty and gives false.
    return file_text("/proc/" + std::to_string(pid) + "/maps").find(module_file()) != std::string::npos;
}

}
