// The SDL2 viewer: shows the framebuffer in a window and feeds the keyboard from it.
#pragma once

#include <string>

namespace platform {
class Board;
// True when the build has SDL2.
bool viewer_available();
// Runs on the process's main thread until the window is closed or the board stops; then
// stops the board. keymap: "" or "de".
void run_viewer(Board& board, const std::string& keymap);
} // namespace platform
