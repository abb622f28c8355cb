// The shell's windows: a GtkWindow holding one WebKitWebView each (over a first frame of the
// window's own where it has one), found by label.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

#include <memory>
#include <utility>

namespace vanto::gtk_detail {

namespace {

GObjectPtr<WebKitSettings> make_web_settings(WindowSettings const& settings)
{
    auto web_settings = adopt_object(webkit_settings_new());
    webkit_settings_set_media_playback_requires_user_gesture(web_settings.get(), FALSE);
    webkit_settings_set_enable_javascript(web_settings.get(), !settings.javascript_disabled);
    // Pages paint on the CPU into a buffer the window draws, without the GL compositor. By
    // default each web process runs a threaded compositor and Skia's GPU workers on whatever
    // GL there is; on software GL (virtual machines, Xvfb, old GPUs) that is the driver's own
    // rasteriser, where one fault takes the web process down. With this policy those threads
    // never start. None of the pages needs the GPU: they draw text, pictures, CSS animation and
    // 2D canvas, which the CPU draws as well.
    webkit_settings_set_hardware_acceleration_policy(web_settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#if WEBKIT_CHECK_VERSION(2, 46, 0)
    webkit_settings_set_enable_2d_canvas_acceleration(web_settings.get(), FALSE);
#endif
    webkit_settings_set_enable_webgl(web_settings.get(), FALSE);
#ifdef NDEBUG
    bool developer_default = false;
#else
    bool developer_default = true;
#endif
    webkit_settings_set_enable_developer_extras(web_settings.get(), settings.devtools.value_or(developer_default));
    if (settings.user_agent)
        webkit_settings_set_user_agent(web_settings.get(), settings.user_agent->c_str());
    return web_settings;
}

void apply_geometry(GtkWindow* gtk_window, GtkWidget* view, WindowSettings const& settings)
{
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
        gtk_widget_set_size_request(view, static_cast<int>(settings.width), static_cast<int>(settings.height));
        gtk_window_set_resizable(gtk_window, FALSE);
    }
    if (settings.x && settings.y)
        gtk_window_move(gtk_window, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
    else if (settings.centered)
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
}

// Until the web process has painted the page, the window shows the view's background and, before
// the view draws at all, the window's own: both take the colour the page asks for. A window with
// a first frame of its own keeps the view clear, so that the frame shows through until the page
// paints its backdrop over it.
void apply_background(GtkWidget* gtk_window, WebKitWebView* view, WindowSettings const& settings)
{
    if (!settings.first_frame.lines.empty()) {
        GdkRGBA clear {};
        webkit_web_view_set_background_color(view, &clear);
    }
    GdkRGBA colour {};
    if (!settings.background_color || !gdk_rgba_parse(&colour, settings.background_color->c_str()))
        return;
    if (settings.first_frame.lines.empty())
        webkit_web_view_set_background_color(view, &colour);
    auto provider = adopt_object(gtk_css_provider_new());
    gtk_detail::GOwned<gchar, g_free> text(gdk_rgba_to_string(&colour));
    auto css = fmt::format("window {{ background-color: {}; }}", text.get());
    if (gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(gtk_window), GTK_STYLE_PROVIDER(provider.get()),
            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void add_style(GtkWidget* widget, GtkCssProvider* provider)
{
    gtk_style_context_add_provider(
        gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The window's own first frame (see FirstFrame) under the web view: GTK draws it with the
// window's first frame, long before the web process has started.
GtkWidget* with_first_frame(GtkWidget* view, FirstFrame const& frame)
{
    auto provider = adopt_object(gtk_css_provider_new());
    // A sheet that does not parse leaves the lines in the theme's style: still words, not a box.
    (void)gtk_css_provider_load_from_data(provider.get(), frame.style.c_str(), -1, nullptr);
    auto* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(column, "first-frame");
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    add_style(column, provider.get());
    for (std::size_t index = 0; index < frame.lines.size(); ++index) {
        auto* line = gtk_label_new(frame.lines[index].c_str());
        gtk_widget_set_name(line, fmt::format("first-frame-line-{}", index).c_str());
        gtk_widget_set_halign(line, GTK_ALIGN_CENTER);
        add_style(line, provider.get());
        gtk_box_pack_start(GTK_BOX(column), line, FALSE, FALSE, 0);
    }
    auto* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), column);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
    return overlay;
}

// Until its page has drawn, the web view over a first frame shows nothing: on its way to the
// page's first picture it shows black for up to a second on a busy machine, over the words the
// window draws below it. The page's second animation frame comes after its first picture.
constexpr std::string_view PAGE_DRAWN_BODY
    = "await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));";

void on_first_frame_page_drawn(GObject* view, GAsyncResult* result, gpointer)
{
    // A page that failed to answer (no script, an error page) is shown all the same: it is what
    // the view holds.
    GError* error = nullptr;
    if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    gtk_widget_set_opacity(GTK_WIDGET(view), 1.0);
    g_object_unref(view);
}

void on_first_frame_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED || gtk_widget_get_opacity(GTK_WIDGET(view)) >= 1.0)
        return;
    // The reference keeps the view for the answer, which can come after its window has gone.
    webkit_web_view_call_async_javascript_function(view, PAGE_DRAWN_BODY.data(),
        static_cast<gssize>(PAGE_DRAWN_BODY.size()), nullptr, nullptr, nullptr, nullptr, on_first_frame_page_drawn,
        g_object_ref(view));
}

// The view stays see-through (yet mapped, so that its page runs and paints) until its page has
// drawn.
void hide_view_until_drawn(WebKitWebView* view)
{
    gtk_widget_set_opacity(GTK_WIDGET(view), 0.0);
    g_signal_connect(view, "load-changed", as_callback(&on_first_frame_page_loaded), nullptr);
}

void apply_behaviour(GtkWindow* gtk_window, WindowSettings const& settings)
{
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
}

}

ShellWindow* GtkShell::find(std::string_view label) const
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

Result<void> GtkShell::create_window(WindowSettings const& settings)
{
    return on_gtk([this, settings] { return create_window_now(settings); }, std::unexpected(stopped_error()));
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
    TRY(add_bridge(*window));
    add_language_reporter(*window);

    auto web_settings = make_web_settings(settings);
    // Overlay and dock pages play alert sounds and YouTube audio without a click first.
    auto policies = adopt_object(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    window->view
        = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
            window->content.get(), "settings", web_settings.get(), "website-policies", policies.get(), nullptr));
    g_signal_connect(window->view, "load-changed", as_callback(&GtkShell::on_load_changed), window);
    g_signal_connect(window->view, "load-failed", as_callback(&GtkShell::on_load_failed), window);
    g_signal_connect(window->view, "decide-policy", as_callback(&GtkShell::on_decide_policy), window);
    g_signal_connect(window->view, "script-dialog", as_callback(&GtkShell::on_script_dialog), window);
    g_signal_connect(window->view, "context-menu", as_callback(&GtkShell::on_context_menu), window);
    g_signal_connect(window->view, "web-process-terminated", as_callback(&GtkShell::on_web_process_terminated), window);
    keep_clicks_behind_keys(window->view, window->content.get());
    if (!settings.drag_drop)
        gtk_drag_dest_unset(GTK_WIDGET(window->view));

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, settings.title.value_or(m_app_info.name).c_str());
    gtk_window_set_role(gtk_window, settings.label.c_str());
    auto* content = settings.first_frame.lines.empty()
        ? GTK_WIDGET(window->view)
        : with_first_frame(GTK_WIDGET(window->view), settings.first_frame);
    if (!settings.first_frame.lines.empty())
        hide_view_until_drawn(window->view);
    apply_geometry(gtk_window, content, settings);
    apply_behaviour(gtk_window, settings);
    gtk_container_add(GTK_CONTAINER(window->window), content);
    apply_background(GTK_WIDGET(window->window), window->view, settings);
    g_signal_connect(window->window, "delete-event", as_callback(&GtkShell::on_delete), window);
    g_signal_connect(window->window, "destroy", as_callback(&GtkShell::on_destroy), window);

    m_windows.emplace(settings.label, std::move(owned));
    {
        std::lock_guard lock(m_mutex);
        m_labels.insert(settings.label);
    }

    gtk_widget_show_all(content);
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
    g_signal_handlers_disconnect_by_data(window->content.get(), window);
    g_signal_handlers_disconnect_by_data(window->view, window);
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
    return with_window<void>(label, [](ShellWindow& window) -> Result<void> {
        gtk_widget_show(window.window);
        return {};
    });
}

Result<void> GtkShell::hide_window(std::string_view label)
{
    return with_window<void>(label, [](ShellWindow& window) -> Result<void> {
        gtk_widget_hide(window.window);
        return {};
    });
}

Result<void> GtkShell::focus_window(std::string_view label)
{
    return with_window<void>(label, [](ShellWindow& window) -> Result<void> {
        // Focusing never shows a hidden window; showing is its own step.
        if (gtk_widget_get_visible(window.window))
            gtk_window_present_with_time(GTK_WINDOW(window.window), GDK_CURRENT_TIME);
        return {};
    });
}

Result<void> GtkShell::unminimize_window(std::string_view label)
{
    return with_window<void>(label, [](ShellWindow& window) -> Result<void> {
        gtk_window_deiconify(GTK_WINDOW(window.window));
        return {};
    });
}

Result<bool> GtkShell::is_window_visible(std::string_view label) const
{
    return with_window<bool>(
        label, [](ShellWindow& window) -> Result<bool> { return gtk_widget_get_visible(window.window) != FALSE; });
}

Result<void> GtkShell::close_window(std::string_view label)
{
    return with_window<void>(label, [](ShellWindow& window) -> Result<void> {
        // A close by the program is not a request: the window goes without asking.
        gtk_widget_destroy(window.window);
        return {};
    });
}

Result<void> GtkShell::eval_script(std::string_view label, std::string_view script)
{
    if (!has_window(label))
        return fail_message(missing_window_text(label));
    return run_or_post([this, label = std::string(label), script = std::string(script)] {
        auto* window = find(label);
        if (!window)
            return;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
            nullptr, nullptr, nullptr, nullptr);
    });
}

namespace {

// A call of call_page: `done` runs once, on the page's answer or the time limit, and the
// last of the two callbacks frees it.
struct PageCall {
    std::function<void()> done;
    int holders = 2;

    void finish()
    {
        if (auto taken = std::exchange(done, nullptr))
            taken();
    }

    static void release(PageCall* call)
    {
        call->finish();
        if (--call->holders == 0)
            delete call;
    }

    static void on_answered(GObject* view, GAsyncResult* result, gpointer data)
    {
        GError* error = nullptr;
        if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
        g_clear_error(&error);
        release(static_cast<PageCall*>(data));
    }

    static gboolean on_limit(gpointer data)
    {
        release(static_cast<PageCall*>(data));
        return G_SOURCE_REMOVE;
    }
};

// A page call not made yet: its share is released as answered if it never is.
class UnsentPageCall {
public:
    explicit UnsentPageCall(PageCall* call)
        : m_call(call)
    {
    }
    UnsentPageCall(UnsentPageCall const&) = delete;
    UnsentPageCall& operator=(UnsentPageCall const&) = delete;
    ~UnsentPageCall()
    {
        if (m_call)
            PageCall::release(m_call);
    }

    // The call, once: from then on on_answered releases its share.
    PageCall* take() { return std::exchange(m_call, nullptr); }

private:
    PageCall* m_call;
};

}

void GtkShell::call_page(
    std::string_view label, std::string_view body, std::chrono::milliseconds limit, std::function<void()> done)
{
    // Shared with the call, so that a loop that has ended still answers at once.
    auto answer = std::make_shared<std::function<void()>>(std::move(done));
    auto call = [this, label = std::string(label), body = std::string(body), limit, answer] {
        auto* window = find(label);
        if (!window) {
            PageCall { std::move(*answer) }.finish();
            return;
        }
        auto* pending = new PageCall { std::move(*answer) };
        g_timeout_add(static_cast<guint>(limit.count()), &PageCall::on_limit, pending);
        // The page is asked once it has taken the keys typed before the call, so that what it
        // answers for (the text it stores as the program quits) holds all of them; the limit
        // above counts that wait too. A call the view goes with before it is made counts as
        // answered.
        auto unsent = std::make_shared<UnsentPageCall>(pending);
        after_keys_given(window->view, [view = window->view, body, unsent] {
            if (auto* taken = unsent->take())
                webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                    nullptr, nullptr, nullptr, nullptr, &PageCall::on_answered, taken);
        });
    };
    if (on_gtk_thread())
        call();
    else if (!post(call))
        PageCall { std::move(*answer) }.finish();
}

void GtkShell::set_close_request_handler(CloseRequestHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_close_handler = std::move(handler);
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

}
