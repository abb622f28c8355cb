#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vanto::e2e {

// Whether WebKit runs pages on this machine: a hidden window of the desktop shell loads a
// page that plays a short sound and calls back through the bridge. The reason when it does
// not, so that tests of the desktop shell skip instead of failing where the web engine cannot
// start. It also pays what a machine's first web page costs (font caches, the media
// framework's plugin registry) before any test's own limits run. The web view keeps its data
// in `web_data_dir`, which no other test shares. Needs DISPLAY to name a running X server;
// call it on the thread that will run GTK.
std::optional<std::string> webkit_probe_failure(std::filesystem::path const& web_data_dir);

}
