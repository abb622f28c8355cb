#pragma once

#include "overlay_server/services.hpp"

#include <memory>

namespace vanto {

struct DesktopState;

// The overlay server's game routes over the battles of the shared state: its game guard and
// its clock.
overlay::GameServices game_services(std::shared_ptr<DesktopState> state);

}
