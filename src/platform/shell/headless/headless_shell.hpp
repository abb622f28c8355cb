#pragma once

#include "platform/shell/shell.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vanto {

// The state of one window of the headless shell.
struct HeadlessWindowState {
    WindowSettings settings;
    std::string url;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::vector<std::string> scripts;
};

// One operation the application asked of the shell, in call order.
struct HeadlessCall {
    std::string operation;
    std::string label;
    std::string detail;

    bool operator==(HeadlessCall const&) const = default;
};

struct HeadlessEvent {
    std::string event;
    Json payload;
    // The windows whose pages listened for the event when it was sent.
    std::vector<std::string> delivered_to;
};

struct HeadlessQuestion {
    std::string title;
    std::string text;
    MessageBoxAnswer answer = MessageBoxAnswer::No;
};

// A shell without windows: it keeps the state that the windows would have, records every
// call, and lets tests inject what a user or a second launch would do. It also runs the
// program as a server when there is no display. Injected events reach the handlers on the
// thread that runs the event loop, like the desktop backend's; while no loop runs they are
// handled on the injecting thread.
class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(ShellAppInfo app_info);
    ~HeadlessShell() override;

    Result<void> create_window(WindowSettings const& settings) override;
    bool has_window(std::string_view label) const override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<void> unminimize_window(std::string_view label) override;
    Result<bool> is_window_visible(std::string_view label) const override;
    Result<void> close_window(std::string_view label) override;
    Result<void> eval_script(std::string_view label, std::string_view script) override;
    Result<std::string> current_url(std::string_view label) const override;
    Result<void> navigate(std::string_view label, std::string_view url) override;
    void set_close_request_handler(CloseRequestHandler handler) override;
    Result<void> emit_event(std::string_view event, Json const& payload) override;
    void set_access_check(AccessCheck check) override;
    void set_command_handler(CommandHandler handler) override;
    void set_log(ShellLog log) override;
    void set_asset_resolver(AssetResolver resolver) override;
    Result<void> create_tray(TrayConfig const& config) override;
    void set_tray_handler(TrayHandler handler) override;
    MessageBoxAnswer ask_yes_no(std::string_view title, std::string_view text) override;
    Result<SingleInstanceRole> register_single_instance(std::string_view identifier) override;
    void set_second_instance_handler(SecondInstanceHandler handler) override;
    Result<void> open_url(std::string_view url) override;
    int run() override;
    void exit(int code) override;

    // What the shell holds and has done.
    std::optional<HeadlessWindowState> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    std::vector<HeadlessCall> calls() const;
    std::vector<HeadlessEvent> events() const;
    std::vector<std::string> opened_urls() const;
    std::vector<HeadlessQuestion> questions() const;
    std::optional<TrayConfig> tray() const;
    std::optional<int> exit_code() const;
    void wait_until_running() const;

    // Scripted behaviour: answers of later Yes/No questions (No when none is queued), and the
    // role that register_single_instance reports (Primary unless told otherwise).
    void queue_answer(MessageBoxAnswer answer);
    void set_single_instance_role(SingleInstanceRole role);

    // What a user or the system would do.
    Result<CloseDecision> inject_close_request(std::string_view label);
    void inject_tray_click();
    void inject_tray_menu_item(std::string_view item_id);
    void inject_second_launch(std::vector<std::string> arguments);
    Result<void> inject_minimize(std::string_view label);
    // A page of the window calls a command; the origin is that of the window's current page.
    CommandReply invoke_command(std::string_view label, std::string_view command, Json arguments = Json::object());
    // The same call, answered with the JSON text a page receives (members in the order the
    // command wrote them) or the error text.
    std::expected<std::string, std::string> invoke_command_text(
        std::string_view label, std::string_view command, Json arguments = Json::object());
    // A window's page requests an asset-scheme address.
    std::optional<AssetResponse> fetch_asset(std::string_view url);

private:
    void record(std::string operation, std::string_view label, std::string detail = {});
    Result<HeadlessWindowState*> find_window(std::string_view label);
    void on_loop(std::function<void()> task);
    CommandAnswer dispatch_command(std::string_view label, std::string_view command, Json arguments);

    ShellAppInfo m_app_info;
    CommandBridge m_bridge;
    EventListeners m_listeners;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    std::map<std::string, HeadlessWindowState, std::less<>> m_windows;
    std::vector<HeadlessCall> m_calls;
    std::vector<HeadlessEvent> m_events;
    std::vector<std::string> m_opened_urls;
    std::vector<HeadlessQuestion> m_questions;
    std::deque<MessageBoxAnswer> m_answers;
    std::optional<TrayConfig> m_tray;
    SingleInstanceRole m_single_instance_role = SingleInstanceRole::Primary;
    CloseRequestHandler m_close_handler;
    TrayHandler m_tray_handler;
    SecondInstanceHandler m_second_instance_handler;
    AssetResolver m_asset_resolver;

    std::deque<std::function<void()>> m_tasks;
    bool m_running = false;
    bool m_exit_requested = false;
    std::optional<int> m_exit_code;
    std::thread::id m_loop_thread;
};

}
