#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace vanto {

enum class PortNumberError { Empty, NotDigits, TooLarge };

// The one reader of a TCP port written in decimal: ASCII digits only (no sign, no space,
// leading zeros allowed) whose value is at most 65535. A text with any non-digit is
// NotDigits even when its digits alone would also be too large.
inline std::expected<std::uint16_t, PortNumberError> parse_port_number(std::string_view text)
{
    if (text.empty())
        return std::unexpected(PortNumberError::Empty);
    std::uint32_t value = 0;
    bool too_large = false;
    for (char character : text) {
        if (character < '0' || character > '9')
            return std::unexpected(PortNumberError::NotDigits);
        if (!too_large) {
            value = value * 10 + static_cast<std::uint32_t>(character - '0');
            too_large = value > 65535;
        }
    }
    if (too_large)
        return std::unexpected(PortNumberError::TooLarge);
    return static_cast<std::uint16_t>(value);
}

}
