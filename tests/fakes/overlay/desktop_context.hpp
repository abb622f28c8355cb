#pragma once

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/context.hpp"
#include "shell/desktop_state.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "store/kv_store.hpp"

#include <memory>

namespace vanto::fakes {

// An overlay context over a program's state: its store's entries wired as the program wires
// them and stand-ins for every other group; the caller wires the group it exercises. Header
// only, since only the tests and benchmarks that link the shell can use it.
inline overlay::OverlayContext stand_in_desktop_context(std::shared_ptr<DesktopState> const& state)
{
    overlay::OverlayContext context;
    context.data_dir = state->data_dir;
    context.clock = state->clock;
    context.state = wiring::overlay_state_refs(*state);
    context.services = stand_in_services({ .data_dir = state->data_dir,
        .now_ms = [clock = state->clock] { return clock->unix_ms(); },
        .kv = wiring::desktop_kv_store(state),
        .peek = [state](std::string const& name_space,
                    std::string const& key) { return store::kv_get_readable(state->read_store(), name_space, key); },
        .clock = state->clock });
    return context;
}

} // namespace vanto::fakes
