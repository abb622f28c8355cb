#include "platform/shell/headless/headless_shell.hpp"

#include <fmt/format.h>
#include <future>

namespace vanto {

namespace {

std::string missing_window_text(std::string_view label) { return fmt::format("window not found: {}", label); }

}

HeadlessShell::HeadlessShell(ShellAppInfo app_info)
    : m_app_info(std::move(app_info))
{
}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::record(std::string operation, std::string_view label, std::string detail)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ std::move(operation), std::string(label), std::move(detail) });
}

Result<HeadlessWindowState*> HeadlessShell::find_window(std::string_view label)
{
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return fail_message(missing_window_text(label));
    return &found->second;
}

Result<void> HeadlessShell::create_window(WindowSettings const& settings)
{
    if (settings.label.empty())
        return fail_message("a window needs a label");
    {
        std::lock_guard lock(m_mutex);
        if (m_windows.contains(settings.label))
            return fail_message(fmt::format("a window with label {} already exists", settings.label));
        HeadlessWindowState state;
        state.settings = settings;
        state.url = settings.page.kind == WindowPage::Kind::App ? app_page_url(settings.page.location)
                                                                : settings.page.location;
        state.visible = settings.visible;
        state.focused = settings.visible && settings.focus;
        m_windows.emplace(settings.label, std::move(state));
        m_calls.push_back({ "create_window", settings.label, settings.visible ? "visible" : "hidden" });
    }
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

Result<void> HeadlessShell::show_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(label));
    window->visible = true;
    m_calls.push_back({ "show_window", std::string(label), {} });
    return {};
}

Result<void> HeadlessShell::hide_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(label));
    window->visible = false;
    window->focused = false;
    m_calls.push_back({ "hide_window", std::string(label), {} });
    return {};
}

Result<void> HeadlessShell::focus_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(label));
    for (auto& [other_label, other] : m_windows)
        other.focused = false;
    window->focused = true;
    m_calls.push_back({ "focus_window", std::string(label), {} });
    return {};
}

Result<void> HeadlessShell::unminimize_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(label));
    window->minimized = false;
    m_calls.push_back({ "unminimize_window", std::string(label), {} });
    return {};
}

Result<bool> HeadlessShell::is_window_visible(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return fail_message(missing_window_text(label));
    return found->second.visible;
}

Result<void> HeadlessShell::close_window(std::string_view label)
{
    {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(label);
        if (found == m_windows.end())
            return fail_message(missing_window_text(label));
        m_windows.erase(found);
        m_calls.push_back({ "close_window", std::string(label), {} });
    }
    m_listeners.forget_window(std::string(label));
    return {};
}

Result<void> HeadlessShell::eval_script(std::string_view label, std::string_view script)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(label));
    window->scripts.emplace_back(script);
    m_calls.push_back({ "eval_script", std::string(label), std::string(script) });
    return {};
}

Result<std::string> HeadlessShell::current_url(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return fail_message(missing_window_text(label));
    return found->second.url;
}

Result<void> HeadlessShell::navigate(std::string_view label, std::string_view url)
{
    if (!parse_page_url(url))
        return fail_message(fmt::format("not an absolute address: {}", url));
    {
        std::lock_guard lock(m_mutex);
        auto* window = TRY(find_window(label));
        window->url = std::string(url);
        m_calls.push_back({ "navigate", std::string(label), std::string(url) });
    }
    // A new page brings its own listeners.
    m_listeners.forget_window(std::string(label));
    return {};
}

void HeadlessShell::set_close_request_handler(CloseRequestHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_close_handler = std::move(handler);
}

Result<void> HeadlessShell::emit_event(std::string_view event, Json const& payload)
{
    if (!is_valid_event_name(event))
        return fail_message(fmt::format("invalid event name: {}", event));
    auto targets = m_listeners.targets(std::string(event));
    std::lock_guard lock(m_mutex);
    HeadlessEvent recorded { std::string(event), payload, {} };
    for (auto const& target : targets) {
        if (m_windows.contains(target.window_label))
            recorded.delivered_to.push_back(target.window_label);
    }
    m_events.push_back(std::move(recorded));
    m_calls.push_back({ "emit_event", {}, std::string(event) });
    return {};
}

void HeadlessShell::set_access_check(AccessCheck check) { m_bridge.set_access_check(std::move(check)); }

void HeadlessShell::set_command_handler(CommandHandler handler) { m_bridge.set_command_handler(std::move(handler)); }

void HeadlessShell::set_log(ShellLog log) { m_bridge.set_log(std::move(log)); }

void HeadlessShell::set_asset_resolver(AssetResolver resolver)
{
    std::lock_guard lock(m_mutex);
    m_asset_resolver = std::move(resolver);
}

Result<void> HeadlessShell::create_tray(TrayConfig const& config)
{
    std::lock_guard lock(m_mutex);
    if (m_tray)
        return fail_message("the tray icon exists already");
    m_tray = config;
    m_calls.push_back({ "create_tray", {}, config.id });
    return {};
}

void HeadlessShell::set_tray_handler(TrayHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_tray_handler = std::move(handler);
}

MessageBoxAnswer HeadlessShell::ask_yes_no(std::string_view title, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    auto answer = MessageBoxAnswer::No;
    if (!m_answers.empty()) {
        answer = m_answers.front();
        m_answers.pop_front();
    }
    m_questions.push_back({ std::string(title), std::string(text), answer });
    m_calls.push_back({ "ask_yes_no", {}, std::string(text) });
    return answer;
}

Result<SingleInstanceRole> HeadlessShell::register_single_instance(std::string_view identifier)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ "register_single_instance", {}, std::string(identifier) });
    return m_single_instance_role;
}

void HeadlessShell::set_second_instance_handler(SecondInstanceHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_second_instance_handler = std::move(handler);
}

Result<void> HeadlessShell::open_url(std::string_view url)
{
    if (!is_openable_url(url))
        return fail_message(std::string(OPEN_URL_REFUSED_TEXT));
    std::lock_guard lock(m_mutex);
    m_opened_urls.emplace_back(url);
    m_calls.push_back({ "open_url", {}, std::string(url) });
    return {};
}

int HeadlessShell::run()
{
    std::unique_lock lock(m_mutex);
    m_calls.push_back({ "run", {}, {} });
    if (m_exit_requested)
        return *m_exit_code;
    m_running = true;
    m_loop_thread = std::this_thread::get_id();
    m_condition.notify_all();
    while (true) {
        m_condition.wait(lock, [this] { return m_exit_requested || !m_tasks.empty(); });
        if (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        break;
    }
    m_running = false;
    m_loop_thread = {};
    m_condition.notify_all();
    return *m_exit_code;
}

void HeadlessShell::exit(int code)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ "exit", {}, std::to_string(code) });
    if (m_exit_requested)
        return;
    m_exit_requested = true;
    m_exit_code = code;
    m_condition.notify_all();
}

void HeadlessShell::on_loop(std::function<void()> task)
{
    std::packaged_task<void()> packaged(std::move(task));
    auto done = packaged.get_future();
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_running && std::this_thread::get_id() != m_loop_thread) {
            m_tasks.emplace_back([&packaged] { packaged(); });
            m_condition.notify_all();
            queued = true;
        }
    }
    if (!queued)
        packaged();
    done.get();
}

std::optional<HeadlessWindowState> HeadlessShell::window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::nullopt;
    return found->second;
}

std::vector<std::string> HeadlessShell::window_labels() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    labels.reserve(m_windows.size());
    for (auto const& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

std::vector<HeadlessCall> HeadlessShell::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<HeadlessEvent> HeadlessShell::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> HeadlessShell::opened_urls() const
{
    std::lock_guard lock(m_mutex);
    return m_opened_urls;
}

std::vector<HeadlessQuestion> HeadlessShell::questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

std::optional<TrayConfig> HeadlessShell::tray() const
{
    std::lock_guard lock(m_mutex);
    return m_tray;
}

std::optional<int> HeadlessShell::exit_code() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

void HeadlessShell::wait_until_running() const
{
    std::unique_lock lock(m_mutex);
    m_condition.wait(lock, [this] { return m_running || m_exit_requested; });
}

void HeadlessShell::queue_answer(MessageBoxAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(answer);
}

void HeadlessShell::set_single_instance_role(SingleInstanceRole role)
{
    std::lock_guard lock(m_mutex);
    m_single_instance_role = role;
}

Result<CloseDecision> HeadlessShell::inject_close_request(std::string_view label)
{
    std::string owned_label(label);
    Result<CloseDecision> outcome = fail_message(missing_window_text(label));
    on_loop([&] {
        CloseRequestHandler handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_windows.contains(owned_label))
                return;
            handler = m_close_handler;
            m_calls.push_back({ "close_requested", owned_label, {} });
        }
        auto decision = handler ? handler(owned_label) : CloseDecision::Allow;
        // A window closed meanwhile by another call is closed all the same.
        if (decision == CloseDecision::Allow)
            (void)close_window(owned_label);
        outcome = decision;
    });
    return outcome;
}

void HeadlessShell::inject_tray_click()
{
    on_loop([&] {
        TrayHandler handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_tray)
                return;
            handler = m_tray_handler;
        }
        if (handler)
            handler({ TrayEvent::Kind::LeftClick, {} });
    });
}

void HeadlessShell::inject_tray_menu_item(std::string_view item_id)
{
    std::string owned_id(item_id);
    on_loop([&] {
        TrayHandler handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_tray)
                return;
            handler = m_tray_handler;
        }
        if (handler)
            handler({ TrayEvent::Kind::MenuItem, owned_id });
    });
}

void HeadlessShell::inject_second_launch(std::vector<std::string> arguments)
{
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

Result<void> HeadlessShell::inject_minimize(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(label));
    window->minimized = true;
    window->focused = false;
    return {};
}

CommandReply HeadlessShell::invoke_command(std::string_view label, std::string_view command, Json arguments)
{
    return command_reply_of(dispatch_command(label, command, std::move(arguments)));
}

std::expected<std::string, std::string> HeadlessShell::invoke_command_text(
    std::string_view label, std::string_view command, Json arguments)
{
    auto answer = dispatch_command(label, command, std::move(arguments));
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return command_value_text(*answer);
}

CommandAnswer HeadlessShell::dispatch_command(std::string_view label, std::string_view command, Json arguments)
{
    CommandCall call;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(label);
        if (found == m_windows.end())
            return std::unexpected(missing_window_text(label));
        call.command = std::string(command);
        call.arguments = std::move(arguments);
        call.window_label = std::string(label);
        call.webview_label = std::string(label);
        call.origin = page_origin_of(found->second.url);
    }

    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto reply = promise->get_future();
    CommandResponder responder([promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    on_loop([&] {
        m_bridge.dispatch(
            call, responder, [this](CommandCall const& operation, CommandResponder const& operation_responder) {
                answer_shell_operation(operation, operation_responder, m_app_info, m_listeners,
                    [this](std::string const& url) { return open_url(url); });
            });
    });
    return reply.get();
}

std::optional<AssetResponse> HeadlessShell::fetch_asset(std::string_view url)
{
    auto parsed = parse_page_url(url);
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
    return resolver(parsed->path);
}

}
