#pragma once

#include "app_context/app_context.hpp"
#include "platform/shell/shell.hpp"
#include "shell/app.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vanto {

inline constexpr int CONTEXT_FAILURE_EXIT_CODE = 101;
inline constexpr int SETUP_FAILURE_EXIT_CODE = 1;

// Builds the application context on a thread with an 8 MiB stack and waits for it.
// Writes the failure notice to standard error; none on failure. A thread that a limit of the
// process refuses throws std::system_error, whose line the program's entry writes.
std::optional<AppContext> build_context_on_large_stack(std::function<Result<AppContext>()> const& build);

// Everything the application registers with the shell: the second-launch callback, the
// quit a signal asks for (quit_app), the close handler, the access check, the command handler and the embedded assets.
void install_shell_hooks(std::shared_ptr<ShellApp> const& app);

// Creates the windows the configuration declares ("main" and "dock-control", hidden).
Result<void> create_configured_windows(ShellApp& app);

// The run sequence: the single-instance guard (a second launch hands over and ends with
// 0), the context (exit 101 when it fails), the hooks, the configured windows, set-up
// (its error on standard error, exit 1; a data folder in use by another program is also
// shown in the shell's error dialog before any page runs), `on_running` with the set-up application, then
// the event loop until an exit is requested, then the application's shutdown; answers the
// exit code once the application is gone.
int run_application(std::shared_ptr<Shell> const& shell, ShellOptions options,
    std::function<Result<AppContext>()> const& build_context, std::function<void(ShellApp&)> const& on_running = {});

// A second launch brings "main" back.
void on_second_instance(ShellApp& app);

// The program started as a child of itself to press keys (the hotkeys start it so, since a
// press blocked on a hung display can only be ended by ending its process): its exit code,
// or nothing when the arguments ask for the application itself.
std::optional<int> run_key_press_child(std::vector<std::string_view> const& arguments);

}
