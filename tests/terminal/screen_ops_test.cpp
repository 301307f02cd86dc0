// The screen operations: cursor moves, counted moves, tab, line feed and scroll; erasing,
// inserting and deleting at the edges of the screen, with the matrix, the cursor, the state
// and the pixels afterwards.
#include <array>
#include <climits>
#include <functional>
#include <vector>

#include "platform/display.h"
#include "terminal/terminal_screen.h"

namespace term_test {
namespace {

using Op = TerminalTestAccess::Op;
using Count = TerminalTestAccess::Count;

// Fixture helpers that set up the screen directly rather than through the byte stream: known text
// on the error line, a snapshot of that line's pixel band, and a cursor placed by writing the
// fields.
class ScreenOps : public TerminalScreen {
  protected:
    // Writes "ERR" on the error line, in its cells and on the screen.
    void put_error_line_text() {
        // The cells and the drawn glyphs are written together, so the matrix and the pixels agree
        // before an operation and a test can check that both survive it.
        const std::string err = "ERR";
        // Columns count from 1, so column col shows err[col - 1].
        for (uint32_t col = 1; col <= err.size(); ++col) {
            term().CELL(col, ERROR_LINE) = TScreenCell{static_cast<uint8_t>(err[col - 1]), kBlack, kWhite};
            RFONTS->FT_DRAWCHAR(static_cast<uint8_t>(err[col - 1]), col, ERROR_LINE, kBlack, kWhite);
        }
    }
    // Snapshots the error line's pixel band, y 531 to 549 across all 1024 columns, row by row (19
    // × 1024 = 19456 values), so that == afterwards shows whether any pixel there changed.
    std::vector<uint32_t> error_line_pixels() {
        std::vector<uint32_t> pixels;
        for (uint32_t y = 531; y < 550; ++y) {
            for (uint32_t x = 0; x < 1024; ++x) {
                pixels.push_back(board().pixel(x, y));
            }
        }
        return pixels;
    }
    // Writes the cursor fields without clamping and without drawing, so a case can start anywhere,
    // including on the error line.
    void set_cursor(uint32_t col, uint32_t row) {
        term().CURSOR_COLUMN = col;
        term().CURSOR_ROW = row;
    }
};

// ---------------------------------------------------------------------------------------
// Cursor moves

TEST_F(ScreenOps, SingleMovesStopAtTheEdges) {
    // One cursor operation, where it starts and where it must end. ends_normal is false for the
    // tab cases, which leave the state as the test set it.
    struct Case {
        Op op;
        uint32_t col, row;       // before
        uint32_t to_col, to_row; // after
        bool ends_normal = true;
    };
    // Tab moves to the next multiple of 8 and never past column 80: 1 and 7 go to 8, 8 goes to 16,
    // 72 and 79 go to 80, and 80 stays. LINE_FEED from row 23 only moves down; a line feed on row
    // 24 scrolls and is tested separately. On the error line, up and down both land on row 24,
    // while left and right stay on that line.
    const std::vector<Case> cases = {
        {Op::CURSOR_HOME, 40, 10, 1, 1},
        {Op::CURSOR_HOME, 80, 24, 1, 1},
        {Op::CURSOR_UP, 40, 10, 40, 9},
        {Op::CURSOR_UP, 40, 1, 40, 1},
        {Op::CURSOR_DOWN, 40, 10, 40, 11},
        {Op::CURSOR_DOWN, 40, 24, 40, 24},
        {Op::CURSOR_LEFT, 40, 10, 39, 10},
        {Op::CURSOR_LEFT, 1, 10, 1, 10},
        {Op::CURSOR_RIGHT, 40, 10, 41, 10},
        {Op::CURSOR_RIGHT, 80, 10, 80, 10},
        {Op::LINE_FEED, 40, 10, 40, 11},
        {Op::LINE_FEED, 40, 23, 40, 24},
        {Op::CURSOR_TAB, 1, 5, 8, 5, false},
        {Op::CURSOR_TAB, 7, 5, 8, 5, false},
        {Op::CURSOR_TAB, 8, 5, 16, 5, false},
        {Op::CURSOR_TAB, 15, 5, 16, 5, false},
        {Op::CURSOR_TAB, 72, 5, 80, 5, false},
        {Op::CURSOR_TAB, 73, 5, 80, 5, false},
        {Op::CURSOR_TAB, 79, 5, 80, 5, false},
        {Op::CURSOR_TAB, 80, 5, 80, 5, false},
        // On the error line, where the echo's control characters meet them.
        {Op::CURSOR_DOWN, 5, ERROR_LINE, 5, 24},
        {Op::CURSOR_UP, 5, ERROR_LINE, 5, 24},
        {Op::CURSOR_LEFT, 5, ERROR_LINE, 4, ERROR_LINE},
        {Op::CURSOR_RIGHT, 5, ERROR_LINE, 6, ERROR_LINE},
    };
    // The snapshot is taken after filling, so any pixel a move draws shows up in the comparison
    // after the loop.
    fill_text();
    const std::vector<uint32_t> screen = board().framebuffer_copy();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.op) << " from " << c.col << "," << c.row);
        set_cursor(c.col, c.row);
        // A non-normal state is set first, so the check below shows which operations put it back
        // to TS_NORMAL.
        term().TERM_STATE = TS_IBM_CSI_PAR_1;
        TerminalTestAccess::run(term(), c.op);
        EXPECT_EQ(term().CURSOR_COLUMN, c.to_col);
        EXPECT_EQ(term().CURSOR_ROW, c.to_row);
        EXPECT_EQ(term().TERM_STATE, c.ends_normal ? TS_NORMAL : TS_IBM_CSI_PAR_1);
    }
    // One fill serves every case because a move must neither draw nor change cells; the loop below
    // checks that each row still holds its own text.
    EXPECT_EQ(board().framebuffer_copy(), screen); // moves draw nothing
    for (uint32_t row = 1; row <= 24; ++row) {
        EXPECT_TRUE(row_is_text(row, row)) << row;
    }
}

// With the cursor at 3,1 the stream runs: tab to 8, x written at 8 (cursor 9), tab to 16, tab to
// 24, y written at 24 (cursor 25). Columns 1 to 7, 9 to 23 and 25 to 80 keep their text, so a tab
// moves without blanking the cells it passes.
TEST_F(ScreenOps, TabByteLeavesTheCellsPassedOver) {
    fill_text(3, 1);
    feed("\tx\t\ty");
    EXPECT_EQ(row_text(3),
              text_row(3).substr(0, 7) + "x" + text_row(3).substr(8, 15) + "y" + text_row(3).substr(24));
    EXPECT_EQ(term().CURSOR_COLUMN, 25u);
}

// ESC [ n A, B, C, D with n from 0 to beyond 32 bits; 2^31 and above arrive negative.
TEST_F(ScreenOps, CountedMovesThroughControlSequences) {
    struct Case {
        const char* n;
        char final;
        uint32_t col, row;       // before
        uint32_t to_col, to_row; // after
    };
    // The expectations read the count modulo 2^32 as a signed 32-bit number: 2147483648 becomes
    // INT_MIN and sends A from row 5 to row 24, 4294967295 becomes -1 and moves A down one (5 to
    // 6), 4294967296 becomes 0 and does not move, and 4294967297 becomes 1 (5 to 4). Each result
    // is clamped to rows 1 to 24 and columns 1 to 80.
    const std::vector<Case> cases = {
        {"0", 'A', 40, 5, 40, 5},
        {"3", 'A', 40, 5, 40, 2},
        {"4", 'A', 40, 5, 40, 1},
        {"5", 'A', 40, 5, 40, 1},
        {"400", 'A', 40, 5, 40, 1},
        {"2147483647", 'A', 40, 5, 40, 1},
        {"2147483648", 'A', 40, 5, 40, 24},
        {"4294967295", 'A', 40, 5, 40, 6},
        {"4294967295", 'A', 40, 24, 40, 24},
        {"4294967296", 'A', 40, 5, 40, 5},
        {"4294967297", 'A', 40, 5, 40, 4},
        {"0", 'B', 40, 5, 40, 5},
        {"3", 'B', 40, 5, 40, 8},
        {"400", 'B', 40, 5, 40, 24},
        {"2147483647", 'B', 40, 5, 40, 24},
        {"2147483647", 'B', 40, 24, 40, 24},
        {"2147483648", 'B', 40, 5, 40, 1},
        {"4294967295", 'B', 40, 5, 40, 4},
        {"4294967295", 'B', 40, 1, 40, 1},
        {"0", 'C', 40, 5, 40, 5},
        {"3", 'C', 40, 5, 43, 5},
        {"400", 'C', 40, 5, 80, 5},
        {"2147483647", 'C', 40, 5, 80, 5},
        {"2147483647", 'C', 80, 5, 80, 5},
        {"2147483648", 'C', 40, 5, 1, 5},
        {"4294967295", 'C', 40, 5, 39, 5},
        {"4294967295", 'C', 1, 5, 1, 5},
        {"0", 'D', 40, 5, 40, 5},
        {"3", 'D', 40, 5, 37, 5},
        {"400", 'D', 40, 5, 1, 5},
        {"2147483647", 'D', 40, 5, 1, 5},
        {"2147483648", 'D', 40, 5, 80, 5},
        {"4294967295", 'D', 40, 5, 41, 5},
        {"4294967295", 'D', 80, 5, 80, 5},
    };
    // Filled once, because counted moves only change the cursor.
    fill_text();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "ESC [ " << c.n << " " << c.final << " from " << c.col << "," << c.row);
        set_cursor(c.col, c.row);
        // feed passes the bytes one at a time to WRITE_CHAR and stops the test if the cursor ever
        // leaves the screen between bytes.
        feed(std::string("\x1b[") + c.n + c.final);
        EXPECT_EQ(term().CURSOR_COLUMN, c.to_col);
        EXPECT_EQ(term().CURSOR_ROW, c.to_row);
        EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
        EXPECT_EQ(row_text(ERROR_LINE), std::string(80, '.')); // nothing rejected
    }
}

// Same moves called directly with an int32_t count. A negative count moves the other way and is
// clamped: UP -23 and -24 from row 1 both reach 24, DOWN -1 from row 1 stays, FORWARD -79 from
// column 80 reaches 1, BACKWARD -1 from 80 stays. INT_MIN, whose negation does not fit in int32_t,
// still has to land on the far edge.
TEST_F(ScreenOps, CountedMovesHoldEveryCount) {
    struct Case {
        Count move;
        int32_t n;
        uint32_t col, row;
        uint32_t to_col, to_row;
    };
    const std::vector<Case> cases = {
        {Count::UP, INT_MIN, 40, 1, 40, 24},     {Count::UP, INT_MAX, 40, 24, 40, 1},
        {Count::UP, -23, 40, 1, 40, 24},         {Count::UP, -24, 40, 1, 40, 24},
        {Count::DOWN, INT_MIN, 40, 24, 40, 1},   {Count::DOWN, INT_MAX, 40, 1, 40, 24},
        {Count::DOWN, 23, 40, 1, 40, 24},        {Count::DOWN, -1, 40, 1, 40, 1},
        {Count::FORWARD, INT_MIN, 80, 5, 1, 5},  {Count::FORWARD, INT_MAX, 1, 5, 80, 5},
        {Count::FORWARD, 79, 1, 5, 80, 5},       {Count::FORWARD, -79, 80, 5, 1, 5},
        {Count::BACKWARD, INT_MIN, 1, 5, 80, 5}, {Count::BACKWARD, INT_MAX, 80, 5, 1, 5},
        {Count::BACKWARD, 79, 80, 5, 1, 5},      {Count::BACKWARD, -1, 80, 5, 80, 5},
    };
    fill_text();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(c.move) << " n " << c.n << " from " << c.col << "," << c.row);
        set_cursor(c.col, c.row);
        // Set to a non-normal state so that each counted move is seen returning it to TS_NORMAL.
        term().TERM_STATE = TS_IBM_CSI_PAR_1;
        TerminalTestAccess::counted(term(), c.move, c.n);
        EXPECT_EQ(term().CURSOR_COLUMN, c.to_col);
        EXPECT_EQ(term().CURSOR_ROW, c.to_row);
        EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
    }
}

// ---------------------------------------------------------------------------------------
// Scrolling

TEST_F(ScreenOps, ScrollMovesTheTextAreaAndKeepsTheErrorLine) {
    // Cursor at 40,24. The current colours are set to red on blue, so a blank row 24 afterwards
    // shows that the scroll does not use the current colours for the new row.
    fill_text(24, 40);
    set_cursor(40, 24);
    put_error_line_text();
    term().FORE_COLOR = kRed;
    term().BACK_COLOR = kBlue;
    term().TERM_STATE = TS_IBM_CSI_PAR_1;
    // Something in the band above row 1, and a mark in the window's rightmost pixel column.
    GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, 0, 200, 40, kGreen);
    // A single red pixel in the rightmost column at y 100; after the scroll it must still be there
    // and not at y 80, one row higher, so that column is not moved.
    GraphicsWindowDrawBlock(GRAPHICHANDLE, 1023, 100, 1023, 100, kRed);
    const std::vector<uint32_t> error_line = error_line_pixels();

    // After the scroll the cursor must be at column 1 of row 24 and rows 1 to 23 must hold the
    // text that was one row lower.
    TerminalTestAccess::run(term(), Op::SCROLL_UP);

    EXPECT_EQ(term().CURSOR_COLUMN, 1u);
    EXPECT_EQ(term().CURSOR_ROW, 24u);
    EXPECT_EQ(term().TERM_STATE, TS_IBM_CSI_PAR_1); // the scroll leaves the state alone
    for (uint32_t row = 1; row <= 23; ++row) {
        EXPECT_TRUE(row_is_text(row, row + 1)) << row;
    }
    EXPECT_TRUE(row_is_blank(24));
    EXPECT_EQ(row_text(ERROR_LINE).substr(0, 4), "ERR.");
    // Row 1 starts at y 50 (30 + 20 × row), so y 0 to 49 is the band above it, which must come out
    // all white, painting over the green block.
    EXPECT_EQ(count_not(0, 0, 1023, 49, kWhite), 0u);
    EXPECT_EQ(board().pixel(1023, 100), kRed);
    EXPECT_EQ(board().pixel(1023, 80), kWhite);
    // Row 24 covers y 510 to 529; its band must be white up to x 1022.
    EXPECT_EQ(count_not(0, 510, 1022, 529, kWhite), 0u);
    EXPECT_TRUE(error_line_pixels() == error_line);
    // An empty string means that rows 1 to 24 look exactly as a fresh SHOW_MATRIX would draw them.
    EXPECT_EQ(differs_from_redraw(), "");
}

// Unlike LINE_FEED on row 23, which keeps the column, a line feed on row 24 scrolls and moves the
// cursor to column 1.
TEST_F(ScreenOps, LineFeedOnTheLastRowScrollsToColumnOne) {
    fill_text(24, 40);
    set_cursor(40, 24);
    feed("\n");
    EXPECT_EQ(term().CURSOR_COLUMN, 1u);
    EXPECT_EQ(term().CURSOR_ROW, 24u);
    EXPECT_TRUE(row_is_text(23, 24));
    EXPECT_TRUE(row_is_blank(24));
    EXPECT_EQ(differs_from_redraw(), "");
}

// ---------------------------------------------------------------------------------------
// Erasing, inserting and deleting

// The rows 1 to 24 expected afterwards, starting from the known text.
struct Grid {
    // Sized 25 by 81 so that rows and columns can be indexed from 1; row 0 and column 0 stay zero
    // and are never compared.
    std::array<std::array<TScreenCell, 81>, 25> cells{}; // [row][col], both from 1
    // Starts from the cells fill_text writes: each row's text_row characters in kTextFore on
    // kTextBack, the same check that row_is_text makes.
    Grid() {
        for (uint32_t row = 1; row <= 24; ++row) {
            const std::string text = text_row(row);
            for (uint32_t col = 1; col <= 80; ++col) {
                cells[row][col] = TScreenCell{static_cast<uint8_t>(text[col - 1]), kTextFore, kTextBack};
            }
        }
    }
    // A blank is a space in BLANK_FORE on BLANK_BACK, whatever FORE_COLOR and BACK_COLOR hold.
    void blank(uint32_t col, uint32_t row) { cells[row][col] = TScreenCell{' ', BLANK_FORE, BLANK_BACK}; }
    // first and last are both included.
    void blank(uint32_t first, uint32_t last, uint32_t row) {
        for (uint32_t col = first; col <= last; ++col) {
            blank(col, row);
        }
    }
    void blank_rows(uint32_t first, uint32_t last) {
        for (uint32_t row = first; row <= last; ++row) {
            blank(1, 80, row);
        }
    }
};

// What an operation must do to the screen: None leaves the framebuffer and the state as they were;
// Line and Moved must keep the error line's pixels; Matrix is a full redraw, after which the error
// line's band is white.
enum class Redrawn { None, Line, Matrix, Moved };

// change turns a fresh Grid, holding the text as filled, into the cells expected after op.
struct EditCase {
    const char* name;
    Op op;
    uint32_t col, row;       // the cursor before
    uint32_t to_col, to_row; // the cursor after
    std::function<void(Grid&)> change;
    Redrawn redraw;
};

TEST_F(ScreenOps, EditingAtTheEdges) {
    // RUN_DEL blanks the cell left of the cursor and steps back onto it (10 goes to 9), and does
    // nothing in column 1. DELETE_BOL and ERASE_FROM_START_OF_THE_SCREEN include the cursor cell
    // (40,1 blanks 1 to 40). DELETE_LINE blanks the row in place and returns to column 1. The
    // *_SCR_ROLL operations shift rows but leave the cursor where it was.
    const std::vector<EditCase> cases = {
        {"RUN_DEL in column 1", Op::RUN_DEL, 1, 5, 1, 5, [](Grid&) {}, Redrawn::Line},
        {"RUN_DEL in column 10", Op::RUN_DEL, 10, 5, 9, 5, [](Grid& g) { g.blank(9, 5); }, Redrawn::Line},
        {"RUN_DEL in column 80", Op::RUN_DEL, 80, 24, 79, 24, [](Grid& g) { g.blank(79, 24); },
         Redrawn::Line},
        {"RUN_BELL", Op::RUN_BELL, 40, 12, 40, 12, [](Grid&) {}, Redrawn::None},
        {"ERASE_TO_END_OF_LINE in column 80", Op::ERASE_TO_END_OF_LINE, 80, 5, 80, 5,
         [](Grid& g) { g.blank(80, 5); }, Redrawn::Line},
        {"ERASE_TO_END_OF_LINE in column 1", Op::ERASE_TO_END_OF_LINE, 1, 24, 1, 24,
         [](Grid& g) { g.blank(1, 80, 24); }, Redrawn::Line},
        {"DELETE_BOL in column 1", Op::DELETE_BOL, 1, 1, 1, 1, [](Grid& g) { g.blank(1, 1); }, Redrawn::Line},
        {"DELETE_BOL in column 80", Op::DELETE_BOL, 80, 5, 80, 5, [](Grid& g) { g.blank(1, 80, 5); },
         Redrawn::Line},
        {"DELETE_LINE from column 40", Op::DELETE_LINE, 40, 5, 1, 5, [](Grid& g) { g.blank(1, 80, 5); },
         Redrawn::Line},
        {"DELETE_LINE on row 24", Op::DELETE_LINE, 80, 24, 1, 24, [](Grid& g) { g.blank(1, 80, 24); },
         Redrawn::Line},
        {"ERASE_TO_END_OF_SCREEN at 1,1", Op::ERASE_TO_END_OF_SCREEN, 1, 1, 1, 1,
         [](Grid& g) { g.blank_rows(1, 24); }, Redrawn::Matrix},
        {"ERASE_TO_END_OF_SCREEN from row 24", Op::ERASE_TO_END_OF_SCREEN, 1, 24, 1, 24,
         [](Grid& g) { g.blank(1, 80, 24); }, Redrawn::Matrix},
        {"ERASE_TO_END_OF_SCREEN at 40,12", Op::ERASE_TO_END_OF_SCREEN, 40, 12, 40, 12,
         [](Grid& g) {
             // Blanks from the cursor column 40 to the end of row 12, then every row below it.
             g.blank(40, 80, 12);
             g.blank_rows(13, 24);
         },
         Redrawn::Matrix},
        {"ERASE_FROM_START_OF_THE_SCREEN at 80,24", Op::ERASE_FROM_START_OF_THE_SCREEN, 80, 24, 80, 24,
         [](Grid& g) { g.blank_rows(1, 24); }, Redrawn::Matrix},
        {"ERASE_FROM_START_OF_THE_SCREEN on row 1", Op::ERASE_FROM_START_OF_THE_SCREEN, 40, 1, 40, 1,
         [](Grid& g) { g.blank(1, 40, 1); }, Redrawn::Matrix},
        {"ERASE_FROM_START_OF_THE_SCREEN at 40,12", Op::ERASE_FROM_START_OF_THE_SCREEN, 40, 12, 40, 12,
         [](Grid& g) {
             // Blanks every row above row 12, then columns 1 to 40 of row 12, cursor column
             // included.
             g.blank_rows(1, 11);
             g.blank(1, 40, 12);
         },
         Redrawn::Matrix},
        {"DELETE_CHARACTER in column 5", Op::DELETE_CHARACTER, 5, 3, 5, 3,
         [](Grid& g) {
             // Each cell from the cursor onward takes its right neighbour, and column 80 becomes
             // blank.
             for (uint32_t col = 5; col < 80; ++col) {
                 g.cells[3][col] = g.cells[3][col + 1];
             }
             g.blank(80, 3);
         },
         Redrawn::Line},
        {"DELETE_CHARACTER in column 1", Op::DELETE_CHARACTER, 1, 24, 1, 24,
         [](Grid& g) {
             // From column 1 the whole row moves one to the left.
             for (uint32_t col = 1; col < 80; ++col) {
                 g.cells[24][col] = g.cells[24][col + 1];
             }
             g.blank(80, 24);
         },
         Redrawn::Line},
        {"DELETE_CHARACTER in column 80", Op::DELETE_CHARACTER, 80, 3, 80, 3, [](Grid& g) { g.blank(80, 3); },
         Redrawn::Line},
        {"INSERT_CHARACTER in column 5", Op::INSERT_CHARACTER, 5, 3, 5, 3,
         [](Grid& g) {
             // Runs from the right end downward, so each cell takes its left neighbour before that
             // neighbour is overwritten; the old column 80 is lost and the cursor cell becomes
             // blank.
             for (uint32_t col = 80; col > 5; --col) {
                 g.cells[3][col] = g.cells[3][col - 1];
             }
             g.blank(5, 3);
         },
         Redrawn::Line},
        {"INSERT_CHARACTER in column 1", Op::INSERT_CHARACTER, 1, 1, 1, 1,
         [](Grid& g) {
             // The same shift from column 1: every character moves right and column 1 becomes
             // blank.
             for (uint32_t col = 80; col > 1; --col) {
                 g.cells[1][col] = g.cells[1][col - 1];
             }
             g.blank(1, 1);
         },
         Redrawn::Line},
        {"INSERT_CHARACTER in column 80", Op::INSERT_CHARACTER, 80, 3, 80, 3, [](Grid& g) { g.blank(80, 3); },
         Redrawn::Line},
        {"INSERT_LINE_SCR_ROLL on row 24", Op::INSERT_LINE_SCR_ROLL, 40, 24, 40, 24,
         [](Grid& g) { g.blank_rows(24, 24); }, Redrawn::Matrix},
        {"INSERT_LINE_SCR_ROLL on row 1", Op::INSERT_LINE_SCR_ROLL, 40, 1, 40, 1,
         [](Grid& g) {
             // Whole rows are copied from the bottom up, so no row is overwritten before it is
             // read; the old row 24 falls off and row 1 becomes blank.
             for (uint32_t row = 24; row > 1; --row) {
                 g.cells[row] = g.cells[row - 1];
             }
             g.blank_rows(1, 1);
         },
         Redrawn::Matrix},
        {"DELETE_LINE_SCR_ROLL on row 1", Op::DELETE_LINE_SCR_ROLL, 40, 1, 40, 1,
         [](Grid& g) {
             // Rows below the cursor row move up one, and row 24 becomes blank.
             for (uint32_t row = 1; row < 24; ++row) {
                 g.cells[row] = g.cells[row + 1];
             }
             g.blank_rows(24, 24);
         },
         Redrawn::Moved},
        {"DELETE_LINE_SCR_ROLL on row 10", Op::DELETE_LINE_SCR_ROLL, 1, 10, 1, 10,
         [](Grid& g) {
             // Rows 1 to 9 stay; row 10 takes row 11 and so on up to row 24.
             for (uint32_t row = 10; row < 24; ++row) {
                 g.cells[row] = g.cells[row + 1];
             }
             g.blank_rows(24, 24);
         },
         Redrawn::Moved},
        {"DELETE_LINE_SCR_ROLL on row 24", Op::DELETE_LINE_SCR_ROLL, 80, 24, 80, 24,
         [](Grid& g) { g.blank_rows(24, 24); }, Redrawn::Moved},
    };
    // fill_text puts the cursor at the case's position, so every case starts from the same matrix
    // and picture and the cases do not depend on each other.
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        fill_text(c.row, c.col);
        put_error_line_text();
        term().FORE_COLOR = kRed; // cleared cells are black on white all the same
        term().BACK_COLOR = kBlue;
        term().TERM_STATE = TS_IBM_CSI_PAR_1;
        // Taken after the set-up and before the operation, to check Redrawn::None against it.
        const std::vector<uint32_t> screen = board().framebuffer_copy();
        const std::vector<uint32_t> error_line = error_line_pixels();

        TerminalTestAccess::run(term(), c.op);

        Grid expected;
        c.change(expected);
        for (uint32_t row = 1; row <= 24; ++row) {
            for (uint32_t col = 1; col <= 80; ++col) {
                const TScreenCell& want = expected.cells[row][col];
                const TScreenCell& got = term().CELL(col, row);
                // An ASSERT here returns from the whole test, so the first wrong cell also stops
                // all later cases.
                ASSERT_TRUE(got.CH == want.CH && got.FORE == want.FORE && got.BACK == want.BACK)
                    << "cell " << col << "," << row << " holds '" << got.CH << "' " << std::hex << got.FORE
                    << " on " << got.BACK;
            }
        }
        EXPECT_EQ(term().CURSOR_COLUMN, c.to_col);
        EXPECT_EQ(term().CURSOR_ROW, c.to_row);
        // Only the operation that draws nothing (RUN_BELL) leaves the state as it was set; every
        // other one returns it to TS_NORMAL.
        EXPECT_EQ(term().TERM_STATE, c.redraw == Redrawn::None ? TS_IBM_CSI_PAR_1 : TS_NORMAL);
        // Whatever was redrawn, the error line's cells must still hold "ERR".
        EXPECT_EQ(row_text(ERROR_LINE).substr(0, 4), "ERR.");
        switch (c.redraw) {
        case Redrawn::None:
            EXPECT_EQ(board().framebuffer_copy(), screen);
            break;
        case Redrawn::Line:
        case Redrawn::Moved:
            EXPECT_TRUE(error_line_pixels() == error_line) << "the error line stays on the screen";
            break;
        case Redrawn::Matrix:
            EXPECT_EQ(count_not(0, 531, 1023, 549, kWhite), 0u) << "a full redraw wipes the error line";
            break;
        }
        // Each case must also leave rows 1 to 24 looking as a fresh redraw of the matrix would
        // draw them.
        EXPECT_EQ(differs_from_redraw(), "");
    }
}

// Cursor at row 1, column 10. A red pixel in the rightmost column and a green one next to it, both
// at y 300.
TEST_F(ScreenOps, DeleteLinePixelMoveIsOneLessThanTheWindowWide) {
    fill_text(1, 10);
    GraphicsWindowDrawBlock(GRAPHICHANDLE, 1023, 300, 1023, 300, kRed);
    GraphicsWindowDrawBlock(GRAPHICHANDLE, 1022, 300, 1022, 300, kGreen);
    TerminalTestAccess::run(term(), Op::DELETE_LINE_SCR_ROLL);
    EXPECT_EQ(board().pixel(1023, 300), kRed);   // the rightmost column stays
    // The pixel move covers x 0 to 1022 and shifts up by one row of 20 pixels, so the green pixel
    // at y 300 is found at y 280.
    EXPECT_EQ(board().pixel(1022, 280), kGreen); // the next one moved up a row
    EXPECT_EQ(count_not(0, 510, 1022, 529, kWhite), 0u);
    // On the last row the band is painted white up to x = FB_WIDTH - 2.
    GraphicsWindowDrawBlock(GRAPHICHANDLE, 1022, 515, 1023, 515, kRed);
    // The same operation on row 24 moves nothing; it only paints that row's band, which must stop
    // short of the rightmost column.
    set_cursor(1, 24);
    TerminalTestAccess::run(term(), Op::DELETE_LINE_SCR_ROLL);
    EXPECT_EQ(board().pixel(1022, 515), kWhite);
    EXPECT_EQ(board().pixel(1023, 515), kRed);
}

// A cell whose colours differ from the filled text, placed so that the operation moves it. Its
// character and both colours must arrive together at the new position, e.g. DELETE_CHARACTER at
// column 5 moves column 9 to 8, INSERT_CHARACTER moves it to 10, and SCROLL_UP moves row 7 to 6.
TEST_F(ScreenOps, MovedCellsKeepTheirColours) {
    const TScreenCell marked{'Z', kGreen, kRed};
    struct Case {
        Op op;
        uint32_t col, row;           // the cursor
        uint32_t from_col, from_row; // where the marked cell stands before
        uint32_t to_col, to_row;     // and after
    };
    const std::vector<Case> cases = {
        {Op::DELETE_CHARACTER, 5, 3, 9, 3, 8, 3},     {Op::INSERT_CHARACTER, 5, 3, 9, 3, 10, 3},
        {Op::INSERT_LINE_SCR_ROLL, 5, 3, 9, 7, 9, 8}, {Op::DELETE_LINE_SCR_ROLL, 5, 3, 9, 7, 9, 6},
        {Op::SCROLL_UP, 5, 24, 9, 7, 9, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        fill_text(c.row, c.col);
        term().CELL(c.from_col, c.from_row) = marked;
        TerminalTestAccess::run(term(), c.op);
        const TScreenCell& cell = term().CELL(c.to_col, c.to_row);
        EXPECT_TRUE(cell.CH == 'Z' && cell.FORE == kGreen && cell.BACK == kRed);
    }
}

// Six operations at row 20 keep the cursor at 7,20. Inserting pushes rows off the bottom and
// deleting pulls blanks up from it, so either way rows 20 to 24 end up blank and rows 1 to 19 are
// left alone.
TEST_F(ScreenOps, RepeatedLineInsertionAndDeletion) {
    for (Op op : {Op::INSERT_LINE_SCR_ROLL, Op::DELETE_LINE_SCR_ROLL}) {
        SCOPED_TRACE(static_cast<int>(op));
        fill_text(20, 7);
        for (int repeat = 1; repeat <= 6; ++repeat) {
            TerminalTestAccess::run(term(), op);
            EXPECT_EQ(term().CURSOR_ROW, 20u);
            EXPECT_EQ(term().CURSOR_COLUMN, 7u);
        }
        for (uint32_t row = 1; row <= 19; ++row) {
            EXPECT_TRUE(row_is_text(row, row)) << row;
        }
        for (uint32_t row = 20; row <= 24; ++row) {
            EXPECT_TRUE(row_is_blank(row)) << row;
        }
        EXPECT_EQ(differs_from_redraw(), "");
    }
    // The same through ESC [ n L and ESC [ n M, two rows at a time.
    fill_text(20, 7);
    // Deleting two rows at row 20: row 20 now holds the text of row 22, row 22 that of row 24, and
    // rows 23 and 24 are blank.
    feed(bytes("ESC [ 2 M"));
    EXPECT_TRUE(row_is_text(20, 22));
    EXPECT_TRUE(row_is_text(22, 24));
    EXPECT_TRUE(row_is_blank(23));
    EXPECT_TRUE(row_is_blank(24));
    // Inserting two rows at row 20 blanks 20 and 21 and pushes the rest down, so each of rows 22
    // to 24 is back to its own text.
    feed(bytes("ESC [ 2 L"));
    EXPECT_TRUE(row_is_blank(20));
    EXPECT_TRUE(row_is_blank(21));
    EXPECT_TRUE(row_is_text(22, 22));
    EXPECT_TRUE(row_is_text(24, 24));
    EXPECT_EQ(differs_from_redraw(), "");
}

// During an echo the cursor is on the error line, where DEL and SYN act on that row.
TEST_F(ScreenOps, DeleteAndEraseOnTheErrorLine) {
    // The cursor is at 40,10 in the text area. Each sequence must act on the error line only:
    // afterwards the cursor is back at 40,10 and no text row changes.
    fill_text(10, 40);
    feed(bytes("ESC [ DEL"));
    EXPECT_EQ(row_text(ERROR_LINE).substr(0, 21), "ESC " + std::string(16, ' ') + ".");
    EXPECT_EQ(term().CURSOR_COLUMN, 40u);
    EXPECT_EQ(term().CURSOR_ROW, 10u);
    feed(bytes("ESC [ 0x16"));
    // After SYN the error line holds "ESC[" followed by blanks; column 80 must carry the blank
    // foreground colour as well.
    EXPECT_EQ(row_text(ERROR_LINE), "ESC[" + std::string(76, ' '));
    EXPECT_EQ(term().CELL(80, ERROR_LINE).FORE, BLANK_FORE);
    EXPECT_EQ(term().CURSOR_COLUMN, 40u);
    EXPECT_EQ(term().CURSOR_ROW, 10u);
    for (uint32_t row = 1; row <= 24; ++row) {
        EXPECT_TRUE(row_is_text(row, row)) << row;
    }
}

} // namespace
} // namespace term_test
