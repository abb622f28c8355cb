// Clicks reach a window's page after the keys typed before them (platform/shell/input_queue.hpp
// keeps the count). A click right after fast typing used to overtake the last keys, which then
// landed where the click had moved the focus (the "Simpan" button, the page's body) and were
// lost to the field.
#include "platform/shell/gtk/detail/gtk_shell.hpp"
#include "platform/shell/input_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

namespace vanto::gtk_detail {

namespace {

using EventPtr = GOwned<GdkEvent, gdk_event_free>;

constexpr char const* KEYS_HANDLER_NAME = "vantoKeys";
constexpr char const* KEYS_WORLD_NAME = "vanto-keys";
constexpr char const* ORDER_KEY = "vanto-input-order";

// Runs in a world of its own in every frame before the page's scripts, so that no listener of
// the page's can stop it: each key the user pressed or let go, as the page takes it ("keydown" or
// "keyup"), and a frame's document that goes while it has the keyboard ("frame"; the top
// document's going is seen by the view). Keys a script makes up are not the user's and are not counted.
constexpr char const* KEYS_SCRIPT = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vantoKeys;
  if (!handler) return;
  const tell = (what) => handler.postMessage(what).catch(() => {});
  if (window !== window.top) {
    window.addEventListener('pagehide', () => {
      if (document.hasFocus()) tell('frame');
    });
  }
  const taken = (event) => {
    if (event.isTrusted) tell(event.type);
  };
  window.addEventListener('keydown', taken, true);
  window.addEventListener('keyup', taken, true);
})();)js";

// The event GDK hands GTK now, fresh from the display or put back by an input method's module
// (GTK's main thread only). A key the view hands back is passed to GTK by the view itself, never
// through here.
GdkEvent const* g_fresh_event = nullptr;

void follow_input_method(GdkEvent const* event);

void dispatch_fresh(GdkEvent* event, gpointer)
{
    follow_input_method(event);
    auto const* outer = g_fresh_event;
    g_fresh_event = event;
    gtk_main_do_event(event);
    g_fresh_event = outer;
}

KeyEventId id_of(GdkEventKey const& event) { return { event.type, event.time, event.hardware_keycode, event.keyval }; }

// Whether `event` is the one the display gave now (GTK passes that one, or a copy of it while a
// grab is in effect).
bool is_fresh(GdkEventKey const& event)
{
    auto const* fresh = g_fresh_event;
    return fresh != nullptr && (fresh->type == GDK_KEY_PRESS || fresh->type == GDK_KEY_RELEASE)
        && id_of(fresh->key) == id_of(event);
}

// The toolkit's input method module: GTK_IM_MODULE, else the desktop's setting.
InputQueue::CopyMark copy_mark_of_input_method()
{
    auto const* chosen = g_getenv("GTK_IM_MODULE");
    GOwned<char, g_free> setting;
    if (chosen == nullptr || *chosen == '\0') {
        if (auto* settings = gtk_settings_get_default()) {
            char* module = nullptr;
            g_object_get(settings, "gtk-im-module", &module, nullptr);
            setting.reset(module);
            chosen = setting.get();
        }
    }
    return g_strcmp0(chosen, "xim") == 0 ? InputQueue::CopyMark::SameEvent : InputQueue::CopyMark::StateBit;
}

struct InputOrder {
    WebKitWebView* view = nullptr;
    // Tells of the keys the pages took; its handler of them goes with this.
    GObjectPtr<WebKitUserContentManager> content;
    InputQueue queue;
    // The held clicks, one for each the queue holds: an event for the view, or a call into the
    // page (after_keys_given) held as a click is.
    struct Held {
        EventPtr event;
        std::function<void()> call;
    };
    std::deque<Held> held;
    // Asks the queue again when it would give the held clicks up to the page.
    guint give_up_source = 0;
    bool replaying = false;
    // Tells each step on standard output (VANTO_INPUT_ORDER_TRACE=1), for the desktop tests.
    bool trace = false;

    InputOrder(WebKitWebView* view, WebKitUserContentManager* content, std::chrono::milliseconds take_limit)
        : view(view)
        , content(ref_object(content))
        , queue(&std::chrono::steady_clock::now, take_limit, copy_mark_of_input_method())
    {
    }
    InputOrder(InputOrder const&) = delete;
    InputOrder& operator=(InputOrder const&) = delete;

    ~InputOrder()
    {
        g_signal_handlers_disconnect_by_data(content.get(), this);
        if (give_up_source != 0)
            g_source_remove(give_up_source);
    }
};

// Tells the order of the view with the keyboard in the window a key from the display is for
// whether an input method's module may take it before the view or put it back now.
void follow_input_method(GdkEvent const* event)
{
    if (event->type != GDK_KEY_PRESS && event->type != GDK_KEY_RELEASE)
        return;
    auto* widget = gtk_get_event_widget(const_cast<GdkEvent*>(event));
    auto* top = widget != nullptr ? gtk_widget_get_toplevel(widget) : nullptr;
    auto* focus = top != nullptr && GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
    auto* order = focus != nullptr ? static_cast<InputOrder*>(g_object_get_data(G_OBJECT(focus), ORDER_KEY)) : nullptr;
    if (order == nullptr)
        return;
    order->queue.key_from_display(id_of(event->key), event->key.state);
}

void trace(InputOrder const& order, char const* what)
{
    if (order.trace)
        g_print("input-order %s pending=%zu held=%zu\n", what, order.queue.pending(), order.queue.held());
}

gboolean on_give_up(gpointer data);

// Follows the queue's time to give the held clicks up, which each key taken moves on.
void schedule_give_up(InputOrder& order)
{
    if (order.give_up_source != 0) {
        g_source_remove(order.give_up_source);
        order.give_up_source = 0;
    }
    auto const at = order.queue.give_up_at();
    if (!at)
        return;
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
    order.give_up_source
        = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)), on_give_up, &order);
}

// Hands the view the held clicks that no key given before them still waits for, in their order.
void release_ready(InputOrder& order)
{
    auto count = order.queue.ready();
    order.replaying = true;
    for (; count > 0 && !order.held.empty(); --count) {
        auto held = std::move(order.held.front());
        order.held.pop_front();
        if (held.call)
            held.call();
        else
            gtk_widget_event(GTK_WIDGET(order.view), held.event.get());
        trace(order, "released");
    }
    order.replaying = false;
    schedule_give_up(order);
}

// Drops the held clicks; a held call into the page is made now instead, since it asks the page
// for nothing a key would change and its caller waits for its answer.
void clear_held(InputOrder& order)
{
    auto held = std::exchange(order.held, {});
    for (auto& each : held) {
        if (each.call)
            each.call();
    }
}

void drop_all(InputOrder& order, char const* why)
{
    order.queue.drop_all();
    clear_held(order);
    schedule_give_up(order);
    trace(order, why);
}

gboolean on_give_up(gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    order->give_up_source = 0;
    trace(*order, "late");
    release_ready(*order);
    return G_SOURCE_REMOVE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    if (!is_fresh(*event)) {
        order->queue.key_handed_back(id_of(*event));
        trace(*order, "back");
    } else if (!order->queue.key_given(
                   id_of(*event), event->type == GDK_KEY_RELEASE ? KeyAction::Release : KeyAction::Press)) {
        trace(*order, "overrun");
    } else {
        trace(*order, "key");
    }
    release_ready(*order);
    return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    if (order->replaying)
        return FALSE;
    switch (order->queue.click()) {
    case InputQueue::Click::Pass:
        // Clicks the queue gave up holding go before this one.
        release_ready(*order);
        trace(*order, "click");
        return FALSE;
    case InputQueue::Click::Hold:
        break;
    }
    order->held.push_back({ EventPtr(gdk_event_copy(reinterpret_cast<GdkEvent*>(event))), {} });
    schedule_give_up(*order);
    trace(*order, "held");
    return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* order = static_cast<InputOrder*>(data);
    if (jsc_value_is_string(value)) {
        GOwned<char, g_free> what(jsc_value_to_string(value));
        if (g_strcmp0(what.get(), "keydown") == 0 || g_strcmp0(what.get(), "keyup") == 0) {
            order->queue.key_taken(g_strcmp0(what.get(), "keydown") == 0 ? KeyAction::Press : KeyAction::Release);
            trace(*order, "taken");
        } else if (g_strcmp0(what.get(), "frame") == 0) {
            // The Dock's frame loads again while its server does not answer.
            order->queue.forget_pending();
            trace(*order, "frame");
        }
        release_ready(*order);
    }
    auto answer = adopt_object(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// A new document, or a web process that ended, takes none of the keys given before.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        drop_all(*static_cast<InputOrder*>(data), "document");
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    drop_all(*static_cast<InputOrder*>(data), "ended");
}

// VANTO_INPUT_ORDER_TAKE_LIMIT_MS lets a desktop test hold a click past the page's wait for
// keys, so that what it checks (a click dropped with its document) does not race that wait on a
// busy machine. Anything but a whole number of milliseconds up to an hour keeps the default.
std::chrono::milliseconds take_limit_setting()
{
    constexpr long long HOUR_MS = 3'600'000;
    char const* text = g_getenv("VANTO_INPUT_ORDER_TAKE_LIMIT_MS");
    if (text == nullptr || *text == '\0')
        return InputQueue::TAKE_LIMIT;
    char* end = nullptr;
    errno = 0;
    auto const value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > HOUR_MS)
        return InputQueue::TAKE_LIMIT;
    return std::chrono::milliseconds(value);
}

void delete_order(gpointer data) { std::unique_ptr<InputOrder> order(static_cast<InputOrder*>(data)); }

}

void after_keys_given(WebKitWebView* view, std::function<void()> call)
{
    auto* order = static_cast<InputOrder*>(g_object_get_data(G_OBJECT(view), ORDER_KEY));
    if (!order) {
        call();
        return;
    }
    switch (order->queue.click()) {
    case InputQueue::Click::Pass:
        release_ready(*order);
        call();
        return;
    case InputQueue::Click::Hold:
        break;
    }
    order->held.push_back({ EventPtr(nullptr), std::move(call) });
    schedule_give_up(*order);
    trace(*order, "held call");
}

void keep_clicks_behind_keys(WebKitWebView* view, WebKitUserContentManager* content)
{
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, KEYS_HANDLER_NAME, KEYS_WORLD_NAME))
        return;
    // GTK's own handler of GDK's events, with the fresh one marked.
    static bool const dispatching = (gdk_event_handler_set(dispatch_fresh, nullptr, nullptr), true);
    (void)dispatching;
    // Owned by the view: the pending wait, the held clicks and the handler of the pages' word go with it.
    auto owned = std::make_unique<InputOrder>(view, content, take_limit_setting());
    auto* order = owned.get();
    order->trace = g_strcmp0(g_getenv("VANTO_INPUT_ORDER_TRACE"), "1") == 0;
    g_object_set_data_full(G_OBJECT(view), ORDER_KEY, owned.release(), delete_order);
    g_signal_connect(content, "script-message-with-reply-received::vantoKeys", as_callback(&on_message), order);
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
