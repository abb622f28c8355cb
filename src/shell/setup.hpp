#pragma once

#include "common/app_error.hpp"

#include <cstdint>
#include <memory>

namespace vanto {

class ShellApp;

// The folders set-up creates inside the data directory, in order.
inline constexpr char const* SETUP_FOLDERS[] = {
    "assets/static-overlays",
    "assets/sounds",
    "assets/theme-assets",
    "assets/gift-icons",
    "cache/overlay-packages",
};

// The data folder made (private) and locked for this program, unless it is already: the
// first step of set-up, which the program takes before its windows are made, so that a second
// program on the folder stops before its web engine writes there.
Result<void> claim_data_folder(ShellApp& app);

// The set-up sequence: data directory and its older copy, folders, local key, database,
// the shared state (managed by the application), the overlay context, the splash window,
// the tray, then the background workers. The first
// failing step ends set-up with its error; nothing done before it is undone.
Result<void> setup_app(std::shared_ptr<ShellApp> const& app);

// Wires the overlay context over the managed state: every group of its services from its
// subsystem, the configured port, then the options' wiring hook. Fails naming each operation
// left empty, so that no route of the program can answer without its subsystem.
Result<void> wire_overlay_context(std::shared_ptr<ShellApp> const& app);

// The background threads (the dashboard watchdog, the song requests' AI worker, the splash
// hand-off), then the overlay server, which listens once they all run, then the start-up cloud
// task.
void spawn_background_threads(std::shared_ptr<ShellApp> const& app, std::int64_t start_monotonic_ms);
void start_overlay_server(std::shared_ptr<ShellApp> const& app);
void post_startup_sync(std::shared_ptr<ShellApp> const& app);

}
