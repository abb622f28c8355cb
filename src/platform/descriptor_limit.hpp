#pragma once

#include <cstdint>

namespace vanto {

struct DescriptorLimits {
    std::uint64_t given = 0; // the soft limit the process started with
    std::uint64_t raised = 0; // the soft limit it has now
};

// Raises the soft limit on open descriptors to the hard limit. Desktop sessions often start
// programs at 1,024, which a server with a thousand connections, its database and its
// children outgrows. Once, at start, before any thread exists.
DescriptorLimits raise_descriptor_limit();

// Gives a forked child the soft limit the program was started with, before it execs: some
// programs size tables by the limit or use select(), which breaks above 1,024.
// Async-signal-safe.
void restore_given_descriptor_limit();

}
