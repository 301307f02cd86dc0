// The SDL2 viewer: shows the framebuffer in a window and feeds the keyboard from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Board;
// True when the build has SDL2.
bool viewer_available();
// Runs on the process's main thread until the window is closed or the board stops; then
// stops the board. keymap: "" or "de".
void run_viewer(Board& board, const std::string& keymap);

// The viewer's copy of the framebuffer. It is taken under the window's lock, only when
// something was drawn since the last copy, and nothing but the copy happens under the lock,
// so that the board's main thread is never held up by the window's drawing.
class FrameCopy {
  public:
    explicit FrameCopy(Board& board);
    // Copies the framebuffer when it changed since the last copy; true when it did.
    bool refresh();
    const std::vector<uint32_t>& pixels() const { return pixels_; }
    uint32_t width_px() const { return width_px_; }
    uint32_t height_px() const { return height_px_; }

  private:
    Board& board_;
    uint32_t width_px_ = 0;
    uint32_t height_px_ = 0;
    std::vector<uint32_t> pixels_;
    uint64_t seen_changes_ = UINT64_MAX; // the first refresh always copies
};

// The key bytes of a text that the window's text input gave (UTF-8): each character of
// the Latin-1 range becomes its byte; other characters and broken sequences are dropped.
std::vector<uint8_t> text_key_bytes(std::string_view utf8);
} // namespace platform
