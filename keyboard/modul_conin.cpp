#include "keyboard/modul_conin.h"

#include <string>

#include "capture/screenshot.h"
#include "drive/modul_image.h"
#include "platform/console.h"
#include "platform/display.h"
#include "terminal/modul_conout.h"

namespace {

// Extended codes of the keys this module turns into something else.
enum : uint8_t {
    KEY_F1 = 59,
    KEY_F2 = 60,
    KEY_F10 = 68,
    KEY_HOME = 71,
    KEY_UP = 72,
    KEY_PAGE_UP = 73,
    KEY_LEFT = 75,
    KEY_RIGHT = 77,
    KEY_END = 79,
    KEY_DOWN = 80,
    KEY_PAGE_DOWN = 81,
    KEY_INSERT = 82,
    KEY_DELETE = 83,
};

constexpr uint8_t KEY_BACKSPACE = 8;
constexpr uint8_t KEY_RUBOUT = 127;
constexpr uint8_t KEY_CTRL_C = 3; // sent for the hot keys and a key without any code

// The hot-key label sits in the window's top left corner, in the window's own font and
// colours; 14 blanks cover the longest label.
constexpr uint32_t LABEL_X = 1;
constexpr uint32_t LABEL_Y = 1;
const std::string LABEL_BLANKS(14, ' ');

// The length of the failure text that a hot key left standing in the corner; 0 when none.
// The text is longer than the 14 blanks, so the next hot key blanks it whole first.
size_t FAILURE_TEXT_LENGTH = 0;

void SHOW_LABEL(const std::string& label) {
    if (FAILURE_TEXT_LENGTH > 0) {
        GraphicsWindowDrawText(GRAPHICHANDLE, std::string(FAILURE_TEXT_LENGTH, ' '), LABEL_X, LABEL_Y);
        FAILURE_TEXT_LENGTH = 0;
    }
    GraphicsWindowDrawText(GRAPHICHANDLE, label, LABEL_X, LABEL_Y);
}

void ERASE_LABEL() {
    GraphicsWindowDrawText(GRAPHICHANDLE, LABEL_BLANKS, LABEL_X, LABEL_Y);
}

// After a hot key that did not save everything: the failure text takes the label's place and
// stays until the next hot key.
void SHOW_FAILURE(const std::string& text) {
    GraphicsWindowDrawText(GRAPHICHANDLE, text, LABEL_X, LABEL_Y);
    FAILURE_TEXT_LENGTH = text.size();
}

// The byte sent for an extended key; 0 after a hot key has been carried out.
uint8_t EXTENDED_KEY(uint8_t code) {
    switch (code) {
    case KEY_F1: // screenshot; the label is part of the picture
        SHOW_LABEL("ScreenShot");
        if (MAKE_SCREENSHOT(GRAPHICHANDLE)) {
            ERASE_LABEL();
        } else {
            SHOW_FAILURE("ScreenShot not saved");
        }
        return 0;
    case KEY_F2: // export of the drive's new and changed files
        SHOW_LABEL("Save Files");
        if (const int32_t not_saved = mod_image->SAVE_FILES(); not_saved == 0) {
            ERASE_LABEL();
        } else {
            SHOW_FAILURE("Save Files: " + std::to_string(not_saved) + " not saved");
        }
        return 0;
    case KEY_F10: // label only
        SHOW_LABEL("Keymap");
        ERASE_LABEL();
        return 0;
    case KEY_HOME:
        return 1; // Ctrl-A
    case KEY_UP:
        return 5; // Ctrl-E
    case KEY_PAGE_UP:
        return 18; // Ctrl-R
    case KEY_LEFT:
        return 19; // Ctrl-S
    case KEY_RIGHT:
        return 4; // Ctrl-D
    case KEY_END:
        return 6; // Ctrl-F
    case KEY_DOWN:
        return 24; // Ctrl-X
    case KEY_PAGE_DOWN:
        return 3; // Ctrl-C
    case KEY_INSERT:
        return 22; // Ctrl-V
    case KEY_DELETE:
        return 7; // Ctrl-G
    default:
        return code; // F3 to F9 and every other extended key pass on
    }
}

} // namespace

void CONIN_INIT() {
    FAILURE_TEXT_LENGTH = 0;
}

uint8_t Tmod_conin::CONST_AUSGEBEN() {
    return ConsoleKeyPressed() ? 0xFF : 0x00;
}

uint8_t Tmod_conin::CONIN_AUSGEBEN() {
    uint8_t c = ConsoleReadKey();
    // Backspace and Ctrl-H alike; only the first byte of a key, never an extended code.
    if (c == KEY_BACKSPACE) {
        c = KEY_RUBOUT;
    }
    if (c != 0) {
        return c;
    }
    const uint8_t result = EXTENDED_KEY(ConsoleReadKey());
    return result == 0 ? KEY_CTRL_C : result;
}
