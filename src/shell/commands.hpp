#pragma once

#include "platform/shell/command_bridge.hpp"
#include "shell/command_arguments.hpp"
#include "shell/task_queue.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

class ShellApp;

// How a command runs: Sync commands read their arguments on the event-loop thread; Async
// ones are started on the async queue at once and read them there.
enum class CommandRuns { Sync, Async };

// Where a sync command's body runs: on the event-loop thread (window operations, atomics),
// or on the body queue when it touches the database or starts a process, so that the event
// loop never waits on either.
enum class BodyPlace { EventLoop, BodyQueue };

// A body with its arguments read, ready to run once. Most answer a CommandReply; a record
// with a declared member order answers it as an OrderedJson.
using PreparedBody = std::function<CommandAnswer()>;
using CommandPreparer
    = ArgumentResult<PreparedBody> (*)(std::shared_ptr<ShellApp> const& app, CommandArguments const& arguments);

struct CommandEntry {
    std::string_view name;
    CommandRuns runs;
    BodyPlace place;
    CommandPreparer prepare;
};

// The command table: 29 commands, matched exactly and case-sensitively.
std::span<CommandEntry const> command_table();
CommandEntry const* find_command(std::string_view name);

// The commands whose calls carry a file, with the limits the bridge reads their calls under.
std::vector<LargeCommand> large_commands();

// "Command <name> failed": the answer to a call whose argument reading or body threw.
std::string command_failed_text(std::string_view name);

// Runs a command's work on `queue`. Work that throws answers the call with
// command_failed_text and names the command and the thrown type in the log, so that the
// page's promise never waits for a task that is gone.
void post_command_work(std::shared_ptr<ShellApp> const& app, TaskQueue& queue, std::string_view name,
    CommandResponder const& responder, std::function<void()> work);

// The application's command handler. A name outside the table is not handled (the bridge
// answers "Command {name} not found"); every handled call is answered exactly once.
CommandHandled invoke_handler(
    std::shared_ptr<ShellApp> const& app, CommandCall const& call, CommandResponder const& responder);

}
