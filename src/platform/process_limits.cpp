#include "platform/process_limits.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/resource.h>

namespace vanto {

namespace {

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
        return ProcessLimit::Processes;
    case ENOMEM:
        return ProcessLimit::Memory;
    default:
        return std::nullopt;
    }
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
    }
    return {};
}

}
