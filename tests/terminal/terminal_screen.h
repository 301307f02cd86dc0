// A terminal on a fresh test board, with helpers to feed byte streams, fill the screen with
// known text, read the matrix, and work out from FreeType alone which pixels a cell drawn
// with the 20-pixel font must show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/modul_quarn.h"
#include "platform/board.h"
#include "platform/display.h"
#include "platform/gpio.h"
#include "support/system_under_test.h"
#include "support/terminal_matrix.h"
#include "terminal/RFreeType.h"
#include "terminal/modul_conout.h"

// Reaches the private operations of the terminal and the renderer for the tests.
struct TerminalTestAccess {
    static int32_t ascent(const TRFonts& fonts) { return fonts.ASCENT(); }
    static void draw_bitmap(TRFonts& fonts, const FT_Bitmap& bitmap, int32_t gx, int32_t gy, int32_t X,
                            int32_t Y, uint32_t fore, uint32_t back) {
        fonts.DRAW_BMP_CHAR(bitmap, gx, gy, X, Y, fore, back);
    }

    enum class Op {
        CURSOR_HOME,
        CURSOR_UP,
        CURSOR_DOWN,
        CURSOR_LEFT,
        CURSOR_RIGHT,
        CURSOR_TAB,
        LINE_FEED,
        SCROLL_UP,
        RUN_DEL,
        RUN_BELL,
        ERASE_TO_END_OF_LINE,
        DELETE_BOL,
        DELETE_LINE,
        ERASE_TO_END_OF_SCREEN,
        ERASE_FROM_START_OF_THE_SCREEN,
        DELETE_CHARACTER,
        INSERT_CHARACTER,
        INSERT_LINE_SCR_ROLL,
        DELETE_LINE_SCR_ROLL,
        ESCAPE_RESET,
    };
    static void run(Tmod_conout& t, Op op) {
        switch (op) {
        case Op::CURSOR_HOME:
            return t.CURSOR_HOME();
        case Op::CURSOR_UP:
            return t.CURSOR_UP();
        case Op::CURSOR_DOWN:
            return t.CURSOR_DOWN();
        case Op::CURSOR_LEFT:
            return t.CURSOR_LEFT();
        case Op::CURSOR_RIGHT:
            return t.CURSOR_RIGHT();
        case Op::CURSOR_TAB:
            return t.CURSOR_TAB();
        case Op::LINE_FEED:
            return t.LINE_FEED();
        case Op::SCROLL_UP:
            return t.SCROLL_UP();
        case Op::RUN_DEL:
            return t.RUN_DEL();
        case Op::RUN_BELL:
            return t.RUN_BELL();
        case Op::ERASE_TO_END_OF_LINE:
            return t.ERASE_TO_END_OF_LINE();
        case Op::DELETE_BOL:
            return t.DELETE_BOL();
        case Op::DELETE_LINE:
            return t.DELETE_LINE();
        case Op::ERASE_TO_END_OF_SCREEN:
            return t.ERASE_TO_END_OF_SCREEN();
        case Op::ERASE_FROM_START_OF_THE_SCREEN:
            return t.ERASE_FROM_START_OF_THE_SCREEN();
        case Op::DELETE_CHARACTER:
            return t.DELETE_CHARACTER();
        case Op::INSERT_CHARACTER:
            return t.INSERT_CHARACTER();
        case Op::INSERT_LINE_SCR_ROLL:
            return t.INSERT_LINE_SCR_ROLL();
        case Op::DELETE_LINE_SCR_ROLL:
            return t.DELETE_LINE_SCR_ROLL();
        case Op::ESCAPE_RESET:
            return t.ESCAPE_RESET();
        }
    }

    enum class Count { UP, DOWN, FORWARD, BACKWARD };
    static void counted(Tmod_conout& t, Count move, int32_t n) {
        switch (move) {
        case Count::UP:
            return t.CURSOR_COUNTER_UP(n);
        case Count::DOWN:
            return t.CURSOR_COUNTER_DOWN(n);
        case Count::FORWARD:
            return t.CURSOR_COUNTER_FORWARD(n);
        case Count::BACKWARD:
            return t.CURSOR_COUNTER_BACKWARD(n);
        }
    }
    static void set_cursor_position(Tmod_conout& t, int32_t row, int32_t column) {
        t.SET_CURSOR_POSITION(row, column);
    }
};

namespace term_test {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kBlue = 0xFF0000FF;
constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kLogGrey = 0xFF595959;
// Colours of the known text. The background is the blank cell's white, so that a row redrawn
// alone (whose blocks overlap the first pixel line of the row below) looks as in a full redraw.
constexpr uint32_t kTextFore = 0xFF203040;
constexpr uint32_t kTextBack = 0xFFFFFFFF;

// Byte streams are written as scripts (see test::bytes).
using test::bytes;

// The known text of row r: 80 characters, different in every row and column, none of them
// reaching above its cell with the 20-pixel font.
inline std::string text_row(uint32_t row) {
    static const std::string alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    for (uint32_t col = 1; col <= 80; ++col) {
        text += alphabet[(col * 7 + row * 13) % alphabet.size()];
    }
    return text;
}

// FreeType's own view of the font at 20 pixels, independent of the renderer under test.
class ReferenceFont {
  public:
    ReferenceFont();
    ~ReferenceFont();
    ReferenceFont(const ReferenceFont&) = delete;
    ReferenceFont& operator=(const ReferenceFont&) = delete;

    struct Glyph {
        int32_t left = 0;
        int32_t top = 0;
        uint32_t width = 0;
        uint32_t rows = 0;
        std::vector<uint8_t> coverage; // rows x width
    };

    int32_t width() const { return width_; }
    Glyph glyph(uint8_t ch) const;

  private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    int32_t width_ = 0;
};

const ReferenceFont& reference_font();

// One pixel the window must show.
struct Pixel {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t colour = 0;
};

// The blend of coverage v between back and fore, opaque.
uint32_t blend(uint32_t fore, uint32_t back, uint32_t v);

// Every pixel that drawing ch in cell (col, row) with the 20-pixel font and the origins of the
// terminal (x 10, y 30) paints: the (W+1) x (H+1) block in back, then, unless ch is a blank,
// the glyph image over it (which may reach out of the block).
std::vector<Pixel> expected_cell(uint8_t ch, uint32_t col, uint32_t row, uint32_t fore, uint32_t back);
// The same without the pixels that the cells to the right and below paint over when they are
// drawn later: the block's last column and last row.
std::vector<Pixel> expected_cell_inner(uint8_t ch, uint32_t col, uint32_t row, uint32_t fore, uint32_t back);

// The terminal on a test board, with its font open and the window cleared.
class TerminalScreen : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Options of the board; a test class may change them.
    virtual test::TestBoardOptions board_options() { return test::default_options(); }
    // Whether SetUp makes the window, the link object and the terminal (else only the board).
    virtual bool make_terminal() { return true; }
    // Whether SetUp opens the font (and so fixes the screen at 80 x 24).
    virtual bool open_font() { return true; }

    Tmod_conout& term() { return *mod_conout; }
    platform::Board& board() { return board_->board(); }
    test::TestBoard& test_board() { return *board_; }

    // Puts the known text into rows 1..24 (known colours), leaves the error line and the rest
    // of the matrix zero, redraws the screen, sets the interpreter to the normal state of the
    // dialect and the cursor to (col, row).
    void fill_text(uint32_t row = 1, uint32_t col = 1, uint32_t mode = EMU_IBM);

    // Feeds a stream byte by byte; after each byte the cursor stands inside the 80 x 24 screen.
    void feed(const std::string& stream);
    void feed_byte(uint8_t ch);

    std::string row_text(uint32_t row) const;
    bool row_is_blank(uint32_t row) const;
    bool row_is_text(uint32_t row, uint32_t text_of_row) const;

    // Pixels of the framebuffer that differ from the expected ones (at most a few listed).
    std::string differing(const std::vector<Pixel>& expected) const;
    // Compares the text area of the window (lines 50..529, all but the rightmost pixel column)
    // with what a full redraw of the matrix paints; returns a description of the first
    // differences, empty when none.
    std::string differs_from_redraw();
    // Pixels of a rectangle (corners included) that are not the colour given.
    uint64_t count_not(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2, uint32_t colour) const;

    int32_t W() const { return RFONTS->CHAR_WIDTH; }

  private:
    std::unique_ptr<test::SystemUnderTest> board_;
};

} // namespace term_test
