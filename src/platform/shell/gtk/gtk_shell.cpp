#include "platform/shell/gtk/gtk_shell.hpp"

#include "platform/shell/gtk/bridge_scripts.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <webkit2/webkit2.h>

namespace vanto {

namespace {

constexpr std::string_view STOPPED_TEXT = "the desktop shell has stopped";

std::string missing_window_text(std::string_view label) { return fmt::format("window not found: {}", label); }

// GLib's callback type is void (*)(void); a cast to it is the one cast between function
// types that the compiler accepts without a warning.
template<typename Function> GCallback as_callback(Function function) { return reinterpret_cast<GCallback>(function); }

template<typename T> struct GObjectDeleter {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};

std::string error_text(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

bool is_http_url(std::string_view url)
{
    auto parsed = parse_page_url(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// Text types are sent with their encoding, which is how the front end is built.
std::string content_type_of(std::string mime_type)
{
    bool textual = mime_type.starts_with("text/") || mime_type == "application/json" || mime_type == "image/svg+xml";
    if (textual && mime_type.find(';') == std::string::npos)
        mime_type += "; charset=utf-8";
    return mime_type;
}

class GtkShell;

struct ShellWindow {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The address the window was created with, and the last one native code navigated to:
    // the only top-level pages besides the shell's own that the window may show.
    std::string initial_url;
    std::string navigated_url;
    // The address of the document that runs in the top-level frame; a call's origin.
    std::string committed_url;
};

struct AssetJob {
    AssetResolver resolver;
    std::string path;
    std::optional<AssetResponse> response;
};

// One reply that a page waits for. Copies of a responder share it; whatever happens, the
// page's reply object is answered or released on the GTK thread.
struct PendingReply;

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
    void set_close_request_handler(CloseRequestHandler handler) override;
    Result<void> emit_event(std::string_view event, Json const& payload) override;
    void set_access_check(AccessCheck check) override { m_bridge.set_access_check(std::move(check)); }
    void set_command_handler(CommandHandler handler) override { m_bridge.set_command_handler(std::move(handler)); }
    void set_asset_resolver(AssetResolver resolver) override;
    Result<void> create_tray(TrayConfig const& config) override;
    void set_tray_handler(TrayHandler handler) override;
    MessageBoxAnswer ask_yes_no(std::string_view title, std::string_view text) override;
    Result<SingleInstanceRole> register_single_instance(std::string_view identifier) override;
    void set_second_instance_handler(SecondInstanceHandler handler) override;
    Result<void> open_url(std::string_view url) override;
    int run() override;
    void exit(int code) override;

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

    static gboolean drain_tasks(gpointer data);
    void stop_tasks();

    WebKitWebContext* web_context();
    ShellWindow* find(std::string_view label) const;
    Result<void> create_window_now(WindowSettings const& settings);
    void forget_window(ShellWindow* window);
    void deliver_event(
        std::string const& window_label, std::string const& event, std::string const& ids, std::string const& payload);
    bool may_show_top_level(ShellWindow const& window, std::string const& url) const;
    void open_external(std::string const& url);

    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_asset_resolved(GObject* source, GAsyncResult* result, gpointer data);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(
        WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
    static gboolean on_decide_policy(
        WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
    static gboolean on_script_message(
        WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
    static void on_tray_item(GtkMenuItem* item, gpointer data);
    static void on_activate(GApplication* application, gpointer data);

    ShellAppInfo m_app_info;
    GtkShellOptions m_options;
    std::thread::id m_gtk_thread;
    CommandBridge m_bridge;
    EventListeners m_listeners;

    // Touched on the GTK thread only.
    WebKitWebContext* m_web_context = nullptr;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> m_windows;
    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_tray_menu = nullptr;
    std::string m_tray_icon_dir;
    GApplication* m_application = nullptr;
    GMainLoop* m_loop = nullptr;
    // The question being asked, if any: an exit answers it No so that its loop ends too.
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
    AssetResolver m_asset_resolver;
};

struct PendingReply {
    GtkShell const* shell = nullptr;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    void answer(CommandReply const& answer)
    {
        auto* reply_object = std::exchange(reply, nullptr);
        auto* context_object = std::exchange(context, nullptr);
        if (!reply_object)
            return;
        std::string text;
        bool ok = answer.has_value();
        if (ok) {
            try {
                text = to_compact_json(*answer);
            } catch (std::exception const& error) {
                ok = false;
                text = error.what();
            }
        } else {
            text = answer.error();
        }
        auto finish = [reply_object, context_object, ok, text = std::move(text)] {
            if (ok) {
                auto* value = jsc_value_new_string(context_object, text.c_str());
                webkit_script_message_reply_return_value(reply_object, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply_object, text.c_str());
            }
            webkit_script_message_reply_unref(reply_object);
            g_object_unref(context_object);
        };
        if (!shell->post(std::move(finish))) {
            // The loop has ended: the page goes with the process.
        }
    }

    ~PendingReply()
    {
        if (reply)
            answer(std::unexpected(std::string("The command gave no answer.")));
    }
};

GtkShell::GtkShell(ShellAppInfo app_info, GtkShellOptions options)
    : m_app_info(std::move(app_info))
    , m_options(std::move(options))
    , m_gtk_thread(std::this_thread::get_id())
{
}

GtkShell::~GtkShell()
{
    stop_tasks();
    if (!on_gtk_thread())
        return;
    std::vector<GtkWidget*> widgets;
    for (auto const& [label, window] : m_windows)
        widgets.push_back(window->window);
    for (auto* widget : widgets)
        gtk_widget_destroy(widget);
    if (m_indicator)
        g_object_unref(m_indicator);
    if (!m_tray_icon_dir.empty()) {
        auto icon = m_tray_icon_dir + "/tray.png";
        g_remove(icon.c_str());
        g_rmdir(m_tray_icon_dir.c_str());
    }
    if (m_application)
        g_object_unref(m_application);
    if (m_web_context)
        g_object_unref(m_web_context);
    if (m_loop)
        g_main_loop_unref(m_loop);
}

bool GtkShell::post(std::function<void()> task) const
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return false;
    m_tasks.push_back(std::move(task));
    if (!m_drain_scheduled) {
        m_drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_tasks, const_cast<GtkShell*>(this), nullptr);
    }
    return true;
}

gboolean GtkShell::drain_tasks(gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(shell->m_mutex);
        tasks.swap(shell->m_tasks);
        shell->m_drain_scheduled = false;
    }
    for (auto& task : tasks)
        task();
    return G_SOURCE_REMOVE;
}

void GtkShell::stop_tasks()
{
    std::deque<std::function<void()>> abandoned;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        abandoned.swap(m_tasks);
    }
    // Dropping the tasks releases their waiters, which then report that the shell stopped.
}

WebKitWebContext* GtkShell::web_context()
{
    if (m_web_context)
        return m_web_context;
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (m_options.web_data_dir) {
        auto data = (*m_options.web_data_dir / "data").string();
        auto cache = (*m_options.web_data_dir / "cache").string();
        data_manager = WEBKIT_WEBSITE_DATA_MANAGER(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    }
    m_web_context
        = data_manager ? webkit_web_context_new_with_website_data_manager(data_manager) : webkit_web_context_new();
    if (data_manager) {
        auto cookies = (*m_options.web_data_dir / "cookies.sqlite").string();
        g_mkdir_with_parents(m_options.web_data_dir->c_str(), 0700);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager),
            cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        g_object_unref(data_manager);
    }

    std::string scheme(APP_PAGE_SCHEME);
    webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), &GtkShell::on_asset_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return m_web_context;
}

ShellWindow* GtkShell::find(std::string_view label) const
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

Result<void> GtkShell::create_window(WindowSettings const& settings)
{
    return on_gtk([this, settings] { return create_window_now(settings); }, fail_message(std::string(STOPPED_TEXT)));
}

Result<void> GtkShell::create_window_now(WindowSettings const& settings)
{
    if (settings.label.empty())
        return fail_message("a window needs a label");
    if (m_windows.contains(settings.label))
        return fail_message(fmt::format("a window with label {} already exists", settings.label));
    auto url
        = settings.page.kind == WindowPage::Kind::App ? app_page_url(settings.page.location) : settings.page.location;
    if (!parse_page_url(url))
        return fail_message(fmt::format("not an absolute address: {}", url));

    auto owned = std::make_unique<ShellWindow>();
    auto* window = owned.get();
    window->shell = this;
    window->label = settings.label;
    window->initial_url = url;

    // The bridge: the message handler lives in its own script world, where only the relay runs,
    // and both scripts are injected into the top-level frame alone.
    window->content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            window->content, gtk_bridge::HANDLER_NAME, gtk_bridge::WORLD_NAME)) {
        g_object_unref(window->content);
        return fail_message("the command bridge could not be registered");
    }
    std::string relay(gtk_bridge::RELAY_SCRIPT);
    std::string page(gtk_bridge::PAGE_SCRIPT);
    auto* relay_script = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, gtk_bridge::WORLD_NAME, nullptr, nullptr);
    auto* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->content, relay_script);
    webkit_user_content_manager_add_script(window->content, page_script);
    webkit_user_script_unref(relay_script);
    webkit_user_script_unref(page_script);
    g_signal_connect(window->content, "script-message-with-reply-received::vanto",
        as_callback(&GtkShell::on_script_message), window);

    auto* web_settings = webkit_settings_new();
    webkit_settings_set_media_playback_requires_user_gesture(web_settings, FALSE);
    webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
#ifdef NDEBUG
    bool developer_default = false;
#else
    bool developer_default = true;
#endif
    webkit_settings_set_enable_developer_extras(web_settings, settings.devtools.value_or(developer_default));
    if (settings.user_agent)
        webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
    // Overlay and dock pages play alert sounds and YouTube audio without a click first.
    auto* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
        "user-content-manager", window->content, "settings", web_settings, "website-policies", policies, nullptr));
    g_object_unref(web_settings);
    g_object_unref(policies);
    g_signal_connect(window->view, "load-changed", as_callback(&GtkShell::on_load_changed), window);
    g_signal_connect(window->view, "load-failed", as_callback(&GtkShell::on_load_failed), window);
    g_signal_connect(window->view, "decide-policy", as_callback(&GtkShell::on_decide_policy), window);
    if (!settings.drag_drop)
        gtk_drag_dest_unset(GTK_WIDGET(window->view));

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, settings.title.value_or(m_app_info.name).c_str());
    gtk_window_set_role(gtk_window, settings.label.c_str());
    gtk_window_set_default_size(gtk_window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    GdkGeometry geometry {};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
        geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
        geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
        geometry.max_width = static_cast<int>(settings.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<int>(settings.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (!settings.resizable) {
        // A fixed window keeps exactly its given size.
        gtk_widget_set_size_request(
            GTK_WIDGET(window->view), static_cast<int>(settings.width), static_cast<int>(settings.height));
        gtk_window_set_resizable(gtk_window, FALSE);
    }
    if (settings.x && settings.y)
        gtk_window_move(gtk_window, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
    else if (settings.centered)
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(gtk_window, settings.decorations);
    gtk_window_set_deletable(gtk_window, settings.closable);
    gtk_window_set_keep_above(gtk_window, settings.always_on_top);
    gtk_window_set_keep_below(gtk_window, settings.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar);
    gtk_window_set_accept_focus(gtk_window, settings.focusable);
    gtk_window_set_focus_on_map(gtk_window, settings.focus);
    if (settings.visible_on_all_workspaces)
        gtk_window_stick(gtk_window);
    if (settings.maximized)
        gtk_window_maximize(gtk_window);
    if (settings.fullscreen)
        gtk_window_fullscreen(gtk_window);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "delete-event", as_callback(&GtkShell::on_delete), window);
    g_signal_connect(window->window, "destroy", as_callback(&GtkShell::on_destroy), window);

    m_windows.emplace(settings.label, std::move(owned));
    {
        std::lock_guard lock(m_mutex);
        m_labels.insert(settings.label);
    }

    gtk_widget_show(GTK_WIDGET(window->view));
    webkit_web_view_load_uri(window->view, url.c_str());
    if (settings.visible)
        gtk_widget_show(window->window);
    else
        gtk_widget_realize(window->window);
    return {};
}

void GtkShell::forget_window(ShellWindow* window)
{
    auto label = window->label;
    g_signal_handlers_disconnect_by_data(window->content, window);
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_object_unref(window->content);
    {
        std::lock_guard lock(m_mutex);
        m_labels.erase(label);
    }
    m_listeners.forget_window(label);
    m_windows.erase(label);
}

bool GtkShell::has_window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    return m_labels.contains(label);
}

Result<void> GtkShell::show_window(std::string_view label)
{
    return on_gtk(
        [this, label = std::string(label)]() -> Result<void> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            gtk_widget_show(window->window);
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

Result<void> GtkShell::hide_window(std::string_view label)
{
    return on_gtk(
        [this, label = std::string(label)]() -> Result<void> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            gtk_widget_hide(window->window);
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

Result<void> GtkShell::focus_window(std::string_view label)
{
    return on_gtk(
        [this, label = std::string(label)]() -> Result<void> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            // Focusing never shows a hidden window; showing is its own step.
            if (gtk_widget_get_visible(window->window))
                gtk_window_present_with_time(GTK_WINDOW(window->window), GDK_CURRENT_TIME);
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

Result<void> GtkShell::unminimize_window(std::string_view label)
{
    return on_gtk(
        [this, label = std::string(label)]() -> Result<void> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            gtk_window_deiconify(GTK_WINDOW(window->window));
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

Result<bool> GtkShell::is_window_visible(std::string_view label) const
{
    return on_gtk(
        [this, label = std::string(label)]() -> Result<bool> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            return gtk_widget_get_visible(window->window) != FALSE;
        },
        Result<bool>(fail_message(std::string(STOPPED_TEXT))));
}

Result<void> GtkShell::close_window(std::string_view label)
{
    return on_gtk(
        [this, label = std::string(label)]() -> Result<void> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            // A close by the program is not a request: the window goes without asking.
            gtk_widget_destroy(window->window);
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

Result<void> GtkShell::eval_script(std::string_view label, std::string_view script)
{
    if (!has_window(label))
        return fail_message(missing_window_text(label));
    auto run = [this, label = std::string(label), script = std::string(script)] {
        auto* window = find(label);
        if (!window)
            return;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
            nullptr, nullptr, nullptr, nullptr);
    };
    if (on_gtk_thread()) {
        run();
        return {};
    }
    if (!post(std::move(run)))
        return fail_message(std::string(STOPPED_TEXT));
    return {};
}

Result<std::string> GtkShell::current_url(std::string_view label) const
{
    return on_gtk(
        [this, label = std::string(label)]() -> Result<std::string> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            char const* uri = webkit_web_view_get_uri(window->view);
            if (uri && *uri)
                return std::string(uri);
            return window->navigated_url.empty() ? window->initial_url : window->navigated_url;
        },
        Result<std::string>(fail_message(std::string(STOPPED_TEXT))));
}

Result<void> GtkShell::navigate(std::string_view label, std::string_view url)
{
    if (!parse_page_url(url))
        return fail_message(fmt::format("not an absolute address: {}", url));
    return on_gtk(
        [this, label = std::string(label), url = std::string(url)]() -> Result<void> {
            auto* window = find(label);
            if (!window)
                return fail_message(missing_window_text(label));
            window->navigated_url = url;
            webkit_web_view_load_uri(window->view, url.c_str());
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

void GtkShell::set_close_request_handler(CloseRequestHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_close_handler = std::move(handler);
}

Result<void> GtkShell::emit_event(std::string_view event, Json const& payload)
{
    if (!is_valid_event_name(event))
        return fail_message(fmt::format("invalid event name: {}", event));
    std::string payload_text;
    try {
        payload_text = to_compact_json(payload);
    } catch (std::exception const& error) {
        return fail_message(error.what());
    }
    auto targets = m_listeners.targets(std::string(event));
    if (targets.empty())
        return {};
    auto deliver_all
        = [this, event = std::string(event), targets = std::move(targets), payload_text = std::move(payload_text)] {
              for (auto const& target : targets) {
                  Json ids = target.listener_ids;
                  deliver_event(target.window_label, event, ids.dump(), payload_text);
              }
          };
    if (on_gtk_thread()) {
        deliver_all();
        return {};
    }
    if (!post(std::move(deliver_all)))
        return fail_message(std::string(STOPPED_TEXT));
    return {};
}

void GtkShell::deliver_event(
    std::string const& window_label, std::string const& event, std::string const& ids, std::string const& payload)
{
    auto* window = find(window_label);
    if (!window)
        return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "ids", g_variant_new_string(ids.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    std::string body(gtk_bridge::DELIVER_BODY);
    webkit_web_view_call_async_javascript_function(window->view, body.c_str(), static_cast<gssize>(body.size()),
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::set_asset_resolver(AssetResolver resolver)
{
    std::lock_guard lock(m_mutex);
    m_asset_resolver = std::move(resolver);
}

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    auto parsed = parse_page_url(webkit_uri_scheme_request_get_uri(request));
    AssetResolver resolver;
    {
        std::lock_guard lock(shell->m_mutex);
        resolver = shell->m_asset_resolver;
    }
    if (!parsed || !parsed->has_authority || parsed->host != APP_PAGE_HOST || !parsed->port.empty() || !resolver) {
        auto* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Decompressing a large asset must not hold up the windows: it runs on a worker thread.
    auto* job = new AssetJob { std::move(resolver), parsed->path, std::nullopt };
    auto* task = g_task_new(request, nullptr, &GtkShell::on_asset_resolved, nullptr);
    g_task_set_task_data(task, job, [](gpointer job_data) { delete static_cast<AssetJob*>(job_data); });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer job_data, GCancellable*) {
        auto* asset_job = static_cast<AssetJob*>(job_data);
        try {
            asset_job->response = asset_job->resolver(asset_job->path);
        } catch (std::exception const&) {
            asset_job->response.reset();
        }
        g_task_return_boolean(running, TRUE);
    });
    g_object_unref(task);
}

void GtkShell::on_asset_resolved(GObject* source, GAsyncResult* result, gpointer)
{
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->response) {
        auto* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes_holder = new std::vector<std::uint8_t>(std::move(job->response->bytes));
    auto size = bytes_holder->size();
    auto* bytes = g_bytes_new_with_free_func(
        bytes_holder->data(), size, [](gpointer holder) { delete static_cast<std::vector<std::uint8_t>*>(holder); },
        bytes_holder);
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    auto content_type = content_type_of(job->response->mime_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The type also as a header, so that a page's fetch() sees it like the browser does.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    CloseRequestHandler handler;
    {
        std::lock_guard lock(window->shell->m_mutex);
        handler = window->shell->m_close_handler;
    }
    auto label = window->label;
    auto decision = handler ? handler(label) : CloseDecision::Allow;
    return decision == CloseDecision::Prevent ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    window->shell->forget_window(window);
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto* window = static_cast<ShellWindow*>(data);
    char const* uri = webkit_web_view_get_uri(view);
    window->committed_url = uri ? uri : "";
    // A new document brings its own listeners.
    window->shell->m_listeners.forget_window(window->label);
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer)
{
    // A page that the navigation rules kept out leaves the current page in place, without an
    // error page.
    return error && error->domain == WEBKIT_POLICY_ERROR ? TRUE : FALSE;
}

bool GtkShell::may_show_top_level(ShellWindow const& window, std::string const& url) const
{
    if (page_origin_of(url).is_local())
        return true;
    return url == window.initial_url || (!window.navigated_url.empty() && url == window.navigated_url);
}

void GtkShell::open_external(std::string const& url)
{
    if (!is_openable_url(url))
        return;
    (void)open_url(url);
}

gboolean GtkShell::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages never open windows of their own; web addresses go to the user's browser.
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        if (uri && is_http_url(uri))
            window->shell->open_external(uri);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
            return FALSE;
        char const* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
        std::string url = uri ? uri : "";
        if (window->shell->may_show_top_level(*window, url))
            return FALSE;
        // The top-level frame stays on the application's pages: a link elsewhere opens in the
        // user's browser, and a dropped file does not replace the dashboard.
        webkit_policy_decision_ignore(decision);
        if (is_http_url(url))
            window->shell->open_external(url);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkShell::on_script_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    auto* shell = window->shell;
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "Invalid command call.");
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto parsed = parse_json(raw ? raw : "");
    g_free(raw);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "Invalid command call.");
        return TRUE;
    }

    CommandCall call;
    call.command = (*parsed)["name"].get<std::string>();
    if (parsed->contains("args"))
        call.arguments = std::move((*parsed)["args"]);
    // Who is calling is the shell's own knowledge: this window and its top-level document.
    call.window_label = window->label;
    call.webview_label = window->label;
    call.origin = page_origin_of(window->committed_url);

    auto pending = std::make_shared<PendingReply>();
    pending->shell = shell;
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    CommandResponder responder([pending](CommandReply answer) { pending->answer(answer); });
    shell->m_bridge.dispatch(call, responder, [shell](CommandCall const& operation, CommandResponder const& answer) {
        answer_shell_operation(operation, answer, shell->m_app_info, shell->m_listeners,
            [shell](std::string const& url) { return shell->open_url(url); });
    });
    return TRUE;
}

Result<void> GtkShell::create_tray(TrayConfig const& config)
{
    return on_gtk(
        [this, config]() -> Result<void> {
            if (m_indicator)
                return fail_message("the tray icon exists already");
            std::string icon_name = "application-x-executable";
            if (config.icon && config.icon->width > 0 && config.icon->height > 0
                && config.icon->rgba.size() >= std::size_t(config.icon->width) * config.icon->height * 4) {
                // The indicator takes icons by file: the picture is written once to a private folder.
                auto pattern = std::string("vanto-tray-XXXXXX");
                GError* error = nullptr;
                char* folder = g_dir_make_tmp(pattern.c_str(), &error);
                if (!folder)
                    return fail_message(error_text(error));
                m_tray_icon_dir = folder;
                g_free(folder);
                auto* pixbuf = gdk_pixbuf_new_from_data(config.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                    static_cast<int>(config.icon->width), static_cast<int>(config.icon->height),
                    static_cast<int>(config.icon->width * 4), nullptr, nullptr);
                auto path = m_tray_icon_dir + "/tray.png";
                bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
                g_object_unref(pixbuf);
                if (!saved)
                    return fail_message(error_text(error));
                icon_name = path;
            }
            auto id = fmt::format("{}-{}", m_app_info.identifier.empty() ? "vanto" : m_app_info.identifier, config.id);
            m_indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            if (!m_indicator)
                return fail_message("the tray icon could not be made");
            app_indicator_set_title(m_indicator, config.tooltip.c_str());

            m_tray_menu = gtk_menu_new();
            GtkWidget* activate_item = nullptr;
            for (auto const& item : config.items) {
                if (item.id.empty()) {
                    gtk_menu_shell_append(GTK_MENU_SHELL(m_tray_menu), gtk_separator_menu_item_new());
                    continue;
                }
                auto* menu_item = gtk_menu_item_new_with_label(item.text.c_str());
                g_object_set_data_full(G_OBJECT(menu_item), "vanto-item-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(menu_item, "activate", as_callback(&GtkShell::on_tray_item), this);
                gtk_menu_shell_append(GTK_MENU_SHELL(m_tray_menu), menu_item);
                if (!activate_item)
                    activate_item = menu_item;
            }
            gtk_widget_show_all(m_tray_menu);
            app_indicator_set_menu(m_indicator, GTK_MENU(m_tray_menu));
            // Indicators have no left click of their own; the host's secondary activation (a
            // middle click) runs the first item, and the menu's "show" item serves the rest.
            if (activate_item)
                app_indicator_set_secondary_activate_target(m_indicator, activate_item);
            app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

void GtkShell::on_tray_item(GtkMenuItem* item, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "vanto-item-id"));
    TrayHandler handler;
    {
        std::lock_guard lock(shell->m_mutex);
        handler = shell->m_tray_handler;
    }
    if (!handler || !id)
        return;
    // The tray host waits for the menu's answer over the session bus; the item's work (which
    // may ask a question) runs after that answer has gone.
    shell->post([handler = std::move(handler), item_id = std::string(id)] {
        handler({ TrayEvent::Kind::MenuItem, item_id });
    });
}

void GtkShell::set_tray_handler(TrayHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_tray_handler = std::move(handler);
}

MessageBoxAnswer GtkShell::ask_yes_no(std::string_view title, std::string_view text)
{
    return on_gtk(
        [this, title = std::string(title), text = std::string(text)] {
            {
                std::lock_guard lock(m_mutex);
                if (m_exit_requested)
                    return MessageBoxAnswer::No;
            }
            auto* dialog = gtk_message_dialog_new(
                nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
            gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
            m_question = dialog;
            auto response = gtk_dialog_run(GTK_DIALOG(dialog));
            m_question = nullptr;
            gtk_widget_destroy(dialog);
            return response == GTK_RESPONSE_YES ? MessageBoxAnswer::Yes : MessageBoxAnswer::No;
        },
        MessageBoxAnswer::No);
}

Result<SingleInstanceRole> GtkShell::register_single_instance(std::string_view identifier)
{
    return on_gtk(
        [this, identifier = std::string(identifier)]() -> Result<SingleInstanceRole> {
            if (m_application)
                return fail_message("the single-instance guard is registered already");
            if (!g_application_id_is_valid(identifier.c_str()))
                return fail_message(fmt::format("not an application identifier: {}", identifier));
            m_application = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
            GError* error = nullptr;
            if (!g_application_register(m_application, nullptr, &error))
                return fail_message(error_text(error));
            if (!g_application_get_is_remote(m_application)) {
                g_signal_connect(m_application, "activate", as_callback(&GtkShell::on_activate), this);
                return SingleInstanceRole::Primary;
            }
            // The running instance hears of this launch; the message must leave before we end.
            g_application_activate(m_application);
            if (auto* connection = g_application_get_dbus_connection(m_application))
                g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            return SingleInstanceRole::Secondary;
        },
        Result<SingleInstanceRole>(fail_message(std::string(STOPPED_TEXT))));
}

void GtkShell::on_activate(GApplication*, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    SecondInstanceHandler handler;
    {
        std::lock_guard lock(shell->m_mutex);
        handler = shell->m_second_instance_handler;
    }
    if (handler)
        handler({});
}

void GtkShell::set_second_instance_handler(SecondInstanceHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_second_instance_handler = std::move(handler);
}

Result<void> GtkShell::open_url(std::string_view url)
{
    if (!is_openable_url(url))
        return fail_message(std::string(OPEN_URL_REFUSED_TEXT));
    // The address travels as data to the desktop's default handler, never through a command line.
    return on_gtk(
        [url = std::string(url)]() -> Result<void> {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
                return fail_message(error_text(error));
            return {};
        },
        fail_message(std::string(STOPPED_TEXT)));
}

int GtkShell::run()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_exit_requested || m_stopped)
            return m_exit_code;
    }
    m_loop = g_main_loop_new(nullptr, FALSE);
    {
        std::lock_guard lock(m_mutex);
        // An exit asked for while the loop was being made still counts.
        if (m_exit_requested)
            g_main_loop_quit(m_loop);
    }
    g_main_loop_run(m_loop);
    stop_tasks();
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

void GtkShell::exit(int code)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_exit_requested)
            return;
        m_exit_requested = true;
        m_exit_code = code;
    }
    auto quit = [this] {
        if (m_question)
            gtk_dialog_response(GTK_DIALOG(m_question), GTK_RESPONSE_NO);
        if (m_loop)
            g_main_loop_quit(m_loop);
    };
    if (on_gtk_thread())
        quit();
    else
        post(quit);
}

}

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellAppInfo app_info, GtkShellOptions options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return fail_message("GTK could not open the display");
    return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(app_info), std::move(options)));
}

}
