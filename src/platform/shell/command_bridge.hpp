#pragma once

#include "common/json.hpp"
#include "platform/shell/page_url.hpp"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The page's text for a call the bridge cannot read: not JSON of a name and its arguments, or
// longer than the JSON reader's general limit.
inline constexpr char const* INVALID_CALL_TEXT = "Invalid command call.";

// A command whose call carries a file: its call text may be longer than the JSON reader's
// general limit, which every other command keeps, and only so many calls of it run at once, so
// that what such calls hold in memory stays bounded.
struct LargeCommand {
    std::string name;
    std::size_t max_call_bytes = 0;
    std::size_t at_once = 1;
    // The page's text for a longer call, and for a call that comes while `at_once` others run.
    std::string too_large_text;
    std::string busy_text;
};

// The command a call text names, read from its head as the bridge's relay writes it
// ({"name":"...", then the arguments) without reading the rest; none for any other head and for
// a name with escapes.
std::optional<std::string_view> command_name_at_head(std::string_view text);

// A page's call read from its text. A large command's call keeps its place until the last
// copy of `hold` goes: the backend lets go of it when the call is answered.
struct ReadCall {
    std::string command;
    Json arguments = Json::object();
    std::shared_ptr<void> hold;
};

// The backend-independent part of the bridge: access check first, then the shell's own
// operations or the application's dispatcher.
class CommandBridge {
public:
    void set_access_check(AccessCheck check);
    void set_command_handler(CommandHandler handler);
    void set_log(ShellLog log);
    void set_large_commands(std::vector<LargeCommand> commands);

    // Reads a page's call text under the JSON reader's general limit, or a large command's own;
    // fails with the text the page gets.
    std::expected<ReadCall, std::string> read_call(std::string_view text) const;

    // Writes a line to the log set with set_log; nothing before one is set.
    void log(std::string const& line) const;
    ShellLog log_sink() const;

    // shell_operation answers the keys of the shell's own operations (see shell_operations.hpp).
    void dispatch(CommandCall const& call, CommandResponder const& responder,
        std::function<void(CommandCall const&, CommandResponder const&)> const& shell_operation) const;

private:
    struct LargeCommandState {
        LargeCommand limits;
        std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
    };

    mutable std::mutex m_mutex;
    std::vector<LargeCommandState> m_large_commands;
    AccessCheck m_access_check;
    CommandHandler m_command_handler;
    ShellLog m_log;
};

}
