#pragma once

#include "platform/shell/headless/headless_shell.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vanto::fakes {

// A window as the spy sees it: the product backend's state plus what the spy keeps of it.
struct RecordedWindow {
    WindowSettings settings;
    std::string url;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    // Every script evaluated in the window, in call order.
    std::vector<std::string> scripts;
};

// One operation the application asked of the shell, in call order.
struct RecordedCall {
    std::string operation;
    std::string label;
    std::string detail;

    bool operator==(RecordedCall const&) const = default;
};

struct RecordedEvent {
    std::string event;
    Json payload;
    // The windows whose pages listened for the event when it was sent.
    std::vector<std::string> delivered_to;
};

struct RecordedQuestion {
    std::string title;
    std::string text;
    MessageBoxAnswer answer = MessageBoxAnswer::No;
};

// A test spy around the product's headless shell: windows keep their state in the headless
// backend, and the spy records every call and event, plays the pages (their listeners and
// command calls through the command bridge, the asset scheme) and injects what a user or a
// second launch would do. Injected events reach the handlers on the thread that runs the
// event loop, like the desktop backend's; while no loop runs they are handled on the
// injecting thread.
class RecordingShell final : public Shell {
public:
    explicit RecordingShell(ShellAppInfo app_info);
    ~RecordingShell() override;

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
    // Recorded; answered at once unless answers are held (hold_page_answers).
    void call_page(std::string_view label, std::string_view body, std::chrono::milliseconds limit,
        std::function<void()> done) override;
    void set_close_request_handler(CloseRequestHandler handler) override;
    Result<void> emit_event(std::string_view event, Json const& payload) override;
    void set_access_check(AccessCheck check) override;
    void set_large_commands(std::vector<LargeCommand> commands) override;
    void set_command_handler(CommandHandler handler) override;
    void set_log(ShellLog log) override;
    void set_asset_resolver(AssetResolver resolver) override;
    Result<void> create_tray(TrayConfig const& config) override;
    void set_tray_handler(TrayHandler handler) override;
    MessageBoxAnswer ask_yes_no(std::string_view title, std::string_view text) override;
    void show_error(std::string_view title, std::string_view text) override;
    Result<SingleInstanceRole> register_single_instance(std::string_view identifier) override;
    void set_second_instance_handler(SecondInstanceHandler handler) override;
    Result<void> open_url(std::string_view url) override;
    void set_quit_request_handler(QuitRequestHandler handler) override;
    // The handler runs on the loop's thread (on the caller's while no loop runs), as a signal's
    // quit does in the program; the call returns once it has.
    void request_quit() override;
    int run() override;
    void exit(int code) override;

    // What the shell holds and has done.
    std::optional<RecordedWindow> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    std::vector<RecordedCall> calls() const;
    std::vector<RecordedEvent> events() const;
    std::vector<std::string> opened_urls() const;
    std::vector<RecordedQuestion> questions() const;
    std::optional<TrayConfig> tray() const;
    std::optional<int> exit_code() const;
    void wait_until_running() const;

    // Scripted behaviour: answers of later Yes/No questions (No when none is queued), and the
    // role that register_single_instance reports (Primary unless told otherwise).
    void queue_answer(MessageBoxAnswer answer);
    // Pages answer call_page only when answer_page_calls says so, as pages busy drawing do.
    void hold_page_answers();
    void answer_page_calls();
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
    // What the spy keeps of a window beside the backend's state.
    struct WindowRecord {
        std::vector<std::string> scripts;
        bool minimized = false;
        // Minimising took the focus; focusing the window gives it back.
        bool lost_focus = false;
    };

    void record(std::string operation, std::string_view label, std::string detail = {});
    void on_loop(std::function<void()> task);
    void inject_tray_event(TrayEvent event);
    CommandAnswer dispatch_command(std::string_view label, std::string_view command, Json arguments);

    HeadlessShell m_backend;
    ShellAppInfo m_app_info;
    CommandBridge m_bridge;
    EventListeners m_listeners;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    std::map<std::string, WindowRecord, std::less<>> m_window_records;
    std::vector<RecordedCall> m_calls;
    std::vector<RecordedEvent> m_events;
    std::vector<std::string> m_opened_urls;
    std::vector<RecordedQuestion> m_questions;
    std::deque<MessageBoxAnswer> m_answers;
    bool m_holding_page_answers = false;
    std::vector<std::function<void()>> m_held_page_answers;
    SingleInstanceRole m_single_instance_role = SingleInstanceRole::Primary;
    CloseRequestHandler m_close_handler;
    TrayHandler m_tray_handler;
    SecondInstanceHandler m_second_instance_handler;
    QuitRequestHandler m_quit_request_handler;
    AssetResolver m_asset_resolver;

    std::deque<std::function<void()>> m_tasks;
    bool m_running = false;
    bool m_exit_requested = false;
    std::thread::id m_loop_thread;
};

}
