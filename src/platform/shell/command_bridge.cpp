/*
 * Reads a page's call text into a command, passes commands to whoever carries them out and lets
 * one answer per call through. read_call applies the size and concurrency limits before it parses;
 * dispatch asks the access check, then chooses between the shell's operations and the
 * application's handler. The mutex guards the bridge's settings. Callbacks are copied under it and
 * run after it is released, so one may call back into the bridge without a deadlock.
 */
#include "platform/shell/command_bridge.hpp"

#include "common/app_error.hpp"
#include "platform/shell/shell_operations.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fmt/format.h>

namespace vanto {

// Shared by the copies of a responder. The sink is set during construction, before copies exist,
// so only the flag has to be atomic.
struct CommandResponder::State {
    std::atomic<bool> answered { false };
    Sink sink;
};

// Writes whichever alternative is held directly; going through Json would lose a record's member
// order.
std::string command_value_text(CommandValue const& value)
{
    return std::visit([](auto const& json) { return to_compact_json(json); }, value);
}

// An OrderedJson is converted and its order lost: {"b":1,"a":2} becomes {"a":2,"b":1}.
Json command_value_json(CommandValue value)
{
    if (auto* json = std::get_if<Json>(&value))
        return std::move(*json);
    return Json(std::get<OrderedJson>(value));
}

CommandReply command_reply_of(CommandAnswer answer)
{
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return command_value_json(std::move(*answer));
}

// The unused int sets this constructor apart from the public one-argument templates, which would
// also match a Sink.
CommandResponder::CommandResponder(Sink sink, int)
    : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void CommandResponder::reply(CommandAnswer reply) const
{
    // Testing and setting in one step lets a single thread through when two answer at once. The
    // flag is set before the sink runs, so an answer given from inside the sink is dropped too.
    if (m_state->answered.exchange(true))
        return;
    if (m_state->sink)
        m_state->sink(std::move(reply));
}

// Turns true as soon as an answer is claimed, which may be before the sink has finished.
bool CommandResponder::answered() const { return m_state->answered.load(); }

std::string command_not_allowed_text(std::string_view key)
{
    std::string text = "Command ";
    text.append(key).append(" not allowed by ACL");
    return text;
}

std::string command_not_found_text(std::string_view key)
{
    std::string text = "Command ";
    text.append(key).append(" not found");
    return text;
}

std::string command_threw_log_line(std::string_view key, std::exception_ptr const& thrown)
{
    return fmt::format("command {} failed: {} thrown", key, thrown_type_name(thrown));
}

void CommandBridge::set_log(ShellLog log)
{
    std::lock_guard lock(m_mutex);
    m_log = std::move(log);
}

// Returns a copy, which a caller may keep and use without the bridge.
ShellLog CommandBridge::log_sink() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

void CommandBridge::log(std::string const& line) const
{
    if (auto sink = log_sink())
        sink(line);
}

namespace {

// The place of a large command's call, given back when the last holder lets go.
struct RunningCall {
    // Takes over a place already counted: read_call raises the counter, and this object only
    // lowers it.
    explicit RunningCall(std::shared_ptr<std::atomic<std::size_t>> count)
        : running(std::move(count))
    {
    }
    // A copy would lower the counter a second time.
    RunningCall(RunningCall const&) = delete;
    RunningCall& operator=(RunningCall const&) = delete;
    ~RunningCall() { --*running; }

    // Shared ownership keeps the counter alive when set_large_commands replaces the list while a
    // call is running.
    std::shared_ptr<std::atomic<std::size_t>> running;
};

}

// {"name":"save","args":{}} gives save, while a space after the brace gives none. The result
// points into `text` and must not outlive it.
std::optional<std::string_view> command_name_at_head(std::string_view text)
{
    constexpr std::string_view head = R"({"name":")";
    if (!text.starts_with(head))
        return std::nullopt;
    text.remove_prefix(head.size());
    // Stopping at a backslash as well as a quote detects an escape, whose raw text would differ
    // from the parsed name.
    auto end = text.find_first_of("\"\\");
    if (end == std::string_view::npos || text[end] != '"')
        return std::nullopt;
    return text.substr(0, end);
}

void CommandBridge::set_large_commands(std::vector<LargeCommand> commands)
{
    // Built before locking. Each new state starts its counter at zero; calls still running count
    // against the counter they began with.
    std::vector<LargeCommandState> states;
    states.reserve(commands.size());
    for (auto& command : commands)
        states.push_back(LargeCommandState { std::move(command) });
    std::lock_guard lock(m_mutex);
    m_large_commands = std::move(states);
}

std::expected<ReadCall, std::string> CommandBridge::read_call(std::string_view text) const
{
    auto named = command_name_at_head(text);
    // A copy, used after the lock is released; it shares the running counter with the bridge's own
    // entry.
    std::optional<LargeCommandState> large;
    if (named) {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_large_commands, *named, [](auto const& state) { return state.limits.name; });
        if (found != m_large_commands.end())
            large = *found;
    }
    JsonLimits limits;
    // A large command can raise the general limit but not lower it.
    if (large)
        limits.max_bytes = std::max(limits.max_bytes, large->limits.max_call_bytes);
    // Refused before anything is parsed: the text alone may be tens of megabytes.
    if (text.size() > limits.max_bytes)
        return std::unexpected(large ? large->limits.too_large_text : std::string(INVALID_CALL_TEXT));
    ReadCall call;
    if (large) {
        // Counting first and comparing after keeps two threads from both taking the last place.
        // With at_once 1, the first call makes the count 1 and goes on; a second makes it 2, takes
        // that back and is refused as busy.
        if (++*large->running > large->limits.at_once) {
            --*large->running;
            return std::unexpected(large->limits.busy_text);
        }
        // Made before parsing, so that each failure return below gives the place back as `call` is
        // destroyed.
        call.hold = std::make_shared<RunningCall>(large->running);
    }
    auto parsed = parse_json(text, limits);
    if (!parsed || !parsed->is_object())
        return std::unexpected(std::string(INVALID_CALL_TEXT));
    auto name = parsed->find("name");
    // Only the head's own name may have the larger limit.
    if (name == parsed->end() || !name->is_string() || (large && name->get_ref<std::string const&>() != *named))
        return std::unexpected(std::string(INVALID_CALL_TEXT));
    call.command = name->get<std::string>();
    // Without "args" the arguments stay an empty object; a value of another JSON type is passed on
    // as it is.
    if (auto arguments = parsed->find("args"); arguments != parsed->end())
        call.arguments = std::move(*arguments);
    return call;
}

void CommandBridge::set_access_check(AccessCheck check)
{
    std::lock_guard lock(m_mutex);
    m_access_check = std::move(check);
}

void CommandBridge::set_command_handler(CommandHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_command_handler = std::move(handler);
}

// Access is checked before the name is looked up, so a refused page cannot tell whether the
// command exists.
void CommandBridge::dispatch(CommandCall const& call, CommandResponder const& responder,
    std::function<void(CommandCall const&, CommandResponder const&)> const& shell_operation) const
{
    AccessCheck access_check;
    CommandHandler command_handler;
    {
        std::lock_guard lock(m_mutex);
        access_check = m_access_check;
        command_handler = m_command_handler;
    }

    if (!access_check || !access_check(call)) {
        responder.reject(command_not_allowed_text(call.command));
        return;
    }

    // A key of the shell's own does not reach the application's handler, even when no
    // shell_operation was given.
    if (is_shell_operation_key(call.command)) {
        if (!shell_operation) {
            responder.reject(command_not_found_text(call.command));
            return;
        }
        shell_operation(call, responder);
        return;
    }

    // A handler that throws must not take the event loop down with it.
    try {
        if (!command_handler || command_handler(call, responder) == CommandHandled::No)
            responder.reject(command_not_found_text(call.command));
    } catch (...) {
        // If the handler had answered before it threw, the page keeps that answer and the reject
        // is ignored; the line is logged either way.
        log(command_threw_log_line(call.command, std::current_exception()));
        responder.reject(COMMAND_THREW_TEXT);
    }
}

}
