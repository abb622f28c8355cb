// Modal questions and notices of the shell.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

namespace vanto::gtk_detail {

namespace {

GtkWidget* make_message_dialog(
    GtkMessageType type, GtkButtonsType buttons, std::string const& title, std::string const& text)
{
    auto* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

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
            if (m_question) {
                // A second question would run its loop inside the first one's, and the first
                // answer would wait for the second: the open question comes forward instead.
                gtk_window_present_with_time(GTK_WINDOW(m_question), GDK_CURRENT_TIME);
                return MessageBoxAnswer::No;
            }
            auto* dialog = make_message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, text);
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

void GtkShell::show_error(std::string_view title, std::string_view text)
{
    on_gtk(
        [this, title = std::string(title), text = std::string(text)] {
            {
                std::lock_guard lock(m_mutex);
                if (m_exit_requested)
                    return false;
            }
            auto* dialog = make_message_dialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, title, text);
            auto* previous = std::exchange(m_question, dialog);
            (void)gtk_dialog_run(GTK_DIALOG(dialog));
            m_question = previous;
            gtk_widget_destroy(dialog);
            return true;
        },
        false);
}

}
