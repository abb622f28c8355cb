#include "platform/process_limits.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace vanto {

namespace {

// How close to the process limit the user's threads must be for it to count as the one that
// refused a thread: others of the user's processes may have ended since.
constexpr rlim_t PROCESS_LIMIT_SLACK = 4;

std::optional<rlim_t> soft_limit(int resource)
{
    rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return limit.rlim_cur;
}

// The soft limit as a text, "unlimited" when there is none.
std::string soft_limit_text(int resource)
{
    rlimit limit {};
    if (::getrlimit(resource, &limit) != 0)
        return "unknown";
    if (limit.rlim_cur == RLIM_INFINITY)
        return "unlimited";
    return fmt::format("{}", limit.rlim_cur);
}

// The number after `label` at the start of a line of /proc/<pid>/status (the first, for Uid:).
std::optional<unsigned long> status_number(std::string_view line, std::string_view label)
{
    if (!line.starts_with(label))
        return std::nullopt;
    line.remove_prefix(label.size());
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    unsigned long value = 0;
    auto [end, error] = std::from_chars(line.data() + start, line.data() + line.size(), value);
    if (error != std::errc())
        return std::nullopt;
    return value;
}

// Threads of every process whose real user is this process's: what the process limit counts.
rlim_t user_threads()
{
    auto const user = static_cast<unsigned long>(::getuid());
    rlim_t threads = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entries("/proc", error), end; !error && entries != end;
         entries.increment(error)) {
        auto name = entries->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entries->path() / "status");
        std::optional<unsigned long> owner;
        std::optional<unsigned long> count;
        for (std::string line; (!owner || !count) && std::getline(status, line);) {
            if (auto value = status_number(line, "Uid:"))
                owner = value;
            else if (auto value = status_number(line, "Threads:"))
                count = value;
        }
        if (owner == user && count)
            threads += *count;
    }
    return threads;
}

// A thread or process the system would not make. The kernel does not hold root to the process
// limit; the address-space limit holds for everyone.
ProcessLimit limit_behind_refused_thread()
{
    auto const processes = soft_limit(RLIMIT_NPROC);
    bool const processes_reached = processes && ::getuid() != 0 && user_threads() + PROCESS_LIMIT_SLACK >= *processes;
    bool const address_space_set = soft_limit(RLIMIT_AS).has_value();
    if (address_space_set && !processes_reached)
        return ProcessLimit::Memory;
    if (processes_reached && !address_space_set)
        return ProcessLimit::Processes;
    // Nothing shows which, or both are set and the threads are near the process limit.
    return address_space_set ? ProcessLimit::ProcessesOrMemory : ProcessLimit::Processes;
}

}

std::optional<ProcessLimit> limit_behind(std::error_code error)
{
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return std::nullopt;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
        return ProcessLimit::Descriptors;
    case EAGAIN:
        return limit_behind_refused_thread();
    case ENOMEM:
        return ProcessLimit::Memory;
    default:
        return std::nullopt;
    }
}

std::optional<ProcessLimit> limit_behind(int error_number)
{
    return limit_behind(std::error_code(error_number, std::system_category()));
}

bool short_of_resources(std::error_code error)
{
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return false;
    return error.value() != EAGAIN && limit_behind(error).has_value();
}

std::string limit_reason(ProcessLimit limit)
{
    switch (limit) {
    case ProcessLimit::Descriptors:
        return fmt::format("Not enough open files allowed: the descriptor limit (ulimit -n) is {}. Raise it and start "
                           "the program again.",
            soft_limit_text(RLIMIT_NOFILE));
    case ProcessLimit::Processes:
        return fmt::format("Not enough processes allowed: the process limit (ulimit -u) is {}, and the program's "
                           "threads count against it. Raise it and start the program again.",
            soft_limit_text(RLIMIT_NPROC));
    case ProcessLimit::Memory:
        return fmt::format("Not enough memory: the address-space limit (ulimit -v, in bytes) is {}. Raise it and "
                           "start the program again.",
            soft_limit_text(RLIMIT_AS));
    case ProcessLimit::ProcessesOrMemory:
        return fmt::format("Not enough threads allowed: the process limit (ulimit -u) is {} and the address-space "
                           "limit (ulimit -v, in bytes) is {}; either can refuse a thread. Raise them and start the "
                           "program again.",
            soft_limit_text(RLIMIT_NPROC), soft_limit_text(RLIMIT_AS));
    }
    return {};
}

}
