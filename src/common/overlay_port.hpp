#pragma once

#include <cstdint>

namespace vanto {

// The local overlay server's port unless VANTO_OVERLAY_PORT names another: the overlay
// addresses users paste into their broadcasting software carry it, and the origin gate and
// the page permissions admit it.
inline constexpr std::uint16_t DEFAULT_OVERLAY_PORT = 18991;

}
