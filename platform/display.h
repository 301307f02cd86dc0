// The framebuffer console and its full-screen graphics window, under the names the system uses.
// Pixels are 32-bit 0xAARRGGBB, top row first.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_OPERATION_FAILED = 15;
constexpr uint32_t ERROR_NOT_FOUND = 2;

using TWindowHandle = int32_t;
constexpr TWindowHandle INVALID_HANDLE_VALUE = -1;

constexpr uint32_t CONSOLE_POSITION_FULLSCREEN = 9;
constexpr uint32_t COLOR_FORMAT_ARGB32 = 0;
constexpr uint32_t COLOR_FORMAT_DEFAULT = 0xFFFFFFFF; // the window's own format

struct ConsoleDevice;
using PConsoleDevice = ConsoleDevice*;

PConsoleDevice ConsoleDeviceGetDefault();
// Position 9 makes a window over the whole framebuffer, no border, visible, painted in its
// background colour (0xFFFFFFFF), text colour 0xFF595959, the console's default font.
// A second full-screen window, or no framebuffer, gives INVALID_HANDLE_VALUE.
TWindowHandle GraphicsWindowCreate(PConsoleDevice console, uint32_t position);

// Fills (x1, y1) to (x2, y2), both corners included; refuses the whole rectangle when a
// corner lies outside the window.
uint32_t GraphicsWindowDrawBlock(TWindowHandle handle, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2,
                                 uint32_t colour);
// Copies a width x height image (format 0: 32-bit ARGB, rows back to back) with its top-left
// corner at (x, y), cut at the right and bottom edges; nothing when (x, y) is outside or a
// side is 0.
uint32_t GraphicsWindowDrawImage(TWindowHandle handle, uint32_t x, uint32_t y, const void* image, uint32_t width,
                                 uint32_t height, uint32_t format);
// Copies a width x height rectangle from (src_x, src_y) to (dst_x, dst_y); when fill_colour is
// not 0, fills the part of the source rectangle that the destination does not cover.
uint32_t GraphicsWindowMoveImage(TWindowHandle handle, uint32_t src_x, uint32_t src_y, uint32_t dst_x,
                                 uint32_t dst_y, uint32_t width, uint32_t height, uint32_t fill_colour);
// Copies the window's width x height rectangle at (x, y) into buffer, rows of width pixels,
// top row first; only what lies inside the window; nothing for a null buffer or a 0 side.
uint32_t GraphicsWindowGetImage(TWindowHandle handle, uint32_t x, uint32_t y, void* buffer, uint32_t width,
                                uint32_t height, uint32_t format);
// Draws text in the window's font, text colour and background colour, top-left corner of the
// first character at (x, y). Nothing for a line whose start is outside or that would reach
// below the bottom; cut at the right edge.
uint32_t GraphicsWindowDrawText(TWindowHandle handle, const std::string& text, uint32_t x, uint32_t y);
uint32_t GraphicsWindowSetBackcolor(TWindowHandle handle, uint32_t colour);
uint32_t GraphicsWindowClear(TWindowHandle handle);

// The display's physical size; 0 x 0 (and an error code) when the platform has no
// framebuffer handler.
uint32_t FramebufferGetPhysical(uint32_t& width, uint32_t& height);

namespace platform {
// The default console font's cell (a fixed-size bitmap font of the layer's own).
constexpr uint32_t kConsoleFontWidth = 8;
constexpr uint32_t kConsoleFontHeight = 16;

// A start-up log line that is not drawn (the log has no room for it): written to stderr alone,
// where the board echoes its drawn texts (the program's board), else nowhere.
void log_line_to_stderr(const std::string& text);
} // namespace platform
