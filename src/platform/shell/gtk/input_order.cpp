// Clicks reach a window's page after the keys typed before them. The web view sends its page one
// key at a time, each once the page has taken the one before, while clicks go their own way: a
// click right after fast typing overtook the last keys, which then landed where the click had
// moved the focus (the "Simpan" button, the page's body) and were lost to the field. The page
// tells the shell of each key it takes, and a click waits until the page has taken every key the
// view was given, for as long as the page goes on taking them.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace vanto::gtk_detail {

namespace {

using EventPtr = GOwned<GdkEvent, gdk_event_free>;

constexpr char const* KEYS_HANDLER_NAME = "vantoKeys";
constexpr char const* KEYS_WORLD_NAME = "vanto-keys";

// Runs in a world of its own in every frame before the page's scripts, so that no listener of
// the page's can stop it: each key the user pressed or let go, as the page takes it. Keys a
// script makes up are not the user's and are not counted.
constexpr char const* KEYS_SCRIPT = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vantoKeys;
  if (!handler) return;
  const taken = (event) => {
    if (event.isTrusted) handler.postMessage(null).catch(() => {});
  };
  window.addEventListener('keydown', taken, true);
  window.addEventListener('keyup', taken, true);
})();)js";

// The longest a held click waits for the page's next key. A busy page takes a key every few
// hundred milliseconds and a click waits behind all of them; a key the page never tells of (one
// given to a page that was going) holds the clicks this long once.
constexpr guint KEY_WAIT_LIMIT_MS = 2'000;
// Clicks held at once; one more lets them all go.
constexpr std::size_t HELD_EVENTS_LIMIT = 32;

// A key event as GDK gave it. The view hands a key its page did not use back to GTK, which
// passes the same event through the view's handlers once more: it is counted once.
struct KeySeen {
    GdkEventType type = GDK_NOTHING;
    guint32 time = 0;
    guint16 keycode = 0;

    bool operator==(KeySeen const&) const = default;
};

struct InputOrder {
    WebKitWebView* view = nullptr;
    // Tells of the keys the pages took; its handler of them goes with this.
    GObjectPtr<WebKitUserContentManager> content;
    // Keys the view was given, and keys its pages said they took.
    std::uint64_t keys_given = 0;
    std::uint64_t keys_taken = 0;
    std::array<KeySeen, 16> recent_keys {};
    std::size_t next_recent = 0;
    std::deque<EventPtr> held;
    guint limit_source = 0;
    bool replaying = false;

    InputOrder(WebKitWebView* view, WebKitUserContentManager* content)
        : view(view)
        , content(ref_object(content))
    {
    }
    InputOrder(InputOrder const&) = delete;
    InputOrder& operator=(InputOrder const&) = delete;

    ~InputOrder()
    {
        g_signal_handlers_disconnect_by_data(content.get(), this);
        if (limit_source != 0)
            g_source_remove(limit_source);
    }
};

bool behind(InputOrder const& order) { return order.keys_taken < order.keys_given; }

// Hands the held clicks to the view in the order they came.
void release_held(InputOrder& order)
{
    if (order.limit_source != 0) {
        g_source_remove(order.limit_source);
        order.limit_source = 0;
    }
    auto held = std::move(order.held);
    order.held.clear();
    order.replaying = true;
    for (auto& event : held)
        gtk_widget_event(GTK_WIDGET(order.view), event.get());
    order.replaying = false;
}

// Forgets keys the page will not tell of any more and lets the held clicks go.
void catch_up(InputOrder& order)
{
    order.keys_taken = order.keys_given;
    release_held(order);
}

gboolean on_wait_limit(gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    order->limit_source = 0;
    catch_up(*order);
    return G_SOURCE_REMOVE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    KeySeen seen { event->type, event->time, event->hardware_keycode };
    if (std::ranges::find(order->recent_keys, seen) != order->recent_keys.end())
        return FALSE;
    order->recent_keys[order->next_recent] = seen;
    order->next_recent = (order->next_recent + 1) % order->recent_keys.size();
    order->keys_given += 1;
    return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    if (order->replaying || (order->held.empty() && !behind(*order)))
        return FALSE;
    if (order->held.size() >= HELD_EVENTS_LIMIT) {
        catch_up(*order);
        return FALSE;
    }
    order->held.emplace_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    if (order->limit_source == 0)
        order->limit_source = g_timeout_add(KEY_WAIT_LIMIT_MS, on_wait_limit, order);
    return TRUE;
}

gboolean on_key_taken(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    // A key the web view made up itself (an input method's text) is told of without being given.
    order->keys_taken = std::min(order->keys_taken + 1, order->keys_given);
    if (!behind(*order) && !order->held.empty()) {
        release_held(*order);
    } else if (order->limit_source != 0) {
        // The page goes on taking keys: the held clicks wait for the next.
        g_source_remove(order->limit_source);
        order->limit_source = g_timeout_add(KEY_WAIT_LIMIT_MS, on_wait_limit, order);
    }
    auto answer = adopt_object(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// A new document, or a web process that ended, tells of no key given before.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        catch_up(*static_cast<InputOrder*>(data));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    catch_up(*static_cast<InputOrder*>(data));
}

void delete_order(gpointer data) { std::unique_ptr<InputOrder> order(static_cast<InputOrder*>(data)); }

}

void keep_clicks_behind_keys(WebKitWebView* view, WebKitUserContentManager* content)
{
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, KEYS_HANDLER_NAME, KEYS_WORLD_NAME))
        return;
    // Owned by the view: the pending wait, the held clicks and the handler of the pages' word go with it.
    auto owned = std::make_unique<InputOrder>(view, content);
    auto* order = owned.get();
    g_object_set_data_full(G_OBJECT(view), "vanto-input-order", owned.release(), delete_order);
    g_signal_connect(content, "script-message-with-reply-received::vantoKeys", as_callback(&on_key_taken), order);
    g_signal_connect(view, "key-press-event", as_callback(&on_key), order);
    g_signal_connect(view, "key-release-event", as_callback(&on_key), order);
    g_signal_connect(view, "button-press-event", as_callback(&on_button), order);
    g_signal_connect(view, "button-release-event", as_callback(&on_button), order);
    g_signal_connect(view, "load-changed", as_callback(&on_load_changed), order);
    g_signal_connect(view, "web-process-terminated", as_callback(&on_web_process_terminated), order);
    UserScriptPtr script(webkit_user_script_new_for_world(KEYS_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, KEYS_WORLD_NAME, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

}
