#pragma once

#include "common/clock.hpp"
#include "overlay_server/services.hpp"

#include <memory>

namespace vanto {
struct DesktopState;
}

namespace vanto::wiring {

// The overlay server's game routes over the battles of the shared state: its game guard and
// its clock. The services keep the state alive.
overlay::GameServices game_services(std::shared_ptr<DesktopState> state);

}
