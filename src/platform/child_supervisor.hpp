#pragma once

#include <csignal>
#include <optional>
#include <string_view>
#include <vector>

namespace vanto {

// The argument that makes the program a supervisor of one child:
// `<program> --supervise-child PATH ARGV0 ARGS...` runs PATH with ARGV0 ARGS... as its
// arguments, in the supervisor's own process group, and ends with the child's own end (its
// exit status, or the signal that killed it). The child has the supervisor's standard input,
// output and error and nothing else; descriptor 3 is the close-on-exec pipe on which a failed
// start is reported (the errno, as run_child_process reads it). When the process that started
// the supervisor dies, even killed outright, or sends it SUPERVISOR_END_SIGNAL, the supervisor
// kills the child and whatever the child started, and then itself (by SIGKILL). What the child
// started goes also when it left the group (a daemon that called setsid): the supervisor
// adopts the orphans of its descendants and, when the child ends or the run does, kills its
// group and its children until none is left.
inline constexpr std::string_view SUPERVISE_CHILD_ARGUMENT = "--supervise-child";
inline constexpr int SUPERVISOR_REPORT_DESCRIPTOR = 3;
inline constexpr int SUPERVISOR_END_SIGNAL = SIGTERM;

// The supervisor's process, when the arguments (without the program's name) ask for it:
// returns only when they are not usable (exit code 127), and nothing when they ask for the
// program itself.
std::optional<int> run_child_supervisor(std::vector<std::string_view> const& arguments);

}
