#include "shell/dock_links.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "shell_fixture.hpp"

#include <thread>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

struct WindowsTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(harness.start()); }

    long reloads_of_main() const
    {
        auto scripts = harness.scripts_of("main");
        return std::count(scripts.begin(), scripts.end(), std::string(RELOAD_SCRIPT));
    }

    ShellHarness harness;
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
    EXPECT_EQ(reloads_of_main(), 0);
}

TEST_F(WindowsTest, ReloadMainWindowLeavesAVisibleDashboardAlone)
{
    reload_main_window(*harness.app);
    EXPECT_EQ(reloads_of_main(), 1);
    ASSERT_TRUE(harness.shell->show_window("main"));
    reload_main_window(*harness.app);
    EXPECT_EQ(reloads_of_main(), 1);
}

TEST_F(WindowsTest, TrayOffersShowAndQuitWithTheProductTooltip)
{
    auto tray = harness.shell->tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "VANTO Vovodu Zozurez");
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_EQ(tray->items.size(), 3u);
    EXPECT_EQ(tray->items[0].id, "show");
    EXPECT_EQ(tray->items[0].text, "Show VANTO");
    EXPECT_EQ(tray->items[2].id, "quit");
    EXPECT_EQ(tray->items[2].text, "Quit");
    EXPECT_TRUE(tray->icon.has_value());
}

TEST_F(WindowsTest, QuitAsksAndExitsWithZeroOnlyOnYes)
{
    harness.shell->queue_answer(MessageBoxAnswer::No);
    harness.shell->inject_tray_menu_item("quit");
    auto questions = harness.shell->questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "VANTO Vovodu Zozurez");
    EXPECT_EQ(questions[0].text, "Keluar dari VANTO Vovodu Zozurez?\n\nAplikasi akan benar-benar ditutup.");
    EXPECT_FALSE(harness.shell->exit_code());
    EXPECT_EQ(*harness.shell->inject_close_request("main"), CloseDecision::Prevent);

    harness.shell->queue_answer(MessageBoxAnswer::Yes);
    harness.shell->inject_tray_menu_item("quit");
    EXPECT_EQ(harness.shell->exit_code(), 0);
    EXPECT_TRUE(**harness.state()->quitting.lock());
    // After a confirmed quit "main" really closes.
    EXPECT_EQ(*harness.shell->inject_close_request("main"), CloseDecision::Allow);
    EXPECT_FALSE(harness.shell->window("main"));
}

TEST_F(WindowsTest, QuitEndsARunningEventLoopWithZero)
{
    std::thread loop([&] { EXPECT_EQ(harness.shell->run(), 0); });
    harness.shell->wait_until_running();
    harness.shell->queue_answer(MessageBoxAnswer::Yes);
    harness.shell->inject_tray_menu_item("quit");
    loop.join();
}

TEST_F(WindowsTest, OpenDockControlShowsFocusesAndOpensTheDock)
{
    ASSERT_TRUE(harness.shell->inject_minimize("dock-control"));
    for (int round = 0; round < 2; ++round) {
        auto reply = harness.shell->invoke_command("main", "open_dock_control");
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Json(nullptr));
    }
    auto dock = harness.shell->window("dock-control");
    EXPECT_TRUE(dock->visible);
    EXPECT_FALSE(dock->minimized);
    EXPECT_TRUE(dock->focused);
    EXPECT_EQ(dock->scripts, (std::vector<std::string> { std::string(OPEN_DOCK_SCRIPT), std::string(OPEN_DOCK_SCRIPT) }));
}

TEST_F(WindowsTest, OpenDockControlCreatesTheWindowWhenItIsGone)
{
    ASSERT_TRUE(harness.shell->close_window("dock-control"));
    ASSERT_TRUE(open_dock_window(*harness.app));
    auto dock = harness.shell->window("dock-control");
    ASSERT_TRUE(dock);
    EXPECT_EQ(dock->settings.title, "VANTO Dock Control");
    EXPECT_EQ(dock->settings.width, 660);
    EXPECT_EQ(dock->settings.min_height, 620);
    EXPECT_EQ(dock->scripts, std::vector<std::string> { std::string(OPEN_DOCK_SCRIPT) });
}

struct UrlCase {
    char const* address;
    std::optional<std::string> opened;
    std::optional<std::string> error;
};

TEST_F(WindowsTest, OpenExternalUrlOpensOnlyParsedHttpAddresses)
{
    std::vector<UrlCase> const cases {
        { "  https://example.com/path?q=1#top  ", "https://example.com/path?q=1#top", {} },
        { "HTTPS://Example.COM", "https://example.com/", {} },
        { "http://example.com:80/a/./b/../c", "http://example.com/a/c", {} },
        { "https://example.com/a b", "https://example.com/a%20b", {} },
        { "https://bücher.example/", "https://xn--bcher-kva.example/", {} },
        { "example.com", {}, "relative URL without a base" },
        { "mailto:someone@example.com", {}, "URL harus http atau https." },
        { "file:///etc/passwd", {}, "URL harus http atau https." },
        { "ftp://example.com/", {}, "URL harus http atau https." },
        { "javascript:alert(1)", {}, "URL harus http atau https." },
        { "http://", {}, "empty host" },
        { "http://example.com:99999/", {}, "invalid port number" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.address);
        auto before = harness.shell->opened_urls().size();
        auto reply = harness.shell->invoke_command("main", "open_external_url", { { "url", row.address } });
        if (row.opened) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(*reply, Json(nullptr));
            ASSERT_EQ(harness.shell->opened_urls().size(), before + 1);
            EXPECT_EQ(harness.shell->opened_urls().back(), *row.opened);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), *row.error);
            EXPECT_EQ(harness.shell->opened_urls().size(), before);
        }
    }
}

}
