// The console's default bitmap font, generated at build time from a Debian TrueType font.
#pragma once

#include <cstdint>

#include "platform/display.h"

namespace platform {
// 256 cells of kConsoleFontWidth x kConsoleFontHeight pixels, one byte per row, bit 7 the
// leftmost pixel. Only the printable ASCII characters 0x20 to 0x7E have glyphs.
extern const uint8_t kConsoleFont[256][kConsoleFontHeight];
} // namespace platform
