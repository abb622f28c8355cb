/*
 * Drives the tray icon of a started application from outside: answers to the quit question are
 * queued, menu items are injected, and the shell is then asked what it recorded, such as its
 * questions, page calls and exit code. Where the event loop is needed it runs on a second thread,
 * and the test waits until it runs before asking for the end and joins it last.
 */
#include "shell/tray.hpp"
#include "shell_fixture.hpp"

#include <algorithm>
#include <thread>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

struct TrayTest : StartedShellTest { };

TEST_F(TrayTest, TrayOffersShowAndQuitWithTheProductTooltip)
{
    auto tray = harness.shell->tray();
    // Stops here without a tray, since the checks below read through it.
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

TEST_F(TrayTest, QuitAsksAndExitsWithZeroOnlyOnYes)
{
    // Queued first because the question is put and answered within the injected click.
    harness.shell->queue_answer(MessageBoxAnswer::No);
    harness.shell->inject_tray_menu_item("quit");
    auto questions = harness.shell->questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "VANTO Vovodu Zozurez");
    EXPECT_EQ(questions[0].text, "Keluar dari VANTO Vovodu Zozurez?\n\nAplikasi akan benar-benar ditutup.");
    // Empty, not 0: a declined quit leaves no exit code at all, and "main" still refuses to close.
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

TEST_F(TrayTest, QuitEndsARunningEventLoopWithZero)
{
    std::thread loop([&] { EXPECT_EQ(harness.shell->run(), 0); });
    // Without this wait the quit could arrive before the loop has started.
    harness.shell->wait_until_running();
    harness.shell->queue_answer(MessageBoxAnswer::Yes);
    harness.shell->inject_tray_menu_item("quit");
    loop.join();
}

// A signal (a logout's SIGTERM) quits as Quit in the tray does, without its question: the
// dashboard is asked to store what it holds, and the program ends only once it answered.
TEST_F(TrayTest, AQuitRequestLetsTheDashboardStoreFirst)
{
    // Set before the loop starts, so the flush call made by the quit stays unanswered until
    // answer_page_calls.
    harness.shell->hold_page_answers();
    std::thread loop([&] { EXPECT_EQ(harness.shell->run(), 0); });
    harness.shell->wait_until_running();
    harness.shell->request_quit();
    EXPECT_TRUE(harness.shell->questions().empty());
    EXPECT_TRUE(**harness.state()->quitting.lock());
    auto calls = harness.shell->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                  fakes::RecordedCall { "call_page", "main", std::string(FLUSH_PAGE_BODY) }),
        calls.end());
    EXPECT_FALSE(harness.shell->exit_code()) << "ended before the dashboard answered";
    harness.shell->answer_page_calls();
    loop.join();
    EXPECT_EQ(harness.shell->exit_code(), 0);
}

}
