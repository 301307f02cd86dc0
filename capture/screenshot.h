// The screen capture: saves the graphics window as C:\ScreenShot_<n>.BMP.
#pragma once

#include <cstdint>
#include <memory>

#include "capture/RGraphics.h"

// The bitmap of the capture in progress; empty while no capture runs.
extern std::unique_ptr<TBitmap> D_BITMAP;

// Saves the window's pixels under the next number: C:\ScreenShot_1.BMP after a start, then
// _2, ... without leading zeros. The number advances whether or not the file was written;
// the call always returns to its caller. False when the file was not written (the reason goes
// to stderr).
bool MAKE_SCREENSHOT(int32_t window_handle);

// The capture source file's initialisation: the numbering starts again at 1. It runs when
// the program starts; tests call it to start the numbering anew, as a restart does.
void SCREENSHOT_INIT();
