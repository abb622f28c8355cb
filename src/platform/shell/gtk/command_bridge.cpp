// The command bridge of the GTK backend: a script message handler with replies in its own
// script world, and events delivered to the pages' listeners.
#include "platform/shell/gtk/bridge_scripts.hpp"
#include "platform/shell/gtk/detail/gtk_shell.hpp"

#include <exception>

namespace vanto::gtk_detail {

namespace {

// An event whose payload could not be written as JSON; what the writer said may quote the
// payload, so the caller gets this text and the log the exception's type.
constexpr char const* EVENT_PAYLOAD_UNWRITABLE = "the event payload could not be written as JSON";

using ScriptReplyPtr = GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The page's reply object and the script context of its value, which may only be used and
// released on the GTK thread.
struct ReplyObjects {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> context;
};

// One reply that a page waits for. Copies of a responder share it; whatever happens, the
// page's reply object is answered or released on the GTK thread.
struct PendingReply {
    GtkShell const* shell = nullptr;
    std::string command;
    std::shared_ptr<ReplyObjects> objects;

    void answer(CommandAnswer const& answer)
    {
        auto taken = std::exchange(objects, nullptr);
        if (!taken)
            return;
        std::string text;
        bool ok = answer.has_value();
        if (ok) {
            try {
                text = command_value_text(*answer);
            } catch (...) {
                shell->log(command_threw_log_line(command, std::current_exception()));
                ok = false;
                text = COMMAND_THREW_TEXT;
            }
        } else {
            text = answer.error();
        }
        auto finish = [taken, ok, text = std::move(text)] {
            if (ok) {
                auto value = adopt_object(jsc_value_new_string(taken->context.get(), text.c_str()));
                webkit_script_message_reply_return_value(taken->reply.get(), value.get());
            } else {
                webkit_script_message_reply_return_error_message(taken->reply.get(), text.c_str());
            }
            taken->reply.reset();
            taken->context.reset();
        };
        if (!shell->post(std::move(finish))) {
            // The loop has ended: the page goes with the process, and nothing of WebKit may
            // be released off its thread.
            (void)taken->reply.release();
            (void)taken->context.release();
        }
    }

    ~PendingReply()
    {
        if (objects)
            answer(std::unexpected(std::string("The command gave no answer.")));
    }
};

}

Result<void> GtkShell::add_bridge(ShellWindow& window)
{
    // The message handler lives in its own script world, where only the relay runs, and both
    // scripts are injected into the top-level frame alone.
    window.content = adopt_object(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            window.content.get(), gtk_bridge::HANDLER_NAME, gtk_bridge::WORLD_NAME))
        return fail_message("the command bridge could not be registered");
    std::string relay(gtk_bridge::RELAY_SCRIPT);
    std::string page(gtk_bridge::PAGE_SCRIPT);
    UserScriptPtr relay_script(webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, gtk_bridge::WORLD_NAME, nullptr, nullptr));
    UserScriptPtr page_script(webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(window.content.get(), relay_script.get());
    webkit_user_content_manager_add_script(window.content.get(), page_script.get());
    g_signal_connect(window.content.get(), "script-message-with-reply-received::vanto",
        as_callback(&GtkShell::on_script_message), &window);
    return {};
}

gboolean GtkShell::on_script_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    auto* shell = window->shell;
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, INVALID_CALL_TEXT);
        return TRUE;
    }
    g_autofree char* raw = jsc_value_to_string(value);
    auto read = shell->m_bridge.read_call(raw ? raw : "");
    // The text of an upload is tens of megabytes: it goes before the command runs.
    g_clear_pointer(&raw, g_free);
    if (!read) {
        webkit_script_message_reply_return_error_message(reply, read.error().c_str());
        return TRUE;
    }

    CommandCall call;
    call.command = std::move(read->command);
    call.arguments = std::move(read->arguments);
    // Who is calling is the shell's own knowledge: this window and its top-level document.
    call.window_label = window->label;
    call.webview_label = window->label;
    call.origin = page_origin_of(window->committed_url);

    auto pending = std::make_shared<PendingReply>();
    pending->shell = shell;
    pending->command = call.command;
    pending->objects = std::make_shared<ReplyObjects>(
        ScriptReplyPtr(webkit_script_message_reply_ref(reply)), ref_object(jsc_value_get_context(value)));
    // A large command's place is free again once it has answered, or gone unanswered.
    CommandResponder responder([pending, hold = std::move(read->hold)](CommandAnswer answer) mutable {
        hold.reset();
        pending->answer(answer);
    });
    shell->m_bridge.dispatch(call, responder, [shell](CommandCall const& operation, CommandResponder const& answer) {
        answer_shell_operation(operation, answer, shell->m_app_info, shell->m_listeners,
            [shell](std::string const& url) { return shell->open_url(url); });
    });
    return TRUE;
}

Result<void> GtkShell::emit_event(std::string_view event, Json const& payload)
{
    if (!is_valid_event_name(event))
        return fail_message(fmt::format("invalid event name: {}", event));
    std::string payload_text;
    try {
        payload_text = to_compact_json(payload);
    } catch (...) {
        log(fmt::format("event {} not sent: {} thrown", event, thrown_type_name(std::current_exception())));
        return fail_message(EVENT_PAYLOAD_UNWRITABLE);
    }
    auto targets = m_listeners.targets(std::string(event));
    if (targets.empty())
        return {};
    return run_or_post(
        [this, event = std::string(event), targets = std::move(targets), payload_text = std::move(payload_text)] {
            for (auto const& target : targets) {
                Json ids = target.listener_ids;
                deliver_event(target.window_label, event, ids.dump(), payload_text);
            }
        });
}

void GtkShell::deliver_event(
    std::string const& window_label, std::string const& event, std::string const& ids, std::string const& payload)
{
    auto* window = find(window_label);
    if (!window)
        return;
    // The payload reaches the page's listener as an argument of the function, never as script.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "ids", g_variant_new_string(ids.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    std::string body(gtk_bridge::DELIVER_BODY);
    webkit_web_view_call_async_javascript_function(window->view, body.c_str(), static_cast<gssize>(body.size()),
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}
