// Modal questions of the shell.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

namespace vanto::gtk_detail {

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
            // The dialog is a toplevel that lives until it is destroyed; exit() answers it
            // through m_question while it runs.
            m_question = dialog;
            auto response = gtk_dialog_run(GTK_DIALOG(dialog));
            m_question = nullptr;
            gtk_widget_destroy(dialog);
            return response == GTK_RESPONSE_YES ? MessageBoxAnswer::Yes : MessageBoxAnswer::No;
        },
        MessageBoxAnswer::No);
}

}
