#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace vanto {

// The limits a user may set on the process (prlimit, ulimit, a service manager) that leave the
// program unable to start or to go on: too few descriptors, processes or memory, or (a thread
// that could not be made, where the process cannot tell which ran out) processes or memory.
enum class ProcessLimit { Descriptors, Processes, Memory, ProcessesOrMemory };

// Which limit a failed system call ran into: EMFILE and ENFILE are descriptors, ENOMEM memory.
// EAGAIN is a thread or process the system would not make, which either limit can refuse: the
// process limit when it is set and the user's threads have reached it, the address-space limit
// when that one is set (a thread's stack did not fit), both when each could be the one or
// neither shows. Nothing for an error that is no limit's. Meant for a failure, not a hot path:
// an EAGAIN counts the user's threads in /proc.
std::optional<ProcessLimit> limit_behind(std::error_code error);
// The same for an errno value.
std::optional<ProcessLimit> limit_behind(int error_number);

// Whether a failed open ran out of descriptors or memory (EMFILE, ENFILE, ENOMEM): a shortage
// that passes, so that a server answers busy rather than absent. Classes the same errors as
// limit_behind without ever counting threads, so a request path may ask it.
bool short_of_resources(std::error_code error);

// One line that names the limit, with the value the process has, and what to do about it.
std::string limit_reason(ProcessLimit limit);

}
