#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

namespace vanto {

class ShellApp;

inline constexpr std::int64_t SPLASH_MINIMUM_MS = 2'200;
inline constexpr std::int64_t DASHBOARD_READY_WAIT_MS = 20'000;
inline constexpr std::int64_t SPLASH_RELOAD_INTERVAL_MS = 5'000;
inline constexpr std::int64_t SPLASH_POLL_MS = 250;
inline constexpr std::int64_t WATCHDOG_PERIOD_MS = 10'000;
inline constexpr std::int64_t STALE_HEARTBEAT_MS = 45'000;
// Asked of the dashboard's page once its window shows: it answers once it has drawn a frame
// there. The splash stays over the dashboard until then, or until the limit.
inline constexpr std::string_view DASHBOARD_DRAWN_BODY
    = "return new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(() => drawn(true))));";
inline constexpr std::chrono::milliseconds DASHBOARD_DRAWN_LIMIT { 5'000 };

inline constexpr char const* STALE_HEARTBEAT_LOG = "dashboard heartbeat stale; reloading dashboard webview";
inline constexpr char const* RELOAD_EVAL_FAILED_LOG = "dashboard reload eval failed: ";

// Keeps the splash up for 2.2 s after `start_monotonic_ms`, waits up to 20 s for the ready
// notice (reloading the hidden dashboard every 5 whole seconds), then shows and focuses
// "main" and closes the splash window once the shown dashboard has drawn its page
// (DASHBOARD_DRAWN_BODY): a hidden page draws nothing, and the window's first frames would
// otherwise show no splash and no dashboard. Time comes from the application's clock. A stop
// request ends it where it stands, without touching the windows.
void splash_handoff(ShellApp& app, std::int64_t start_monotonic_ms, std::stop_token const& stop = {});

// One check of the watchdog after its sleep: reloads a visible "main" whose last heartbeat
// is 45,000 ms old or older. Answers whether it reloaded.
bool dashboard_watchdog_check(ShellApp& app);

class Clock;

// The watchdog's thread body: sleep 10 s, check, until a stop request or until the
// application is gone. It holds the application only while it checks.
void dashboard_watchdog_loop(std::weak_ptr<ShellApp> const& app, Clock const& clock, std::stop_token const& stop);

// The bodies of notify_dashboard_heartbeat and notify_dashboard_ready; nothing happens
// before the shared state exists.
void record_dashboard_heartbeat(ShellApp& app);
void mark_dashboard_ready(ShellApp& app);

}
