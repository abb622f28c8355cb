#pragma once

#include "common/app_error.hpp"
#include "platform/shell/command_bridge.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// Keys of the shell's own operations that pages may be granted, in the form
// "shell:" + facility + "|" + operation. Application commands never start with "shell:".
inline constexpr std::string_view SHELL_OPERATION_PREFIX = "shell:";
inline constexpr std::string_view SHELL_EVENT_LISTEN = "shell:event|listen";
inline constexpr std::string_view SHELL_EVENT_UNLISTEN = "shell:event|unlisten";
inline constexpr std::string_view SHELL_APP_NAME = "shell:app|name";
inline constexpr std::string_view SHELL_APP_VERSION = "shell:app|version";
inline constexpr std::string_view SHELL_APP_IDENTIFIER = "shell:app|identifier";
inline constexpr std::string_view SHELL_PROCESS_OPEN = "shell:process|open";

// Every operation this shell offers to pages; the access table decides which are granted.
inline constexpr std::array<std::string_view, 6> SHELL_OPERATION_KEYS = {
    SHELL_APP_IDENTIFIER,
    SHELL_APP_NAME,
    SHELL_APP_VERSION,
    SHELL_EVENT_LISTEN,
    SHELL_EVENT_UNLISTEN,
    SHELL_PROCESS_OPEN,
};

bool is_shell_operation_key(std::string_view key);

// The application facts that the shell reports to pages.
struct ShellAppInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

// The text of a refused address.
inline constexpr std::string_view OPEN_URL_REFUSED_TEXT = "Only http and https addresses can be opened.";

// Addresses the open facility hands to the system: "http://" or "https://", a word character
// right after it and at least one more character, and no white space or control characters.
// The address later travels as one argument of its own, never through a command line.
bool is_openable_url(std::string_view url);

// Event names are kept to the characters that event names of the application use.
bool is_valid_event_name(std::string_view name);

// Which page listeners wait for which event in which window.
class EventListeners {
public:
    struct Target {
        std::string window_label;
        std::vector<std::uint64_t> listener_ids;
    };

    // A listener of the page `document` names (empty: the page does not say). The first
    // listener of a new document in a window drops those of the document before it: a page
    // says so in the same order as its own calls, where the load notice can come late.
    Result<std::uint64_t> listen(
        std::string const& window_label, std::string const& event, std::string const& document = {});
    void unlisten(std::string const& window_label, std::string const& event, std::uint64_t listener_id);
    void forget_window(std::string const& window_label);
    std::vector<Target> targets(std::string const& event) const;

private:
    void forget_window_locked(std::string const& window_label);

    mutable std::mutex m_mutex;
    std::uint64_t m_next_id = 1;
    // window label → the document whose listeners are registered for it
    std::map<std::string, std::string> m_documents;
    // event name → window label → listener ids
    std::map<std::string, std::map<std::string, std::vector<std::uint64_t>>> m_listeners;
};

// Answers the shell operations of a call that the access check admitted. open_url is the
// backend's open facility.
void answer_shell_operation(CommandCall const& call, CommandResponder const& responder, ShellAppInfo const& app_info,
    EventListeners& listeners, std::function<Result<void>(std::string const&)> const& open_url);

}
