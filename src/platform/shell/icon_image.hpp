#pragma once

#include <cstdint>
#include <span>

namespace vanto {

// An RGBA picture that lives in read-only data: width × height pixels, each red, green,
// blue, alpha, rows from top to bottom without gaps. The record refers to the pixels; it
// never owns or copies them.
struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<std::uint8_t const> rgba;
};

}
