// The terminal object: the screen matrix, the cursor and its blink thread, the character
// writer with its escape state machine, the cursor moves, scrolling and screen editing; and
// the graphics window with the start-up log; at the end, the handlers of the three dialects'
// own states with the display attributes and the colour palette.
#include "terminal/modul_conout.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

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
        if (platform::leads_out_of_drive(FontName + ".ttf")) {
            // Not followed: said before the lines of a missing font, which stay as they are.
            GRAPHICS_WRITELN("*** Font-Datei:" + FontName +
                             ".ttf ist ein Link aus Laufwerk C: hinaus - wird nicht verfolgt");
        }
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

// The handler of the current state in the current dialect. Every dialect uses the normal
// state and the two states of the mode change; the others belong to one dialect each.
void Tmod_conout::DISPATCH() {
    switch (TERM_STATE) {
    case TS_NORMAL:
        return NORMAL_TERMINAL_MODE();
    case TS_CHANGE_MODE_ESC_M:
        return CHANGE_MODE_ESC_M_TERMINAL_MODE();
    case TS_CHANGE_MODE_ESC_ME:
        return CHANGE_MODE_ESC_ME_TERMINAL_MODE();
    default:
        break;
    }
    switch (static_cast<uint32_t>(EMU_MODE)) {
    case EMU_IBM:
        switch (TERM_STATE) {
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
        default:
            break;
        }
        break;
    case EMU_ADM31:
        switch (TERM_STATE) {
        case TS_ADM31_ESC:
            return ADM31_ESC_TERMINAL_MODE();
        case TS_ADM31_ESC_PAR_ZEILE:
            return ADM31_ESC_PAR_ZEILE_TERMINAL_MODE();
        case TS_ADM31_ESC_PAR_SPALTE:
            return ADM31_ESC_PAR_SPALTE_TERMINAL_MODE();
        case TS_ADM31_ESC_G:
            return ADM31_ESC_G_TERMINAL_MODE();
        default:
            break;
        }
        break;
    case EMU_PC1715:
        switch (TERM_STATE) {
        case TS_PC1715_ESC:
            return PC1715_ESC_TERMINAL_MODE();
        case TS_PC1715_ESC_ZEILE:
            return PC1715_ESC_ZEILE_TERMINAL_MODE();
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

// The escape dialects of the terminal: the IBM dialect (VT52-like escape letters and ANSI
// control sequences with 256 colours), the display attributes with the colour palette, and
// the short ADM31 and PC1715 dialects. Each handler sees the byte in CURRENT_CHAR and leaves
// TERM_STATE at the state in which the next byte is to be read.

// The 256-colour palette, 0x00RRGGBB: sixteen base colours (10 is yellow, 11 green), the
// 6 x 6 x 6 colour cube with the levels 00 5f 87 af d7 ff ending at 230 = ffffd7, a grey ramp
// from 231 = 080808 in steps of ten up to 252 = dadada, and e8e8e8, fafafa, ffffff.
// clang-format off
const std::array<uint32_t, 256> COLOR_256_DWORD = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,  // 0..7
    0x808080, 0xFF0000, 0xFFFF00, 0x00FF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,  // 8..15
    0x000000, 0x00005F, 0x000087, 0x0000AF, 0x0000D7, 0x0000FF, 0x005F00, 0x005F5F,  // 16..23
    0x005F87, 0x005FAF, 0x005FD7, 0x005FFF, 0x008700, 0x00875F, 0x008787, 0x0087AF,  // 24..31
    0x0087D7, 0x0087FF, 0x00AF00, 0x00AF5F, 0x00AF87, 0x00AFAF, 0x00AFD7, 0x00AFFF,  // 32..39
    0x00D700, 0x00D75F, 0x00D787, 0x00D7AF, 0x00D7D7, 0x00D7FF, 0x00FF00, 0x00FF5F,  // 40..47
    0x00FF87, 0x00FFAF, 0x00FFD7, 0x00FFFF, 0x5F0000, 0x5F005F, 0x5F0087, 0x5F00AF,  // 48..55
    0x5F00D7, 0x5F00FF, 0x5F5F00, 0x5F5F5F, 0x5F5F87, 0x5F5FAF, 0x5F5FD7, 0x5F5FFF,  // 56..63
    0x5F8700, 0x5F875F, 0x5F8787, 0x5F87AF, 0x5F87D7, 0x5F87FF, 0x5FAF00, 0x5FAF5F,  // 64..71
    0x5FAF87, 0x5FAFAF, 0x5FAFD7, 0x5FAFFF, 0x5FD700, 0x5FD75F, 0x5FD787, 0x5FD7AF,  // 72..79
    0x5FD7D7, 0x5FD7FF, 0x5FFF00, 0x5FFF5F, 0x5FFF87, 0x5FFFAF, 0x5FFFD7, 0x5FFFFF,  // 80..87
    0x870000, 0x87005F, 0x870087, 0x8700AF, 0x8700D7, 0x8700FF, 0x875F00, 0x875F5F,  // 88..95
    0x875F87, 0x875FAF, 0x875FD7, 0x875FFF, 0x878700, 0x87875F, 0x878787, 0x8787AF,  // 96..103
    0x8787D7, 0x8787FF, 0x87AF00, 0x87AF5F, 0x87AF87, 0x87AFAF, 0x87AFD7, 0x87AFFF,  // 104..111
    0x87D700, 0x87D75F, 0x87D787, 0x87D7AF, 0x87D7D7, 0x87D7FF, 0x87FF00, 0x87FF5F,  // 112..119
    0x87FF87, 0x87FFAF, 0x87FFD7, 0x87FFFF, 0xAF0000, 0xAF005F, 0xAF0087, 0xAF00AF,  // 120..127
    0xAF00D7, 0xAF00FF, 0xAF5F00, 0xAF5F5F, 0xAF5F87, 0xAF5FAF, 0xAF5FD7, 0xAF5FFF,  // 128..135
    0xAF8700, 0xAF875F, 0xAF8787, 0xAF87AF, 0xAF87D7, 0xAF87FF, 0xAFAF00, 0xAFAF5F,  // 136..143
    0xAFAF87, 0xAFAFAF, 0xAFAFD7, 0xAFAFFF, 0xAFD700, 0xAFD75F, 0xAFD787, 0xAFD7AF,  // 144..151
    0xAFD7D7, 0xAFD7FF, 0xAFFF00, 0xAFFF5F, 0xAFFF87, 0xAFFFAF, 0xAFFFD7, 0xAFFFFF,  // 152..159
    0xD70000, 0xD7005F, 0xD70087, 0xD700AF, 0xD700D7, 0xD700FF, 0xD75F00, 0xD75F5F,  // 160..167
    0xD75F87, 0xD75FAF, 0xD75FD7, 0xD75FFF, 0xD78700, 0xD7875F, 0xD78787, 0xD787AF,  // 168..175
    0xD787D7, 0xD787FF, 0xD7AF00, 0xD7AF5F, 0xD7AF87, 0xD7AFAF, 0xD7AFD7, 0xD7AFFF,  // 176..183
    0xD7D700, 0xD7D75F, 0xD7D787, 0xD7D7AF, 0xD7D7D7, 0xD7D7FF, 0xD7FF00, 0xD7FF5F,  // 184..191
    0xD7FF87, 0xD7FFAF, 0xD7FFD7, 0xD7FFFF, 0xFF0000, 0xFF005F, 0xFF0087, 0xFF00AF,  // 192..199
    0xFF00D7, 0xFF00FF, 0xFF5F00, 0xFF5F5F, 0xFF5F87, 0xFF5FAF, 0xFF5FD7, 0xFF5FFF,  // 200..207
    0xFF8700, 0xFF875F, 0xFF8787, 0xFF87AF, 0xFF87D7, 0xFF87FF, 0xFFAF00, 0xFFAF5F,  // 208..215
    0xFFAF87, 0xFFAFAF, 0xFFAFD7, 0xFFAFFF, 0xFFD700, 0xFFD75F, 0xFFD787, 0xFFD7AF,  // 216..223
    0xFFD7D7, 0xFFD7FF, 0xFFFF00, 0xFFFF5F, 0xFFFF87, 0xFFFFAF, 0xFFFFD7, 0x080808,  // 224..231
    0x121212, 0x1C1C1C, 0x262626, 0x303030, 0x3A3A3A, 0x444444, 0x4E4E4E, 0x585858,  // 232..239
    0x626262, 0x6C6C6C, 0x767676, 0x808080, 0x8A8A8A, 0x949494, 0x9E9E9E, 0xA8A8A8,  // 240..247
    0xB2B2B2, 0xBCBCBC, 0xC6C6C6, 0xD0D0D0, 0xDADADA, 0xE8E8E8, 0xFAFAFA, 0xFFFFFF,  // 248..255
};
// clang-format on

namespace {

constexpr bool dialects_is_digit(uint8_t ch) {
    return ch >= '0' && ch <= '9';
}

// One more decimal digit of a control-sequence parameter; unsigned arithmetic wraps modulo
// 2^32, so any number of digits is taken.
constexpr uint32_t dialects_add_digit(uint32_t par, uint8_t ch) {
    return par * 10u + (ch - '0');
}

// ESC Y waits for its row byte while ESC_ZEILE holds this mark.
constexpr int32_t DIALECTS_ESC_Y_NO_ROW = -1;

// The largest count for which ESC [ n L and ESC [ n M repeat.
constexpr uint32_t DIALECTS_MAX_LINE_COUNT = 0x80000000u;

} // namespace

// ---------------------------------------------------------------------------------------------
// IBM dialect

// State 1: the byte after ESC. An escape letter not listed is dropped without an echo.
void Tmod_conout::IBM_ESC_TERMINAL_MODE() {
    switch (CURRENT_CHAR) {
    case '<': // select the IBM dialect (already selected)
        EMU_MODE = EMU_IBM;
        TERM_STATE = TS_NORMAL;
        break;
    case '=': // ESC = E d: change the dialect
        TERM_STATE = TS_CHANGE_MODE_ESC_M;
        break;
    case 'A': // cursor up
        CURSOR_UP();
        TERM_STATE = TS_NORMAL;
        break;
    case 'B': // cursor down
        CURSOR_DOWN();
        TERM_STATE = TS_NORMAL;
        break;
    case 'C': // cursor right
        CURSOR_RIGHT();
        TERM_STATE = TS_NORMAL;
        break;
    case 'D': // cursor left
        CURSOR_LEFT();
        TERM_STATE = TS_NORMAL;
        break;
    case 'F': // graphics character set on: not supported, nothing happens
    case 'G': // graphics character set off: nothing happens
        TERM_STATE = TS_NORMAL;
        break;
    case 'H': // cursor home
        CURSOR_HOME();
        TERM_STATE = TS_NORMAL;
        break;
    case 'J': // erase to the end of the screen
        ERASE_TO_END_OF_SCREEN();
        TERM_STATE = TS_NORMAL;
        break;
    case 'K': // erase to the end of the line
        ERASE_TO_END_OF_LINE();
        TERM_STATE = TS_NORMAL;
        break;
    case 'Y': // direct cursor address: a row byte and a column byte follow
        ESC_ZEILE = DIALECTS_ESC_Y_NO_ROW;
        TERM_STATE = TS_IBM_ESC_Y;
        break;
    case '[': // control sequence introducer
        TERM_STATE = TS_IBM_CSI;
        break;
    case 'c': // reset: clear the screen
        CLEAR_SCREEN();
        TERM_STATE = TS_NORMAL;
        break;
    default: // dropped, control bytes and ESC included
        TERM_STATE = TS_NORMAL;
        break;
    }
}

// State 8: ESC Y row column, the direct cursor address of VT52 terminals. Each byte is 0x20
// plus the row or column counted from 0, so 0x20 0x20 is the home position; larger values are
// held on the screen. A byte below 0x20 ends the sequence there, without a move, and is
// dropped. The row waits in ESC_ZEILE, counted from 1.
void Tmod_conout::IBM_ESC_Y_TERMINAL_MODE() {
    if (CURRENT_CHAR < 0x20) {
        TERM_STATE = TS_NORMAL;
    } else if (ESC_ZEILE == DIALECTS_ESC_Y_NO_ROW) {
        ESC_ZEILE = CURRENT_CHAR - 0x20 + 1;
    } else {
        SET_CURSOR_POSITION(ESC_ZEILE, CURRENT_CHAR - 0x20 + 1);
    }
}

// State 2: the byte after ESC [. A digit starts the first parameter; H, f, J, K and m act
// without a parameter; everything else is rejected.
void Tmod_conout::IBM_CSI_TERMINAL_MODE() {
    const uint8_t ch = CURRENT_CHAR;
    if (dialects_is_digit(ch)) {
        CSI_PAR_1 = ch - '0';
        TERM_STATE = TS_IBM_CSI_PAR_1;
        return;
    }
    switch (ch) {
    case 'H': // CUP -- cursor home
    case 'f': // HVP -- cursor home
        CURSOR_HOME();
        break;
    case 'J': // ED -- erase to the end of the screen
        ERASE_TO_END_OF_SCREEN();
        break;
    case 'K': // EL -- erase to the end of the line
        ERASE_TO_END_OF_LINE();
        break;
    case 'm': // SGR -- attribute 0, black on white
        SET_DISPLAY_ATTRIBUTE(0);
        break;
    default:
        ESCAPE_FEHLER();
        return;
    }
    CSI_PAR_1 = 0;
    TERM_STATE = TS_NORMAL;
}

// State 3: after the first digit of the first parameter.
void Tmod_conout::IBM_CSI_PAR_1_TERMINAL_MODE() {
    const uint8_t ch = CURRENT_CHAR;
    const uint32_t p1 = CSI_PAR_1;
    if (dialects_is_digit(ch)) {
        CSI_PAR_1 = dialects_add_digit(p1, ch);
        return;
    }
    // A count of 2^31 or more arrives at the counted moves as a negative number.
    const auto n = static_cast<int32_t>(p1);
    switch (ch) {
    case ';': // the second parameter follows
        TERM_STATE = TS_IBM_CSI_PAR_2;
        return;
    case 'A': // CUU -- cursor up n rows
        CURSOR_COUNTER_UP(n);
        break;
    case 'B': // CUD -- cursor down n rows
        CURSOR_COUNTER_DOWN(n);
        break;
    case 'C': // CUF -- cursor forward n columns
        CURSOR_COUNTER_FORWARD(n);
        break;
    case 'D': // CUB -- cursor backward n columns
        CURSOR_COUNTER_BACKWARD(n);
        break;
    case 'J': // ED -- erase in display: 0 to the end, 1 from the start, 2 all
        if (p1 == 0) {
            ERASE_TO_END_OF_SCREEN();
        } else if (p1 == 1) {
            ERASE_FROM_START_OF_THE_SCREEN();
        } else if (p1 == 2) {
            CLEAR_SCREEN();
        }
        break;
    case 'K': // EL -- erase in line: 0 to the end, 1 from the start, 2 the whole line
        if (p1 == 0) {
            ERASE_TO_END_OF_LINE();
        } else if (p1 == 1) {
            DELETE_BOL();
        } else if (p1 == 2) {
            DELETE_LINE();
        }
        break;
    case 'L': // IL -- insert n lines at the cursor row
    case 'M': // DL -- delete n lines at the cursor row
        // Once every row from the cursor row down is blank, a further repetition changes
        // nothing, so the count is cut to the number of those rows.
        if (p1 >= 1 && p1 <= DIALECTS_MAX_LINE_COUNT) {
            const uint32_t rows_below = CURSOR_ROW <= ROWS ? ROWS - CURSOR_ROW + 1 : 1;
            const uint32_t count = p1 < rows_below ? p1 : rows_below;
            for (uint32_t i = 0; i < count; ++i) {
                if (ch == 'L') {
                    INSERT_LINE_SCR_ROLL();
                } else {
                    DELETE_LINE_SCR_ROLL();
                }
            }
        }
        break;
    case 'm': // SGR -- one attribute code
        SET_DISPLAY_ATTRIBUTE(p1);
        ESCAPE_RESET();
        return;
    default: // H and f with one parameter among them
        ESCAPE_FEHLER();
        return;
    }
    CSI_PAR_1 = 0;
    TERM_STATE = TS_NORMAL;
}

// State 4: after the ';' that ends the first parameter. An empty second parameter counts as 0.
void Tmod_conout::IBM_CSI_PAR_2_TERMINAL_MODE() {
    const uint8_t ch = CURRENT_CHAR;
    if (dialects_is_digit(ch)) {
        CSI_PAR_2 = dialects_add_digit(CSI_PAR_2, ch);
        return;
    }
    switch (ch) {
    case ';': // the third parameter follows
        TERM_STATE = TS_IBM_CSI_PAR_3;
        break;
    case 'H': // CUP -- cursor to row p1, column p2
    case 'f': // HVP -- the same
        SET_CURSOR_POSITION(static_cast<int32_t>(CSI_PAR_1), static_cast<int32_t>(CSI_PAR_2));
        ESCAPE_RESET();
        break;
    case 'm': // SGR with two codes: not supported, rejected
        SET_DISPLAY_ATTRIBUTE2();
        ESCAPE_RESET();
        break;
    default:
        ESCAPE_FEHLER();
        break;
    }
}

// State 5: after the second ';'. Only the colour selections 38;5;n and 48;5;n end here.
void Tmod_conout::IBM_CSI_PAR_3_TERMINAL_MODE() {
    const uint8_t ch = CURRENT_CHAR;
    if (dialects_is_digit(ch)) {
        CSI_PAR_3 = dialects_add_digit(CSI_PAR_3, ch);
        return;
    }
    if (ch != 'm') { // a third ';' or any other final
        ESCAPE_FEHLER();
        return;
    }
    const auto index = static_cast<uint8_t>(CSI_PAR_3 & 0xFF);
    if (CSI_PAR_1 == 38) {
        if (CSI_PAR_2 == 5) { // foreground from the palette
            FORE_COLOR = COLORBYTE_TO_COLORLONGWORD(index);
        }
    } else if (CSI_PAR_1 == 48) {
        if (CSI_PAR_2 == 5) { // background from the palette
            BACK_COLOR = COLORBYTE_TO_COLORLONGWORD(index);
        }
    } else {
        ESCAPE_FEHLER();
    }
    ESCAPE_RESET();
}

// ESC [ p1 ; p2 m: attributes in pairs are not supported; the sequence is shown as rejected.
void Tmod_conout::SET_DISPLAY_ATTRIBUTE2() {
    ESCAPE_FEHLER();
}

// ---------------------------------------------------------------------------------------------
// Display attributes and the palette

// One attribute code of ESC [ n m. The terminal has no bold, underline, blink or reverse
// text: those codes choose colours for both planes instead. Codes not listed change nothing.
void Tmod_conout::SET_DISPLAY_ATTRIBUTE(uint32_t Code) {
    constexpr uint32_t black = 0xFF000000;
    constexpr uint32_t white = 0xFFFFFFFF;
    constexpr uint32_t grey = 0xFF808080;
    // The eight colours of 30..37 and 40..47, full intensity.
    constexpr std::array<uint32_t, 8> colours = {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00,
                                                 0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF};
    switch (Code) {
    case 0: // normal: black on white
        FORE_COLOR = black;
        BACK_COLOR = white;
        break;
    case 1: // bold: grey on white
        FORE_COLOR = grey;
        BACK_COLOR = white;
        break;
    case 4: // underline: indigo on white
        FORE_COLOR = 0xFF4B0082;
        BACK_COLOR = white;
        break;
    case 5: // blink: red on white
        FORE_COLOR = 0xFFFF0000;
        BACK_COLOR = white;
        break;
    case 7: // reverse: white on grey
        FORE_COLOR = white;
        BACK_COLOR = grey;
        break;
    case 8: // concealed: white on white
        FORE_COLOR = white;
        BACK_COLOR = white;
        break;
    default:
        if (Code >= 30 && Code <= 37) { // foreground colour
            FORE_COLOR = colours[Code - 30];
        } else if (Code >= 40 && Code <= 47) { // background colour
            BACK_COLOR = colours[Code - 40];
        }
        break;
    }
}

// The opaque colour of a palette entry.
uint32_t Tmod_conout::COLORBYTE_TO_COLORLONGWORD(uint8_t Index) const {
    return 0xFF000000u + COLOR_256_DWORD[Index];
}

// ---------------------------------------------------------------------------------------------
// ADM31 dialect

// State 10: the byte after ESC. A byte that is no command is handed back to the normal state.
void Tmod_conout::ADM31_ESC_TERMINAL_MODE() {
    const uint8_t ch = CURRENT_CHAR;
    switch (ch) {
    case 0x1B: // ESC again: still waiting for the command byte
    case '(':  // write protect off: nothing, still waiting
    case ')':  // write protect on: nothing, still waiting
        break;
    case '*': // clear the screen
    case ':': // clear the screen
        CLEAR_SCREEN();
        TERM_STATE = TS_NORMAL;
        break;
    case '=': // direct cursor address: row and column follow
        TERM_STATE = TS_ADM31_ESC_PAR_ZEILE;
        break;
    case 'E': // line feed
        LINE_FEED();
        TERM_STATE = TS_NORMAL;
        break;
    case 'G': // attribute byte follows
        TERM_STATE = TS_ADM31_ESC_G;
        break;
    case 'M': // ESC M E d: change the dialect
        TERM_STATE = TS_CHANGE_MODE_ESC_M;
        break;
    case 'Q': // insert a character
        INSERT_CHARACTER();
        TERM_STATE = TS_NORMAL;
        break;
    case 'R': // blank the cursor row, cursor to column 1
        DELETE_LINE();
        TERM_STATE = TS_NORMAL;
        break;
    case 'T': // erase to the end of the line
    case 't':
        ERASE_TO_END_OF_LINE();
        TERM_STATE = TS_NORMAL;
        break;
    case 'W': // delete a character
        DELETE_CHARACTER();
        TERM_STATE = TS_NORMAL;
        break;
    case 'Y': // erase to the end of the screen
    case 'y':
        ERASE_TO_END_OF_SCREEN();
        TERM_STATE = TS_NORMAL;
        break;
    default: // control bytes 0x00..0x1A and every byte that is no command: a normal byte
        TERM_STATE = TS_NORMAL;
        NORMAL_TERMINAL_MODE();
        break;
    }
}

// State 11: the row byte of ESC = row column, 0x20 plus the row. A control byte ends the
// sequence and is dropped.
void Tmod_conout::ADM31_ESC_PAR_ZEILE_TERMINAL_MODE() {
    if (CURRENT_CHAR >= 0x20) {
        ESC_ZEILE = CURRENT_CHAR - 0x20;
        TERM_STATE = TS_ADM31_ESC_PAR_SPALTE;
    } else {
        TERM_STATE = TS_NORMAL;
    }
}

// State 12: the column byte, 0x20 plus the column. Rows and columns count from 1 and a value
// of 0 is raised to 1, so 0x20 and 0x21 both address the first row or column.
void Tmod_conout::ADM31_ESC_PAR_SPALTE_TERMINAL_MODE() {
    if (CURRENT_CHAR >= 0x20) {
        SET_CURSOR_POSITION(ESC_ZEILE, CURRENT_CHAR - 0x20);
    } else {
        TERM_STATE = TS_NORMAL;
    }
}

// State 15: the attribute byte of ESC G is dropped; no attribute is shown.
void Tmod_conout::ADM31_ESC_G_TERMINAL_MODE() {
    TERM_STATE = TS_NORMAL;
}

// ---------------------------------------------------------------------------------------------
// PC1715 dialect

// State 6: the byte after ESC. Only M and a row byte 0x80..0x89 go on; all else is dropped.
void Tmod_conout::PC1715_ESC_TERMINAL_MODE() {
    const uint8_t ch = CURRENT_CHAR;
    if (ch == 'M') { // ESC M E d: change the dialect
        TERM_STATE = TS_CHANGE_MODE_ESC_M;
    } else if (ch >= 0x80 && ch <= 0x89) { // row byte of ESC row column, 0x80 plus the row
        ESC_ZEILE = ch - 0x80;
        TERM_STATE = TS_PC1715_ESC_ZEILE;
    } else {
        TERM_STATE = TS_NORMAL;
    }
}

// State 7: the column byte, 0x80 plus the column; a byte below 0x80 is dropped.
void Tmod_conout::PC1715_ESC_ZEILE_TERMINAL_MODE() {
    if (CURRENT_CHAR >= 0x80) {
        SET_CURSOR_POSITION(ESC_ZEILE, CURRENT_CHAR - 0x80);
    } else {
        TERM_STATE = TS_NORMAL;
    }
}
