#pragma once

#include "common/app_error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vanto::platform {

struct KeyPressOptions {
    // The X display to press on; DISPLAY when absent.
    std::optional<std::string> display_name;
    // How long every key stays down before they are released.
    std::chrono::milliseconds hold { 35 };
};

// Presses Windows virtual-key codes on the desktop: every key down in the given order, a
// pause, every key up in reverse order. X11 through the XTest extension. Fails with a clear
// text when no display can be opened, XTest is missing, or a code has no key.
Result<void> press_virtual_keys(std::span<std::uint8_t const> codes, KeyPressOptions const& options = {});

// The X keysym of a virtual-key code, or nothing for a code the presser does not know.
std::optional<unsigned long> keysym_of_virtual_key(std::uint8_t code);

}
