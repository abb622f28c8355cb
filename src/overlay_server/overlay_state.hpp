#pragma once

#include "common/guarded.hpp"
#include "overlay_server/client_order.hpp"
#include "overlay_server/runtime_client_record.hpp"
#include "overlay_server/server_status.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

namespace vanto::overlay {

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
    std::atomic<std::size_t>* active_connections = nullptr;
};

// A self-contained copy of those members, for tests and for a server run on its own.
struct OverlayOwnState {
    Guarded<RuntimeClientMap> runtime_clients { {}, RUNTIME_CLIENTS_LOCK_FAILED };
    Guarded<DockAudioLeaseMap> dock_audio_leases { {}, DOCK_AUDIO_LEASE_LOCK_FAILED };
    Guarded<OverlayServerStatus> overlay_server_status { {}, OVERLAY_SERVER_STATE_LOCK_FAILED };
    std::atomic<std::size_t> active_connections { 0 };

    OverlayStateRefs refs()
    {
        return { &runtime_clients, &dock_audio_leases, &overlay_server_status, &active_connections };
    }
};

}
