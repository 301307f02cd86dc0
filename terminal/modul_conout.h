// The terminal object: screen matrix, cursor, escape interpreter of the three dialects, and
// the graphics window with its start-up log.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/display.h"
#include "terminal/RFreeType.h"

struct TScreenCell {
    uint8_t CH = 0;
    uint32_t FORE = 0;
    uint32_t BACK = 0;
};

enum : uint32_t { EMU_IBM = 0, EMU_ADM31 = 1, EMU_PC1715 = 2 };

enum : uint32_t {
    TS_NORMAL = 0,
    TS_IBM_ESC = 1,
    TS_IBM_CSI = 2,
    TS_IBM_CSI_PAR_1 = 3,
    TS_IBM_CSI_PAR_2 = 4,
    TS_IBM_CSI_PAR_3 = 5,
    TS_PC1715_ESC = 6,
    TS_PC1715_ESC_ZEILE = 7,
    TS_IBM_ESC_Y = 8,
    TS_ADM31_ESC = 10,
    TS_ADM31_ESC_PAR_ZEILE = 11,
    TS_ADM31_ESC_PAR_SPALTE = 12,
    TS_ADM31_ESC_G = 15,
    TS_CHANGE_MODE_ESC_M = 16,
    TS_CHANGE_MODE_ESC_ME = 17,
};

constexpr uint32_t MATRIX_COLUMNS = 100;
constexpr uint32_t MATRIX_ROWS = 50;
constexpr uint32_t ERROR_LINE = 25;
constexpr uint32_t BLANK_FORE = 0xFF000000;
constexpr uint32_t BLANK_BACK = 0xFFFFFFFF;

class Tmod_conout {
  public:
    Tmod_conout();  // CREATE
    ~Tmod_conout(); // DESTROY
    Tmod_conout(const Tmod_conout&) = delete;
    Tmod_conout& operator=(const Tmod_conout&) = delete;

    void SAVE_INI();
    bool OPEN_FREETYPE(const std::string& FontName, int32_t Size);
    void SHOW_LINE(uint32_t Row);
    void SHOW_MATRIX();
    void CLEAR_SCREEN();
    void SWITCH_CURSOR_ON();
    void SWITCH_CURSOR_OFF();
    void KURSOR_UMSCHALTEN();
    void WRITE_CHAR(uint8_t Ch);

    // The cell at column col (1..100), row row (1..50).
    TScreenCell& CELL(uint32_t col, uint32_t row);
    const TScreenCell& CELL(uint32_t col, uint32_t row) const;

    uint8_t CURSOR_STARTED = 0;
    uint32_t COLUMNS = 0;
    uint32_t ROWS = 0;
    uint32_t FB_WIDTH = 0;
    uint32_t FB_HEIGHT = 0;
    // MATRIX[col - 1][row - 1]: the cells of one column follow each other.
    std::array<std::array<TScreenCell, MATRIX_ROWS>, MATRIX_COLUMNS> MATRIX{};
    uint32_t CURSOR_COLUMN = 1;
    uint32_t CURSOR_ROW = 1;
    uint32_t TERM_STATE = TS_NORMAL;
    int32_t EMU_MODE = EMU_IBM;
    uint32_t CSI_PAR_1 = 0;
    uint32_t CSI_PAR_2 = 0;
    uint32_t CSI_PAR_3 = 0;
    int32_t ESC_ZEILE = 0;
    uint32_t FORE_COLOR = 0xFF000000;
    uint32_t BACK_COLOR = 0xFFFFFFFF;
    std::array<uint8_t, 20> ESC_BUFFER{}; // positions 1..20 at [0..19]
    int32_t ESC_COUNT = 0;
    uint8_t CURSOR_IS_ON = 0;

  private:
    friend struct TerminalTestAccess;

    uint8_t CURRENT_CHAR = 0; // the byte of the WRITE_CHAR call in progress

    // Draws one text cell through the glyph renderer (nothing while there is none).
    void DRAW_CELL(uint8_t Ch, uint32_t col, uint32_t row, uint32_t fore, uint32_t back);
    // Blanks cells (first..last, row) of one row.
    void BLANK_CELLS(uint32_t first, uint32_t last, uint32_t row);

    // State machine (character writer).
    void DISPATCH();
    void NORMAL_TERMINAL_MODE();
    void PRINT_CHAR();
    void ESCAPE_FEHLER();
    void ESCAPE_RESET();
    void SET_CURSOR_POSITION(int32_t Row, int32_t Column);
    void CHANGE_MODE_ESC_M_TERMINAL_MODE();
    void CHANGE_MODE_ESC_ME_TERMINAL_MODE();

    // Cursor movement and scrolling.
    void CURSOR_HOME();
    void CURSOR_UP();
    void CURSOR_DOWN();
    void CURSOR_LEFT();
    void CURSOR_RIGHT();
    void CURSOR_COUNTER_UP(int32_t n);
    void CURSOR_COUNTER_DOWN(int32_t n);
    void CURSOR_COUNTER_FORWARD(int32_t n);
    void CURSOR_COUNTER_BACKWARD(int32_t n);
    void CURSOR_TAB();
    void LINE_FEED();
    void SCROLL_UP();

    // Erasing, inserting, deleting.
    void RUN_DEL();
    void RUN_BELL();
    void ERASE_TO_END_OF_LINE();
    void DELETE_BOL();
    void DELETE_LINE();
    void ERASE_TO_END_OF_SCREEN();
    void ERASE_FROM_START_OF_THE_SCREEN();
    void DELETE_CHARACTER();
    void INSERT_CHARACTER();
    void INSERT_LINE_SCR_ROLL();
    void DELETE_LINE_SCR_ROLL();

    // IBM dialect.
    void IBM_ESC_TERMINAL_MODE();
    void IBM_ESC_Y_TERMINAL_MODE();
    void IBM_CSI_TERMINAL_MODE();
    void IBM_CSI_PAR_1_TERMINAL_MODE();
    void IBM_CSI_PAR_2_TERMINAL_MODE();
    void IBM_CSI_PAR_3_TERMINAL_MODE();
    void SET_DISPLAY_ATTRIBUTE(uint32_t Code);
    void SET_DISPLAY_ATTRIBUTE2();
    uint32_t COLORBYTE_TO_COLORLONGWORD(uint8_t Index) const;

    // ADM31 and PC1715 dialects.
    void ADM31_ESC_TERMINAL_MODE();
    void ADM31_ESC_PAR_ZEILE_TERMINAL_MODE();
    void ADM31_ESC_PAR_SPALTE_TERMINAL_MODE();
    void ADM31_ESC_G_TERMINAL_MODE();
    void PC1715_ESC_TERMINAL_MODE();
    void PC1715_ESC_ZEILE_TERMINAL_MODE();

    // Shared by the screen operations.
    void BLANK_CELL(uint32_t col, uint32_t row);
    int32_t ROW_TOP(uint32_t row) const;
};

// The 256-colour palette, 0x00RRGGBB.
extern const std::array<uint32_t, 256> COLOR_256_DWORD;

extern std::unique_ptr<Tmod_conout> mod_conout;
extern std::unique_ptr<TRFonts> RFONTS;
extern TWindowHandle GRAPHICHANDLE;
extern int32_t GRAPHICS_POS_Y;
extern std::atomic<uint8_t> CURSOR_TO_ON;
extern std::atomic<int32_t> CURSOR_COUNTER;
extern uint32_t THREAD1HANDLE;

void GRAPHICS_CREATE();
void GRAPHICS_WRITELN(const std::string& text);
int32_t THREAD1EXECUTE(void* parameter);
