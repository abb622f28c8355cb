#pragma once

#include "common/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

class ShellApp;

inline constexpr std::string_view RELOAD_SCRIPT = "window.location.reload();";
inline constexpr std::string_view CLOSE_DOCK_SCRIPT = "window.__vantoCloseDock && window.__vantoCloseDock();";
inline constexpr std::string_view SPLASH_FOLDER = "splashscreen";
inline constexpr std::string_view SPLASH_PAGE_FILE = "splashscreen.html";
inline constexpr std::string_view LOGO_FILE = "vanto-logo.png";
inline constexpr std::string_view INVALID_SPLASH_PATH_PREFIX = "Invalid splashscreen path: ";

// A dashboard hidden for longer than this is reloaded when it is shown again.
inline constexpr std::int64_t MAIN_RELOAD_AFTER_HIDDEN_MS = 59'999;

// The splash page: a complete HTML document without scripts.
std::string splash_page_html();

// The splash window's record for a page address.
WindowSettings splash_window_settings(std::string page_url);

// The logo bytes: "vanto-logo.png" beside the program, in its resource folder or the
// resource folder's "public", else the copy built into the program.
std::vector<std::uint8_t> find_logo_bytes(ShellApp const& app);

// "file://" followed by the percent-encoded absolute path; fails for a relative path.
Result<std::string> file_url_of(std::filesystem::path const& path);

// Writes the splash folder and creates the splash window.
Result<void> open_splashscreen(ShellApp& app, std::filesystem::path const& data_dir);

// Shows, un-minimises and focuses the window; "main" reloads when it had been hidden for
// more than 59,999 ms. Every failure is ignored.
void show_window(ShellApp& app, std::string_view label);

// Reloads a hidden "main" (and re-navigates an http(s) page). Every failure is ignored.
void reload_main_window(ShellApp& app);

// The close request handler: "main" and "dock-control" hide instead of closing (until the
// quit was confirmed); every other window closes.
CloseDecision on_main_window_event(ShellApp& app, std::string const& window_label);

}
