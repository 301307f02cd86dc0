// The window's drawing rules written out pixel by pixel, as plainly as they are stated, for
// comparing a whole framebuffer with what the platform drew.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace test {

// A move of a width x height rectangle from (src_x, src_y) to (dst_x, dst_y) applied to a copy
// of the framebuffer: refused (false, nothing changed) when a corner point lies outside or a
// side is 0; otherwise only what lies inside the window on both sides moves, every pixel read
// from the picture before the move, and when fill is not 0 every pixel of that source
// rectangle that lies outside the destination rectangle takes the fill colour.
inline bool reference_move(std::vector<uint32_t>& pixels, uint32_t width_px, uint32_t height_px,
                           uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y, uint32_t width,
                           uint32_t height, uint32_t fill) {
    if (src_x >= width_px || src_y >= height_px || dst_x >= width_px || dst_y >= height_px || width == 0 ||
        height == 0) {
        return false;
    }
    const uint32_t columns = std::min({width, width_px - src_x, width_px - dst_x});
    const uint32_t rows = std::min({height, height_px - src_y, height_px - dst_y});
    const std::vector<uint32_t> before = pixels;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            pixels[(dst_y + r) * width_px + dst_x + c] = before[(src_y + r) * width_px + src_x + c];
        }
    }
    if (fill != 0) {
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < columns; ++c) {
                const uint32_t x = src_x + c;
                const uint32_t y = src_y + r;
                const bool inside_destination =
                    x >= dst_x && x < dst_x + columns && y >= dst_y && y < dst_y + rows;
                if (!inside_destination) {
                    pixels[y * width_px + x] = fill;
                }
            }
        }
    }
    return true;
}

// A block from (x1, y1) to (x2, y2), both corners included, applied to a copy of the
// framebuffer; refused (false) when a corner lies outside.
inline bool reference_block(std::vector<uint32_t>& pixels, uint32_t width_px, uint32_t height_px, uint32_t x1,
                            uint32_t y1, uint32_t x2, uint32_t y2, uint32_t colour) {
    if (x1 >= width_px || x2 >= width_px || y1 >= height_px || y2 >= height_px || x1 > x2 || y1 > y2) {
        return false;
    }
    for (uint32_t y = y1; y <= y2; ++y) {
        for (uint32_t x = x1; x <= x2; ++x) {
            pixels[y * width_px + x] = colour;
        }
    }
    return true;
}

// How many pixels of two framebuffers differ, and the first of them, for a readable failure.
struct PixelDifference {
    size_t count = 0;
    uint32_t first_x = 0;
    uint32_t first_y = 0;
};

inline PixelDifference compare_pixels(const std::vector<uint32_t>& actual,
                                      const std::vector<uint32_t>& expected, uint32_t width_px) {
    PixelDifference difference;
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            if (difference.count == 0) {
                difference.first_x = static_cast<uint32_t>(i % width_px);
                difference.first_y = static_cast<uint32_t>(i / width_px);
            }
            ++difference.count;
        }
    }
    return difference;
}

} // namespace test
