#include "capture/screenshot.h"

#include <iostream>
#include <string>

#include "platform/display.h"

std::unique_ptr<TBitmap> D_BITMAP;

namespace {

// The number of the last capture file; kept nowhere, so every start begins at 1.
uint32_t SCREENSHOT_COUNTER = 0;

// Releases the capture's bitmap however the capture ends.
struct BitmapRelease {
    BitmapRelease() = default;
    BitmapRelease(const BitmapRelease&) = delete;
    BitmapRelease& operator=(const BitmapRelease&) = delete;
    ~BitmapRelease() { D_BITMAP.reset(); }
};

// Reads the whole window into a bitmap the size of the display and saves it as file_name.
// False, with the reason on stderr, when the file was not written.
bool SCREENSHOT_TO_BITMAP(const std::string& file_name, int32_t window_handle) {
    const BitmapRelease release;
    D_BITMAP = std::make_unique<TBitmap>();

    // A failed size query leaves the sides unset: such a display gives an empty picture,
    // like a system without a framebuffer.
    uint32_t width_px = 0;
    uint32_t height_px = 0;
    if (FramebufferGetPhysical(width_px, height_px) != ERROR_SUCCESS) {
        width_px = 0;
        height_px = 0;
    }
    D_BITMAP->SETWIDTH(width_px);
    D_BITMAP->SETHEIGHT(height_px);

    // The window covers the whole display and has the store's layout (0xAARRGGBB, top row
    // first), so it is read straight into the store. Only a store that holds every pixel
    // is handed out; pixels the read does not reach stay as the store was made (black).
    const uint64_t store_bytes = uint64_t{D_BITMAP->GETWIDTH()} * D_BITMAP->GETHEIGHT() * 4;
    if (store_bytes > 0 && static_cast<uint64_t>(D_BITMAP->PIXELS->Size()) >= store_bytes) {
        GraphicsWindowGetImage(window_handle, 0, 0, D_BITMAP->PIXELS->Memory(), D_BITMAP->GETWIDTH(),
                               D_BITMAP->GETHEIGHT(), COLOR_FORMAT_DEFAULT);
    }

    if (!D_BITMAP->SAVETOFILE(file_name)) {
        std::cerr << "ScreenShot: " << file_name << " not saved: " << D_BITMAP->SAVE_FEHLER << std::endl;
        return false;
    }
    if (!D_BITMAP->SAVE_WARNUNG.empty()) {
        std::cerr << "ScreenShot: " << D_BITMAP->SAVE_WARNUNG << std::endl;
    }
    return true;
}

} // namespace

bool MAKE_SCREENSHOT(int32_t window_handle) {
    ++SCREENSHOT_COUNTER;
    const std::string file_name = "C:\\ScreenShot_" + std::to_string(SCREENSHOT_COUNTER) + ".BMP";
    return SCREENSHOT_TO_BITMAP(file_name, window_handle);
}

void SCREENSHOT_INIT() {
    SCREENSHOT_COUNTER = 0;
}
