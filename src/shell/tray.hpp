#pragma once

#include "common/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <string_view>

namespace vanto {

class ShellApp;

inline constexpr std::string_view TRAY_SHOW_ITEM = "show";
inline constexpr std::string_view TRAY_QUIT_ITEM = "quit";
inline constexpr std::string_view QUIT_TITLE = "VANTO Vovodu Zozurez";
inline constexpr std::string_view QUIT_QUESTION
    = "Keluar dari VANTO Vovodu Zozurez?\n\nAplikasi akan benar-benar ditutup.";

// The tray record: "Show VANTO", a separator, "Quit"; the context's icon; the menu opens on
// a right click only.
TrayConfig tray_config(ShellApp const& app);

// Creates the tray icon and routes its events to on_tray_event.
Result<void> build_tray(ShellApp& app);

// "show" and a left click show "main"; "quit" asks and quits on Yes.
void on_tray_event(ShellApp& app, TrayEvent const& event);

bool confirm_quit(ShellApp& app);

// What the dashboard page runs before the program quits: it stores what waits to be saved.
inline constexpr std::string_view FLUSH_PAGE_BODY
    = "const flush = window.__vantoFlushPending; return typeof flush === 'function' ? flush() : null;";
// How long the quit waits for the page's answer at most.
inline constexpr std::chrono::milliseconds FLUSH_PAGE_LIMIT { 3000 };

// Sets the quitting flag, lets the dashboard store what waits (FLUSH_PAGE_BODY), then asks the
// shell to end the event loop with code 0.
void quit_app(ShellApp& app);

}
