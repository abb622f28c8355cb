#include "platform/shell/command_bridge.hpp"

#include "common/app_error.hpp"
#include "platform/shell/shell_operations.hpp"

#include <atomic>
#include <exception>
#include <fmt/format.h>

namespace vanto {

struct CommandResponder::State {
    std::atomic<bool> answered { false };
    Sink sink;
};

std::string command_value_text(CommandValue const& value)
{
    return std::visit([](auto const& json) { return to_compact_json(json); }, value);
}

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

CommandResponder::CommandResponder(Sink sink, int)
    : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void CommandResponder::reply(CommandAnswer reply) const
{
    if (m_state->answered.exchange(true))
        return;
    if (m_state->sink)
        m_state->sink(std::move(reply));
}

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
        log(command_threw_log_line(call.command, std::current_exception()));
        responder.reject(COMMAND_THREW_TEXT);
    }
}

}
