/*
 * Checks the handoff from the splash window to the dashboard window and the watchdog that reloads
 * a dashboard gone silent. Time is the harness's clock, which tests advance or load with events
 * due at a given moment, so long waits cost no real time. Results are read from window state, the
 * calls and scripts recorded by the fake shell, and the log.
 */
#include "shell/dashboard_watchdog.hpp"
#include "shell/windows.hpp"
#include "shell_fixture.hpp"

#include <sstream>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

struct SplashWatchdogTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(harness.start());
        start = harness.clock->monotonic_ms();
    }

    // Counts scripts equal to RELOAD_SCRIPT, so other scripts run in the main window do not
    // matter.
    long reloads_of_main() const
    {
        auto scripts = harness.scripts_of("main");
        return std::count(scripts.begin(), scripts.end(), std::string(RELOAD_SCRIPT));
    }

    // Sets the ready flag when the clock reaches start plus the offset. It must be scheduled
    // before the handoff runs, since that call does not return until it is finished.
    void ready_at(std::int64_t offset_ms)
    {
        auto state = harness.state();
        harness.clock->at(start + offset_ms, [state] { state->dashboard_ready.exchange(true); });
    }

    std::string log_text() const
    {
        std::ifstream file(harness.data_dir() / "overlay-server.log");
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    ShellHarness harness;
    std::int64_t start = 0;
};

// One run of the handoff: when the dashboard reports ready, if ever, and the time and reload count
// expected from it.
struct HandoffCase {
    char const* name;
    std::optional<std::int64_t> ready_after_ms; // from the start of set-up
    std::int64_t shown_at_ms; // from the start of set-up
    long reloads;
};

TEST_F(SplashWatchdogTest, HandsOverToMainAfterTheMinimumOrTheReadyNoticeOrTheDeadline)
{
    // The splash stays at least 2200 ms, so a notice at 1000 changes nothing. One at 7100 falls
    // between the polls at 6950 and 7200 and is seen at 7200, still without a reload; one at 8200
    // comes after a reload. With no notice the handoff goes ahead at 22200.
    std::vector<HandoffCase> const cases {
        { "ready early", 1'000, 2'200, 0 },
        { "ready 6 s after the minimum", 2'200 + 6'000, 2'200 + 6'000, 1 },
        { "ready 4.9 s after the minimum", 2'200 + 4'900, 2'200 + 5'000, 0 },
        { "never ready", std::nullopt, 2'200 + 20'000, 3 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // A handoff closes the splash and moves the clock, so each row needs a harness of its own.
        ShellHarness local;
        ASSERT_TRUE(local.start());
        auto t0 = local.clock->monotonic_ms();
        if (row.ready_after_ms) {
            auto state = local.state();
            local.clock->at(t0 + *row.ready_after_ms, [state] { state->dashboard_ready.exchange(true); });
        }
        splash_handoff(*local.app, t0);
        // The notice is seen at the next poll step, at most 250 ms later.
        EXPECT_GE(local.clock->monotonic_ms() - t0, row.shown_at_ms);
        EXPECT_LT(local.clock->monotonic_ms() - t0, row.shown_at_ms + SPLASH_POLL_MS);
        auto scripts = local.scripts_of("main");
        EXPECT_EQ(std::count(scripts.begin(), scripts.end(), std::string(RELOAD_SCRIPT)), row.reloads);
        auto main = local.shell->window("main");
        EXPECT_TRUE(main->visible);
        EXPECT_TRUE(main->focused);
        EXPECT_FALSE(local.shell->window("splashscreen"));
    }
}

// The dashboard shows first and the splash stays over it until the shown dashboard says it has
// drawn: between the two the screen has one of them, never neither, nor a page not drawn yet.
TEST_F(SplashWatchdogTest, TheSplashGoesOnlyOnceTheShownDashboardHasDrawn)
{
    // Holds back the page's answer that it has drawn, which makes the moment with both windows
    // present observable.
    harness.shell->hold_page_answers();
    ready_at(0);
    splash_handoff(*harness.app, start);
    EXPECT_TRUE(harness.shell->window("main")->visible);
    EXPECT_TRUE(harness.shell->window("splashscreen")) << "the splash went before the dashboard drew";
    auto calls = harness.shell->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                  fakes::RecordedCall { "call_page", "main", std::string(DASHBOARD_DRAWN_BODY) }),
        calls.end());

    // Releasing the held answer is what closes the splash.
    harness.shell->answer_page_calls();
    EXPECT_FALSE(harness.shell->window("splashscreen"));
    EXPECT_TRUE(harness.shell->window("main")->visible);
}

TEST_F(SplashWatchdogTest, HandoffCopesWithASplashWindowClosedEarlier)
{
    ASSERT_TRUE(harness.shell->inject_close_request("splashscreen"));
    ready_at(0);
    // The clock passes both the 2200 ms minimum and the ready notice, so the handoff has nothing
    // to wait for and the elapsed time stays at exactly 3000.
    harness.clock->advance(3'000);
    splash_handoff(*harness.app, start);
    EXPECT_EQ(harness.clock->monotonic_ms() - start, 3'000);
    EXPECT_TRUE(harness.shell->window("main")->visible);
}

TEST_F(SplashWatchdogTest, WatchdogWaitsForTheFirstHeartbeat)
{
    ASSERT_TRUE(harness.shell->show_window("main"));
    // Far beyond the 45000 ms limit, yet without a first heartbeat there is no silence to measure.
    harness.clock->advance(1'000'000);
    EXPECT_FALSE(dashboard_watchdog_check(*harness.app));
    EXPECT_EQ(reloads_of_main(), 0);
}

TEST_F(SplashWatchdogTest, WatchdogReloadsAVisibleDashboardSilentFor45000Ms)
{
    ASSERT_TRUE(harness.shell->show_window("main"));
    auto state = harness.state();
    auto heartbeat = harness.clock->unix_ms();
    state->dashboard_heartbeat_ms.exchange(heartbeat);

    // One millisecond short of the limit; the single step further down reaches 45000, which
    // already counts as stale.
    harness.clock->advance(44'999);
    EXPECT_FALSE(dashboard_watchdog_check(*harness.app));
    EXPECT_EQ(reloads_of_main(), 0);

    harness.clock->advance(1);
    EXPECT_TRUE(dashboard_watchdog_check(*harness.app));
    EXPECT_EQ(reloads_of_main(), 1);
    EXPECT_EQ(state->dashboard_heartbeat_ms.load(), harness.clock->unix_ms());
    auto calls = harness.shell->calls();
    // The reload ends by navigating the window to the dashboard page, so this must be the last
    // recorded call.
    EXPECT_EQ(calls.back(), (fakes::RecordedCall { "navigate", "main", "vanto://localhost/tiktok.html" }));
    EXPECT_NE(log_text().find(" dashboard heartbeat stale; reloading dashboard webview\n"), std::string::npos);

    // The reload counts as a heartbeat: the next one follows no sooner than 45 s later.
    harness.clock->advance(10'000);
    EXPECT_FALSE(dashboard_watchdog_check(*harness.app));
}

TEST_F(SplashWatchdogTest, WatchdogNeverReloadsAHiddenDashboardOrAFutureHeartbeat)
{
    auto state = harness.state();
    state->dashboard_heartbeat_ms.exchange(harness.clock->unix_ms());
    // Well past the limit, so only the hidden window can hold the reload back.
    harness.clock->advance(100'000);
    EXPECT_FALSE(dashboard_watchdog_check(*harness.app));

    ASSERT_TRUE(harness.shell->show_window("main"));
    // A heartbeat 60 s ahead, as after the system clock was set back, gives a negative age and so
    // is not stale.
    state->dashboard_heartbeat_ms.exchange(harness.clock->unix_ms() + 60'000);
    EXPECT_FALSE(dashboard_watchdog_check(*harness.app));
    EXPECT_EQ(reloads_of_main(), 0);
}

TEST_F(SplashWatchdogTest, SteadyHeartbeatsKeepTheWatchdogQuiet)
{
    ASSERT_TRUE(harness.shell->show_window("main"));
    for (int check = 0; check < 30; ++check) {
        record_dashboard_heartbeat(*harness.app);
        // The heartbeat is always one period old at the check, which must stay below the 45000 ms
        // limit.
        harness.clock->advance(WATCHDOG_PERIOD_MS);
        EXPECT_FALSE(dashboard_watchdog_check(*harness.app));
    }
    EXPECT_EQ(reloads_of_main(), 0);
}

}

namespace {

// The application's stop signal ends the handoff where it stands and the watchdog before its
// next check; the watchdog also ends once the application is gone, holding it only to check.
TEST_F(SplashWatchdogTest, TheStopSignalOrTheApplicationsEndEndsTheHandoffAndTheWatchdog)
{
    std::stop_source stop;
    // Requested before the handoff starts, so it returns without showing the dashboard or closing
    // the splash.
    stop.request_stop();
    splash_handoff(*harness.app, start, stop.get_token());
    EXPECT_FALSE(harness.shell->window("main")->visible);
    EXPECT_TRUE(harness.shell->window("splashscreen"));

    ASSERT_TRUE(harness.shell->show_window("main"));
    auto state = harness.state();
    state->dashboard_heartbeat_ms.exchange(harness.clock->unix_ms());
    harness.clock->advance(100'000);
    // A stale heartbeat, but the stop came first: no check runs.
    dashboard_watchdog_loop(harness.app, *harness.clock, stop.get_token());
    EXPECT_EQ(reloads_of_main(), 0);

    std::stop_source never;
    std::weak_ptr<ShellApp> gone;
    // The pointer is empty and no stop is requested, so only the missing application can end this
    // loop; otherwise the test would not return.
    dashboard_watchdog_loop(gone, *harness.clock, never.get_token());
    EXPECT_EQ(reloads_of_main(), 0);
}

}
