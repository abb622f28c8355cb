#pragma once

#include "platform/shell/shell.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vanto {

// The state of one window of the headless shell.
struct HeadlessWindowState {
    WindowSettings settings;
    std::string url;
    bool visible = false;
    bool focused = false;
};

// A shell without windows or pages, which runs the program as a server when there is no
// display (`vanto --headless`), often for a whole live. It keeps the state the windows would
// have and nothing per call or per event: no page listens, so events, scripts and commands
// go nowhere, and nobody is there to close a window, click the tray or answer a question
// (every question is answered No). Tests that need to see what the application asked of its
// shell wrap this one in a recording spy of their own.
class HeadlessShell final : public Shell {
public:
    HeadlessShell() = default;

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
    // The one event the headless program takes: a quit asked for by a signal.
    void set_quit_request_handler(QuitRequestHandler handler) override;
    void request_quit() override;
    int run() override;
    void exit(int code) override;

    // The current state.
    std::optional<HeadlessWindowState> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    std::optional<TrayConfig> tray() const;
    std::optional<int> exit_code() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_exited;
    std::map<std::string, HeadlessWindowState, std::less<>> m_windows;
    std::optional<TrayConfig> m_tray;
    std::optional<int> m_exit_code;
    QuitRequestHandler m_quit_request_handler;
    bool m_quit_requested = false;
};

}
