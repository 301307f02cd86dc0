#include "capture/screenshot.h"

void MAKE_SCREENSHOT(int32_t) {}
