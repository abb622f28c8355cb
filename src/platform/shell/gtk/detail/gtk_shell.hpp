#pragma once

// The GTK backend's shell object, shared by the files of the backend: gtk_shell.cpp (the
// thread hand-over, the event loop and exit), windows.cpp, navigation.cpp, command_bridge.cpp,
// context_menu.cpp, asset_scheme.cpp, tray.cpp, dialogs.cpp and single_instance.cpp.

#include "platform/shell/gtk/detail/gobject_ptr.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

#include <cstdint>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <webkit2/webkit2.h>

namespace vanto::gtk_detail {

// A script injected into a view's pages, owned until the content manager holds it.
using UserScriptPtr = GOwned<WebKitUserScript, webkit_user_script_unref>;

inline constexpr std::string_view STOPPED_TEXT = "the desktop shell has stopped";

inline AppError stopped_error() { return AppError::message(std::string(STOPPED_TEXT)); }

inline std::string missing_window_text(std::string_view label) { return fmt::format("window not found: {}", label); }

// GLib's callback type is void (*)(void); a cast to it is the one cast between function
// types that the compiler accepts without a warning.
template<typename Function> GCallback as_callback(Function function) { return reinterpret_cast<GCallback>(function); }

// The text of a GError, which the call releases.
std::string take_error_text(GError* error);

// Holds a click on the view until its page has taken the keys typed before it (input_order.cpp).
void keep_clicks_behind_keys(WebKitWebView* view, WebKitUserContentManager* content);
// Makes `call` into the view's page once the page has taken the keys the view was given before
// it, as a held click goes (at once when none waits, and when the page takes no more): what the
// page is asked then holds everything typed before.
void after_keys_given(WebKitWebView* view, std::function<void()> call);

class GtkShell;

struct ShellWindow {
    GtkShell* shell = nullptr;
    std::string label;
    // The top-level window belongs to GTK's list of toplevels until it is destroyed; the web
    // view belongs to the window.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
    // The address the window was created with, and the last one native code navigated to:
    // the only top-level pages besides the shell's own that the window may show.
    std::string initial_url;
    std::string navigated_url;
    // The address of the document that runs in the top-level frame; a call's origin.
    std::string committed_url;
    // The language that a page in the window last gave its document ("id", "en"...): the
    // language of the buttons of its dialogs.
    std::string page_language;
    // When the window's page last came back from a web process that ended, in monotonic
    // microseconds, and how many times in a row it did; the notice after the reload is due.
    std::int64_t last_recovery_us = 0;
    int recoveries_in_a_row = 0;
    bool recovery_notice_due = false;
};

class GtkShell final : public Shell {
public:
    GtkShell(ShellAppInfo app_info, GtkShellOptions options);
    ~GtkShell() override;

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
    void call_page(std::string_view label, std::string_view body, std::chrono::milliseconds limit,
        std::function<void()> done) override;
    void set_close_request_handler(CloseRequestHandler handler) override;
    Result<void> emit_event(std::string_view event, Json const& payload) override;
    void set_access_check(AccessCheck check) override { m_bridge.set_access_check(std::move(check)); }
    void set_large_commands(std::vector<LargeCommand> commands) override
    {
        m_bridge.set_large_commands(std::move(commands));
    }
    void set_command_handler(CommandHandler handler) override { m_bridge.set_command_handler(std::move(handler)); }
    void set_log(ShellLog log) override { m_bridge.set_log(std::move(log)); }
    void set_asset_resolver(AssetResolver resolver) override;
    Result<void> create_tray(TrayConfig const& config) override;
    void set_tray_handler(TrayHandler handler) override;
    MessageBoxAnswer ask_yes_no(std::string_view title, std::string_view text) override;
    void show_error(std::string_view title, std::string_view text) override;
    Result<SingleInstanceRole> register_single_instance(std::string_view identifier) override;
    void set_second_instance_handler(SecondInstanceHandler handler) override;
    Result<void> open_url(std::string_view url) override;
    void set_quit_request_handler(QuitRequestHandler handler) override;
    void request_quit() override;
    int run() override;
    void exit(int code) override;

    // A line to the log set with set_log; safe from any thread.
    void log(std::string const& line) const { m_bridge.log(line); }

    // Carries a task over to the GTK thread; false once the event loop has ended.
    bool post(std::function<void()> task) const;

private:
    bool on_gtk_thread() const { return std::this_thread::get_id() == m_gtk_thread; }

    // Runs `work` on the GTK thread and waits for its result; `stopped` when the loop ended
    // before the work could run.
    template<typename Work> auto on_gtk(Work work, decltype(work()) stopped) const -> decltype(work())
    {
        using Value = decltype(work());
        if (on_gtk_thread())
            return work();
        auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
        auto done = task->get_future();
        if (!post([task] { (*task)(); }))
            return stopped;
        try {
            return done.get();
        } catch (std::future_error const&) {
            return stopped;
        }
    }

    // Runs `work` with the window of `label` on the GTK thread. Fails when no such window
    // exists or the loop has ended; `work` answers a Result<Value>.
    template<typename Value, typename Work> Result<Value> with_window(std::string_view label, Work work) const
    {
        return on_gtk(
            [this, label = std::string(label), work = std::move(work)]() -> Result<Value> {
                auto* window = find(label);
                if (!window)
                    return fail_message(missing_window_text(label));
                return work(*window);
            },
            Result<Value>(std::unexpected(stopped_error())));
    }

    // Runs `task` on the GTK thread without waiting: at once when called there.
    Result<void> run_or_post(std::function<void()> task);

    static gboolean drain_tasks(gpointer data);
    void stop_tasks();

    // windows.cpp
    ShellWindow* find(std::string_view label) const;
    Result<void> create_window_now(WindowSettings const& settings);
    void forget_window(ShellWindow* window);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);

    // navigation.cpp
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(
        WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
    static gboolean on_decide_policy(
        WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
    bool may_show_top_level(ShellWindow const& window, std::string const& url) const;
    void open_external(std::string const& url);

    // context_menu.cpp
    static gboolean on_context_menu(
        WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit, gpointer data);

    // script_dialogs.cpp
    void add_language_reporter(ShellWindow& window);
    static gboolean on_language_message(
        WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer data);

    // recovery.cpp
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
    void show_recovery_notice(ShellWindow& window);

    // command_bridge.cpp
    Result<void> add_bridge(ShellWindow& window);
    void deliver_event(
        std::string const& window_label, std::string const& event, std::string const& ids, std::string const& payload);
    static gboolean on_script_message(
        WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

    // asset_scheme.cpp
    WebKitWebContext* web_context();
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_asset_resolved(GObject* source, GAsyncResult* result, gpointer data);

    // tray.cpp
    void remove_tray_icon_file();
    static void on_tray_item(GtkMenuItem* item, gpointer data);

    // single_instance.cpp
    static void on_activate(GApplication* application, gpointer data);

    // Gives up the GLib objects without releasing them: they may only be released on the GTK
    // thread, and a shell destroyed elsewhere leaves them to the process's end.
    void abandon_gtk_objects();

    ShellAppInfo m_app_info;
    GtkShellOptions m_options;
    std::thread::id m_gtk_thread;
    CommandBridge m_bridge;
    EventListeners m_listeners;

    // Touched on the GTK thread only.
    GOwned<GMainLoop, g_main_loop_unref> m_loop;
    GObjectPtr<WebKitWebContext> m_web_context;
    GObjectPtr<GApplication> m_application;
    GObjectPtr<AppIndicator> m_indicator;
    // Held by the indicator, which took the menu's reference.
    GtkWidget* m_tray_menu = nullptr;
    std::string m_tray_icon_dir;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> m_windows;
    // The question or notice being shown, if any: an exit answers it No so that its loop ends
    // too, and a second question brings it to the front instead of nesting.
    GtkWidget* m_question = nullptr;

    mutable std::mutex m_mutex;
    mutable std::deque<std::function<void()>> m_tasks;
    mutable bool m_drain_scheduled = false;
    bool m_stopped = false;
    bool m_exit_requested = false;
    int m_exit_code = 0;
    std::set<std::string, std::less<>> m_labels;
    CloseRequestHandler m_close_handler;
    TrayHandler m_tray_handler;
    SecondInstanceHandler m_second_instance_handler;
    QuitRequestHandler m_quit_request_handler;
    AssetResolver m_asset_resolver;
};

}
