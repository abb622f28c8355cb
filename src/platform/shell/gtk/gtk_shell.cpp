/*
 * Owns the life of the shell: its construction, its main loop, its ending and the hand-over of
 * work to the thread that built it. Calls from other threads queue in m_tasks, and an idle
 * callback runs them on the loop. The queue, the stop flag and the exit code are shared under
 * m_mutex. After stop_tasks() nothing more can be posted.
 */
#include "platform/shell/gtk/gtk_shell.hpp"

#include "platform/shell/gtk/detail/gtk_shell.hpp"

#include <vector>

namespace vanto {

namespace gtk_detail {

std::string take_error_text(GError* error)
{
    // Takes ownership: the error is freed on return, after its text is copied, so callers must not
    // use it again.
    g_autoptr(GError) owned = error;
    return owned && owned->message ? owned->message : "unknown error";
}

GtkShell::GtkShell(ShellAppInfo app_info, GtkShellOptions options)
    : m_app_info(std::move(app_info))
    , m_options(std::move(options))
    , m_gtk_thread(std::this_thread::get_id())
{
}

GtkShell::~GtkShell()
{
    stop_tasks();
    if (!on_gtk_thread()) {
        abandon_gtk_objects();
        return;
    }
    // Each window's destroy handler takes it out of m_windows.
    std::vector<GtkWidget*> widgets;
    // Destroying while walking m_windows would invalidate the iterator.
    widgets.reserve(m_windows.size());
    for (auto const& [label, window] : m_windows)
        widgets.push_back(window->window);
    for (auto* widget : widgets)
        gtk_widget_destroy(widget);
    m_indicator.reset();
    remove_tray_icon_file();
}

// Leaks the GTK objects on purpose, since dropping the last reference would run GTK code on the
// wrong thread.
void GtkShell::abandon_gtk_objects()
{
    for (auto& [label, window] : m_windows)
        (void)window->content.release();
    (void)m_indicator.release();
    (void)m_application.release();
    (void)m_web_context.release();
    (void)m_loop.release();
}

bool GtkShell::post(std::function<void()> task) const
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return false;
    m_tasks.push_back(std::move(task));
    // Three posts before the loop gets to run add one idle source, not three.
    if (!m_drain_scheduled) {
        m_drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_tasks, const_cast<GtkShell*>(this), nullptr);
    }
    return true;
}

// Success from another thread means only that the task was queued, not that it ran.
Result<void> GtkShell::run_or_post(std::function<void()> task)
{
    if (on_gtk_thread()) {
        task();
        return {};
    }
    if (!post(std::move(task)))
        return std::unexpected(stopped_error());
    return {};
}

gboolean GtkShell::drain_tasks(gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    std::deque<std::function<void()>> tasks;
    {
        // Tasks run after the lock is released because one may post again; with the flag cleared,
        // that post schedules a new drain.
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
    // Declared outside the locked block so that the tasks' destructors run without the mutex.
    std::deque<std::function<void()>> abandoned;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        abandoned.swap(m_tasks);
    }
    // Dropping the tasks releases their waiters, which then report that the shell stopped.
}

int GtkShell::run()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_exit_requested || m_stopped)
            return m_exit_code;
    }
    m_loop.reset(g_main_loop_new(nullptr, FALSE));
    {
        std::lock_guard lock(m_mutex);
        // An exit asked for while the loop was being made still counts.
        if (m_exit_requested)
            g_main_loop_quit(m_loop.get());
    }
    g_main_loop_run(m_loop.get());
    stop_tasks();
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

void GtkShell::set_quit_request_handler(QuitRequestHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_quit_request_handler = std::move(handler);
}

void GtkShell::request_quit()
{
    // Posted even on the loop's own thread, as a tray item's work is: the handler may ask the
    // pages and wait for their answers on this loop. A loop that has ended has nothing to quit.
    post([this] {
        QuitRequestHandler handler;
        {
            std::lock_guard lock(m_mutex);
            // Copied so that the handler runs unlocked: it may call exit(), which takes m_mutex.
            handler = m_quit_request_handler;
        }
        if (handler)
            handler();
        else
            exit(0);
    });
}

void GtkShell::exit(int code)
{
    {
        std::lock_guard lock(m_mutex);
        // The first call wins: exit(3) followed by exit(0) still gives 3.
        if (m_exit_requested)
            return;
        m_exit_requested = true;
        m_exit_code = code;
    }
    auto quit = [this] {
        if (m_question)
            gtk_dialog_response(GTK_DIALOG(m_question), GTK_RESPONSE_NO);
        // Without a loop yet, m_exit_requested makes run() return at once.
        if (m_loop)
            g_main_loop_quit(m_loop.get());
    };
    if (on_gtk_thread())
        quit();
    else
        post(quit);
}

}

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellAppInfo app_info, GtkShellOptions options)
{
    // Unlike gtk_init, this reports a failure instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr))
        return fail_message("GTK could not open the display");
    return std::unique_ptr<Shell>(std::make_unique<gtk_detail::GtkShell>(std::move(app_info), std::move(options)));
}

}
