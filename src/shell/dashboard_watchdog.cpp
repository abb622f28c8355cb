#include "shell/dashboard_watchdog.hpp"

#include "app_context/windows.hpp"
#include "common/clock.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"
#include "shell/windows.hpp"

#include <chrono>

namespace vanto {

namespace {

// Answers false when a stop request ended the pause.
bool sleep_ms(ShellApp& app, std::int64_t milliseconds, std::stop_token const& stop)
{
    if (milliseconds > 0)
        return app.clock().sleep_unless_stopped(std::chrono::milliseconds(milliseconds), stop);
    return !stop.stop_requested();
}

bool dashboard_reported_ready(ShellApp& app)
{
    auto state = app.state();
    return state && state->dashboard_ready.load();
}

}

void splash_handoff(ShellApp& app, std::int64_t start_monotonic_ms, std::stop_token const& stop)
{
    auto& clock = app.clock();
    auto elapsed = clock.monotonic_ms() - start_monotonic_ms;
    if (elapsed < SPLASH_MINIMUM_MS && !sleep_ms(app, SPLASH_MINIMUM_MS - elapsed, stop))
        return;

    auto deadline = clock.monotonic_ms() + DASHBOARD_READY_WAIT_MS;
    auto last_reload = clock.monotonic_ms();
    while (true) {
        if (dashboard_reported_ready(app))
            break;
        auto now = clock.monotonic_ms();
        if (now >= deadline)
            break;
        // Whole seconds, as the wait counts them: 4.999 s is still 4.
        if ((now - last_reload) / 1000 >= SPLASH_RELOAD_INTERVAL_MS / 1000) {
            reload_main_window(app);
            last_reload = clock.monotonic_ms();
        }
        if (!sleep_ms(app, SPLASH_POLL_MS, stop))
            return;
    }

    auto& shell = app.shell();
    // Window operations ignore window errors; only set-up reports them.
    if (shell.has_window(MAIN_WINDOW_LABEL)) {
        (void)shell.show_window(MAIN_WINDOW_LABEL);
        (void)shell.focus_window(MAIN_WINDOW_LABEL);
    }
    // The splash (kept above) goes once the dashboard has drawn; the shell answers at once when
    // there is no dashboard, and the shell outlives its calls' answers.
    shell.call_page(MAIN_WINDOW_LABEL, DASHBOARD_DRAWN_BODY, DASHBOARD_DRAWN_LIMIT, [&shell] {
        if (shell.has_window(SPLASHSCREEN_WINDOW_LABEL))
            (void)shell.close_window(SPLASHSCREEN_WINDOW_LABEL);
    });
}

bool dashboard_watchdog_check(ShellApp& app)
{
    auto state = app.state();
    if (!state)
        return false;
    auto heartbeat = state->dashboard_heartbeat_ms.load();
    if (heartbeat < 1)
        return false;
    auto now = app.clock().unix_ms();
    // Signed: a heartbeat from the future never counts as stale.
    if (now - heartbeat < STALE_HEARTBEAT_MS)
        return false;
    auto& shell = app.shell();
    if (!shell.has_window(MAIN_WINDOW_LABEL))
        return false;
    auto visible = shell.is_window_visible(MAIN_WINDOW_LABEL);
    if (!visible || !*visible)
        return false;

    state->dashboard_heartbeat_ms.exchange(now);
    app.log(STALE_HEARTBEAT_LOG);
    if (auto reloaded = shell.eval_script(MAIN_WINDOW_LABEL, RELOAD_SCRIPT); !reloaded)
        app.log(std::string(RELOAD_EVAL_FAILED_LOG) + reloaded.error().text());
    // The reload above is the part that matters and its failure is logged; the navigation
    // only repeats it, and window operations ignore window errors.
    if (auto url = shell.current_url(MAIN_WINDOW_LABEL); url && parse_page_url(*url))
        (void)shell.navigate(MAIN_WINDOW_LABEL, *url);
    return true;
}

void dashboard_watchdog_loop(std::weak_ptr<ShellApp> const& app, Clock const& clock, std::stop_token const& stop)
{
    while (clock.sleep_unless_stopped(std::chrono::milliseconds(WATCHDOG_PERIOD_MS), stop)) {
        auto strong = app.lock();
        if (!strong)
            return;
        dashboard_watchdog_check(*strong);
    }
}

void record_dashboard_heartbeat(ShellApp& app)
{
    if (auto state = app.state())
        state->dashboard_heartbeat_ms.exchange(app.clock().unix_ms());
}

void mark_dashboard_ready(ShellApp& app)
{
    auto state = app.state();
    if (!state)
        return;
    state->dashboard_ready.exchange(true);
    state->dashboard_heartbeat_ms.exchange(app.clock().unix_ms());
}

}
