// The seam for the SDL2 viewer. This build shows no window: run_viewer only waits until the
// board stops.
#include "platform/viewer.h"

#include <chrono>
#include <thread>

#include "platform/board.h"

namespace platform {

bool viewer_available() {
    return false;
}

void run_viewer(Board& board, const std::string& /*keymap*/) {
    while (!board.stopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    board.stop();
}

} // namespace platform
