#pragma once

// An input-method daemon (IBus, its XIM server, fcitx5) on a desktop test's X server and session
// bus, and what a program must be given to type through it, as Debian's desktops start them.
#include "e2e/x_session.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vanto::e2e {

enum class InputMethod {
    // IBus through its GTK module.
    IBus,
    // IBus's XIM server through GTK's XIM module.
    IBusXim,
    // fcitx5 through its GTK module.
    Fcitx5,
};

// Starts the daemon for `method` with its files under `folder` and waits until a program can
// use it; ends it (and what it started) when it goes. failure() says why it is not usable.
class InputMethodSession {
public:
    InputMethodSession(InputMethod method, XSession const& session, std::filesystem::path const& folder);
    InputMethodSession(InputMethodSession const&) = delete;
    InputMethodSession& operator=(InputMethodSession const&) = delete;
    ~InputMethodSession();

    std::string const& failure() const { return m_failure; }
    // What a program typing through the daemon is started with.
    std::vector<std::string> const& environment() const { return m_environment; }
    // The GTK module the program must have loaded once a text field of it took the keyboard.
    std::string_view module_file() const;
    // Whether `pid` has the module mapped.
    bool module_loaded(pid_t pid) const;

private:
    InputMethod m_method;
    ChildProcess m_daemon;
    std::vector<std::string> m_environment;
    std::string m_failure;
};

}
