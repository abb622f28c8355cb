#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vanto::overlay {

// One caller of the overlay server, keyed by method|path|ip|agent in the registry of the
// shared state.
struct RuntimeClientRecord {
    std::string method;
    std::string route;
    std::string query;
    std::string user_agent;
    std::string remote_addr;
    std::string local_addr;
    std::int64_t first_seen_ms = 0;
    std::int64_t last_seen_ms = 0;
    std::uint64_t request_count = 0;
};

using RuntimeClientMap = std::unordered_map<std::string, RuntimeClientRecord>;

}
