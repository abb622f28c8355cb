/*
 * Checks how the dock control window is opened, through the command and through open_dock_window()
 * directly. An existing window has to be shown, restored, focused and sent the opening script, and
 * a closed one has to be created again first. For the case where creation fails, a shell that
 * refuses new windows wraps the headless one, and the test looks at both the returned error and
 * the log file.
 */
#include "shell/dock_links.hpp"
#include "shell_fixture.hpp"

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

// Adds nothing to the fixture; the separate type gives these tests their own suite name.
struct DockLinksTest : StartedShellTest { };

TEST_F(DockLinksTest, OpenDockControlShowsFocusesAndOpensTheDock)
{
    // Minimised first, so that the command has something to undo and the check on the flag means
    // something.
    ASSERT_TRUE(harness.shell->inject_minimize("dock-control"));
    // The second round meets a window that is already open and focused, and must answer just like
    // the first.
    for (int round = 0; round < 2; ++round) {
        auto reply = harness.shell->invoke_command("main", "open_dock_control");
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Json(nullptr));
    }
    auto dock = harness.shell->window("dock-control");
    EXPECT_TRUE(dock->visible);
    EXPECT_FALSE(dock->minimized);
    EXPECT_TRUE(dock->focused);
    // One script per round: the opening script is sent again even when the dock is already on
    // screen.
    EXPECT_EQ(
        dock->scripts, (std::vector<std::string> { std::string(OPEN_DOCK_SCRIPT), std::string(OPEN_DOCK_SCRIPT) }));
}

TEST_F(DockLinksTest, OpenDockControlCreatesTheWindowWhenItIsGone)
{
    // Removes the window altogether, unlike hiding it, so that opening has to take the creating
    // path.
    ASSERT_TRUE(harness.shell->close_window("dock-control"));
    ASSERT_TRUE(open_dock_window(*harness.app));
    auto dock = harness.shell->window("dock-control");
    ASSERT_TRUE(dock);
    EXPECT_EQ(dock->settings.title, "VANTO Dock Control");
    EXPECT_EQ(dock->settings.width, 660);
    EXPECT_EQ(dock->settings.min_height, 620);
    // The new window gets the script exactly once; without it the window would appear but the dock
    // would not be told to open.
    EXPECT_EQ(dock->scripts, std::vector<std::string> { std::string(OPEN_DOCK_SCRIPT) });
}

// The headless shell with window creation refused, as a shell that cannot make a window.
class RefusingShell final : public Shell {
public:
    // The inner shell must not be null, as the forwarding calls use it without a check.
    explicit RefusingShell(std::shared_ptr<HeadlessShell> inner)
        : m_inner(std::move(inner))
    {
    }
    // The one call that is not passed on. Its text is what the test expects in both the returned
    // error and the log.
    Result<void> create_window(WindowSettings const&) override { return fail_message("no window for you"); }
    // Answered by the inner shell, so a window refused above is also reported as absent.
    bool has_window(std::string_view label) const override { return m_inner->has_window(label); }
    Result<void> show_window(std::string_view label) override { return m_inner->show_window(label); }
    Result<void> hide_window(std::string_view label) override { return m_inner->hide_window(label); }
    Result<void> focus_window(std::string_view label) override { return m_inner->focus_window(label); }
    Result<void> unminimize_window(std::string_view label) override { return m_inner->unminimize_window(label); }
    Result<bool> is_window_visible(std::string_view label) const override { return m_inner->is_window_visible(label); }
    Result<void> close_window(std::string_view label) override { return m_inner->close_window(label); }
    Result<void> eval_script(std::string_view label, std::string_view script) override
    {
        return m_inner->eval_script(label, script);
    }
    Result<std::string> current_url(std::string_view label) const override { return m_inner->current_url(label); }
    Result<void> navigate(std::string_view label, std::string_view url) override
    {
        return m_inner->navigate(label, url);
    }
    // Handlers go straight to the inner shell, so what it triggers later reaches them without
    // passing through this class.
    void set_close_request_handler(CloseRequestHandler handler) override
    {
        m_inner->set_close_request_handler(std::move(handler));
    }
    Result<void> emit_event(std::string_view event, Json const& payload) override
    {
        return m_inner->emit_event(event, payload);
    }
    void set_access_check(AccessCheck check) override { m_inner->set_access_check(std::move(check)); }
    void set_command_handler(CommandHandler handler) override { m_inner->set_command_handler(std::move(handler)); }
    void set_large_commands(std::vector<LargeCommand> commands) override
    {
        m_inner->set_large_commands(std::move(commands));
    }
    void set_log(ShellLog log) override { m_inner->set_log(std::move(log)); }
    void set_asset_resolver(AssetResolver resolver) override { m_inner->set_asset_resolver(std::move(resolver)); }
    Result<void> create_tray(TrayConfig const& config) override { return m_inner->create_tray(config); }
    void set_tray_handler(TrayHandler handler) override { m_inner->set_tray_handler(std::move(handler)); }
    MessageBoxAnswer ask_yes_no(std::string_view title, std::string_view text) override
    {
        return m_inner->ask_yes_no(title, text);
    }
    void show_error(std::string_view title, std::string_view text) override { m_inner->show_error(title, text); }
    Result<SingleInstanceRole> register_single_instance(std::string_view identifier) override
    {
        return m_inner->register_single_instance(identifier);
    }
    void set_second_instance_handler(SecondInstanceHandler handler) override
    {
        m_inner->set_second_instance_handler(std::move(handler));
    }
    Result<void> open_url(std::string_view url) override { return m_inner->open_url(url); }
    void set_quit_request_handler(QuitRequestHandler handler) override
    {
        m_inner->set_quit_request_handler(std::move(handler));
    }
    void request_quit() override { m_inner->request_quit(); }
    int run() override { return m_inner->run(); }
    void exit(int code) override { m_inner->exit(code); }

private:
    // Shared, so the test can keep its own pointer to the headless shell while the app uses the
    // wrapper.
    std::shared_ptr<HeadlessShell> m_inner;
};

// A failed creation has to reach the caller unchanged and also be left on disk.
TEST(DockWindow, AFailedCreationIsWrittenBesideTheProgramAndAnswered)
{
    TempDir folder;
    auto headless = std::make_shared<HeadlessShell>();
    ShellOptions options;
    // The log belongs in this folder, so pointing it at the temporary one keeps the test away from
    // the real program directory.
    options.program_dir = folder.path();
    auto app = std::make_shared<ShellApp>(std::make_shared<RefusingShell>(headless), test_context(), options);
    // Longer than the new message on purpose: if the file were overwritten without being cut, the
    // tail of this text would remain, and if it were appended to, all of it would.
    std::ofstream(folder.path() / "vanto-dock-error.log") << "an older failure that is longer";

    auto result = open_dock_window(*app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "no window for you");
    std::ifstream log(folder.path() / "vanto-dock-error.log", std::ios::binary);
    // The extra parentheses around the first iterator are needed, or the line would declare a
    // function instead of a string.
    std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Compared as a whole, so neither a line break nor a time stamp may be added to the message.
    EXPECT_EQ(content, "no window for you");
}

}
