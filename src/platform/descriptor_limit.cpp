/*
 * Lifts this process's soft descriptor limit and lets a forked child go back to the old one, which
 * passes between the two calls in an atomic.
 */
#include "platform/descriptor_limit.hpp"

#include <atomic>
#include <sys/resource.h>

namespace vanto {

namespace {

// Zero until the limit has been raised. Set once at start and read by forked children.
std::atomic<rlim_t> given_soft_limit { 0 };

std::uint64_t as_count(rlim_t limit) { return limit == RLIM_INFINITY ? UINT64_MAX : limit; }

}

DescriptorLimits raise_descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {};
    DescriptorLimits limits { as_count(limit.rlim_cur), as_count(limit.rlim_cur) };
    if (limit.rlim_cur >= limit.rlim_max)
        return limits;
    auto given = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return limits;
    // Stored only once the raise has succeeded, so that a failed raise leaves zero and the child's
    // restore does nothing.
    given_soft_limit.store(given);
    limits.raised = as_count(limit.rlim_cur);
    return limits;
}

void restore_given_descriptor_limit()
{
    auto given = given_soft_limit.load();
    if (given == 0)
        return;
    // Read again so that the hard limit is passed back unchanged.
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = given;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}
