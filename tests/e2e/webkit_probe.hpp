#pragma once

#include <optional>
#include <string>

namespace vanto::e2e {

// Whether WebKit runs pages on this machine: a hidden window of the desktop shell loads a
// page that calls back through the bridge. The reason when it does not, so that tests of
// the desktop shell skip instead of failing where the web engine cannot start. Needs
// DISPLAY to name a running X server; call it on the thread that will run GTK.
std::optional<std::string> webkit_probe_failure();

}
