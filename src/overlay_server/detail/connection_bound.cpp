/*
 * Splits the process's descriptor limit between connections, draining sockets and a reserve,
 * taking what is already open off first. The splitting is plain arithmetic on its arguments; two
 * other functions ask the system for the limit and the open count, and a failed split returns the
 * worded reason.
 */
#include "overlay_server/detail/connection_bound.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <sys/resource.h>

namespace vanto::overlay::detail {

namespace {

constexpr int MAX_DRAINING = 256;
constexpr std::uint64_t MAX_RESERVE = 128;

}

Result<DescriptorShares> descriptor_shares(
    std::uint64_t descriptor_limit, std::uint64_t descriptors_open, std::size_t max_connections)
{
    DescriptorShares shares;
    // With a limit of 1024 and 20 open, draining and reserve get 64 each, leaving 876 for
    // connections before the cap.
    auto sixteenth = descriptor_limit / 16;
    shares.draining = static_cast<int>(std::clamp<std::uint64_t>(sixteenth, 2, MAX_DRAINING));
    auto reserve = std::clamp<std::uint64_t>(sixteenth, 4, MAX_RESERVE);
    auto spoken_for = descriptors_open + reserve + static_cast<std::uint64_t>(shares.draining);
    // Unsigned subtraction would wrap to a huge share if the limit were already used up.
    auto left = descriptor_limit > spoken_for ? descriptor_limit - spoken_for : 0;
    shares.connections = static_cast<std::size_t>(std::min<std::uint64_t>(left, max_connections));
    // A configured maximum below LEAST_CONNECTIONS is accepted if met in full.
    if (shares.connections < std::min(LEAST_CONNECTIONS, max_connections))
        return fail_message(descriptor_limit_reason(descriptor_limit, descriptors_open));
    return shares;
}

std::uint64_t descriptor_limit()
{
    rlimit limit {};
    // RLIM_INFINITY or a failed call becomes a finite 1048576, which keeps the later sums from
    // overflowing.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1U << 20;
    return limit.rlim_cur;
}

std::uint64_t open_descriptors()
{
    std::error_code error;
    std::uint64_t count = 0;
    // The directory's own descriptor is among those listed.
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error))
        ++count;
    // Not even the directory could be opened: every descriptor the limit allows is taken.
    if (count == 0)
        return descriptor_limit();
    return count - 1;
}

std::string descriptor_limit_reason(std::uint64_t descriptor_limit, std::uint64_t descriptors_open)
{
    return fmt::format("the limit of {} open files (descriptors) is too low for the overlay server: {} are open "
                       "already; raise it (ulimit -n) to at least {}",
        descriptor_limit, descriptors_open, descriptors_open + 64);
}

}
