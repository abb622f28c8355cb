/*
 * Answers the shell operations a page calls and keeps the table of event listeners behind two of
 * them. A call goes through a chain of key comparisons, its arguments are checked, and the result
 * or the error text goes back through the responder. Listeners are stored by event, then by
 * window, under one mutex, so calls from several threads can register, remove and look up
 * listeners.
 */
#include "platform/shell/shell_operations.hpp"

#include <algorithm>

namespace vanto {

namespace {

bool is_word_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9') || character == '_';
}

}

bool is_shell_operation_key(std::string_view key) { return key.starts_with(SHELL_OPERATION_PREFIX); }

bool is_openable_url(std::string_view url)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters.
    if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return false;
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    return rest.size() >= 2 && is_word_character(rest.front());
}

bool is_valid_event_name(std::string_view name)
{
    return !name.empty() && name.size() <= 256
        && std::ranges::all_of(name, [](char c) { return is_word_character(c) || c == '-' || c == '/' || c == ':'; });
}

Result<std::uint64_t> EventListeners::listen(
    std::string const& window_label, std::string const& event, std::string const& document)
{
    // Checked before anything changes, so a refused name neither registers a listener nor switches
    // the window's document.
    if (!is_valid_event_name(event))
        return fail_message("Invalid event name.");
    std::lock_guard lock(m_mutex);
    if (!document.empty()) {
        // A window not seen before gets an empty entry here, so its first named document also
        // drops listeners registered without one.
        auto& current = m_documents[window_label];
        if (current != document) {
            forget_window_locked(window_label);
            current = document;
        }
    }
    // Ids are shared by all events and windows and are not reused, so a late unlisten cannot hit a
    // newer listener.
    auto id = m_next_id++;
    m_listeners[event][window_label].push_back(id);
    return id;
}

void EventListeners::unlisten(std::string const& window_label, std::string const& event, std::uint64_t listener_id)
{
    std::lock_guard lock(m_mutex);
    auto event_entry = m_listeners.find(event);
    if (event_entry == m_listeners.end())
        return;
    auto window_entry = event_entry->second.find(window_label);
    if (window_entry == event_entry->second.end())
        return;
    // An unknown id removes nothing. Emptied entries are then pruned from the inside out, so
    // targets() reports no window without listeners.
    std::erase(window_entry->second, listener_id);
    if (window_entry->second.empty())
        event_entry->second.erase(window_entry);
    if (event_entry->second.empty())
        m_listeners.erase(event_entry);
}

void EventListeners::forget_window(std::string const& window_label)
{
    std::lock_guard lock(m_mutex);
    m_documents.erase(window_label);
    forget_window_locked(window_label);
}

// The caller must hold m_mutex; it is not recursive, so locking again here would deadlock.
void EventListeners::forget_window_locked(std::string const& window_label)
{
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        it->second.erase(window_label);
        it = it->second.empty() ? m_listeners.erase(it) : std::next(it);
    }
}

// Returns copies, so the caller can use them after the lock is released; a listener may be gone by
// then.
std::vector<EventListeners::Target> EventListeners::targets(std::string const& event) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Target> result;
    auto event_entry = m_listeners.find(event);
    if (event_entry == m_listeners.end())
        return result;
    for (auto const& [label, ids] : event_entry->second)
        result.push_back({ label, ids });
    return result;
}

// Every path answers the responder once. The window label comes from the call, not from its
// arguments, so a page cannot name another window's listeners.
void answer_shell_operation(CommandCall const& call, CommandResponder const& responder, ShellAppInfo const& app_info,
    EventListeners& listeners, std::function<Result<void>(std::string const&)> const& open_url)
{
    auto const& key = call.command;
    if (key == SHELL_APP_NAME)
        return responder.resolve(app_info.name);
    if (key == SHELL_APP_VERSION)
        return responder.resolve(app_info.version);
    if (key == SHELL_APP_IDENTIFIER)
        return responder.resolve(app_info.identifier);

    if (key == SHELL_EVENT_LISTEN) {
        auto id = listeners.listen(call.window_label, string_member_or_empty(call.arguments, "event"),
            string_member_or_empty(call.arguments, "document"));
        if (!id)
            return responder.reject(id.error().text());
        return responder.resolve(*id);
    }

    if (key == SHELL_EVENT_UNLISTEN) {
        auto event = string_member_or_empty(call.arguments, "event");
        // Stays -1, and is rejected below, unless a whole number is given. 0 passes but matches
        // nothing, since ids start at 1.
        std::int64_t id = -1;
        if (call.arguments.is_object() && call.arguments.contains("eventId"))
            id = json_whole_number(call.arguments["eventId"]).value_or(-1);
        if (!is_valid_event_name(event) || id < 0)
            return responder.reject("Invalid event listener.");
        listeners.unlisten(call.window_label, event, static_cast<std::uint64_t>(id));
        return responder.resolve(nullptr);
    }

    if (key == SHELL_PROCESS_OPEN) {
        auto url = string_member_or_empty(call.arguments, "url");
        if (!is_openable_url(url))
            return responder.reject(std::string(OPEN_URL_REFUSED_TEXT));
        // Calling an empty std::function would throw, so a missing open facility becomes an
        // ordinary refusal.
        auto opened = open_url ? open_url(url) : fail_message(std::string(OPEN_URL_REFUSED_TEXT));
        if (!opened)
            return responder.reject(opened.error().text());
        return responder.resolve(nullptr);
    }

    responder.reject(command_not_found_text(key));
}

}
