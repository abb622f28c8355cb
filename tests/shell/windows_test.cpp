/*
 * Checks what closing, showing and reloading do to the windows "main", "dock-control" and
 * "splashscreen". Close requests, tray clicks and second launches are injected into the shell, and
 * the results are read from the window's state, the scripts it was sent and main_hidden_since_ms.
 * That field ties the tests together: closing "main" stamps it from the harness's clock, and
 * showing "main" measures against it and sets it back to 0.
 */
#include "shell/windows.hpp"
#include "shell_fixture.hpp"

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

struct WindowsTest : StartedShellTest {
    // Counts since the start of the test and matches the whole script text, so callers that reload
    // more than once compare the count before and after.
    long reloads_of_main() const
    {
        auto scripts = harness.scripts_of("main");
        return std::count(scripts.begin(), scripts.end(), std::string(RELOAD_SCRIPT));
    }
};

TEST_F(WindowsTest, ClosingMainHidesItAndTellsTheDock)
{
    ASSERT_TRUE(harness.shell->show_window("main"));
    auto decision = harness.shell->inject_close_request("main");
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, CloseDecision::Prevent);
    ASSERT_TRUE(harness.shell->window("main"));
    EXPECT_FALSE(harness.shell->window("main")->visible);
    EXPECT_EQ(harness.scripts_of("dock-control"), std::vector<std::string> { std::string(CLOSE_DOCK_SCRIPT) });
    EXPECT_EQ(harness.state()->main_hidden_since_ms.load(), harness.clock->unix_ms());
}

TEST_F(WindowsTest, ClosingMainWithoutADockWindowOnlyHidesMain)
{
    // close_window removes the dock outright, where a close request would be prevented and only
    // hide it.
    ASSERT_TRUE(harness.shell->close_window("dock-control"));
    ASSERT_TRUE(harness.shell->show_window("main"));
    EXPECT_EQ(*harness.shell->inject_close_request("main"), CloseDecision::Prevent);
    EXPECT_FALSE(harness.shell->window("main")->visible);
    EXPECT_TRUE(harness.scripts_of("main").empty());
}

TEST_F(WindowsTest, ClosingTheDockHidesItAndLeavesMainAlone)
{
    ASSERT_TRUE(harness.shell->show_window("main"));
    ASSERT_TRUE(harness.shell->show_window("dock-control"));
    EXPECT_EQ(*harness.shell->inject_close_request("dock-control"), CloseDecision::Prevent);
    EXPECT_FALSE(harness.shell->window("dock-control")->visible);
    EXPECT_EQ(harness.scripts_of("dock-control"), std::vector<std::string> { std::string(CLOSE_DOCK_SCRIPT) });
    EXPECT_TRUE(harness.shell->window("main")->visible);
    // 0 means "main" is not counted as hidden; closing the dock must not start that time.
    EXPECT_EQ(harness.state()->main_hidden_since_ms.load(), 0);
}

TEST_F(WindowsTest, TheSplashWindowClosesForGood)
{
    EXPECT_EQ(*harness.shell->inject_close_request("splashscreen"), CloseDecision::Allow);
    EXPECT_FALSE(harness.shell->window("splashscreen"));
}

TEST_F(WindowsTest, ShowingMainReloadsOnlyAfterMoreThan59999MsHidden)
{
    struct Case {
        std::int64_t hidden_for_ms;
        long reloads;
    };
    // Both sides of the limit: 59,999 ms hidden gives no reload, 60,000 ms gives one. The second
    // case can follow the first because the tray click left "main" visible with its time reset.
    for (auto [hidden_for, expected] : { Case { 59'999, 0 }, Case { 60'000, 1 } }) {
        SCOPED_TRACE(hidden_for);
        auto before = reloads_of_main();
        ASSERT_TRUE(harness.shell->inject_close_request("main"));
        harness.clock->advance(hidden_for);
        harness.shell->inject_tray_click();
        EXPECT_TRUE(harness.shell->window("main")->visible);
        EXPECT_EQ(reloads_of_main() - before, expected);
        EXPECT_EQ(harness.state()->main_hidden_since_ms.load(), 0);
    }
    // Shown again right away: the hidden time was reset, so no second reload.
    auto before = reloads_of_main();
    harness.shell->inject_tray_menu_item("show");
    EXPECT_EQ(reloads_of_main(), before);
}

TEST_F(WindowsTest, ASecondLaunchShowsUnminimisesAndFocusesMain)
{
    ASSERT_TRUE(harness.shell->inject_minimize("main"));
    harness.shell->inject_second_launch({ "--extra", "argument" });
    auto main = harness.shell->window("main");
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
    // Minimising does not start the hidden time, so coming back from it costs no reload.
    EXPECT_EQ(reloads_of_main(), 0);
}

TEST_F(WindowsTest, ReloadMainWindowLeavesAVisibleDashboardAlone)
{
    // "main" has not been shown yet, so this call reloads it; once visible, the same call must
    // leave the count at 1.
    reload_main_window(*harness.app);
    EXPECT_EQ(reloads_of_main(), 1);
    ASSERT_TRUE(harness.shell->show_window("main"));
    reload_main_window(*harness.app);
    EXPECT_EQ(reloads_of_main(), 1);
}

}
