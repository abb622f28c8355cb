// The pages' alert, confirm and prompt as the program's own dialogs: titled with its name,
// over the window that asked, with buttons in the language of the page that asked.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

namespace vanto::gtk_detail {

namespace {

constexpr char const* LANGUAGE_HANDLER_NAME = "vantoLanguage";
constexpr char const* LANGUAGE_WORLD_NAME = "vanto-language";

// Runs in a world of its own in every frame, since the Dock's page is a frame inside the
// window's page: reports the document's language when the page has set it and whenever the
// page switches it. Only the button labels follow it.
constexpr char const* LANGUAGE_SCRIPT = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vantoLanguage;
  const root = document.documentElement;
  if (!handler || !root) return;
  let last = '';
  const report = () => {
    const lang = String(root.getAttribute('lang') || '').trim().slice(0, 16);
    if (lang === '' || lang === last) return;
    last = lang;
    handler.postMessage(lang).catch(() => {});
  };
  report();
  new MutationObserver(report).observe(root, { attributes: true, attributeFilter: ['lang'] });
})();)js";

struct ButtonLabels {
    char const* ok;
    char const* cancel;
};

// With mnemonics, as the desktop's own dialogs have them. Indonesian is the pages' default.
ButtonLabels labels_for(std::string_view language)
{
    if (language.starts_with("en"))
        return { "_OK", "_Cancel" };
    return { "_OK", "_Batal" };
}

// One dialog of a page, from the moment it is shown until WebKit has its answer. The dialog and
// the window that asked share a window group of their own meanwhile: GTK's modal grab holds only
// the windows of the dialog's group, so the dialog waits on its own window and the program's
// other windows take clicks, also when the dialog has gone behind one of them.
struct OpenScriptDialog {
    WebKitScriptDialog* request = nullptr;
    GtkWidget* entry = nullptr;
    // The window that asked, cleared by GTK if it goes first.
    GtkWidget* parent = nullptr;
    GtkWindowGroup* group = nullptr;
};

// The window that asked goes back to the group of the program's other windows.
void leave_dialog_group(OpenScriptDialog& open)
{
    if (!open.parent)
        return;
    g_object_remove_weak_pointer(G_OBJECT(open.parent), reinterpret_cast<gpointer*>(&open.parent));
    if (!gtk_widget_in_destruction(open.parent) && gtk_window_get_group(GTK_WINDOW(open.parent)) == open.group)
        gtk_window_group_remove_window(open.group, GTK_WINDOW(open.parent));
    open.parent = nullptr;
}

void on_script_dialog_response(GtkDialog* widget, int response, gpointer data)
{
    auto* open = static_cast<OpenScriptDialog*>(data);
    bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(open->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(open->request, accepted);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // A prompt left with Cancel answers null, which is what no text set means.
        if (accepted && open->entry)
            webkit_script_dialog_prompt_set_text(open->request, gtk_entry_get_text(GTK_ENTRY(open->entry)));
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    gtk_widget_destroy(GTK_WIDGET(widget));
}

// However the dialog goes (answered, or destroyed with its window), the page gets its answer
// once and WebKit's request is released.
void on_script_dialog_destroyed(GtkWidget*, gpointer data)
{
    std::unique_ptr<OpenScriptDialog> open(static_cast<OpenScriptDialog*>(data));
    leave_dialog_group(*open);
    webkit_script_dialog_close(open->request);
    webkit_script_dialog_unref(open->request);
}

}

void GtkShell::add_language_reporter(ShellWindow& window)
{
    UserScriptPtr script(webkit_user_script_new_for_world(LANGUAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, LANGUAGE_WORLD_NAME, nullptr, nullptr));
    g_signal_connect(window.content.get(), "script-message-with-reply-received::vantoLanguage",
        as_callback(&GtkShell::on_language_message), &window);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            window.content.get(), LANGUAGE_HANDLER_NAME, LANGUAGE_WORLD_NAME))
        return;
    webkit_user_content_manager_add_script(window.content.get(), script.get());
}

gboolean GtkShell::on_language_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    if (jsc_value_is_string(value)) {
        g_autofree char* language = jsc_value_to_string(value);
        window->page_language = language ? language : "";
    }
    auto answer = adopt_object(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

gboolean GtkShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    auto type = webkit_script_dialog_get_dialog_type(request);
    auto labels = labels_for(window->page_language);
    char const* message = webkit_script_dialog_get_message(request);
    auto message_type = type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
    auto* widget = gtk_message_dialog_new(GTK_WINDOW(window->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type, GTK_BUTTONS_NONE,
        "%s", message ? message : "");
    gtk_window_set_title(GTK_WINDOW(widget), window->shell->m_app_info.name.c_str());
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER_ON_PARENT);
    auto* dialog = GTK_DIALOG(widget);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
        gtk_dialog_add_button(dialog, labels.cancel, GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(dialog, labels.ok, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);

    // Owned by the dialog from here; its destroy handler takes it back.
    // Each window in the group holds it; the group goes with the last of them.
    auto group = adopt_object(gtk_window_group_new());
    gtk_window_group_add_window(group.get(), GTK_WINDOW(window->window));
    gtk_window_group_add_window(group.get(), GTK_WINDOW(widget));
    auto* open = std::make_unique<OpenScriptDialog>(
        OpenScriptDialog { webkit_script_dialog_ref(request), nullptr, window->window, group.get() })
                     .release();
    g_object_add_weak_pointer(G_OBJECT(open->parent), reinterpret_cast<gpointer*>(&open->parent));
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = gtk_entry_new();
        char const* initial = webkit_script_dialog_prompt_get_default_text(request);
        gtk_entry_set_text(GTK_ENTRY(open->entry), initial ? initial : "");
        gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))), open->entry);
        gtk_widget_show(open->entry);
    }
    g_signal_connect(widget, "response", as_callback(&on_script_dialog_response), open);
    g_signal_connect(widget, "destroy", as_callback(&on_script_dialog_destroyed), open);
    gtk_window_present(GTK_WINDOW(widget));
    return TRUE;
}

}
