#pragma once

#include "platform/shell/window_settings.hpp"

#include <string_view>
#include <vector>

namespace vanto {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view DOCK_CONTROL_WINDOW_LABEL = "dock-control";
inline constexpr std::string_view SPLASHSCREEN_WINDOW_LABEL = "splashscreen";

// The dashboard window: "tiktok.html", 1000 × 800 and no smaller, centred, hidden at first.
WindowSettings main_window_settings();
// The dock window: "dock-dialog.html", 660 × 760, at least 520 × 620, centred, hidden at first.
// Also the record from which the dock window is created again when it no longer exists.
WindowSettings dock_control_window_settings();

// The windows the shell creates at start, in order: "main", then "dock-control". The splash
// window is not among them; start-up creates it.
std::vector<WindowSettings> application_windows();

}
