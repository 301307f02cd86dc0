// The terminal object: the screen matrix, the cursor and its blink thread, the character
// writer with its escape state machine, the cursor moves, scrolling and screen editing; and
// the graphics window with the start-up log. The handlers of the dialects' own states live in
// modul_conout_dialects.cpp.
#include "terminal/modul_conout.h"

#include <algorithm>
#include <cassert>

#include "link/modul_quarn.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/threads.h"

std::unique_ptr<Tmod_conout> mod_conout;
std::unique_ptr<TRFonts> RFONTS;
TWindowHandle GRAPHICHANDLE = 0;
int32_t GRAPHICS_POS_Y = 0;
std::atomic<uint8_t> CURSOR_TO_ON{0};
std::atomic<int32_t> CURSOR_COUNTER{0};
uint32_t THREAD1HANDLE = 0;

namespace {

const std::string kIniFile = "C:\\Vantrel.ini";
const std::string kIniSection = "Switches";
const std::string kIniKey = "EmuMode";
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr int32_t kBlinkTicks = 28; // the phase flips when the count passes this
constexpr uint32_t kBlinkTick_ms = 10;

bool valid_emu_mode(int64_t mode) {
    return mode >= EMU_IBM && mode <= EMU_PC1715;
}

// pos + delta held within 1..limit, without overflow for any delta.
uint32_t held_within(uint32_t pos, int64_t delta, uint32_t limit) {
    const int64_t sum = static_cast<int64_t>(pos) + delta;
    return static_cast<uint32_t>(std::clamp<int64_t>(sum, 1, std::max<int64_t>(limit, 1)));
}

} // namespace

// ---------------------------------------------------------------------------------------
// Graphics window and start-up log

void GRAPHICS_CREATE() {
    GRAPHICS_POS_Y = 10;
    GRAPHICHANDLE = GraphicsWindowCreate(ConsoleDeviceGetDefault(), CONSOLE_POSITION_FULLSCREEN);
}

void GRAPHICS_WRITELN(const std::string& text) {
    GraphicsWindowDrawText(GRAPHICHANDLE, text, 10, static_cast<uint32_t>(GRAPHICS_POS_Y));
    GRAPHICS_POS_Y += 20;
}

// The cursor blink thread: counts 10 ms ticks and flips the wanted phase on every 29th. The
// count is read and written back as two plain steps; a reset by the character writer that
// falls between them is lost, which only shortens one phase.
int32_t THREAD1EXECUTE(void*) {
    CURSOR_TO_ON = 0;
    CURSOR_COUNTER = 0;
    for (;;) {
        Sleep(kBlinkTick_ms);
        const int32_t count = CURSOR_COUNTER.load() + 1;
        CURSOR_COUNTER.store(count);
        if (count > kBlinkTicks) {
            CURSOR_COUNTER = 0;
            CURSOR_TO_ON = CURSOR_TO_ON.load() != 0 ? 0 : 1;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The object, its settings file and the renderer

Tmod_conout::Tmod_conout() {
    FORE_COLOR = BLANK_FORE;
    BACK_COLOR = BLANK_BACK;
    ESC_COUNT = 0;
    CURSOR_STARTED = 0;

    uint32_t width_px = 0;
    uint32_t height_px = 0;
    if (FramebufferGetPhysical(width_px, height_px) != ERROR_SUCCESS) {
        width_px = 0;
        height_px = 0;
    }
    FB_WIDTH = width_px;
    FB_HEIGHT = height_px;

    EMU_MODE = EMU_IBM;
    if (FileExists(kIniFile)) {
        TMemIniFile ini(kIniFile);
        const int32_t mode = ini.ReadInteger(kIniSection, kIniKey, EMU_IBM);
        if (valid_emu_mode(mode)) {
            EMU_MODE = mode;
        }
    } else {
        SAVE_INI();
    }

    CURSOR_COLUMN = 1;
    CURSOR_ROW = 1;
    TERM_STATE = TS_NORMAL;
    CURSOR_IS_ON = 0;

    THREAD1HANDLE = BeginThread(THREAD1EXECUTE, nullptr, THREAD1HANDLE, THREAD_STACK_DEFAULT_SIZE);
    GRAPHICS_WRITELN("Prozess fuer den Kursor wurde gestartet ...");
}

Tmod_conout::~Tmod_conout() = default;

void Tmod_conout::SAVE_INI() {
    TMemIniFile ini(kIniFile);
    ini.WriteInteger(kIniSection, kIniKey, valid_emu_mode(EMU_MODE) ? EMU_MODE : int32_t{EMU_IBM});
    ini.UpdateFile();
}

bool Tmod_conout::OPEN_FREETYPE(const std::string& FontName, int32_t Size) {
    if (!FileExists(FontName + ".ttf")) {
        GRAPHICS_WRITELN("*** Font-Datei:" + FontName + ".ttf wurde nicht gefunden ...");
        GRAPHICS_WRITELN("*** Terminal-Programm wird beendet ...");
        return false;
    }
    GRAPHICS_WRITELN("Font-Datei:" + FontName + ".ttf wurde gefunden ...");
    RFONTS = std::make_unique<TRFonts>();
    RFONTS->OPEN_FONT(GRAPHICHANDLE, FontName, Size); // a file FreeType cannot read still counts as found
    RFONTS->X_ORIGIN = 10;
    RFONTS->Y_ORIGIN = RFONTS->LINE_HEIGHT + 10;
    RFONTS->Y_OFFSET = 0;
    COLUMNS = 80;
    ROWS = 24;
    return true;
}

TScreenCell& Tmod_conout::CELL(uint32_t col, uint32_t row) {
    assert(col >= 1 && col <= MATRIX_COLUMNS && row >= 1 && row <= MATRIX_ROWS);
    return MATRIX[col - 1][row - 1];
}

const TScreenCell& Tmod_conout::CELL(uint32_t col, uint32_t row) const {
    assert(col >= 1 && col <= MATRIX_COLUMNS && row >= 1 && row <= MATRIX_ROWS);
    return MATRIX[col - 1][row - 1];
}

void Tmod_conout::DRAW_CELL(uint8_t Ch, uint32_t col, uint32_t row, uint32_t fore, uint32_t back) {
    if (RFONTS != nullptr) {
        RFONTS->FT_DRAWCHAR(Ch, col, row, fore, back);
    }
}

void Tmod_conout::BLANK_CELL(uint32_t col, uint32_t row) {
    CELL(col, row) = TScreenCell{0x20, BLANK_FORE, BLANK_BACK};
}

void Tmod_conout::BLANK_CELLS(uint32_t first, uint32_t last, uint32_t row) {
    for (uint32_t col = first; col <= last; ++col) {
        BLANK_CELL(col, row);
    }
}

int32_t Tmod_conout::ROW_TOP(uint32_t row) const {
    return RFONTS->Y_OFFSET + RFONTS->Y_ORIGIN + static_cast<int32_t>(row) * RFONTS->LINE_HEIGHT;
}

// ---------------------------------------------------------------------------------------
// Redraws and the cursor

void Tmod_conout::SHOW_LINE(uint32_t Row) {
    for (uint32_t col = 1; col <= COLUMNS; ++col) {
        const TScreenCell& cell = CELL(col, Row);
        DRAW_CELL(cell.CH, col, Row, cell.FORE, cell.BACK);
    }
}

void Tmod_conout::SHOW_MATRIX() {
    const int32_t top = RFONTS != nullptr ? RFONTS->Y_OFFSET : 0;
    GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, static_cast<uint32_t>(top), FB_WIDTH - 1, FB_HEIGHT - 1,
                            kWhite);
    for (uint32_t row = 1; row <= ROWS; ++row) {
        SHOW_LINE(row);
    }
}

void Tmod_conout::CLEAR_SCREEN() {
    for (uint32_t row = 1; row <= ROWS; ++row) {
        for (uint32_t col = 1; col <= COLUMNS; ++col) {
            CELL(col, row) = TScreenCell{0x20, FORE_COLOR, BACK_COLOR};
        }
    }
    const int32_t top = RFONTS != nullptr ? RFONTS->Y_OFFSET : 0;
    GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, static_cast<uint32_t>(top), FB_WIDTH - 1, FB_HEIGHT - 1,
                            kWhite);
    CURSOR_COLUMN = 1;
    CURSOR_ROW = 1;
}

// The cursor is an underscore in the cell's own colours, hiding the cell's character.
void Tmod_conout::SWITCH_CURSOR_ON() {
    const TScreenCell& cell = CELL(CURSOR_COLUMN, CURSOR_ROW);
    DRAW_CELL('_', CURSOR_COLUMN, CURSOR_ROW, cell.FORE, cell.BACK);
    CURSOR_IS_ON = 1;
    CURSOR_STARTED = 1;
}

// Redraws the cell under the cursor from the matrix, whether or not the cursor is drawn.
void Tmod_conout::SWITCH_CURSOR_OFF() {
    if (CURSOR_STARTED != 0) {
        const TScreenCell& cell = CELL(CURSOR_COLUMN, CURSOR_ROW);
        DRAW_CELL(cell.CH, CURSOR_COLUMN, CURSOR_ROW, cell.FORE, cell.BACK);
    }
    CURSOR_IS_ON = 0;
}

void Tmod_conout::KURSOR_UMSCHALTEN() {
    if (CURSOR_IS_ON != 0) {
        SWITCH_CURSOR_OFF();
    } else {
        SWITCH_CURSOR_ON();
    }
}

// ---------------------------------------------------------------------------------------
// The character writer

void Tmod_conout::WRITE_CHAR(uint8_t Ch) {
    if (mod_quarn != nullptr) {
        mod_quarn->LED_CONOUT_EIN();
    }
    CURSOR_COUNTER = 0;
    SWITCH_CURSOR_OFF();
    if (COLUMNS == 0 || ROWS == 0) {
        return; // no screen yet (the font is not open): the byte has nowhere to go
    }
    assert(COLUMNS <= MATRIX_COLUMNS && ROWS < MATRIX_ROWS);

    if (TERM_STATE != TS_NORMAL && ESC_COUNT < static_cast<int32_t>(ESC_BUFFER.size())) {
        ++ESC_COUNT;
        ESC_BUFFER[ESC_COUNT - 1] = Ch;
    }

    // The error echo calls back in here; the byte of the outer call is kept for its handler.
    const uint8_t outer_char = CURRENT_CHAR;
    CURRENT_CHAR = Ch;
    DISPATCH();
    CURRENT_CHAR = outer_char;

    if (TERM_STATE == TS_NORMAL) {
        ESC_COUNT = 0;
    }
    assert(CURSOR_COLUMN >= 1 && CURSOR_COLUMN <= COLUMNS && CURSOR_ROW >= 1 && CURSOR_ROW <= ROWS + 1);
}

// The handler of the current state in the current dialect.
void Tmod_conout::DISPATCH() {
    switch (static_cast<uint32_t>(EMU_MODE)) {
    case EMU_IBM:
        switch (TERM_STATE) {
        case TS_NORMAL:
            return NORMAL_TERMINAL_MODE();
        case TS_IBM_ESC:
            return IBM_ESC_TERMINAL_MODE();
        case TS_IBM_CSI:
            return IBM_CSI_TERMINAL_MODE();
        case TS_IBM_CSI_PAR_1:
            return IBM_CSI_PAR_1_TERMINAL_MODE();
        case TS_IBM_CSI_PAR_2:
            return IBM_CSI_PAR_2_TERMINAL_MODE();
        case TS_IBM_CSI_PAR_3:
            return IBM_CSI_PAR_3_TERMINAL_MODE();
        case TS_IBM_ESC_Y:
            return IBM_ESC_Y_TERMINAL_MODE();
        case TS_CHANGE_MODE_ESC_M:
            return CHANGE_MODE_ESC_M_TERMINAL_MODE();
        case TS_CHANGE_MODE_ESC_ME:
            return CHANGE_MODE_ESC_ME_TERMINAL_MODE();
        default:
            break;
        }
        break;
    case EMU_ADM31:
        switch (TERM_STATE) {
        case TS_NORMAL:
            return NORMAL_TERMINAL_MODE();
        case TS_ADM31_ESC:
            return ADM31_ESC_TERMINAL_MODE();
        case TS_ADM31_ESC_PAR_ZEILE:
            return ADM31_ESC_PAR_ZEILE_TERMINAL_MODE();
        case TS_ADM31_ESC_PAR_SPALTE:
            return ADM31_ESC_PAR_SPALTE_TERMINAL_MODE();
        case TS_ADM31_ESC_G:
            return ADM31_ESC_G_TERMINAL_MODE();
        case TS_CHANGE_MODE_ESC_M:
            return CHANGE_MODE_ESC_M_TERMINAL_MODE();
        case TS_CHANGE_MODE_ESC_ME:
            return CHANGE_MODE_ESC_ME_TERMINAL_MODE();
        default:
            break;
        }
        break;
    case EMU_PC1715:
        switch (TERM_STATE) {
        case TS_NORMAL:
            return NORMAL_TERMINAL_MODE();
        case TS_PC1715_ESC:
            return PC1715_ESC_TERMINAL_MODE();
        case TS_PC1715_ESC_ZEILE:
            return PC1715_ESC_ZEILE_TERMINAL_MODE();
        case TS_CHANGE_MODE_ESC_M:
            return CHANGE_MODE_ESC_M_TERMINAL_MODE();
        case TS_CHANGE_MODE_ESC_ME:
            return CHANGE_MODE_ESC_ME_TERMINAL_MODE();
        default:
            break;
        }
        break;
    default:
        break;
    }
    // A state that the dialect does not use: end the sequence rather than hang in it.
    ESCAPE_RESET();
}

// State 0: control characters and printable characters.
void Tmod_conout::NORMAL_TERMINAL_MODE() {
    switch (CURRENT_CHAR) {
    case 0x01: /* SOH -- cursor home */
        return CURSOR_HOME();
    case 0x04: /* EOT -- cursor right */
        return CURSOR_RIGHT();
    case 0x05: /* ENQ -- cursor up */
        return CURSOR_UP();
    case 0x07: /* BEL -- bell, no effect */
        return RUN_BELL();
    case 0x09: /* HT -- next tab stop */
        return CURSOR_TAB();
    case 0x0A: /* LF -- line feed, scrolls on the last row */
        return LINE_FEED();
    case 0x0C: /* FF -- clear screen in the current colours */
        return CLEAR_SCREEN();
    case 0x0D: /* CR -- column 1, nothing else */
        CURSOR_COLUMN = 1;
        return;
    case 0x13: /* DC3 -- cursor left */
        return CURSOR_LEFT();
    case 0x16: /* SYN -- erase to end of line */
        return ERASE_TO_END_OF_LINE();
    case 0x18: /* CAN -- cursor down */
        return CURSOR_DOWN();
    case 0x1B: /* ESC -- the dialect's first escape state */
        switch (static_cast<uint32_t>(EMU_MODE)) {
        case EMU_ADM31:
            TERM_STATE = TS_ADM31_ESC;
            break;
        case EMU_PC1715:
            TERM_STATE = TS_PC1715_ESC;
            break;
        default:
            TERM_STATE = TS_IBM_ESC;
            break;
        }
        return;
    case 0x7F: /* DEL -- destructive backspace */
        return RUN_DEL();
    default:
        if (CURRENT_CHAR >= 0x20 && CURRENT_CHAR <= 0x7E) {
            PRINT_CHAR();
        }
        return; // every other byte is ignored
    }
}

// Draws the character at the cursor in the current colours, stores it and advances; the
// wrap after the last column happens at once and scrolls on the last row.
void Tmod_conout::PRINT_CHAR() {
    DRAW_CELL(CURRENT_CHAR, CURSOR_COLUMN, CURSOR_ROW, FORE_COLOR, BACK_COLOR);
    CELL(CURSOR_COLUMN, CURSOR_ROW) = TScreenCell{CURRENT_CHAR, FORE_COLOR, BACK_COLOR};
    ++CURSOR_COLUMN;
    if (CURSOR_COLUMN > COLUMNS) {
        CURSOR_COLUMN = 1;
        ++CURSOR_ROW;
        if (CURSOR_ROW > ROWS) {
            SCROLL_UP();
        }
    }
}

// Shows a rejected sequence on the error line: 20 blanks, then "ESC" and the buffered bytes,
// each fed through the whole writer in the normal state; the cursor returns afterwards.
void Tmod_conout::ESCAPE_FEHLER() {
    CSI_PAR_1 = 0;
    CSI_PAR_2 = 0;
    CSI_PAR_3 = 0;
    TERM_STATE = TS_NORMAL;

    const uint32_t row = CURSOR_ROW;
    const uint32_t col = CURSOR_COLUMN;
    const auto buffered = ESC_BUFFER; // the echo empties the buffer as it goes
    const int32_t count = std::clamp<int32_t>(ESC_COUNT, 0, static_cast<int32_t>(ESC_BUFFER.size()));

    CURSOR_ROW = ERROR_LINE;
    CURSOR_COLUMN = 1;
    for (int blank = 0; blank < 20; ++blank) {
        WRITE_CHAR(0x20);
    }
    CURSOR_COLUMN = 1;
    WRITE_CHAR('E');
    WRITE_CHAR('S');
    WRITE_CHAR('C');
    for (int32_t i = 0; i < count; ++i) {
        WRITE_CHAR(buffered[static_cast<size_t>(i)]);
    }
    ESCAPE_RESET();

    CURSOR_ROW = row;
    CURSOR_COLUMN = col;
}

void Tmod_conout::ESCAPE_RESET() {
    CSI_PAR_1 = 0;
    CSI_PAR_2 = 0;
    CSI_PAR_3 = 0;
    ESC_COUNT = 0;
    TERM_STATE = TS_NORMAL;
}

// The direct cursor address of all three dialects, held on the screen.
void Tmod_conout::SET_CURSOR_POSITION(int32_t Row, int32_t Column) {
    Row = std::max<int32_t>(Row, 1);
    Column = std::max<int32_t>(Column, 1);
    CURSOR_COLUMN = static_cast<uint32_t>(Column);
    CURSOR_ROW = static_cast<uint32_t>(Row);
    CURSOR_ROW = std::min(CURSOR_ROW, ROWS);
    CURSOR_COLUMN = std::min(CURSOR_COLUMN, COLUMNS);
    TERM_STATE = TS_NORMAL;
}

// State 16: 'E' continues the mode change, anything else ends it.
void Tmod_conout::CHANGE_MODE_ESC_M_TERMINAL_MODE() {
    TERM_STATE = CURRENT_CHAR == 'E' ? TS_CHANGE_MODE_ESC_ME : TS_NORMAL;
}

// State 17: the digit of the new dialect; the switch is not saved.
void Tmod_conout::CHANGE_MODE_ESC_ME_TERMINAL_MODE() {
    switch (CURRENT_CHAR) {
    case '0':
        EMU_MODE = EMU_IBM;
        break;
    case '1':
        EMU_MODE = EMU_ADM31;
        break;
    case '2':
        EMU_MODE = EMU_PC1715;
        break;
    default:
        break;
    }
    TERM_STATE = TS_NORMAL;
}

// ---------------------------------------------------------------------------------------
// Cursor movement, line feed and scrolling. A move only changes the cursor and draws nothing.

void Tmod_conout::CURSOR_HOME() {
    CURSOR_COLUMN = 1;
    CURSOR_ROW = 1;
    TERM_STATE = TS_NORMAL;
}

void Tmod_conout::CURSOR_UP() {
    CURSOR_ROW = held_within(CURSOR_ROW, -1, ROWS);
    TERM_STATE = TS_NORMAL;
}

void Tmod_conout::CURSOR_DOWN() {
    CURSOR_ROW = held_within(CURSOR_ROW, 1, ROWS);
    TERM_STATE = TS_NORMAL;
}

void Tmod_conout::CURSOR_LEFT() {
    CURSOR_COLUMN = held_within(CURSOR_COLUMN, -1, COLUMNS);
    TERM_STATE = TS_NORMAL;
}

void Tmod_conout::CURSOR_RIGHT() {
    CURSOR_COLUMN = held_within(CURSOR_COLUMN, 1, COLUMNS);
    TERM_STATE = TS_NORMAL;
}

// The counted moves: n = 0 stays, a negative n moves the other way.
void Tmod_conout::CURSOR_COUNTER_UP(int32_t n) {
    CURSOR_ROW = held_within(CURSOR_ROW, -static_cast<int64_t>(n), ROWS);
    TERM_STATE = TS_NORMAL;
}

void Tmod_conout::CURSOR_COUNTER_DOWN(int32_t n) {
    CURSOR_ROW = held_within(CURSOR_ROW, n, ROWS);
    TERM_STATE = TS_NORMAL;
}

void Tmod_conout::CURSOR_COUNTER_FORWARD(int32_t n) {
    CURSOR_COLUMN = held_within(CURSOR_COLUMN, n, COLUMNS);
    TERM_STATE = TS_NORMAL;
}

void Tmod_conout::CURSOR_COUNTER_BACKWARD(int32_t n) {
    CURSOR_COLUMN = held_within(CURSOR_COLUMN, -static_cast<int64_t>(n), COLUMNS);
    TERM_STATE = TS_NORMAL;
}

// Tab stops at columns 8, 16, ... 80; the state is left as it is.
void Tmod_conout::CURSOR_TAB() {
    CURSOR_COLUMN = std::min((CURSOR_COLUMN / 8 + 1) * 8, COLUMNS);
}

// Next row, same column; past the last row the screen scrolls (and the column becomes 1).
void Tmod_conout::LINE_FEED() {
    ++CURSOR_ROW;
    if (CURSOR_ROW > ROWS) {
        SCROLL_UP();
    }
    TERM_STATE = TS_NORMAL;
}

// Moves the text area up one row in the matrix and by a pixel move on the screen; the last
// row becomes blank, the band above row 1 white, the error line stays. The state is kept.
void Tmod_conout::SCROLL_UP() {
    for (uint32_t col = 1; col <= COLUMNS; ++col) {
        for (uint32_t row = 1; row < ROWS; ++row) {
            CELL(col, row) = CELL(col, row + 1);
        }
    }
    BLANK_CELLS(1, COLUMNS, ROWS);
    CURSOR_COLUMN = 1;
    CURSOR_ROW = ROWS;
    if (RFONTS != nullptr) {
        GraphicsWindowMoveImage(GRAPHICHANDLE, 0, static_cast<uint32_t>(ROW_TOP(1)), 0,
                                static_cast<uint32_t>(ROW_TOP(0)), FB_WIDTH - 1,
                                ROWS * static_cast<uint32_t>(RFONTS->LINE_HEIGHT), kWhite);
        GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, 0, FB_WIDTH - 1, static_cast<uint32_t>(ROW_TOP(1) - 1),
                                kWhite);
    }
}

// ---------------------------------------------------------------------------------------
// Erasing, inserting and deleting. Cleared cells are black on white whatever the current
// colours; moved cells keep theirs.

void Tmod_conout::RUN_DEL() {
    assert(CURSOR_COLUMN >= 1 && CURSOR_COLUMN <= COLUMNS);
    if (CURSOR_COLUMN > 1) {
        --CURSOR_COLUMN;
        BLANK_CELL(CURSOR_COLUMN, CURSOR_ROW);
    }
    TERM_STATE = TS_NORMAL;
    SHOW_LINE(CURSOR_ROW);
}

void Tmod_conout::RUN_BELL() {}

void Tmod_conout::ERASE_TO_END_OF_LINE() {
    assert(CURSOR_COLUMN >= 1 && CURSOR_COLUMN <= COLUMNS);
    BLANK_CELLS(CURSOR_COLUMN, COLUMNS, CURSOR_ROW);
    TERM_STATE = TS_NORMAL;
    SHOW_LINE(CURSOR_ROW);
}

void Tmod_conout::DELETE_BOL() {
    assert(CURSOR_COLUMN >= 1 && CURSOR_COLUMN <= COLUMNS);
    BLANK_CELLS(1, CURSOR_COLUMN, CURSOR_ROW);
    TERM_STATE = TS_NORMAL;
    SHOW_LINE(CURSOR_ROW);
}

void Tmod_conout::DELETE_LINE() {
    BLANK_CELLS(1, COLUMNS, CURSOR_ROW);
    CURSOR_COLUMN = 1;
    TERM_STATE = TS_NORMAL;
    SHOW_LINE(CURSOR_ROW);
}

void Tmod_conout::ERASE_TO_END_OF_SCREEN() {
    ERASE_TO_END_OF_LINE();
    for (uint32_t row = CURSOR_ROW + 1; row <= ROWS; ++row) {
        BLANK_CELLS(1, COLUMNS, row);
    }
    TERM_STATE = TS_NORMAL;
    SHOW_MATRIX();
}

void Tmod_conout::ERASE_FROM_START_OF_THE_SCREEN() {
    DELETE_BOL();
    for (uint32_t row = 1; row < CURSOR_ROW && row <= ROWS; ++row) {
        BLANK_CELLS(1, COLUMNS, row);
    }
    TERM_STATE = TS_NORMAL;
    SHOW_MATRIX();
}

void Tmod_conout::DELETE_CHARACTER() {
    assert(CURSOR_COLUMN >= 1 && CURSOR_COLUMN <= COLUMNS);
    for (uint32_t col = CURSOR_COLUMN; col < COLUMNS; ++col) {
        CELL(col, CURSOR_ROW) = CELL(col + 1, CURSOR_ROW);
    }
    BLANK_CELL(COLUMNS, CURSOR_ROW);
    TERM_STATE = TS_NORMAL;
    SHOW_LINE(CURSOR_ROW);
}

void Tmod_conout::INSERT_CHARACTER() {
    assert(CURSOR_COLUMN >= 1 && CURSOR_COLUMN <= COLUMNS);
    for (uint32_t col = COLUMNS; col > CURSOR_COLUMN; --col) {
        CELL(col, CURSOR_ROW) = CELL(col - 1, CURSOR_ROW);
    }
    BLANK_CELL(CURSOR_COLUMN, CURSOR_ROW);
    TERM_STATE = TS_NORMAL;
    SHOW_LINE(CURSOR_ROW);
}

void Tmod_conout::INSERT_LINE_SCR_ROLL() {
    assert(CURSOR_ROW >= 1 && CURSOR_ROW <= ROWS);
    for (uint32_t row = ROWS; row > CURSOR_ROW; --row) {
        for (uint32_t col = 1; col <= COLUMNS; ++col) {
            CELL(col, row) = CELL(col, row - 1);
        }
    }
    BLANK_CELLS(1, COLUMNS, CURSOR_ROW);
    TERM_STATE = TS_NORMAL;
    SHOW_MATRIX();
}

// Deletes the cursor row; the rows below follow by a pixel move, not by redrawing them.
void Tmod_conout::DELETE_LINE_SCR_ROLL() {
    assert(CURSOR_ROW >= 1 && CURSOR_ROW <= ROWS);
    for (uint32_t row = CURSOR_ROW; row < ROWS; ++row) {
        for (uint32_t col = 1; col <= COLUMNS; ++col) {
            CELL(col, row) = CELL(col, row + 1);
        }
    }
    BLANK_CELLS(1, COLUMNS, ROWS);
    if (RFONTS != nullptr) {
        if (CURSOR_ROW < ROWS) {
            GraphicsWindowMoveImage(GRAPHICHANDLE, 0, static_cast<uint32_t>(ROW_TOP(CURSOR_ROW + 1)), 0,
                                    static_cast<uint32_t>(ROW_TOP(CURSOR_ROW)), FB_WIDTH - 1,
                                    (ROWS - CURSOR_ROW) * static_cast<uint32_t>(RFONTS->LINE_HEIGHT), kWhite);
        } else {
            GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, static_cast<uint32_t>(ROW_TOP(ROWS)), FB_WIDTH - 2,
                                    static_cast<uint32_t>(ROW_TOP(ROWS + 1) - 1), kWhite);
        }
    }
    TERM_STATE = TS_NORMAL;
}
