// The system's globals around a test: their reset to the state before start-up, the window
// and the modules made the way start-up makes them, and a test board that puts the globals
// back when it goes, so that every test and benchmark starts from a fresh system.
#pragma once

#include <memory>
#include <utility>

#include "capture/screenshot.h"
#include "drive/gethix.h"
#include "drive/modul_image.h"
#include "keyboard/modul_conin.h"
#include "link/Vantrel.h"
#include "link/modul_quarn.h"
#include "support/test_board.h"
#include "terminal/modul_conout.h"

namespace test {

// Puts every global of the system back as it is before start-up: the modules and the font
// go, the window handle, the log position, the cursor's blink state and thread handle, the
// device settings, the screenshot numbering and the hot keys' corner start anew. Call it
// after the board has stopped, so that no thread of the system still uses them.
inline void reset_system_globals() {
    mod_quarn.reset();
    mod_image.reset();
    GETHIX_DRIVE.reset();
    mod_conout.reset();
    RFONTS.reset();
    D_BITMAP.reset();
    GRAPHICHANDLE = 0;
    GRAPHICS_POS_Y = 0;
    CURSOR_TO_ON = 0;
    CURSOR_COUNTER = 0;
    THREAD1HANDLE = 0;
    Vantrel::DEVICE_VECTOR_STRING.clear();
    Vantrel::DEVICE_VECTOR_STRING2.clear();
    SCREENSHOT_INIT();
    CONIN_INIT();
}

// The window, the link object (the terminal lights its console lamp) and the terminal, and,
// when asked, the terminal's 20-pixel font. Returns whether the font was opened.
inline bool create_terminal(bool open_font = true) {
    GRAPHICS_CREATE();
    mod_quarn = std::make_unique<Tmod_quarn>();
    mod_conout = std::make_unique<Tmod_conout>();
    return open_font && mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20);
}

// The window and the modules in the order start-up makes them (terminal, drive, link), then
// the terminal's 20-pixel font. Returns whether the font was opened.
inline bool create_system_modules() {
    GRAPHICS_CREATE();
    mod_conout = std::make_unique<Tmod_conout>();
    mod_image = std::make_unique<Tmod_image>();
    mod_quarn = std::make_unique<Tmod_quarn>();
    return mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20);
}

// A test board that, when it goes, stops (joining the threads it started), puts the
// system's globals back and then removes its C: folder. shut_down() stops it earlier and
// leaves the globals for the test to look at.
class SystemUnderTest : public TestBoard {
  public:
    explicit SystemUnderTest(TestBoardOptions options = default_options()) : TestBoard(std::move(options)) {}
    ~SystemUnderTest() {
        shut_down();
        reset_system_globals();
    }
    SystemUnderTest(const SystemUnderTest&) = delete;
    SystemUnderTest& operator=(const SystemUnderTest&) = delete;
};

// The terminal on such a board: the window, the link object and the terminal with its
// 20-pixel font, as create_terminal() makes them.
class TerminalUnderTest : public SystemUnderTest {
  public:
    explicit TerminalUnderTest(TestBoardOptions options = default_options())
        : SystemUnderTest(std::move(options)), font_open_(create_terminal()) {}

    // Whether the font was found and opened (else the terminal has no screen).
    bool font_open() const { return font_open_; }
    Tmod_conout& term() { return *mod_conout; }

  private:
    bool font_open_;
};

} // namespace test
