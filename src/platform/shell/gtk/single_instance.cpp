// The single-instance guard: a GApplication on the session bus. A second launch activates
// the running one and ends.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

namespace vanto::gtk_detail {

// Decides the role by claiming the identifier on the session bus: the process that gets it is
// Primary and listens for later launches, while one that finds it taken passes its activation on
// and is Secondary. A second call finds m_application set and fails.
Result<SingleInstanceRole> GtkShell::register_single_instance(std::string_view identifier)
{
    return on_gtk(
        [this, identifier = std::string(identifier)]() -> Result<SingleInstanceRole> {
            if (m_application)
                return fail_message("the single-instance guard is registered already");
            // GLib refuses to build an application from a malformed identifier, so the check turns
            // that into an error result; a name without a dot, for example, fails here.
            if (!g_application_id_is_valid(identifier.c_str()))
                return fail_message(fmt::format("not an application identifier: {}", identifier));
            m_application = adopt_object(g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
            GError* error = nullptr;
            if (!g_application_register(m_application.get(), nullptr, &error))
                return fail_message(take_error_text(error));
            // Whether another process owns the identifier is known only after registration, so
            // this test must follow it.
            if (!g_application_get_is_remote(m_application.get())) {
                g_signal_connect(m_application.get(), "activate", as_callback(&GtkShell::on_activate), this);
                return SingleInstanceRole::Primary;
            }
            // The running instance hears of this launch; the message must leave before we end.
            g_application_activate(m_application.get());
            if (auto* connection = g_application_get_dbus_connection(m_application.get()))
                g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            return SingleInstanceRole::Secondary;
        },
        Result<SingleInstanceRole>(std::unexpected(stopped_error())));
}

// Runs in the primary instance. The handler is copied under the lock and called after it is
// released, so a slow handler does not hold up other users of m_mutex.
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

}
