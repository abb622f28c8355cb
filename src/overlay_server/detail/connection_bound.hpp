#pragma once

#include "common/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// How many connections the server may hold open, from the descriptors the process may hold
// and those it holds already.
namespace vanto::overlay::detail {

struct DescriptorShares {
    std::size_t connections = 0;
    int draining = 0;
};

// The descriptors left after those already open go to connections, to refused connections
// that drain, and to a reserve for what the program opens later (files being sent, the
// database's journal, children's pipes, outside requests). Fewer connections than
// LEAST_CONNECTIONS cannot serve overlays: the error names the limit.
inline constexpr std::size_t LEAST_CONNECTIONS = 4;
Result<DescriptorShares> descriptor_shares(
    std::uint64_t descriptor_limit, std::uint64_t descriptors_open, std::size_t max_connections);

// The process's soft limit on open descriptors.
std::uint64_t descriptor_limit();
// How many descriptors the process holds now; the whole limit when it cannot even look.
std::uint64_t open_descriptors();

// The reason given when the server cannot open what it needs because descriptors ran out.
std::string descriptor_limit_reason(std::uint64_t descriptor_limit, std::uint64_t descriptors_open);

}
