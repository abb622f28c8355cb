#pragma once

#include "overlay_server/context.hpp"

#include <memory>

namespace vanto {
struct DesktopState;
}

namespace vanto::overlay {

// The local store's kv entries of the shared state.
KvStore desktop_kv_store(std::shared_ptr<DesktopState> state);

// The overlay context over the registered shared state: its data directory, clock and
// members, the local store's kv and preference operations, and the stand-ins for every
// subsystem that the caller has not wired in yet (replace members of context.services).
OverlayContext desktop_overlay_context(std::shared_ptr<DesktopState> state);

}
