/*
 * Covers windows, tray, dock and external addresses together on one started application, then the
 * case where the dock window cannot be created. Most tests inject a user's action or invoke a page
 * command on the headless shell and read back window state, scripts, questions or opened
 * addresses. The last test builds its own application around a shell that wraps the headless one
 * and refuses creation alone, so that the failure path of open_dock_window runs with the rest of
 * the shell working.
 */
#include "shell/dock_links.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "shell_fixture.hpp"

#include <thread>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

struct WindowsTest : ::testing::Test {
    // The assertion is fatal: when the start fails, GoogleTest skips the test body, so the bodies
    // can use the shell without checking it again.
    void SetUp() override { ASSERT_TRUE(harness.start()); }

    // The number grows over the whole test, which is why the tests that cause several reloads
    // subtract an earlier count.
    long reloads_of_main() const
    {
        auto scripts = harness.scripts_of("main");
        return std::count(scripts.begin(), scripts.end(), std::string(RELOAD_SCRIPT));
    }

    ShellHarness harness;
};

TEST_F(WindowsTest, ClosingMainHidesItAndTellsTheDock)
{
    // Shown first, so that the later check for a hidden window proves a change and not the
    // starting state.
    ASSERT_TRUE(harness.shell->show_window("main"));
    auto decision = harness.shell->inject_close_request("main");
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, CloseDecision::Prevent);
    ASSERT_TRUE(harness.shell->window("main"));
    EXPECT_FALSE(harness.shell->window("main")->visible);
    EXPECT_EQ(harness.scripts_of("dock-control"), std::vector<std::string> { std::string(CLOSE_DOCK_SCRIPT) });
    // The clock stands still unless a test advances it, so the stamp can be compared exactly.
    EXPECT_EQ(harness.state()->main_hidden_since_ms.load(), harness.clock->unix_ms());
}

TEST_F(WindowsTest, ClosingMainWithoutADockWindowOnlyHidesMain)
{
    ASSERT_TRUE(harness.shell->close_window("dock-control"));
    ASSERT_TRUE(harness.shell->show_window("main"));
    EXPECT_EQ(*harness.shell->inject_close_request("main"), CloseDecision::Prevent);
    EXPECT_FALSE(harness.shell->window("main")->visible);
    // The notice to the dock has no window to go to, and must not land in "main" instead.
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
    // Still 0, the value for a window that is not hidden: the dock's closing leaves the reload
    // timing of "main" untouched.
    EXPECT_EQ(harness.state()->main_hidden_since_ms.load(), 0);
}

TEST_F(WindowsTest, TheSplashWindowClosesForGood)
{
    // Allow lets the shell destroy the window, unlike the Prevent that "main" and the dock answer,
    // which keeps them for a later show.
    EXPECT_EQ(*harness.shell->inject_close_request("splashscreen"), CloseDecision::Allow);
    EXPECT_FALSE(harness.shell->window("splashscreen"));
}

TEST_F(WindowsTest, ShowingMainReloadsOnlyAfterMoreThan59999MsHidden)
{
    struct Case {
        std::int64_t hidden_for_ms;
        long reloads;
    };
    // The time is advanced by hand between close and click, so the limit is met to the
    // millisecond: 59,999 adds no reload and 60,000 adds one.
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
    // The arguments of the second launch have no bearing on the result; "main" comes forward all
    // the same.
    harness.shell->inject_second_launch({ "--extra", "argument" });
    auto main = harness.shell->window("main");
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
    EXPECT_EQ(reloads_of_main(), 0);
}

TEST_F(WindowsTest, ReloadMainWindowLeavesAVisibleDashboardAlone)
{
    // Before "main" is first shown the reload goes through, which makes 1 the count that the
    // second call must not raise.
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
    // Fatal, because the lines below index up to item 2 and would read past the end of a shorter
    // list.
    ASSERT_EQ(tray->items.size(), 3u);
    EXPECT_EQ(tray->items[0].id, "show");
    EXPECT_EQ(tray->items[0].text, "Show VANTO");
    EXPECT_EQ(tray->items[2].id, "quit");
    EXPECT_EQ(tray->items[2].text, "Quit");
    EXPECT_TRUE(tray->icon.has_value());
}

TEST_F(WindowsTest, QuitAsksAndExitsWithZeroOnlyOnYes)
{
    // The click returns only after the question was answered, so the answer has to be waiting by
    // then.
    harness.shell->queue_answer(MessageBoxAnswer::No);
    harness.shell->inject_tray_menu_item("quit");
    auto questions = harness.shell->questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "VANTO Vovodu Zozurez");
    EXPECT_EQ(questions[0].text, "Keluar dari VANTO Vovodu Zozurez?\n\nAplikasi akan benar-benar ditutup.");
    // Tests that no code was set. A code of 0 would count as present and fail here.
    EXPECT_FALSE(harness.shell->exit_code());
    EXPECT_EQ(*harness.shell->inject_close_request("main"), CloseDecision::Prevent);

    harness.shell->queue_answer(MessageBoxAnswer::Yes);
    harness.shell->inject_tray_menu_item("quit");
    EXPECT_EQ(harness.shell->exit_code(), 0);
    // The outer dereference reads the flag, the inner one opens what lock() returned. The close
    // request below depends on this flag having been set by the confirmed quit.
    EXPECT_TRUE(**harness.state()->quitting.lock());
    // After a confirmed quit "main" really closes.
    EXPECT_EQ(*harness.shell->inject_close_request("main"), CloseDecision::Allow);
    EXPECT_FALSE(harness.shell->window("main"));
}

TEST_F(WindowsTest, QuitEndsARunningEventLoopWithZero)
{
    // run() blocks until the quit, hence the second thread; its return value is checked there.
    std::thread loop([&] { EXPECT_EQ(harness.shell->run(), 0); });
    harness.shell->wait_until_running();
    harness.shell->queue_answer(MessageBoxAnswer::Yes);
    harness.shell->inject_tray_menu_item("quit");
    // Required before the scope ends: destroying a thread that is still joinable terminates the
    // program.
    loop.join();
}

TEST_F(WindowsTest, OpenDockControlShowsFocusesAndOpensTheDock)
{
    // Minimised first, so that the command has a state to undo.
    ASSERT_TRUE(harness.shell->inject_minimize("dock-control"));
    // The second round finds the dock already open and focused. It must succeed as well and send
    // the open script again, which gives the two scripts expected below.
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
    // Takes the window away entirely, so open_dock_window has to create it before it can show it.
    ASSERT_TRUE(harness.shell->close_window("dock-control"));
    ASSERT_TRUE(open_dock_window(*harness.app));
    auto dock = harness.shell->window("dock-control");
    ASSERT_TRUE(dock);
    EXPECT_EQ(dock->settings.title, "VANTO Dock Control");
    EXPECT_EQ(dock->settings.width, 660);
    EXPECT_EQ(dock->settings.min_height, 620);
    // A single script shows that the new window is also told to open the dock, just as an existing
    // one is.
    EXPECT_EQ(dock->scripts, std::vector<std::string> { std::string(OPEN_DOCK_SCRIPT) });
}

// One row of the address table. Either opened or error is set: the loop picks its branch by opened
// and dereferences error in the other, so a row with neither would be undefined behaviour.
struct UrlCase {
    char const* address;
    std::optional<std::string> opened;
    std::optional<std::string> error;
};

TEST_F(WindowsTest, OpenExternalUrlOpensOnlyParsedHttpAddresses)
{
    // Accepted addresses are opened in their parsed form, not as typed. In the third row the
    // default port 80 is dropped, "./" vanishes and "b/../" cancels out, so /a/./b/../c becomes
    // /a/c. The refused rows fail either in parsing, as port 99999 does by exceeding 65535, or on
    // a scheme other than http and https.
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
        // Opened addresses pile up across the rows, so each row is judged by growth: one more when
        // accepted, none when refused.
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

namespace {

// The headless shell with window creation refused, as a shell that cannot make a window.
class RefusingShell final : public Shell {
public:
    // Shares ownership of the wrapped shell, which therefore lives at least as long as this one.
    explicit RefusingShell(std::shared_ptr<HeadlessShell> inner)
        : m_inner(std::move(inner))
    {
    }
    // The one call that is not passed on. The settings are ignored, and the text is what the test
    // expects both in the answer and in the log.
    Result<void> create_window(WindowSettings const&) override { return fail_message("no window for you"); }
    // Forwarded, so the caller learns truthfully that the dock does not exist and goes on to
    // create it.
    bool has_window(std::string_view label) const override { return m_inner->has_window(label); }
    Result<void> show_window(std::string_view label) override { return m_inner->show_window(label); }
    Result<void> hide_window(std::string_view label) override { return m_inner->hide_window(label); }
    Result<void> focus_window(std::string_view label) override { return m_inner->focus_window(label); }
    Result<void> unminimize_window(std::string_view label) override { return m_inner->unminimize_window(label); }
    Result<bool> is_window_visible(std::string_view label) const override { return m_inner->is_window_visible(label); }
    Result<void> close_window(std::string_view label) override { return m_inner->close_window(label); }
    Result<void> eval_script(std::string_view label, std::string_view script) override { return m_inner->eval_script(label, script); }
    Result<std::string> current_url(std::string_view label) const override { return m_inner->current_url(label); }
    Result<void> navigate(std::string_view label, std::string_view url) override { return m_inner->navigate(label, url); }
    void set_close_request_handler(CloseRequestHandler handler) override { m_inner->set_close_request_handler(std::move(handler)); }
    Result<void> emit_event(std::string_view event, Json const& payload) override { return m_inner->emit_event(event, payload); }
    void set_access_check(AccessCheck check) override { m_inner->set_access_check(std::move(check)); }
    void set_command_handler(CommandHandler handler) override { m_inner->set_command_handler(std::move(handler)); }
    void set_asset_resolver(AssetResolver resolver) override { m_inner->set_asset_resolver(std::move(resolver)); }
    Result<void> create_tray(TrayConfig const& config) override { return m_inner->create_tray(config); }
    void set_tray_handler(TrayHandler handler) override { m_inner->set_tray_handler(std::move(handler)); }
    MessageBoxAnswer ask_yes_no(std::string_view title, std::string_view text) override { return m_inner->ask_yes_no(title, text); }
    Result<SingleInstanceRole> register_single_instance(std::string_view identifier) override { return m_inner->register_single_instance(identifier); }
    void set_second_instance_handler(SecondInstanceHandler handler) override { m_inner->set_second_instance_handler(std::move(handler)); }
    Result<void> open_url(std::string_view url) override { return m_inner->open_url(url); }
    int run() override { return m_inner->run(); }
    void exit(int code) override { m_inner->exit(code); }

private:
    // Holds all the state; this class adds none of its own.
    std::shared_ptr<HeadlessShell> m_inner;
};

TEST(DockWindow, AFailedCreationIsWrittenBesideTheProgramAndAnswered)
{
    TempDir folder;
    // A fresh shell on which no window was created, so opening the dock has to go through the
    // refused creation.
    auto headless = std::make_shared<HeadlessShell>(ShellAppInfo { "VANTO Vovodu Zozurez", "0.1.15", "com.vanto.stream-overlay" });
    ShellOptions options;
    // Points the program's folder at the temporary one, where the error log is then looked for.
    options.program_dir = folder.path();
    auto app = std::make_shared<ShellApp>(std::make_shared<RefusingShell>(headless), test_context(), options);
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the failure is written. It has 31 characters against the 17 of the new message: overwriting
    // without truncating would leave a tail of 14, and appending would keep it all.
    std::ofstream(folder.path() / "vanto-dock-error.log") << "an older failure that is longer";

    auto result = open_dock_window(*app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "no window for you");
    // Binary mode, so the bytes are compared as written, without line end translation.
    std::ifstream log(folder.path() / "vanto-dock-error.log", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "no window for you");
}

}
