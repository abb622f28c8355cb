#pragma once

#include "common/json.hpp"
#include "platform/shell/page_url.hpp"

#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace vanto {

// One call that a page made through the command bridge. The window label and the origin are
// the shell's own knowledge of the calling window and its top-level page, never taken from
// the page's message.
struct CommandCall {
    std::string command;
    Json arguments = Json::object();
    std::string window_label;
    std::string webview_label;
    PageOrigin origin;
};

// The page receives either a JSON value or an error text.
using CommandReply = Expected<Json, std::string>;

// What a command may answer: a JSON value, whose object members Json keeps sorted, or a
// record whose members keep the order it declares. The page reads the reply as JSON text,
// so it sees the members in the order they are written.
using CommandValue = std::variant<Json, OrderedJson>;
using CommandAnswer = std::expected<CommandValue, std::string>;

// Compact JSON text of the value, its members in their own order.
std::string command_value_text(CommandValue const& value);
// The value as a Json (members sorted), for callers that read it rather than hand it on.
Json command_value_json(CommandValue value);
CommandReply command_reply_of(CommandAnswer answer);

// Answers one call, once: later answers are ignored. Copies share the call, so a command may
// answer from any thread after its handler has returned.
class CommandResponder {
public:
    using Sink = std::function<void(CommandAnswer)>;

    // A sink that takes a CommandAnswer gets every value as answered; one that takes only a
    // CommandReply gets it as a Json.
    template<class Function>
        requires std::invocable<Function&, CommandAnswer>
    explicit CommandResponder(Function sink)
        : CommandResponder(Sink(std::move(sink)), 0)
    {
    }
    template<class Function>
        requires(!std::invocable<Function&, CommandAnswer> && std::invocable<Function&, CommandReply>)
    explicit CommandResponder(Function sink)
        : CommandResponder(
            Sink([sink = std::move(sink)](CommandAnswer answer) mutable { sink(command_reply_of(std::move(answer))); }),
            0)
    {
    }

    void resolve(Json value) const { reply(std::move(value)); }
    void reject(std::string text) const { reply(std::unexpected(std::move(text))); }
    void reply(CommandAnswer reply) const;
    bool answered() const;

private:
    CommandResponder(Sink sink, int);

    struct State;
    std::shared_ptr<State> m_state;
};

// What a page gets when a command threw instead of answering, or its value could not be
// written as JSON. The exception's own text may quote the page's arguments or a key, so the
// page gets this fixed text and the program's log the exception's type.
inline constexpr char const* COMMAND_THREW_TEXT = "internal-error";

// Takes a line for the program's log; safe from any thread.
using ShellLog = std::function<void(std::string const&)>;

// "command <key> failed: <type> thrown", the log line of a command that threw.
std::string command_threw_log_line(std::string_view key, std::exception_ptr const& thrown);

// "Command <key> not allowed by ACL" and "Command <key> not found".
std::string command_not_allowed_text(std::string_view key);
std::string command_not_found_text(std::string_view key);

// Whether a call may go on. Until a check is set every call is refused.
using AccessCheck = std::function<bool(CommandCall const&)>;

enum class CommandHandled { Yes, No };

// The application's command dispatcher: No means "no command of that name" and leaves the
// call unanswered, so that the bridge answers with the not-found text.
using CommandHandler = std::function<CommandHandled(CommandCall const&, CommandResponder const&)>;

// The backend-independent part of the bridge: access check first, then the shell's own
// operations or the application's dispatcher.
class CommandBridge {
public:
    void set_access_check(AccessCheck check);
    void set_command_handler(CommandHandler handler);
    void set_log(ShellLog log);

    // Writes a line to the log set with set_log; nothing before one is set.
    void log(std::string const& line) const;
    ShellLog log_sink() const;

    // shell_operation answers the keys of the shell's own operations (see shell_operations.hpp).
    void dispatch(CommandCall const& call, CommandResponder const& responder,
        std::function<void(CommandCall const&, CommandResponder const&)> const& shell_operation) const;

private:
    mutable std::mutex m_mutex;
    AccessCheck m_access_check;
    CommandHandler m_command_handler;
    ShellLog m_log;
};

}
