#pragma once

#include "common/app_error.hpp"

#include <string_view>

namespace vanto {

class ShellApp;

inline constexpr std::string_view OPEN_DOCK_SCRIPT = "window.__vantoOpenDock && window.__vantoOpenDock();";
inline constexpr std::string_view DOCK_ERROR_LOG_FILE = "vanto-dock-error.log";

// Shows, un-minimises and focuses "dock-control" (creating it when it is gone) and runs the
// open-dock script in it. A failed creation is also written to vanto-dock-error.log beside
// the program.
Result<void> open_dock_window(ShellApp& app);

// Hands an http or https address, as the URL parser serialises it, to the shell's open
// facility, which launches the handler with the address as one argument of its own.
Result<void> open_external_url_body(ShellApp& app, std::string_view address);

}
