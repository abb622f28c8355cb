/*
 * Exercises HeadlessShell and RecordingShell, and the address, listener and MIME helpers used
 * around them. HeadlessShell is checked for the window state it holds and for what it lets go of;
 * RecordingShell for the calls it records and for the way a page's command passes the access
 * check, reaches the handler and comes back as a reply. Many tests call the shell directly with no
 * loop running; those about threads run the loop on a second thread, through LoopThread or a plain
 * std::thread. What a handler writes on that thread is read after the join or through an atomic.
 * No test shares a shell with another.
 */
#include "fakes/recording_shell.hpp"
#include "platform/shell/headless/headless_shell.hpp"
#include "platform/shell/page_url.hpp"
#include "platform/shell/shell_operations.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <malloc.h>
#include <thread>

using namespace vanto;
using fakes::RecordedCall;
using fakes::RecordingShell;

namespace {

ShellAppInfo app_info() { return { "VANTO Vovodu Zozurez", "0.1.15", "com.vanto.stream-overlay" }; }

WindowSettings window_settings(std::string label, bool visible = false)
{
    WindowSettings settings;
    settings.label = std::move(label);
    settings.page = WindowPage::app("tiktok.html");
    settings.visible = visible;
    return settings;
}

// A shell without an access check admits no command, so tests about something else install this
// one first.
bool admit_all(CommandCall const&) { return true; }

// Runs the shell's event loop on its own thread for the length of a test.
class LoopThread {
public:
    // Members are initialised in the order they are declared, so m_thread has to stay the last
    // one: declared before m_code, the thread could store its result and then have it overwritten
    // by -1. The wait makes sure that what a test injects next meets a running loop.
    explicit LoopThread(RecordingShell& shell)
        : m_shell(shell)
        , m_thread([this] { m_code = m_shell.run(); })
    {
        m_shell.wait_until_running();
    }
    // Ends a loop the test left running. The join is needed because destroying a std::thread that
    // is still joinable terminates the process, and it is also what lets a test read the handlers'
    // results afterwards without a lock.
    ~LoopThread()
    {
        m_shell.exit(99);
        m_thread.join();
    }
    int join()
    {
        m_thread.join();
        return m_code;
    }
    std::thread::id id() const { return m_thread.get_id(); }

private:
    RecordingShell& m_shell;
    int m_code = -1;
    std::thread m_thread;
};

}

TEST(HeadlessShell, WindowsKeepTheirCurrentState)
{
    HeadlessShell shell;
    ASSERT_TRUE(shell.create_window(window_settings("main")));
    ASSERT_TRUE(shell.create_window(window_settings("dock-control", true)));
    // A label is unique among open windows; the second create fails and leaves the first window as
    // it was, still hidden and on its page.
    EXPECT_EQ(shell.create_window(window_settings("main")).error().text(), "a window with label main already exists");
    EXPECT_EQ(*shell.is_window_visible("main"), false);
    EXPECT_EQ(*shell.current_url("main"), "vanto://localhost/tiktok.html");

    ASSERT_TRUE(shell.show_window("main"));
    // Focus goes to dock-control first and then to main, so the checks below show that focusing
    // one window takes the focus from the other.
    ASSERT_TRUE(shell.focus_window("dock-control"));
    ASSERT_TRUE(shell.focus_window("main"));
    ASSERT_TRUE(shell.unminimize_window("main"));
    ASSERT_TRUE(shell.eval_script("main", "window.location.reload();"));
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->focused);
    EXPECT_FALSE(shell.window("dock-control")->focused);

    // Hiding a window also takes its focus away, though nothing else was focused in its place.
    ASSERT_TRUE(shell.hide_window("main"));
    EXPECT_FALSE(shell.window("main")->focused);
    ASSERT_TRUE(shell.navigate("main", "http://127.0.0.1:18991/overlay/chat"));
    EXPECT_EQ(*shell.current_url("main"), "http://127.0.0.1:18991/overlay/chat");
    EXPECT_FALSE(shell.navigate("main", "not an address"));
    // Labels come back sorted, not in the order of creation: main was made first but is listed
    // second.
    EXPECT_EQ(shell.window_labels(), (std::vector<std::string> { "dock-control", "main" }));

    ASSERT_TRUE(shell.close_window("main"));
    EXPECT_FALSE(shell.has_window("main"));
    // Each call on a closed window gives the same error. The address handed to navigate is a
    // well-formed one, so the refusal can only be about the window.
    for (auto result : { shell.show_window("main"), shell.hide_window("main"), shell.focus_window("main"),
             shell.unminimize_window("main"), shell.eval_script("main", "1"), shell.navigate("main", "https://ab"),
             shell.close_window("main") })
        EXPECT_EQ(result.error().text(), "window not found: main");
    EXPECT_FALSE(shell.window("main"));
}

TEST(HeadlessShell, KeepsNothingOfTheEventsAndScriptsItIsHanded)
{
    // A whole live of events and reloads through the server's shell leaves its heap where it
    // was: nothing listens, so nothing of them may stay.
    HeadlessShell shell;
    ASSERT_TRUE(shell.create_window(window_settings("main")));
    // Payload and script are built before the first heap reading, so their own memory is counted
    // in both readings and cancels out.
    Json payload = { { "comment", std::string(1'000, 'x') }, { "nickname", "ani" }, { "seq", 7 } };
    std::string script(1'000, ' ');
    auto before = mallinfo2().uordblks;
    // The bound is tight enough to notice small leaks: one byte kept per event would come to
    // 100,000 bytes, above the 65,536 allowed. Keeping the 10,000 scripts would cost about 10 MB.
    for (int index = 0; index < 100'000; ++index) {
        ASSERT_TRUE(shell.emit_event("vanto:tiktok-message", payload));
        if (index % 10 == 0) {
            ASSERT_TRUE(shell.eval_script("main", script));
        }
    }
    auto after = mallinfo2().uordblks;
    // The readings are unsigned, so a heap that shrank would wrap to a huge difference; the
    // condition turns that case into 0.
    EXPECT_LT(after > before ? after - before : 0, 64u * 1024) << "heap grew from " << before << " to " << after;
    // An event name with a space or a quote in it is refused even though nobody listens here, and
    // the error repeats the name.
    EXPECT_EQ(shell.emit_event("bad name'", {}).error().text(), "invalid event name: bad name'");
}

TEST(HeadlessShell, RunEndsWithTheFirstExitCode)
{
    HeadlessShell shell;
    int code = -1;
    // The test does not wait for the loop to start, so the exits below may come before or during
    // run(); the result has to be 3 either way.
    std::thread loop([&] { code = shell.run(); });
    EXPECT_FALSE(shell.exit_code());
    shell.exit(3);
    // A later exit does not replace the code already set.
    shell.exit(4);
    loop.join();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(shell.exit_code(), 3);
    // Told to exit before it runs, the loop ends at once.
    EXPECT_EQ(shell.run(), 3);
}

// A quit a signal asks for, from another thread and also before the loop runs, is handled on the
// loop's own thread by the handler, which decides the exit; without one the loop ends with 0.
TEST(HeadlessShell, AQuitRequestRunsItsHandlerOnTheLoopThread)
{
    HeadlessShell shell;
    std::thread::id handled_on;
    shell.set_quit_request_handler([&] {
        handled_on = std::this_thread::get_id();
        shell.exit(7);
    });
    // No loop runs yet, so the request can only be kept for later; the empty exit code below shows
    // that the handler, which would set 7, has not been called.
    shell.request_quit();
    EXPECT_FALSE(shell.exit_code()) << "handled before the loop ran";
    int code = -1;
    std::thread loop([&] { code = shell.run(); });
    // The id is taken before the join, because a joined std::thread reports an empty id and the
    // comparison below would fail.
    auto const loop_id = loop.get_id();
    loop.join();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(handled_on, loop_id);

    // This shell has no handler. The code still holds 7 from the loop above, so a 0 at the end can
    // only come from this second run.
    HeadlessShell bare;
    std::thread bare_loop([&] { code = bare.run(); });
    bare.request_quit();
    bare_loop.join();
    EXPECT_EQ(code, 0);
}

TEST(HeadlessShell, NobodyAnswersSoEveryQuestionIsNoAndTheProcessIsTheOnlyInstance)
{
    HeadlessShell shell;
    EXPECT_EQ(shell.ask_yes_no("VANTO Vovodu Zozurez", "Keluar?"), MessageBoxAnswer::No);
    EXPECT_EQ(shell.register_single_instance("com.vanto.stream-overlay"), SingleInstanceRole::Primary);
    ASSERT_TRUE(shell.create_tray({ "main", std::nullopt, "VANTO", { { "quit", "Keluar" } }, false }));
    EXPECT_EQ(shell.tray()->tooltip, "VANTO");
    // One shell holds one tray. The refusal is about the tray made above, whose tooltip was read
    // just before.
    EXPECT_EQ(shell.create_tray({}).error().text(), "the tray icon exists already");
}

TEST(RecordingShell, WindowsKeepTheirStateAndEveryCallIsRecorded)
{
    RecordingShell shell(app_info());
    ASSERT_TRUE(shell.create_window(window_settings("main")));
    EXPECT_FALSE(shell.create_window(window_settings("main")));
    EXPECT_EQ(*shell.is_window_visible("main"), false);
    EXPECT_EQ(*shell.current_url("main"), "vanto://localhost/tiktok.html");

    // Minimises the window as a user would, so that unminimize_window has something to undo;
    // injected events are not part of the recorded calls.
    ASSERT_TRUE(shell.inject_minimize("main"));
    ASSERT_TRUE(shell.show_window("main"));
    ASSERT_TRUE(shell.unminimize_window("main"));
    ASSERT_TRUE(shell.focus_window("main"));
    ASSERT_TRUE(shell.eval_script("main", "window.location.reload();"));
    // This is a copy of the window's state at this moment; the hide and navigate below do not
    // change it.
    auto state = *shell.window("main");
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.focused);
    EXPECT_FALSE(state.minimized);
    EXPECT_EQ(state.scripts, std::vector<std::string> { "window.location.reload();" });

    ASSERT_TRUE(shell.hide_window("main"));
    EXPECT_EQ(*shell.is_window_visible("main"), false);
    ASSERT_TRUE(shell.navigate("main", "http://127.0.0.1:18991/overlay/chat"));
    EXPECT_EQ(*shell.current_url("main"), "http://127.0.0.1:18991/overlay/chat");
    EXPECT_FALSE(shell.navigate("main", "not an address"));

    // The list holds only calls that changed something or ran a script. The refused second create,
    // the navigation to a bad address, the injected minimise and the reads of visibility and
    // address leave no entry. The third field carries the detail, such as "hidden" for a window
    // created invisible.
    std::vector<RecordedCall> expected = {
        { "create_window", "main", "hidden" },
        { "show_window", "main", "" },
        { "unminimize_window", "main", "" },
        { "focus_window", "main", "" },
        { "eval_script", "main", "window.location.reload();" },
        { "hide_window", "main", "" },
        { "navigate", "main", "http://127.0.0.1:18991/overlay/chat" },
    };
    EXPECT_EQ(shell.calls(), expected);

    ASSERT_TRUE(shell.close_window("main"));
    EXPECT_FALSE(shell.has_window("main"));
    for (auto result : { shell.show_window("main"), shell.hide_window("main"), shell.focus_window("main"),
             shell.eval_script("main", "1"), shell.close_window("main") })
        EXPECT_EQ(result.error().text(), "window not found: main");
}

TEST(RecordingShell, ACancelledCloseRequestKeepsTheWindow)
{
    RecordingShell shell(app_info());
    ASSERT_TRUE(shell.create_window(window_settings("main", true)));
    ASSERT_TRUE(shell.create_window(window_settings("other", true)));
    // The handler decides per window: main is hidden and its close prevented, so it lives on
    // invisibly, while any other window is let go and removed by the shell.
    shell.set_close_request_handler([&](std::string const& label) {
        if (label != "main")
            return CloseDecision::Allow;
        (void)shell.hide_window(label);
        return CloseDecision::Prevent;
    });
    EXPECT_EQ(shell.inject_close_request("main"), CloseDecision::Prevent);
    ASSERT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.window("main")->visible);

    EXPECT_EQ(shell.inject_close_request("other"), CloseDecision::Allow);
    EXPECT_FALSE(shell.has_window("other"));
    // With no window of that label there is nothing to decide, so the result is empty instead of
    // Allow or Prevent.
    EXPECT_FALSE(shell.inject_close_request("nothing"));
}

TEST(RecordingShell, InjectedEventsReachTheHandlersOnTheLoopThread)
{
    RecordingShell shell(app_info());
    ASSERT_TRUE(
        shell.create_tray({ "main", std::nullopt, "VANTO", { { "show", "Tampilkan" }, { "quit", "Keluar" } }, false }));
    // Both vectors are filled on the loop thread without a lock. That holds only because they are
    // read after the inner block, where the LoopThread destructor has joined the thread.
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    shell.set_tray_handler([&](TrayEvent const& event) {
        seen.push_back(event.kind == TrayEvent::Kind::LeftClick ? "click" : event.item_id);
        threads.push_back(std::this_thread::get_id());
    });
    shell.set_second_instance_handler([&](std::vector<std::string> const& arguments) {
        seen.push_back("second:" + arguments.at(0));
        threads.push_back(std::this_thread::get_id());
    });

    std::thread::id loop_id;
    {
        // The block ends with exit(99) and a join, so the three injected events have to be
        // handled, in order, before that exit takes effect.
        LoopThread loop(shell);
        loop_id = loop.id();
        shell.inject_tray_click();
        shell.inject_tray_menu_item("show");
        shell.inject_second_launch({ "vanto" });
    }
    EXPECT_EQ(seen, (std::vector<std::string> { "click", "show", "second:vanto" }));
    for (auto id : threads)
        EXPECT_EQ(id, loop_id);
}

TEST(RecordingShell, QuitAsksAndTheLoopEndsWithTheExitCode)
{
    RecordingShell shell(app_info());
    ASSERT_TRUE(shell.create_tray({ "main", std::nullopt, "VANTO", { { "quit", "Keluar" } }, false }));
    // A click on the quit item does not end the loop by itself; only a Yes to the question does.
    shell.set_tray_handler([&](TrayEvent const& event) {
        if (event.item_id == "quit" && shell.ask_yes_no("VANTO Vovodu Zozurez", "Keluar?") == MessageBoxAnswer::Yes)
            shell.exit(0);
    });
    // Answers are used up in the order they are queued: the first quit gets No and the loop goes
    // on, the second gets Yes and ends it.
    shell.queue_answer(MessageBoxAnswer::No);
    shell.queue_answer(MessageBoxAnswer::Yes);

    int code = -1;
    // The test never calls exit itself, so the 0 at the end can only come from the handler after
    // the Yes.
    std::thread loop([&] { code = shell.run(); });
    shell.wait_until_running();
    shell.inject_tray_menu_item("quit");
    EXPECT_FALSE(shell.exit_code());
    shell.inject_tray_menu_item("quit");
    loop.join();
    EXPECT_EQ(code, 0);
    // ASSERT is used for the count because the lines below index into the list, which would be
    // undefined on a shorter one.
    ASSERT_EQ(shell.questions().size(), 2u);
    EXPECT_EQ(shell.questions()[0].answer, MessageBoxAnswer::No);
    EXPECT_EQ(shell.questions()[1].title, "VANTO Vovodu Zozurez");
}

TEST(RecordingShell, EventsReachOnlyPagesThatListenWithThePayloadAsData)
{
    RecordingShell shell(app_info());
    shell.set_access_check(admit_all);
    ASSERT_TRUE(shell.create_window(window_settings("main")));
    ASSERT_TRUE(shell.create_window(window_settings("dock-control")));

    // The reply to a listen command is the listener's id, which the page must hand back to stop
    // listening, as done further down.
    auto listener = shell.invoke_command("main", SHELL_EVENT_LISTEN, { { "event", "vanto:tiktok-message" } });
    ASSERT_TRUE(listener);
    // Pasted into a script as text, this message would close a string and run code. It has to
    // arrive equal to what was sent, and no script may be recorded for the window.
    Json payload = { { "message", "\");alert(1);//" }, { "seq", 7 } };
    ASSERT_TRUE(shell.emit_event("vanto:tiktok-message", payload));
    ASSERT_TRUE(shell.emit_event("vanto:tiktok-join", { { "username", "a" } }));

    auto events = shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, payload);
    EXPECT_EQ(events[0].delivered_to, std::vector<std::string> { "main" });
    // An event nobody listens to is still recorded, with an empty list of receivers.
    EXPECT_TRUE(events[1].delivered_to.empty());
    EXPECT_TRUE(shell.window("main")->scripts.empty());

    ASSERT_TRUE(shell.invoke_command(
        "main", SHELL_EVENT_UNLISTEN, { { "event", "vanto:tiktok-message" }, { "eventId", *listener } }));
    ASSERT_TRUE(shell.emit_event("vanto:tiktok-message", payload));
    EXPECT_TRUE(shell.events().back().delivered_to.empty());

    // A new page starts without listeners.
    ASSERT_TRUE(shell.invoke_command("main", SHELL_EVENT_LISTEN, { { "event", "vanto:tiktok-join" } }));
    ASSERT_TRUE(shell.navigate("main", "vanto://localhost/dashboard.html"));
    ASSERT_TRUE(shell.emit_event("vanto:tiktok-join", {}));
    EXPECT_TRUE(shell.events().back().delivered_to.empty());

    EXPECT_FALSE(shell.emit_event("bad name'", {}));
    // Listening applies a name check as well, so a name with quotes or brackets is refused before
    // it can be registered.
    EXPECT_FALSE(shell.invoke_command("main", SHELL_EVENT_LISTEN, { { "event", "x\");" } }));
}

TEST(RecordingShell, TheBridgeChecksFirstAndReportsWindowAndTopLevelOrigin)
{
    RecordingShell shell(app_info());
    ASSERT_TRUE(shell.create_window(window_settings("main")));

    // Without an access check nothing is admitted.
    EXPECT_EQ(shell.invoke_command("main", "get_app_state"),
        CommandReply(std::unexpected("Command get_app_state not allowed by ACL")));

    std::vector<CommandCall> checked;
    // The check sees a call before the handler does and its answer is final: "refused" never gets
    // as far as the handler, and the page is told the command is not allowed.
    shell.set_access_check([&](CommandCall const& call) {
        checked.push_back(call);
        return call.command != "refused";
    });
    shell.set_command_handler([](CommandCall const& call, CommandResponder const& responder) {
        if (call.command == "throws")
            throw std::runtime_error("boom");
        if (call.command == "later") {
            // The responder is captured by value, so this copy outlives the handler's return. The
            // handler says Yes without having answered, and invoke_command still has to come back
            // with 42 from the other thread.
            std::thread([responder] { responder.resolve(42); }).detach();
            return CommandHandled::Yes;
        }
        // No means that the handler does not know the command, which the page sees as "not found"
        // and not as "not allowed".
        if (call.command != "echo")
            return CommandHandled::No;
        responder.resolve(call.arguments);
        // Only the first answer counts; the page gets its arguments back and this text is dropped.
        responder.resolve("ignored second answer");
        return CommandHandled::Yes;
    });

    EXPECT_EQ(
        shell.invoke_command("main", "echo", { { "sessionId", "x" } }), CommandReply(Json { { "sessionId", "x" } }));
    EXPECT_EQ(
        shell.invoke_command("main", "refused"), CommandReply(std::unexpected("Command refused not allowed by ACL")));
    EXPECT_EQ(shell.invoke_command("main", "unknown"), CommandReply(std::unexpected("Command unknown not found")));
    EXPECT_EQ(shell.invoke_command("main", "throws"), CommandReply(std::unexpected(COMMAND_THREW_TEXT)));
    EXPECT_EQ(shell.invoke_command("main", "later"), CommandReply(42));
    // The name looks like an order to the shell, but it is treated as any other command: admitted
    // by the check, unknown to the handler, and the window stays open.
    EXPECT_EQ(shell.invoke_command("main", "shell:window|close"),
        CommandReply(std::unexpected("Command shell:window|close not found")));
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.invoke_command("nowindow", "echo"));

    ASSERT_FALSE(checked.empty());
    // The first checked call is the echo. The get_app_state call came before the check was
    // installed and so is not in the list.
    EXPECT_EQ(checked.front().window_label, "main");
    EXPECT_EQ(checked.front().origin, (PageOrigin { PageOrigin::Kind::Local, "vanto://localhost/tiktok.html" }));
    // The origin is worked out for each call from the window's current address, so the same window
    // turns from Local to Remote once it has navigated away.
    ASSERT_TRUE(shell.navigate("main", "http://localhost:3000/tiktok"));
    (void)shell.invoke_command("main", "echo");
    EXPECT_EQ(checked.back().origin, (PageOrigin { PageOrigin::Kind::Remote, "http://localhost:3000/tiktok" }));
}

TEST(RecordingShell, CommandsAnsweredWhileTheLoopRuns)
{
    RecordingShell shell(app_info());
    shell.set_access_check(admit_all);
    ASSERT_TRUE(shell.create_window(window_settings("main")));
    // Written on the loop thread and read on the test's thread, hence atomic.
    std::atomic<bool> on_loop = false;
    std::thread::id loop_id;
    shell.set_command_handler([&](CommandCall const&, CommandResponder const& responder) {
        on_loop = std::this_thread::get_id() == loop_id;
        responder.resolve(nullptr);
        return CommandHandled::Yes;
    });
    // Declared after what the handler uses, so it is destroyed first: the loop is joined before
    // on_loop and loop_id go away. The id is set before the command is sent, so the handler
    // compares with the right one.
    LoopThread loop(shell);
    loop_id = loop.id();
    EXPECT_TRUE(shell.invoke_command("main", "anything"));
    EXPECT_TRUE(on_loop);
}

TEST(RecordingShell, OpensOnlyHttpAndHttpsAddresses)
{
    RecordingShell shell(app_info());
    struct Case {
        char const* url;
        bool opens;
    };
    for (auto [url, opens] : std::initializer_list<Case> {
             { "https://ab", true },
             { "http://example.com/path?q=1", true },
             { "https://a", false },
             { "https://", false },
             { "https://-x", false },
             { "mailto:ab", false },
             { "tel:12", false },
             { "file:///etc/passwd", false },
             { "javascript:alert(1)", false },
             { "HTTPS://example.com", false },
             { "https://example.com/a b", false },
             { "https://example.com/\n--flag", false },
             { " https://example.com", false },
         }) {
        auto opened = shell.open_url(url);
        EXPECT_EQ(opened.has_value(), opens) << url;
        if (!opens) {
            EXPECT_EQ(opened.error().text(), OPEN_URL_REFUSED_TEXT) << url;
        }
    }
    // Refused addresses leave no trace here; the two that opened are listed in order.
    EXPECT_EQ(shell.opened_urls(), (std::vector<std::string> { "https://ab", "http://example.com/path?q=1" }));
}

TEST(RecordingShell, ServesTheAssetSchemeThroughItsResolver)
{
    RecordingShell shell(app_info());
    // Before a resolver is set, even a well-formed address of the shell's scheme yields nothing.
    EXPECT_FALSE(shell.fetch_asset("vanto://localhost/tiktok.html"));
    std::vector<std::string> asked;
    // The resolver gets the path alone: for "/tiktok.html?x=1#top" it is asked for "/tiktok.html".
    // An empty result means that there is no such asset.
    shell.set_asset_resolver([&](std::string_view path) -> std::optional<AssetResponse> {
        asked.emplace_back(path);
        if (path != "/tiktok.html")
            return std::nullopt;
        return AssetResponse { { 'o', 'k' }, mime_type_for_path(path) };
    });
    auto page = shell.fetch_asset("vanto://localhost/tiktok.html?x=1#top");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_FALSE(shell.fetch_asset("vanto://localhost/missing"));
    EXPECT_FALSE(shell.fetch_asset("http://localhost/tiktok.html"));
    // The http address is missing from the list because it is turned away by its scheme, before
    // the resolver is asked.
    EXPECT_EQ(asked, (std::vector<std::string> { "/tiktok.html", "/missing" }));
}

TEST(RecordingShell, SingleInstanceRoleIsScripted)
{
    RecordingShell shell(app_info());
    EXPECT_EQ(shell.register_single_instance("com.vanto.stream-overlay"), SingleInstanceRole::Primary);
    shell.set_single_instance_role(SingleInstanceRole::Secondary);
    // The role can be changed between calls, and each registration reports the one set at that
    // time.
    EXPECT_EQ(shell.register_single_instance("com.vanto.stream-overlay"), SingleInstanceRole::Secondary);
}

TEST(RecordingShell, AThrowingCommandGivesThePageAFixedTextAndTheLogItsType)
{
    RecordingShell shell(app_info());
    ASSERT_TRUE(shell.create_window(window_settings("main")));
    shell.set_access_check([](CommandCall const&) { return true; });
    // The handler throws once with a standard exception and once with a plain int, so the shell
    // has to catch more than std::exception.
    shell.set_command_handler([](CommandCall const& call, CommandResponder const&) -> CommandHandled {
        if (call.command == "throws_text")
            throw std::runtime_error("key gsk_secret in the text");
        if (call.command == "throws_other")
            throw 7;
        return CommandHandled::No;
    });

    // Before a log is set the page still gets its answer.
    EXPECT_EQ(shell.invoke_command("main", "throws_text"), CommandReply(std::unexpected(COMMAND_THREW_TEXT)));

    std::vector<std::string> lines;
    shell.set_log([&](std::string const& line) { lines.push_back(line); });
    struct Case {
        char const* command;
        char const* line;
    };
    for (auto [command, line] : std::initializer_list<Case> {
             { "throws_text", "command throws_text failed: std::runtime_error thrown" },
             { "throws_other", "command throws_other failed: int thrown" },
         }) {
        EXPECT_EQ(shell.invoke_command("main", command), CommandReply(std::unexpected(COMMAND_THREW_TEXT))) << command;
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was logged.
        ASSERT_FALSE(lines.empty()) << command;
        EXPECT_EQ(lines.back(), line);
    }
    // One line per throw since the log was set; the throw before it is not logged afterwards. The
    // lines give the type only, so the exception's text must not appear in them.
    EXPECT_EQ(lines.size(), 2u);
    for (auto const& line : lines)
        EXPECT_EQ(line.find("gsk_secret"), std::string::npos) << line;
}

// A window's load notice can reach the shell after its new page has listened, so the listeners
// of the document before are replaced by the new document's first listener, not by the notice.
TEST(EventListeners, ANewDocumentsFirstListenerReplacesThoseOfTheDocumentBefore)
{
    EventListeners listeners;
    // Returns the ids listening in main only, in the order they were added, and an empty list when
    // main has no listener for the event.
    auto ids_of = [&](std::string const& event) {
        std::vector<std::uint64_t> ids;
        for (auto const& target : listeners.targets(event))
            if (target.window_label == "main")
                ids = target.listener_ids;
        return ids;
    };
    auto first = listeners.listen("main", "vanto:test", "document-a");
    auto second = listeners.listen("main", "vanto:test", "document-a");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(listeners.listen("dock-control", "vanto:test", "document-c"));
    EXPECT_EQ(ids_of("vanto:test"), (std::vector<std::uint64_t> { *first, *second }));

    // document-b is new to main, so both ids of document-a go and one remains. Had it named
    // document-a again, there would be three.
    auto reloaded = listeners.listen("main", "vanto:test", "document-b");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(ids_of("vanto:test"), (std::vector<std::uint64_t> { *reloaded }));
    // Targets are grouped by window: one entry for main and one for dock-control, however many ids
    // each holds.
    EXPECT_EQ(listeners.targets("vanto:test").size(), 2U) << "other windows keep their listeners";

    // A page that does not name its document adds to what is there.
    auto unnamed = listeners.listen("main", "vanto:test");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(ids_of("vanto:test"), (std::vector<std::uint64_t> { *reloaded, *unnamed }));
}

TEST(PageOrigin, OnlyTheShellsOwnSchemeAndHostAreLocal)
{
    struct Case {
        char const* url;
        bool local;
    };
    // The parsed host decides, not the look of the text. In "evil@localhost" the part before the @
    // is user info and the host is localhost, so it is local; in "localhost@evil" the host is
    // evil. An empty port is accepted but any written one is not, even 0, and "%6Cocalhost" is not
    // decoded into localhost.
    for (auto [url, local] : std::initializer_list<Case> {
             { "vanto://localhost/tiktok.html", true },
             { "VANTO://LOCALHOST/dock-dialog.html?autostart=1", true },
             { "vanto://localhost", true },
             { "vanto://localhost:1/tiktok.html", false },
             { "vanto://localhost.evil/tiktok.html", false },
             { "vanto://evil@localhost/tiktok.html", true },
             { "vanto://localhost@evil/tiktok.html", false },
             { "vanto://localhost./tiktok.html", false },
             { "vanto://%6Cocalhost/tiktok.html", false },
             { "vanto://localhost:0/tiktok.html", false },
             { "vanto://localhost:/tiktok.html", true },
             { "vanto://a@b@localhost/tiktok.html", false },
             { "vanto://evil:1@localhost/tiktok.html", true },
             { "vanto://localhost/tiktok.html#a|b", false },
             { "vanto:localhost/tiktok.html", false },
             { "http://vanto.localhost/tiktok.html", false },
             { "http://localhost/tiktok.html", false },
             { "file:///tmp/splashscreen.html", false },
             { "about:blank", false },
             { "", false },
         })
        EXPECT_EQ(page_origin_of(url).is_local(), local) << url;
}

TEST(ParsePageUrl, SplitsAndNormalisesAddresses)
{
    // One address shows several rules: scheme and host are lowered, user and password are dropped,
    // and port 80 becomes empty because it is the default for http.
    auto parsed = parse_page_url("HTTP://User:Pw@LocalHost:80/a/b?c=d#e");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "http");
    EXPECT_EQ(parsed->host, "localhost");
    EXPECT_EQ(parsed->port, "");
    EXPECT_EQ(parsed->path, "/a/b");
    EXPECT_EQ(parsed->query, "c=d");
    EXPECT_EQ(parsed->fragment, "e");
    // An IPv6 host keeps its brackets, so the colons inside it are not taken for the start of the
    // port.
    EXPECT_EQ(parse_page_url("https://[::1]:18991")->host, "[::1]");
    EXPECT_EQ(parse_page_url("https://[::1]:18991")->path, "/");
    // The port is read as a number, so its leading zero disappears.
    EXPECT_EQ(parse_page_url("http://127.0.0.1:018991/")->port, "18991");
    for (auto bad : { "", "no-scheme", "1http://x/", "http://host:port/", "http://a b/", "http://[::1/" })
        EXPECT_FALSE(parse_page_url(bad)) << bad;
}

TEST(ParsePageUrl, ReadsOnlyWhatRfc3986Reads)
{
    struct Case {
        char const* url;
        std::optional<ParsedUrl> parsed;
    };
    // Builds the expected parts of an address that has a "//" authority, which is true of every
    // accepted case in the table; query and fragment are empty unless given.
    auto parts = [](char const* scheme, char const* host, char const* port, char const* path, char const* query = "",
                     char const* fragment = "") {
        return ParsedUrl { scheme, true, host, port, path, query, fragment };
    };
    // Port 0443 is read as 443 and then dropped as the default of https, while http keeps 443. The
    // largest port accepted is 65535; 65536 is refused, and the twenty-digit one must not wrap
    // round into range. Dot segments such as "/a/./b" and escapes in the host stay as written.
    Case const cases[] = {
        { "HtTpS://EXAMPLE.com.:0443/a/./b?Q=1#F", parts("https", "example.com.", "", "/a/./b", "Q=1", "F") },
        { "http://[2001:DB8::1]:8080", parts("http", "[2001:db8::1]", "8080", "/") },
        { "http://127.0.0.1:65535/", parts("http", "127.0.0.1", "65535", "/") },
        { "ws://h:80/x", parts("ws", "h", "", "/x") },
        { "wss://h:443/x", parts("wss", "h", "", "/x") },
        { "http://h:443/x", parts("http", "h", "443", "/x") },
        { "http://%65xample.com/", parts("http", "%65xample.com", "", "/") },
        { "http://u:p@h:/p?#", parts("http", "h", "", "/p") },
        { "http://h/%zz", std::nullopt },
        { "http://h:65536/", std::nullopt },
        { "http://h:99999999999999999999/", std::nullopt },
        { "http://h:80a/", std::nullopt },
        { "http://a:b:c/", std::nullopt },
        { "http://a@b@c/", std::nullopt },
        { "http://x@evil.com@good.com/", std::nullopt },
        { "http://h/a#b#c", std::nullopt },
        { "http://h/a[b]", std::nullopt },
        { "http://h/\xC3\xA9", std::nullopt },
        { "http://[::1%25eth0]/", std::nullopt },
    };
    for (auto const& [url, expected] : cases) {
        auto parsed = parse_page_url(url);
        // Both sides must agree on whether the address was read at all; after that, one test of
        // parsed is enough to dereference both.
        ASSERT_EQ(parsed.has_value(), expected.has_value()) << url;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->scheme, expected->scheme) << url;
        EXPECT_EQ(parsed->has_authority, expected->has_authority) << url;
        EXPECT_EQ(parsed->host, expected->host) << url;
        EXPECT_EQ(parsed->port, expected->port) << url;
        EXPECT_EQ(parsed->path, expected->path) << url;
        EXPECT_EQ(parsed->query, expected->query) << url;
        EXPECT_EQ(parsed->fragment, expected->fragment) << url;
    }
    // Without "//" there is no host to read, and what follows the scheme is the path.
    auto opaque = parse_page_url("about:blank");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->has_authority);
    EXPECT_EQ(opaque->path, "blank");
}

TEST(MimeType, FollowsTheExtension)
{
    EXPECT_EQ(mime_type_for_path("/tiktok.html"), "text/html");
    EXPECT_EQ(mime_type_for_path("/_next/static/chunks/a.js"), "text/javascript");
    // The extension is compared without regard to case.
    EXPECT_EQ(mime_type_for_path("/sound/gift_alert.MP3"), "audio/mpeg");
    EXPECT_EQ(mime_type_for_path("/gift-icons/rose.webp"), "image/webp");
    EXPECT_EQ(mime_type_for_path("/no-extension"), "application/octet-stream");
    // Only a dot in the last part of the path starts an extension; the one in "dir.d" does not, so
    // the general type is given.
    EXPECT_EQ(mime_type_for_path("/dir.d/file"), "application/octet-stream");
}
