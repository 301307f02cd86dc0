// Puts the system's globals back to their state before start-up, so that each test of the
// link begins from a fresh system. Call it after the board has stopped.
#pragma once

#include "drive/gethix.h"
#include "drive/modul_image.h"
#include "link/Vantrel.h"
#include "link/modul_quarn.h"
#include "terminal/modul_conout.h"

namespace linktest {

inline void reset_system_globals() {
    mod_quarn.reset();
    mod_image.reset();
    GETHIX_DRIVE.reset();
    mod_conout.reset();
    RFONTS.reset();
    GRAPHICHANDLE = 0;
    GRAPHICS_POS_Y = 0;
    CURSOR_TO_ON = 0;
    CURSOR_COUNTER = 0;
    THREAD1HANDLE = 0;
    Vantrel::DEVICE_VECTOR_STRING.clear();
    Vantrel::DEVICE_VECTOR_STRING2.clear();
}

} // namespace linktest
