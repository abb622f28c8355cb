/*
 * Draws the window icon by supersampling. draw_icon tests an 8 × 8 grid of points in each pixel
 * against the disc and then the triangle, and turns the two counts into a grey shade and an alpha.
 * Coordinates are whole sub-pixel units, so no floating point is involved.
 */
#include "app_context/default_icon.hpp"

#include <array>
#include <cstdint>

namespace vanto {

namespace {

constexpr int ICON_SIZE = 16;
constexpr int SAMPLES = 8; // per axis and pixel
constexpr int UNITS = 16; // sub-pixel units per pixel, two per sample so samples sit mid-cell

// The disc: centred, radius 7.45 pixels, in squared sub-pixel units.
constexpr std::int64_t DISC_RADIUS_SQUARED = 14208;

struct Point {
    std::int64_t x;
    std::int64_t y;
};

// The triangle's corners in sub-pixel units: apex up, base below the centre.
constexpr Point TRIANGLE[3]
    = { { 8 * UNITS, 4 * UNITS }, { 4 * UNITS + 8, 11 * UNITS }, { 12 * UNITS - 8, 11 * UNITS } };

// The sign tells on which side of the line from a to b the point p lies; zero means on the line.
constexpr std::int64_t edge(Point a, Point b, Point p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

constexpr bool inside_triangle(Point p)
{
    auto first = edge(TRIANGLE[0], TRIANGLE[1], p);
    auto second = edge(TRIANGLE[1], TRIANGLE[2], p);
    auto third = edge(TRIANGLE[2], TRIANGLE[0], p);
    // Accepts either sign, so the order of the corners does not matter, and points on an edge
    // count as inside.
    return (first >= 0 && second >= 0 && third >= 0) || (first <= 0 && second <= 0 && third <= 0);
}

constexpr std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4> draw_icon()
{
    std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4> pixels {};
    constexpr int per_pixel = SAMPLES * SAMPLES;
    for (int y = 0; y < ICON_SIZE; ++y) {
        for (int x = 0; x < ICON_SIZE; ++x) {
            int disc = 0;
            int white = 0;
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    // Samples sit at the odd offsets 1, 3 … 15 of a pixel's 16 units, evenly about
                    // its middle.
                    Point p { x * UNITS + sx * 2 + 1, y * UNITS + sy * 2 + 1 };
                    auto dx = p.x - ICON_SIZE * UNITS / 2;
                    auto dy = p.y - ICON_SIZE * UNITS / 2;
                    if (dx * dx + dy * dy > DISC_RADIUS_SQUARED)
                        continue;
                    ++disc;
                    if (inside_triangle(p))
                        ++white;
                }
            }
            auto* pixel = &pixels[static_cast<std::size_t>(y * ICON_SIZE + x) * 4];
            // Divides by the samples inside the disc, not by 64, so the rim fades through alpha
            // alone and its colour is not darkened twice. With disc 64 and white 32 the shade is
            // (8160 + 32) / 64 = 128. A pixel outside the disc would divide by zero, hence the
            // test.
            auto shade = disc == 0 ? 0 : (255 * white + disc / 2) / disc;
            pixel[0] = static_cast<std::uint8_t>(shade);
            pixel[1] = static_cast<std::uint8_t>(shade);
            pixel[2] = static_cast<std::uint8_t>(shade);
            pixel[3] = static_cast<std::uint8_t>((255 * disc + per_pixel / 2) / per_pixel);
        }
    }
    return pixels;
}

constexpr auto ICON_PIXELS = draw_icon();

}

IconImage default_window_icon() { return { ICON_SIZE, ICON_SIZE, ICON_PIXELS }; }

}
