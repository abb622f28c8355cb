/*
 * Plays a desktop shell in memory and keeps a log of what was asked of it. An operation goes to
 * m_backend first and is logged once that succeeds, while the inject methods play the user's side
 * by running the installed handlers. on_loop carries that work to the thread inside run(), or runs
 * it in place when no loop is active, so tests work either way. m_mutex guards the log, the window
 * records, the handlers and the task queue. Handlers are copied out under it and called after it
 * is released, because they may call back into the shell.
 */
#include "fakes/recording_shell.hpp"

#include "platform/shell/page_url.hpp"
#include "platform/shell/shell_operations.hpp"

#include <fmt/format.h>
#include <future>

namespace vanto::fakes {

namespace {

std::string missing_window_text(std::string_view label) { return fmt::format("window not found: {}", label); }

}

RecordingShell::RecordingShell(ShellAppInfo app_info)
    : m_app_info(std::move(app_info))
{
}

RecordingShell::~RecordingShell() = default;

// Takes m_mutex itself, so methods that already hold the lock append to m_calls directly instead
// of calling this.
void RecordingShell::record(std::string operation, std::string_view label, std::string detail)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ std::move(operation), std::string(label), std::move(detail) });
}

Result<void> RecordingShell::create_window(WindowSettings const& settings)
{
    std::lock_guard lock(m_mutex);
    // TRY leaves the method on failure, so a window the backend refuses gets neither a record nor
    // a log entry.
    TRY(m_backend.create_window(settings));
    // Assigning an empty record clears scripts and flags left under the same label, so a window
    // created again starts fresh.
    m_window_records[settings.label] = {};
    m_calls.push_back({ "create_window", settings.label, settings.visible ? "visible" : "hidden" });
    return {};
}

bool RecordingShell::has_window(std::string_view label) const { return m_backend.has_window(label); }

Result<void> RecordingShell::show_window(std::string_view label)
{
    TRY(m_backend.show_window(label));
    record("show_window", label);
    return {};
}

Result<void> RecordingShell::hide_window(std::string_view label)
{
    TRY(m_backend.hide_window(label));
    record("hide_window", label);
    return {};
}

Result<void> RecordingShell::focus_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    TRY(m_backend.focus_window(label));
    // This clears the mark set by inject_minimize. Until then window() reports the window as
    // unfocused, whatever the backend says.
    m_window_records[std::string(label)].lost_focus = false;
    m_calls.push_back({ "focus_window", std::string(label), {} });
    return {};
}

Result<void> RecordingShell::unminimize_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    TRY(m_backend.unminimize_window(label));
    // Only the minimized flag is cleared. A window that was minimized and restored stays unfocused
    // in window() until focus_window is called.
    m_window_records[std::string(label)].minimized = false;
    m_calls.push_back({ "unminimize_window", std::string(label), {} });
    return {};
}

Result<bool> RecordingShell::is_window_visible(std::string_view label) const
{
    return m_backend.is_window_visible(label);
}

Result<void> RecordingShell::close_window(std::string_view label)
{
    {
        std::lock_guard lock(m_mutex);
        TRY(m_backend.close_window(label));
        // The window's scripts go with its record, but its entries in m_calls remain, so a test
        // can still check what happened before the close.
        m_window_records.erase(std::string(label));
        m_calls.push_back({ "close_window", std::string(label), {} });
    }
    // Done after the lock is released and only for a window that really closed; a failed close has
    // already returned and keeps its listeners.
    m_listeners.forget_window(std::string(label));
    return {};
}

Result<void> RecordingShell::eval_script(std::string_view label, std::string_view script)
{
    std::lock_guard lock(m_mutex);
    TRY(m_backend.eval_script(label, script));
    m_window_records[std::string(label)].scripts.emplace_back(script);
    m_calls.push_back({ "eval_script", std::string(label), std::string(script) });
    return {};
}

Result<std::string> RecordingShell::current_url(std::string_view label) const { return m_backend.current_url(label); }

// Logs the call without running the body or checking that the window exists. The time limit is not
// applied, so a held answer waits until answer_page_calls.
void RecordingShell::call_page(
    std::string_view label, std::string_view body, std::chrono::milliseconds, std::function<void()> done)
{
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ "call_page", std::string(label), std::string(body) });
        if (m_holding_page_answers) {
            m_held_page_answers.push_back(std::move(done));
            return;
        }
    }
    // Called outside the lock because the callback may use the shell again.
    done();
}

void RecordingShell::hold_page_answers()
{
    // The flag stays set: answer_page_calls releases what is waiting, and calls made after it are
    // held again.
    std::lock_guard lock(m_mutex);
    m_holding_page_answers = true;
}

void RecordingShell::answer_page_calls()
{
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the queue under the lock and lets the answers run without it, in order
        // of arrival. A page call made by one of them lands in the new queue and waits for the
        // next round.
        answers.swap(m_held_page_answers);
    }
    for (auto& answer : answers)
        answer();
}

Result<void> RecordingShell::navigate(std::string_view label, std::string_view url)
{
    TRY(m_backend.navigate(label, url));
    record("navigate", label, std::string(url));
    // A new page brings its own listeners.
    m_listeners.forget_window(std::string(label));
    return {};
}

void RecordingShell::set_close_request_handler(CloseRequestHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_close_handler = std::move(handler);
}

Result<void> RecordingShell::emit_event(std::string_view event, Json const& payload)
{
    TRY(m_backend.emit_event(event, payload));
    RecordedEvent recorded { std::string(event), payload, {} };
    for (auto const& target : m_listeners.targets(std::string(event))) {
        // A listener whose window no longer exists is skipped, so delivered_to names windows that
        // were open at this moment. An event without listeners is still recorded, with an empty
        // list.
        if (m_backend.has_window(target.window_label))
            recorded.delivered_to.push_back(target.window_label);
    }
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(recorded));
    m_calls.push_back({ "emit_event", {}, std::string(event) });
    return {};
}

void RecordingShell::set_access_check(AccessCheck check) { m_bridge.set_access_check(std::move(check)); }

void RecordingShell::set_large_commands(std::vector<LargeCommand> commands)
{
    m_bridge.set_large_commands(std::move(commands));
}

void RecordingShell::set_command_handler(CommandHandler handler) { m_bridge.set_command_handler(std::move(handler)); }

void RecordingShell::set_log(ShellLog log) { m_bridge.set_log(std::move(log)); }

void RecordingShell::set_asset_resolver(AssetResolver resolver)
{
    std::lock_guard lock(m_mutex);
    m_asset_resolver = std::move(resolver);
}

Result<void> RecordingShell::create_tray(TrayConfig const& config)
{
    TRY(m_backend.create_tray(config));
    record("create_tray", {}, config.id);
    return {};
}

void RecordingShell::set_tray_handler(TrayHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_tray_handler = std::move(handler);
}

MessageBoxAnswer RecordingShell::ask_yes_no(std::string_view title, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    // Queued answers are used first in, first out. With none left the answer is No, so a question
    // the test did not prepare for neither blocks nor confirms anything.
    auto answer = MessageBoxAnswer::No;
    if (!m_answers.empty()) {
        answer = m_answers.front();
        m_answers.pop_front();
    }
    m_questions.push_back({ std::string(title), std::string(text), answer });
    m_calls.push_back({ "ask_yes_no", {}, std::string(text) });
    return answer;
}

void RecordingShell::show_error(std::string_view, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ "show_error", {}, std::string(text) });
}

Result<SingleInstanceRole> RecordingShell::register_single_instance(std::string_view identifier)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ "register_single_instance", {}, std::string(identifier) });
    // The role is whatever set_single_instance_role chose; the identifier is logged but does not
    // affect it.
    return m_single_instance_role;
}

void RecordingShell::set_second_instance_handler(SecondInstanceHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_second_instance_handler = std::move(handler);
}

Result<void> RecordingShell::open_url(std::string_view url)
{
    // An address the backend refuses never reaches m_opened_urls.
    TRY(m_backend.open_url(url));
    std::lock_guard lock(m_mutex);
    m_opened_urls.emplace_back(url);
    m_calls.push_back({ "open_url", {}, std::string(url) });
    return {};
}

// Runs queued tasks on the calling thread until exit is requested and the queue is empty, then
// returns the backend's exit code.
int RecordingShell::run()
{
    {
        std::unique_lock lock(m_mutex);
        m_calls.push_back({ "run", {}, {} });
        m_running = true;
        // on_loop compares against this id to tell whether it is already on the loop.
        m_loop_thread = std::this_thread::get_id();
        m_condition.notify_all();
        while (true) {
            m_condition.wait(lock, [this] { return m_exit_requested || !m_tasks.empty(); });
            // The wait ends for a task or for an exit, so an empty queue here means exit. Tasks
            // queued before it still run first, which matters because their callers are blocked
            // waiting for them.
            if (m_tasks.empty())
                break;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // The task runs unlocked, since the injected work locks m_mutex itself and other
            // threads must be able to queue more.
            lock.unlock();
            task();
            lock.lock();
        }
        // Cleared under the same lock as the last look at the queue, so no thread can add a task
        // that nobody would run.
        m_running = false;
        m_loop_thread = {};
        m_condition.notify_all();
    }
    // The backend has been told to exit and answers its code at once.
    return m_backend.run();
}

void RecordingShell::exit(int code)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ "exit", {}, std::to_string(code) });
    // The backend gets its code before the flag lets the loop end, since run() asks the backend
    // for that code as its last step. An exit requested before run() makes it return once the
    // queue is empty.
    m_backend.exit(code);
    m_exit_requested = true;
    m_condition.notify_all();
}

// Runs the task to its end before returning, whichever thread it runs on. An exception it throws
// is held by the packaged task and rethrown here by get(), so it does not break the loop.
void RecordingShell::on_loop(std::function<void()> task)
{
    std::packaged_task<void()> packaged(std::move(task));
    auto done = packaged.get_future();
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        // On the loop thread itself the task must run in place: queued, it would wait for a loop
        // that is waiting for it.
        if (m_running && std::this_thread::get_id() != m_loop_thread) {
            // Capturing the local by reference is sound because this method does not return before
            // done.get() has seen the task finish.
            m_tasks.emplace_back([&packaged] { packaged(); });
            m_condition.notify_all();
            queued = true;
        }
    }
    if (!queued)
        packaged();
    done.get();
}

std::optional<RecordedWindow> RecordingShell::window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto state = m_backend.window(label);
    if (!state)
        return std::nullopt;
    // The minimized flag and the scripts start as placeholders, because the backend's state does
    // not supply them; they come from the shell's own record below.
    RecordedWindow window { state->settings, state->url, state->visible, state->focused, false, {} };
    if (auto found = m_window_records.find(label); found != m_window_records.end()) {
        window.scripts = found->second.scripts;
        window.minimized = found->second.minimized;
        // Both sides must agree: the backend says which window was focused, and lost_focus takes
        // that away after a minimize.
        window.focused = window.focused && !found->second.lost_focus;
    }
    return window;
}

std::vector<std::string> RecordingShell::window_labels() const { return m_backend.window_labels(); }

std::vector<RecordedCall> RecordingShell::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<RecordedEvent> RecordingShell::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> RecordingShell::opened_urls() const
{
    std::lock_guard lock(m_mutex);
    return m_opened_urls;
}

std::vector<RecordedQuestion> RecordingShell::questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

std::optional<TrayConfig> RecordingShell::tray() const { return m_backend.tray(); }

std::optional<int> RecordingShell::exit_code() const { return m_backend.exit_code(); }

void RecordingShell::wait_until_running() const
{
    std::unique_lock lock(m_mutex);
    // A requested exit ends the wait too, so a thread arriving after the loop has finished does
    // not hang. Returning therefore does not prove that the loop is still running.
    m_condition.wait(lock, [this] { return m_running || m_exit_requested; });
}

void RecordingShell::queue_answer(MessageBoxAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(answer);
}

void RecordingShell::set_single_instance_role(SingleInstanceRole role)
{
    std::lock_guard lock(m_mutex);
    m_single_instance_role = role;
}

Result<CloseDecision> RecordingShell::inject_close_request(std::string_view label)
{
    std::string owned_label(label);
    // Starts as the failure and is overwritten once a decision is made, so the early return for a
    // missing window needs no assignment.
    Result<CloseDecision> outcome = fail_message(missing_window_text(label));
    on_loop([&] {
        CloseRequestHandler handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_backend.has_window(owned_label))
                return;
            handler = m_close_handler;
            // Logged before the handler runs, so "close_requested" precedes whatever the handler
            // does and the "close_window" of an allowed close.
            m_calls.push_back({ "close_requested", owned_label, {} });
        }
        // Without a handler the close is allowed, so the window is gone when this method returns.
        auto decision = handler ? handler(owned_label) : CloseDecision::Allow;
        // A window closed meanwhile by another call is closed all the same.
        if (decision == CloseDecision::Allow)
            (void)close_window(owned_label);
        outcome = decision;
    });
    return outcome;
}

void RecordingShell::inject_tray_event(TrayEvent event)
{
    on_loop([&] {
        TrayHandler handler;
        {
            std::lock_guard lock(m_mutex);
            // Without a tray there is nothing to click, so the event is dropped even if a handler
            // is installed.
            if (!m_backend.tray())
                return;
            handler = m_tray_handler;
        }
        if (handler)
            handler(event);
    });
}

void RecordingShell::inject_tray_click() { inject_tray_event({ TrayEvent::Kind::LeftClick, {} }); }

void RecordingShell::inject_tray_menu_item(std::string_view item_id)
{
    inject_tray_event({ TrayEvent::Kind::MenuItem, std::string(item_id) });
}

void RecordingShell::inject_second_launch(std::vector<std::string> arguments)
{
    // Waits for the handler to finish, so its effects are visible to the test as soon as the call
    // returns.
    on_loop([&] {
        SecondInstanceHandler handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_second_instance_handler;
        }
        if (handler)
            handler(arguments);
    });
}

void RecordingShell::set_quit_request_handler(QuitRequestHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_quit_request_handler = std::move(handler);
}

void RecordingShell::request_quit()
{
    on_loop([&] {
        QuitRequestHandler handler;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({ "request_quit", {}, {} });
            handler = m_quit_request_handler;
        }
        if (handler)
            handler();
        else
            exit(0);
    });
}

Result<void> RecordingShell::inject_minimize(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    if (!m_backend.has_window(label))
        return fail_message(missing_window_text(label));
    auto& record = m_window_records[std::string(label)];
    // Only the shell's record changes; the backend still holds the window as it was, and no call
    // is logged because the act is the user's.
    record.minimized = true;
    record.lost_focus = true;
    return {};
}

CommandReply RecordingShell::invoke_command(std::string_view label, std::string_view command, Json arguments)
{
    return command_reply_of(dispatch_command(label, command, std::move(arguments)));
}

std::expected<std::string, std::string> RecordingShell::invoke_command_text(
    std::string_view label, std::string_view command, Json arguments)
{
    auto answer = dispatch_command(label, command, std::move(arguments));
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return command_value_text(*answer);
}

// Sends a command through the bridge as if the page in that window had called it, and waits for
// the answer. invoke_command and invoke_command_text differ only in how they shape this result.
CommandAnswer RecordingShell::dispatch_command(std::string_view label, std::string_view command, Json arguments)
{
    auto url = m_backend.current_url(label);
    if (!url)
        return std::unexpected(missing_window_text(label));
    CommandCall call;
    call.command = std::string(command);
    call.arguments = std::move(arguments);
    call.window_label = std::string(label);
    call.webview_label = std::string(label);
    // The origin comes from the page the window shows now, so after a navigate the same command is
    // sent as a different page's.
    call.origin = page_origin_of(*url);

    // Shared with the responder, so a command may answer after the dispatch has returned, or from
    // another thread.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto reply = promise->get_future();
    CommandResponder responder([promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    on_loop([&] {
        m_bridge.dispatch(
            call, responder, [this](CommandCall const& operation, CommandResponder const& operation_responder) {
                // Shell operations use the same m_listeners that emit_event reads, and links go
                // through open_url, so they are logged and listed like any other.
                answer_shell_operation(operation, operation_responder, m_app_info, m_listeners,
                    [this](std::string const& opened) { return open_url(opened); });
            });
    });
    // There is no time limit. If the answer comes from a thread that itself needs on_loop, this
    // must not be called on the loop thread, which would be blocked here.
    return reply.get();
}

std::optional<AssetResponse> RecordingShell::fetch_asset(std::string_view url)
{
    auto parsed = parse_page_url(url);
    // Any address outside the application's own scheme and host is turned away before logging, so
    // it leaves no "fetch_asset" entry.
    if (!parsed || parsed->scheme != APP_PAGE_SCHEME || parsed->host != APP_PAGE_HOST)
        return std::nullopt;
    AssetResolver resolver;
    {
        std::lock_guard lock(m_mutex);
        resolver = m_asset_resolver;
        m_calls.push_back({ "fetch_asset", {}, parsed->path });
    }
    if (!resolver)
        return std::nullopt;
    // Runs on the calling thread, not on the loop, and receives just the path part of the address.
    return resolver(parsed->path);
}

}
