#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vanto {

// The limits a user or a service manager may set on the process (prlimit, ulimit, a pids
// control group, the system's own thread limit) that leave the program unable to start or to go
// on. A thread the system would not make may have met any of the last four, so a refusal names
// a set of them: every one it met, or each that could be when none shows.
enum class ProcessLimit : unsigned {
    Descriptors = 1U << 0, // ulimit -n
    Processes = 1U << 1, // ulimit -u, for a user the kernel holds to it
    Memory = 1U << 2, // ulimit -v, or memory itself
    ControlGroupTasks = 1U << 3, // a pids control group's pids.max (systemd's TasksMax)
    SystemThreads = 1U << 4, // kernel.threads-max
};

constexpr ProcessLimit operator|(ProcessLimit left, ProcessLimit right)
{
    return static_cast<ProcessLimit>(static_cast<unsigned>(left) | static_cast<unsigned>(right));
}

// Whether the set `limits` names `limit`.
constexpr bool names(ProcessLimit limits, ProcessLimit limit)
{
    return (static_cast<unsigned>(limits) & static_cast<unsigned>(limit)) != 0;
}

// Which limit a failed system call ran into: EMFILE and ENFILE are descriptors, ENOMEM memory,
// EAGAIN a thread or process the system would not make (thread_limits_behind, read from the
// system). Nothing for an error that is no limit's. Meant for a failure, not a hot path: an
// EAGAIN reads /proc and the control groups.
std::optional<ProcessLimit> limit_behind(std::error_code error);
// The same for an errno value.
std::optional<ProcessLimit> limit_behind(int error_number);

// Whether a failed open ran out of descriptors or memory (EMFILE, ENFILE, ENOMEM): a shortage
// that passes, so that a server answers busy rather than absent. Classes the same errors as
// limit_behind without ever reading the system, so a request path may ask it.
bool short_of_resources(std::error_code error);

// One line that names the limits, with the values the process has, and what to do about it.
std::string limit_reason(ProcessLimit limits);

// What can refuse a thread, as this process meets it: read from /proc and the control groups'
// file systems under `root` ("/" but in tests).
struct ThreadLimits {
    // A group on the process's path in a pids hierarchy (v2, or v1's pids controller) whose
    // task limit is set: its path in the hierarchy, the limit, the tasks in it and how often it
    // refused one.
    struct ControlGroup {
        std::string path;
        std::uint64_t limit = 0;
        std::uint64_t tasks = 0;
        std::uint64_t refusals = 0;
    };
    // Nearest first.
    std::vector<ControlGroup> control_groups;
    std::uint64_t system_limit = 0; // kernel.threads-max
    std::uint64_t system_threads = 0;
    std::optional<std::uint64_t> process_limit; // soft, none when unlimited
    // Root, and a user with CAP_SYS_RESOURCE or CAP_SYS_ADMIN, are not held to the process limit.
    bool held_to_process_limit = false;
    std::uint64_t user_threads = 0; // counted only for a user held to the limit
    std::optional<std::uint64_t> address_space_limit; // bytes, soft, none when unlimited
    std::uint64_t address_space = 0; // bytes the process maps
    std::uint64_t stack_bytes = 0; // a new thread's stack
};

ThreadLimits read_thread_limits(std::filesystem::path const& root);

// The limits a refused thread met, or each that could have refused it when none shows as met;
// the system's own when nothing else is set.
ProcessLimit thread_limits_behind(ThreadLimits const& limits);

// The line for a refusal of `met`, with the values in `limits`.
std::string thread_limit_reason(ThreadLimits const& limits, ProcessLimit met);

}
