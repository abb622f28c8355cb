#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace vanto {

// The limits a user may set on the process (prlimit, ulimit, a service manager) that leave the
// program unable to start or to go on: too few descriptors, processes or memory.
enum class ProcessLimit { Descriptors, Processes, Memory };

// Which limit a failed system call ran into: EMFILE and ENFILE are descriptors, EAGAIN (a
// thread or process the system would not create) processes, ENOMEM memory. Nothing for an
// error that is no limit's.
std::optional<ProcessLimit> limit_behind(std::error_code error);

// One line that names the limit, with the value the process has, and what to do about it.
std::string limit_reason(ProcessLimit limit);

}
