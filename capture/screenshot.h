// The screen capture: saves the graphics window as C:\ScreenShot_<n>.BMP.
#pragma once

#include <cstdint>

void MAKE_SCREENSHOT(int32_t window_handle);
