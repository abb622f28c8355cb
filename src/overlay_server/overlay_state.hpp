#pragma once

#include "common/collections.hpp"
#include "common/guarded.hpp"

#include <atomic>
#include <map>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vanto::overlay {

// One caller of the overlay server, keyed by method|path|ip|agent.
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

struct OverlayServerStatus {
    bool running = false;
    std::string last_error;
};

using RuntimeClientMap = std::unordered_map<std::string, RuntimeClientRecord>;
using DockAudioLeaseMap = std::map<std::string, DockAudioLease>;

inline constexpr char const* RUNTIME_CLIENTS_LOCK_FAILED = "Runtime clients lock failed.";
inline constexpr char const* DOCK_AUDIO_LEASE_LOCK_FAILED = "Dock audio lease lock failed.";
inline constexpr char const* OVERLAY_SERVER_STATE_LOCK_FAILED = "Overlay server state lock failed.";

// The members of the application's shared state that the overlay server touches. Each
// pointer may be null before the shared state is registered; the server then skips
// counting, recording and status updates.
struct OverlayStateRefs {
    Guarded<RuntimeClientMap>* runtime_clients = nullptr;
    Guarded<DockAudioLeaseMap>* dock_audio_leases = nullptr;
    Guarded<OverlayServerStatus>* overlay_server_status = nullptr;
    std::atomic<std::int64_t>* active_connections = nullptr;
};

// A self-contained copy of those members, for tests and for a server run on its own.
struct OverlayOwnState {
    Guarded<RuntimeClientMap> runtime_clients { {}, RUNTIME_CLIENTS_LOCK_FAILED };
    Guarded<DockAudioLeaseMap> dock_audio_leases { {}, DOCK_AUDIO_LEASE_LOCK_FAILED };
    Guarded<OverlayServerStatus> overlay_server_status { {}, OVERLAY_SERVER_STATE_LOCK_FAILED };
    std::atomic<std::int64_t> active_connections { 0 };

    OverlayStateRefs refs()
    {
        return { &runtime_clients, &dock_audio_leases, &overlay_server_status, &active_connections };
    }
};

}
