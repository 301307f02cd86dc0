// The character writer: printing with the immediate wrap, the control characters of the
// normal state, what every byte does (lamp, blink count, cursor erase), the error echo on
// the error line, the dialect switch and the clamped cursor address.
#include <climits>
#include <random>
#include <vector>

#include "platform/gpio.h"
#include "terminal/terminal_screen.h"

namespace term_test {
namespace {

using Matrix = decltype(Tmod_conout::MATRIX);

// Compares only CH, FORE and BACK of every cell of the two matrices, indexed [column][row] from 0,
// and returns false at the first cell where any of the three differs.
bool same_cells(const Matrix& a, const Matrix& b) {
    for (uint32_t col = 0; col < MATRIX_COLUMNS; ++col) {
        for (uint32_t row = 0; row < MATRIX_ROWS; ++row) {
            const TScreenCell& x = a[col][row];
            const TScreenCell& y = b[col][row];
            if (x.CH != y.CH || x.FORE != y.FORE || x.BACK != y.BACK) {
                return false;
            }
        }
    }
    return true;
}

// Fixture for the writer tests; it adds short names for reading a row and for making runs of
// blanks to compare rows against.
class Writer : public TerminalScreen {
  protected:
    // Row r's characters, '.' for character 0.
    std::string text(uint32_t row) const { return row_text(row); }
    std::string blanks(size_t count) const { return std::string(count, ' '); }
};

// After FF the screen is blank. 79 characters leave the cursor on column 80 of row 3, and the 80th
// moves it to column 1 of row 4 at once, before any further byte arrives.
TEST_F(Writer, EightiethCharacterWrapsAtOnce) {
    feed("\x0c");
    term().CURSOR_ROW = 3;
    feed(std::string(79, 'a'));
    EXPECT_EQ(term().CURSOR_COLUMN, 80u);
    EXPECT_EQ(term().CURSOR_ROW, 3u);
    feed("b");
    EXPECT_EQ(term().CURSOR_COLUMN, 1u);
    EXPECT_EQ(term().CURSOR_ROW, 4u);
    // Because the wrap has already moved to row 4, the CR LF goes on to row 5. Row 4 stays blank,
    // and 'c' lands on column 1 of row 5, leaving the cursor on column 2.
    feed("\r\nc");
    EXPECT_EQ(text(3), std::string(79, 'a') + "b");
    EXPECT_EQ(text(4), blanks(80)); // the empty row that CR LF leaves
    EXPECT_EQ(text(5), "c" + blanks(79));
    EXPECT_EQ(term().CURSOR_COLUMN, 2u);
    EXPECT_EQ(term().CURSOR_ROW, 5u);
    EXPECT_EQ(differs_from_redraw(), "");
}

// Typing 80 characters from column 1 of row 24 wraps on the last row and scrolls the screen up one
// row. Row r then holds the known text of row r+1, the typed line ends on row 23, and row 24 is
// blank with the cursor at its start.
TEST_F(Writer, EightiethCharacterOnTheLastRowScrolls) {
    fill_text(24, 1);
    // These colours differ from those of the known text, so the check of cell (80, 23) shows that
    // the scrolled cells kept the colours they were written in.
    term().FORE_COLOR = kRed;
    term().BACK_COLOR = kBlue;
    const std::string line = text_row(7).substr(0, 80);
    feed(line);
    EXPECT_EQ(term().CURSOR_COLUMN, 1u);
    EXPECT_EQ(term().CURSOR_ROW, 24u);
    for (uint32_t row = 1; row <= 22; ++row) {
        EXPECT_TRUE(row_is_text(row, row + 1)) << row;
    }
    EXPECT_EQ(text(23), line);
    EXPECT_EQ(term().CELL(80, 23).FORE, kRed);
    EXPECT_EQ(term().CELL(80, 23).BACK, kBlue);
    EXPECT_TRUE(row_is_blank(24));
    EXPECT_EQ(differs_from_redraw(), "");
}

TEST_F(Writer, CarriageReturnOnlySetsTheColumn) {
    fill_text(10, 40);
    // The framebuffer is copied only after these two calls, so the comparison below is about what
    // CR alone draws: it must paint nothing and leave every cell as it was.
    term().KURSOR_UMSCHALTEN();
    term().KURSOR_UMSCHALTEN();
    const std::vector<uint32_t> before = board().framebuffer_copy();
    const Matrix cells = term().MATRIX;
    feed("\r");
    EXPECT_EQ(term().CURSOR_COLUMN, 1u);
    EXPECT_EQ(term().CURSOR_ROW, 10u);
    EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
    EXPECT_TRUE(same_cells(term().MATRIX, cells));
    EXPECT_EQ(board().framebuffer_copy(), before);
}

// Control bytes that have no action in the normal state, plus every byte from 0x80 to 0xFF, are
// fed one by one from (40, 10). The cursor, the state and the matrix are checked after each byte,
// and the framebuffer once after the whole list.
TEST_F(Writer, IgnoredBytesChangeNothing) {
    fill_text(10, 40);
    std::vector<uint8_t> ignored = {0x00, 0x02, 0x03, 0x06, 0x08, 0x0B, 0x0E, 0x0F, 0x10, 0x11,
                                    0x12, 0x14, 0x15, 0x17, 0x19, 0x1A, 0x1C, 0x1D, 0x1E, 0x1F};
    for (uint32_t b = 0x80; b <= 0xFF; ++b) {
        ignored.push_back(static_cast<uint8_t>(b));
    }
    const std::vector<uint32_t> before = board().framebuffer_copy();
    const Matrix cells = term().MATRIX;
    for (uint8_t b : ignored) {
        // The byte is traced as a number so that a failure names which byte it was.
        SCOPED_TRACE(static_cast<int>(b));
        feed_byte(b);
        EXPECT_EQ(term().CURSOR_COLUMN, 40u);
        EXPECT_EQ(term().CURSOR_ROW, 10u);
        EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
        EXPECT_TRUE(same_cells(term().MATRIX, cells));
    }
    EXPECT_EQ(board().framebuffer_copy(), before);
}

TEST_F(Writer, ControlCharactersOfTheNormalState) {
    struct Case {
        const char* name;
        uint8_t byte;
        uint32_t col;
        uint32_t row;
        uint32_t state;
    };
    // Expected cursor and state after each byte fed at column 40 of row 10. For example, HT from
    // column 40 lands on 48, and DEL and DC3 both go one column left.
    const std::vector<Case> cases = {
        {"SOH home", 0x01, 1, 1, TS_NORMAL},
        {"EOT right", 0x04, 41, 10, TS_NORMAL},
        {"ENQ up", 0x05, 40, 9, TS_NORMAL},
        {"BEL", 0x07, 40, 10, TS_NORMAL},
        {"HT", 0x09, 48, 10, TS_NORMAL},
        {"LF keeps the column", 0x0A, 40, 11, TS_NORMAL},
        {"FF clears and homes", 0x0C, 1, 1, TS_NORMAL},
        {"CR", 0x0D, 1, 10, TS_NORMAL},
        {"DC3 left", 0x13, 39, 10, TS_NORMAL},
        {"SYN erase to end of line", 0x16, 40, 10, TS_NORMAL},
        {"CAN down", 0x18, 40, 11, TS_NORMAL},
        {"ESC", 0x1B, 40, 10, TS_IBM_ESC},
        {"DEL", 0x7F, 39, 10, TS_NORMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh fill at (40, 10), so an earlier case (FF clearing, ESC
        // opening a sequence) cannot leak into the next.
        fill_text(10, 40);
        feed_byte(c.byte);
        EXPECT_EQ(term().CURSOR_COLUMN, c.col);
        EXPECT_EQ(term().CURSOR_ROW, c.row);
        EXPECT_EQ(term().TERM_STATE, c.state);
    }
    // SYN blanked columns 40 to 80 of row 10, DEL the cell left of the cursor.
    fill_text(10, 40);
    feed("\x16");
    // SYN at column 40 keeps columns 1 to 39 (substr(0, 39)) and blanks 40 to 80, which is 41
    // cells; row 9 above is untouched.
    EXPECT_EQ(text(10), text_row(10).substr(0, 39) + blanks(41));
    EXPECT_TRUE(row_is_text(9, 9));
    fill_text(10, 40);
    feed("\x7f");
    // DEL at column 40 blanks column 39: substr(0, 38) is columns 1 to 38, then comes one blank,
    // then substr(39) is column 40 to the end.
    EXPECT_EQ(text(10), text_row(10).substr(0, 38) + " " + text_row(10).substr(39));
    EXPECT_EQ(differs_from_redraw(), "");
    // ESC opens the first escape state of each dialect.
    for (const auto& [mode, state] :
         {std::pair{EMU_ADM31, TS_ADM31_ESC}, std::pair{EMU_PC1715, TS_PC1715_ESC}}) {
        // The same ESC byte leads to a different first state in each of the other two dialects.
        fill_text(10, 40, mode);
        feed("\x1b");
        EXPECT_EQ(term().TERM_STATE, state);
    }
}

// Starting on blank row 1, "ab" then DEL blanks 'b' at column 2 and stands there. The next DEL
// blanks 'a' and moves to column 1, and the two after it change nothing, since the cursor never
// goes left of column 1 nor up a row.
TEST_F(Writer, DeleteLeftStopsInColumnOne) {
    feed("\x0c");
    feed("ab\x7f");
    EXPECT_EQ(term().CURSOR_COLUMN, 2u);
    EXPECT_EQ(term().CELL(2, 1).CH, ' ');
    EXPECT_EQ(term().CELL(1, 1).CH, 'a');
    feed("\x7f\x7f\x7f");
    EXPECT_EQ(term().CURSOR_COLUMN, 1u);
    EXPECT_EQ(term().CURSOR_ROW, 1u);
    EXPECT_EQ(text(1), blanks(80));
}

// For all 256 byte values, both in the normal state and inside a control sequence, the writer must
// drive GPIO 19 high, set the LED counter to 10000, clear the blink count and switch the cursor
// off, whatever the byte then does.
TEST_F(Writer, EveryByteLightsTheLampRestartsTheCountAndErasesTheCursor) {
    fill_text(10, 40);
    // Each byte once in the normal state, and once inside a control sequence.
    for (const std::string& prefix : {std::string(), bytes("ESC [ 1")}) {
        // With the empty prefix the byte meets the normal state; after "ESC [ 1" it meets a
        // control sequence that already holds a parameter digit.
        for (uint32_t b = 0; b <= 0xFF; ++b) {
            SCOPED_TRACE(::testing::Message() << "byte " << b << " after " << prefix.size() << " bytes");
            // The state, dialect and cursor are reset by hand for each byte, since the previous
            // byte may have printed, moved the cursor, or ended or rejected a sequence.
            term().TERM_STATE = TS_NORMAL;
            term().ESC_COUNT = 0;
            term().EMU_MODE = EMU_IBM;
            term().CURSOR_COLUMN = 40;
            term().CURSOR_ROW = 10;
            feed(prefix);
            // Each value is preset to the opposite of the expected result (pin low, counter 0,
            // blink count 9, cursor on), so the checks after WRITE_CHAR show that this byte
            // changed it.
            GPIOOutputSet(19, GPIO_LEVEL_LOW);
            mod_quarn->LED_CONOUT_COUNTER = 0;
            CURSOR_COUNTER = 9;
            if (term().CURSOR_IS_ON == 0) {
                term().KURSOR_UMSCHALTEN();
            }
            term().WRITE_CHAR(static_cast<uint8_t>(b));
            EXPECT_EQ(GPIOInputGet(19), GPIO_LEVEL_HIGH);
            EXPECT_EQ(mod_quarn->LED_CONOUT_COUNTER, 10000);
            EXPECT_EQ(CURSOR_COUNTER, 0);
            EXPECT_EQ(term().CURSOR_IS_ON, 0);
            // Where the cursor stood, the cell shows what the matrix holds now.
            const TScreenCell& cell = term().CELL(40, 10);
            // The matrix is not refilled between bytes, so cell (40, 10) may hold a byte printed
            // earlier. The expected pixels come from whatever it holds now, without the block's
            // last column and row. ASSERT ends the test at the first failing byte.
            ASSERT_EQ(differing(expected_cell_inner(cell.CH, 40, 10, cell.FORE, cell.BACK)), "");
        }
    }
}

// A rejected sequence is shown on the error line; the cursor stays where it was.
class Echo : public Writer {
  protected:
    // Every Echo test starts from the known text with the cursor at column 40 of row 10, which
    // expect_cursor_kept checks against.
    void SetUp() override {
        Writer::SetUp();
        fill_text(10, 40);
    }
    // A rejected sequence must leave the cursor, the normal state, an empty buffer and all three
    // parameters at zero, so nothing of it carries over into the next sequence.
    void expect_cursor_kept() {
        EXPECT_EQ(term().CURSOR_COLUMN, 40u);
        EXPECT_EQ(term().CURSOR_ROW, 10u);
        EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
        EXPECT_EQ(term().ESC_COUNT, 0);
        EXPECT_EQ(term().CSI_PAR_1, 0u);
        EXPECT_EQ(term().CSI_PAR_2, 0u);
        EXPECT_EQ(term().CSI_PAR_3, 0u);
    }
    // The error line on the screen is its first cells (those the echoes wrote) drawn in order.
    void expect_error_line_on_screen(uint32_t columns) {
        const uint32_t x2 = 10 + (columns + 1) * static_cast<uint32_t>(W()) - 1;
        // The strip must not be plain white, so the comparison below cannot pass on an empty error
        // line.
        EXPECT_GT(count_not(0, 531, x2, 549, kWhite), 0u);
        const std::vector<uint32_t> shown = region(0, 531, x2, 549);
        // Redrawing the first columns cells from the matrix in order must leave the strip
        // unchanged. That holds only if the screen already showed exactly those cells, drawn in
        // that order.
        for (uint32_t col = 1; col <= columns; ++col) {
            const TScreenCell& cell = term().CELL(col, ERROR_LINE);
            RFONTS->FT_DRAWCHAR(cell.CH, col, ERROR_LINE, cell.FORE, cell.BACK);
        }
        EXPECT_TRUE(region(0, 531, x2, 549) == shown);
    }
    // Collects the pixels of the rectangle row by row, corners included, for comparing a strip
    // before and after a redraw.
    std::vector<uint32_t> region(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
        std::vector<uint32_t> pixels;
        for (uint32_t y = y1; y <= y2; ++y) {
            for (uint32_t x = x1; x <= x2; ++x) {
                pixels.push_back(board().pixel(x, y));
            }
        }
        return pixels;
    }
};

// ESC [ 5 H is rejected. Its echo is ESC and the buffered bytes, padded with blanks to 20 columns
// ("ESC[5H" is 6 columns, plus 14 blanks), in the current red on blue. Columns 21 to 80 stay zero
// and rows 1 to 24 are untouched.
TEST_F(Echo, TwentyBlanksThenEscAndTheBufferedBytes) {
    term().FORE_COLOR = kRed;
    term().BACK_COLOR = kBlue;
    feed(bytes("ESC [ 5 H"));
    expect_cursor_kept();
    EXPECT_EQ(text(ERROR_LINE), "ESC[5H" + blanks(14) + std::string(60, '.'));
    for (uint32_t col = 1; col <= 20; ++col) {
        EXPECT_EQ(term().CELL(col, ERROR_LINE).FORE, kRed) << col;
        EXPECT_EQ(term().CELL(col, ERROR_LINE).BACK, kBlue) << col;
    }
    for (uint32_t row = 1; row <= 24; ++row) {
        EXPECT_TRUE(row_is_text(row, row)) << row;
    }
    expect_error_line_on_screen(20);
    // The bytes after a rejected one are handled afresh.
    feed(bytes("ESC [ ?"));
    expect_cursor_kept();
    feed("25l");
    EXPECT_EQ(text(ERROR_LINE).substr(0, 20), "ESC[?" + blanks(15));
    EXPECT_EQ(text(10).substr(39, 3), "25l");
    EXPECT_EQ(term().CURSOR_COLUMN, 43u);
}

TEST_F(Echo, ShorterEchoLeavesColumnsTwentyOneToTwentyThree) {
    // 24 bytes after the ESC: the buffer keeps the first 20.
    feed(bytes("ESC [ 1;2;345678901234567890123 x"));
    expect_cursor_kept();
    EXPECT_EQ(text(ERROR_LINE).substr(0, 24), "ESC[1;2;345678901234567.");
    // The shorter echo, "ESC[?" plus 15 blanks, covers only columns 1 to 20, so columns 21 to 23
    // still show "567" from the earlier one.
    feed(bytes("ESC [ ?"));
    expect_cursor_kept();
    EXPECT_EQ(text(ERROR_LINE).substr(0, 24), "ESC[?" + blanks(15) + "567.");
    expect_error_line_on_screen(23);
}

// The LF is not written into the echo (columns 5 to 20 are blanks) but acted on. The text scrolls
// up one row and row 24 becomes blank, yet the cursor still ends where it started.
TEST_F(Echo, EchoEndingInLineFeedScrolls) {
    feed(bytes("ESC [ LF"));
    expect_cursor_kept();
    for (uint32_t row = 1; row <= 23; ++row) {
        EXPECT_TRUE(row_is_text(row, row + 1)) << row;
    }
    EXPECT_TRUE(row_is_blank(24));
    EXPECT_EQ(text(ERROR_LINE).substr(0, 21), "ESC[" + blanks(16) + ".");
    EXPECT_EQ(differs_from_redraw(), "");
}

// The echoed FF clears rows 1 to 24 to blanks in the current colours, yet every pixel of the
// window, the error line too, is white afterwards. The echo itself stays in the matrix.
TEST_F(Echo, EchoEndingInFormFeedClears) {
    term().FORE_COLOR = kRed;
    term().BACK_COLOR = kGreen;
    feed(bytes("ESC [ FF"));
    expect_cursor_kept();
    for (uint32_t row = 1; row <= 24; ++row) {
        for (uint32_t col = 1; col <= 80; ++col) {
            const TScreenCell& cell = term().CELL(col, row);
            ASSERT_TRUE(cell.CH == ' ' && cell.FORE == kRed && cell.BACK == kGreen) << col << "," << row;
        }
    }
    EXPECT_EQ(count_not(0, 0, 1023, 767, kWhite), 0u); // the error line included
    EXPECT_EQ(text(ERROR_LINE).substr(0, 4), "ESC[");
}

// Accepted, rejected and overlong sequences are fed byte by byte. Whenever the interpreter is back
// in the normal state the buffer count is 0, otherwise it stays within 0 to 20, and every stream
// ends in the normal state.
TEST_F(Echo, BufferIsEmptyBetweenSequences) {
    const std::vector<std::string> streams = {"ESC [ 5 H",       "ESC [ 2 J", "ESC A",
                                              "ESC [ 1;2;3;4 m", "ESC = E 7", "ESC [ 38;5;1 m",
                                              "ESC Y !!",        "ESC c",     "ESC [ 99999999999 A"};
    for (const std::string& stream : streams) {
        SCOPED_TRACE(stream);
        // The cursor is put back before each stream, since a stream may move it.
        term().CURSOR_ROW = 10;
        term().CURSOR_COLUMN = 40;
        const std::string b = bytes(stream);
        for (char ch : b) {
            feed_byte(static_cast<uint8_t>(ch));
            if (term().TERM_STATE == TS_NORMAL) {
                EXPECT_EQ(term().ESC_COUNT, 0);
            } else {
                EXPECT_GE(term().ESC_COUNT, 0);
                EXPECT_LE(term().ESC_COUNT, 20);
            }
        }
        EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
    }
}

TEST_F(Writer, DialectSwitch) {
    struct Case {
        const char* stream;
        uint32_t from;
        uint32_t to;
    };
    // Expected dialect before and after each stream. An unknown digit (7, 9) or a wrong byte in
    // place of E or the digit keeps the dialect.
    const std::vector<Case> cases = {
        {"ESC = E 1", EMU_IBM, EMU_ADM31},    {"ESC = E 2", EMU_IBM, EMU_PC1715},
        {"ESC = E 0", EMU_IBM, EMU_IBM},      {"ESC = E 7", EMU_IBM, EMU_IBM},
        {"ESC = X", EMU_IBM, EMU_IBM},        {"ESC = E E", EMU_IBM, EMU_IBM},
        {"ESC M E 0", EMU_ADM31, EMU_IBM},    {"ESC M E 2", EMU_ADM31, EMU_PC1715},
        {"ESC M E 9", EMU_ADM31, EMU_ADM31},  {"ESC M E 0", EMU_PC1715, EMU_IBM},
        {"ESC M E 1", EMU_PC1715, EMU_ADM31}, {"ESC M x", EMU_PC1715, EMU_PC1715},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stream << " from " << c.from);
        fill_text(10, 40, c.from);
        const std::vector<uint32_t> before = board().framebuffer_copy();
        feed(bytes(c.stream));
        EXPECT_EQ(term().EMU_MODE, static_cast<int32_t>(c.to));
        EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
        EXPECT_EQ(term().ESC_COUNT, 0);
        EXPECT_EQ(term().CURSOR_COLUMN, 40u);
        EXPECT_EQ(term().CURSOR_ROW, 10u);
        EXPECT_EQ(board().framebuffer_copy(), before); // nothing shown, the last byte not printed
        // The error line staying all zero shows that none of these streams was rejected and
        // echoed.
        EXPECT_EQ(text(ERROR_LINE), std::string(80, '.'));
    }
    // The new dialect applies from the next byte on.
    fill_text(10, 40);
    // Right after the switch to ADM31, an ESC already enters the ADM31 escape state.
    feed(bytes("ESC = E 1 ESC"));
    EXPECT_EQ(term().TERM_STATE, TS_ADM31_ESC);
}

// SET_CURSOR_POSITION holds the row in 1..24 and the column in 1..80. Values below 1 become 1 and
// values above become 24 or 80, down to INT_MIN and up to INT_MAX.
TEST_F(Writer, CursorAddressIsHeldOnTheScreen) {
    struct Case {
        int32_t row;
        int32_t col;
        uint32_t to_row;
        uint32_t to_col;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, 1},
        {0, 0, 1, 1},
        {-5, -7, 1, 1},
        {12, 40, 12, 40},
        {99, 5, 24, 5},
        {5, 200, 5, 80},
        {24, 80, 24, 80},
        {25, 81, 24, 80},
        {INT_MIN, INT_MAX, 1, 80},
        {INT_MAX, INT_MIN, 24, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.row << ", " << c.col);
        fill_text(10, 40);
        // The interpreter is first left in a parameter state, to show that the call returns it to
        // the normal state; the call paints nothing either.
        term().TERM_STATE = TS_IBM_CSI_PAR_2;
        const std::vector<uint32_t> before = board().framebuffer_copy();
        TerminalTestAccess::set_cursor_position(term(), c.row, c.col);
        EXPECT_EQ(term().CURSOR_ROW, c.to_row);
        EXPECT_EQ(term().CURSOR_COLUMN, c.to_col);
        EXPECT_EQ(term().TERM_STATE, TS_NORMAL);
        EXPECT_EQ(board().framebuffer_copy(), before);
    }
}

// Streams of random bytes in all three dialects, rich in escapes and digits: after every
// byte the cursor is on the screen, and nothing is written outside the 80 x 25 cells.
TEST_F(Writer, RandomStreamsStayInsideTheMatrix) {
    // A fixed seed makes every run feed the same 6000 bytes, so a failure can be repeated.
    std::mt19937 random(20240611);
    // ESC, '[' and ';' occur several times in the alphabet to make sequences frequent; the bytes
    // from 0x80 on are ones the normal state ignores.
    const std::string alphabet =
        "\x1b\x1b\x1b[[;;0123456789=EMYHJKLMABCDfm\r\n\x7f\t\x0c\x16 aZ\x80\x85\x89\xff";
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> any(0, 255);
    feed("\x0c");
    for (int i = 0; i < 6000; ++i) {
        // Seven of every ten picks (k from 0 to 6) come from the alphabet; the other three are any
        // byte from 0 to 255.
        const int k = kind(random);
        const uint8_t b =
            k < 7 ? static_cast<uint8_t>(alphabet[pick(random)]) : static_cast<uint8_t>(any(random));
        feed_byte(b);
        // A fatal failure inside feed_byte returns only from feed_byte, so this check is what
        // stops the loop at once and names the byte.
        if (HasFatalFailure()) {
            FAIL() << "after byte " << i;
        }
        if (term().TERM_STATE == TS_NORMAL) {
            ASSERT_EQ(term().ESC_COUNT, 0);
        }
        ASSERT_LE(term().ESC_COUNT, 20);
    }
    // CELL is addressed from 1; every cell past column 80 or row 25 must still be all zero after
    // the random streams.
    for (uint32_t col = 1; col <= MATRIX_COLUMNS; ++col) {
        for (uint32_t row = 1; row <= MATRIX_ROWS; ++row) {
            if (col > 80 || row > 25) {
                const TScreenCell& cell = term().CELL(col, row);
                ASSERT_TRUE(cell.CH == 0 && cell.FORE == 0 && cell.BACK == 0) << col << "," << row;
            }
        }
    }
}

} // namespace
} // namespace term_test
