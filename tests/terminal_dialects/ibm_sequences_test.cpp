// The IBM dialect: escape letters, control sequences with their parameters, the rejected
// sequences on the error line, and ESC Y.
#include <string>
#include <vector>

#include "terminal_dialects/dialect_screen.h"

namespace dialects {
namespace {

using IbmEscapeLetters = DialectScreen;

TEST_F(IbmEscapeLetters, ActAndEndTheSequence) {
    // Each letter acts once and returns to the normal state, which run() checks because the
    // default state is TS_NORMAL. A printed 'x' after the sequence proves it ended. Moves stop at
    // the screen edge without scrolling. ESC J blanks from the cursor to the end of the screen,
    // and ESC K to the end of the line. After ESC, a control byte is swallowed. A second ESC does
    // not open a new sequence, so "[2J" is printed in columns 10 to 12. The last two cases stop
    // inside a sequence and name the state that waits.
    const std::vector<Case> cases = {
        {.name = "ESC A on row 1 stays, the next byte is printed",
         .start = {1, 10},
         .input = "ESC A x",
         .cursor = {1, 11},
         .texts = {{1, 1, P(1, 1, 9) + "x" + P(1, 11)}}},
        {.name = "ESC A", .input = "ESC A", .cursor = {4, 10}, .texts = {{4, 1, P(4)}, {5, 1, P(5)}}},
        {.name = "ESC B", .input = "ESC B", .cursor = {6, 10}},
        {.name = "ESC B on row 24 does not scroll",
         .start = {24, 10},
         .input = "ESC B",
         .cursor = {24, 10},
         .texts = {{1, 1, P(1)}, {24, 1, P(24)}}},
        {.name = "ESC C", .input = "ESC C", .cursor = {5, 11}},
        {.name = "ESC C in column 80", .start = {5, 80}, .input = "ESC C", .cursor = {5, 80}},
        {.name = "ESC D", .input = "ESC D", .cursor = {5, 9}},
        {.name = "ESC D in column 1", .start = {5, 1}, .input = "ESC D", .cursor = {5, 1}},
        {.name = "ESC H", .input = "ESC H", .cursor = {1, 1}, .texts = {{1, 1, P(1)}}},
        {.name = "ESC J",
         .input = "ESC J",
         .texts = {{4, 1, P(4)}, {5, 1, P(5, 1, 9) + spaces(71)}},
         .blank_rows = rows(6, 24)},
        {.name = "ESC K", .input = "ESC K", .texts = {{5, 1, P(5, 1, 9) + spaces(71)}, {6, 1, P(6)}}},
        {.name = "ESC c clears, the next byte is printed",
         .input = "ESC c x",
         .cursor = {1, 2},
         .texts = {{1, 1, "x" + spaces(79)}},
         .blank_rows = rows(2, 24)},
        {.name = "ESC < keeps the dialect, the next byte is printed",
         .input = "ESC < x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x"}}},
        {.name = "ESC F then a normal byte", .input = "ESC F x", .cursor = {5, 11}, .texts = {{5, 10, "x"}}},
        {.name = "ESC G then a normal byte", .input = "ESC G x", .cursor = {5, 11}, .texts = {{5, 10, "x"}}},
        {.name = "ESC LF drops the LF", .input = "ESC LF", .cursor = {5, 10}, .texts = {{5, 1, P(5)}}},
        {.name = "ESC CR drops the CR", .input = "ESC CR", .cursor = {5, 10}},
        {.name = "ESC FF drops the form feed", .input = "ESC FF", .cursor = {5, 10}, .texts = {{1, 1, P(1)}}},
        {.name = "ESC ESC [ 2 J prints [2J",
         .input = "ESC ESC [ 2 J",
         .cursor = {5, 13},
         .texts = {{1, 1, P(1)}, {5, 1, P(5, 1, 9) + "[2J" + P(5, 13)}}},
        {.name = "an unknown letter is dropped silently",
         .input = "ESC Z x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x" + P(5, 11)}}},
        {.name = "a byte above 0x7F after ESC is dropped", .input = "ESC 0xC1 x", .cursor = {5, 11}},
        {.name = "ESC = waits for E", .input = "ESC =", .state = TS_CHANGE_MODE_ESC_M},
        {.name = "ESC [ waits for more", .input = "ESC [", .state = TS_IBM_CSI},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

using IbmControlSequences = DialectScreen;

TEST_F(IbmControlSequences, MoveTheCursor) {
    // H and f take row;col, default to home with no parameters, and hold 0 and too-large values on
    // the screen. A parameter wraps modulo 2^32, and a value of 2^31 or more acts as negative, so
    // a row of 2^31 is held on row 1. A count of 2^32 - 1 moves one step the other way: A goes
    // down to row 6 and D right to column 11. Ten times 2^32 wraps to 0, and a count of 0 leaves
    // the cursor where it is.
    const std::vector<Case> cases = {
        {.name = "ESC [ H", .input = "ESC [ H", .cursor = {1, 1}},
        {.name = "ESC [ f", .input = "ESC [ f", .cursor = {1, 1}},
        {.name = "ESC [ 12;40 H", .input = "ESC [ 12;40 H", .cursor = {12, 40}},
        {.name = "ESC [ 0;0 f", .input = "ESC [ 0;0 f", .cursor = {1, 1}},
        {.name = "ESC [ 30;100 H", .input = "ESC [ 30;100 H", .cursor = {24, 80}},
        {.name = "ESC [ 5; H: an empty column is 0", .input = "ESC [ 5; H", .cursor = {5, 1}},
        {.name = "ESC [ 24;80 f", .input = "ESC [ 24;80 f", .cursor = {24, 80}},
        {.name = "a row of 2^31 arrives negative", .input = "ESC [ 2147483648;5 H", .cursor = {1, 5}},
        {.name = "a row of 2^32 - 1 arrives negative", .input = "ESC [ 4294967295;5 H", .cursor = {1, 5}},
        {.name = "a row of 2^32 + 5 wraps to 5", .input = "ESC [ 4294967301;7 f", .cursor = {5, 7}},
        {.name = "a column of 2^32 - 1 arrives negative", .input = "ESC [ 3;4294967295 H", .cursor = {3, 1}},
        {.name = "ESC [ 3 A", .input = "ESC [ 3 A", .cursor = {2, 10}},
        {.name = "ESC [ 0 A stays", .input = "ESC [ 0 A", .cursor = {5, 10}},
        {.name = "ESC [ 400 A stops on row 1", .input = "ESC [ 400 A", .cursor = {1, 10}},
        {.name = "2^32 + 1 acts as 1", .input = "ESC [ 4294967297 A", .cursor = {4, 10}},
        {.name = "2^32 - 1 moves up as -1", .input = "ESC [ 4294967295 A", .cursor = {6, 10}},
        {.name = "ESC [ 2 B", .input = "ESC [ 2 B", .cursor = {7, 10}},
        {.name = "ESC [ 2147483647 B", .input = "ESC [ 2147483647 B", .cursor = {24, 10}},
        {.name = "ten times 2^32 wraps to 0", .input = "ESC [ 42949672960 B", .cursor = {5, 10}},
        {.name = "ESC [ 5 C", .input = "ESC [ 5 C", .cursor = {5, 15}},
        {.name = "ESC [ 2147483647 C", .input = "ESC [ 2147483647 C", .cursor = {5, 80}},
        {.name = "ESC [ 4 D", .input = "ESC [ 4 D", .cursor = {5, 6}},
        {.name = "ESC [ 0 D stays", .input = "ESC [ 0 D", .cursor = {5, 10}},
        {.name = "ESC [ 4294967295 D moves right", .input = "ESC [ 4294967295 D", .cursor = {5, 11}},
        {.name = "leading zeros", .input = "ESC [ 0007;0012 H", .cursor = {7, 12}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST_F(IbmControlSequences, EraseParts) {
    // Codes 0 and the empty code erase from the cursor, column 10 included, to the end. Code 1
    // erases from the start through the cursor, so columns 1 to 10 of row 5 become spaces. Code 2
    // erases everything: 2 J also homes the cursor, and 2 K moves it to column 1. Code 3 changes
    // nothing, and so does 2^32 + 3 after wrapping.
    const std::vector<Case> cases = {
        {.name = "ESC [ J",
         .input = "ESC [ J",
         .texts = {{4, 1, P(4)}, {5, 1, P(5, 1, 9) + spaces(71)}},
         .blank_rows = rows(6, 24)},
        {.name = "ESC [ 0 J",
         .input = "ESC [ 0 J",
         .texts = {{4, 1, P(4)}, {5, 1, P(5, 1, 9) + spaces(71)}},
         .blank_rows = rows(6, 24)},
        {.name = "ESC [ 1 J",
         .input = "ESC [ 1 J",
         .texts = {{5, 1, spaces(10) + P(5, 11)}, {6, 1, P(6)}},
         .blank_rows = rows(1, 4)},
        {.name = "ESC [ 2 J clears and homes",
         .input = "ESC [ 2 J",
         .cursor = {1, 1},
         .blank_rows = rows(1, 24)},
        {.name = "ESC [ 3 J changes nothing",
         .input = "ESC [ 3 J",
         .texts = {{1, 1, P(1)}, {5, 1, P(5)}, {24, 1, P(24)}}},
        {.name = "ESC [ 4294967299 J (3) changes nothing",
         .input = "ESC [ 4294967299 J",
         .texts = {{5, 1, P(5)}}},
        {.name = "ESC [ K", .input = "ESC [ K", .texts = {{5, 1, P(5, 1, 9) + spaces(71)}, {6, 1, P(6)}}},
        {.name = "ESC [ 0 K", .input = "ESC [ 0 K", .texts = {{5, 1, P(5, 1, 9) + spaces(71)}}},
        {.name = "ESC [ 1 K", .input = "ESC [ 1 K", .texts = {{4, 1, P(4)}, {5, 1, spaces(10) + P(5, 11)}}},
        {.name = "ESC [ 2 K blanks the row, column 1",
         .input = "ESC [ 2 K",
         .cursor = {5, 1},
         .texts = {{4, 1, P(4)}, {6, 1, P(6)}},
         .blank_rows = {5}},
        {.name = "ESC [ 3 K changes nothing", .input = "ESC [ 3 K", .texts = {{5, 1, P(5)}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST_F(IbmControlSequences, InsertAndDeleteLines) {
    // L pushes rows from the cursor row down and blanks the rows it opens, while the bottom rows
    // are lost. M pulls the rows below up and blanks the bottom. For 1 L, row 6 holds the old row
    // 5 and row 24 the old row 23. For 2 M, row 5 holds the old row 7 and row 22 the old row 24. A
    // count of exactly 2^31 still clears rows 5 to 24, 2^31 + 1 changes nothing, and 2^32 wraps to
    // 0.
    const std::vector<Case> cases = {
        {.name = "ESC [ 0 L changes nothing", .input = "ESC [ 0 L", .texts = {{5, 1, P(5)}, {24, 1, P(24)}}},
        {.name = "ESC [ 0 M changes nothing", .input = "ESC [ 0 M", .texts = {{5, 1, P(5)}, {24, 1, P(24)}}},
        {.name = "ESC [ 1 L",
         .input = "ESC [ 1 L",
         .texts = {{4, 1, P(4)}, {6, 1, P(5)}, {24, 1, P(23)}},
         .blank_rows = {5}},
        {.name = "ESC [ 3 L on row 23 loses rows 23 and 24",
         .start = {23, 10},
         .input = "ESC [ 3 L",
         .cursor = {23, 10},
         .texts = {{22, 1, P(22)}},
         .blank_rows = {23, 24}},
        {.name = "ESC [ 2 M",
         .input = "ESC [ 2 M",
         .texts = {{4, 1, P(4)}, {5, 1, P(7)}, {22, 1, P(24)}},
         .blank_rows = {23, 24}},
        {.name = "ESC [ 99 M on row 1",
         .start = {1, 1},
         .input = "ESC [ 99 M",
         .cursor = {1, 1},
         .blank_rows = rows(1, 24)},
        {.name = "a count of 2^31 still repeats",
         .input = "ESC [ 2147483648 L",
         .texts = {{4, 1, P(4)}},
         .blank_rows = rows(5, 24)},
        {.name = "a count above 2^31 repeats nothing",
         .input = "ESC [ 2147483649 L",
         .texts = {{5, 1, P(5)}, {24, 1, P(24)}}},
        {.name = "a count of 2^31 deletes",
         .input = "ESC [ 2147483648 M",
         .texts = {{4, 1, P(4)}},
         .blank_rows = rows(5, 24)},
        {.name = "2^32 wraps to 0", .input = "ESC [ 4294967296 M", .texts = {{5, 1, P(5)}, {24, 1, P(24)}}},
        {.name = "2^32 + 2 acts as 2",
         .input = "ESC [ 4294967298 L",
         .texts = {{7, 1, P(5)}, {24, 1, P(22)}},
         .blank_rows = {5, 6}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

using IbmRejectedSequences = DialectScreen;

// A rejected sequence is shown as ESC and its bytes on the line below the text area, in
// columns 1 to 20 blanked first; the cursor stays; later bytes are handled afresh.
TEST_F(IbmRejectedSequences, AreEchoedOnTheErrorLine) {
    // run_bytes() pads the expected echo to 20 characters with spaces, so columns after the echo
    // up to 20 must be blank. The byte that rejects a sequence is echoed, but what follows it is
    // handled as normal input: "25l" and "0;0m" are printed from column 10. A control byte or an
    // ESC ends the sequence unechoed, and the ESC opens nothing. In the last case the kept bytes
    // are '[' and 19 digits after the ESC, and the rest is not printed, since the cursor stays.
    const std::vector<Case> cases = {
        {.name = "ESC [ 5 H: one parameter is not enough",
         .input = "ESC [ 5 H",
         .texts = {{5, 1, P(5)}},
         .error = "ESC[5H"},
        {.name = "ESC [ 5 f", .input = "ESC [ 5 f", .error = "ESC[5f"},
        {.name = "ESC [ A: a count is needed", .input = "ESC [ A", .error = "ESC[A"},
        {.name = "ESC [ L", .input = "ESC [ L", .error = "ESC[L"},
        {.name = "ESC [ ? 25 l prints 25l",
         .input = "ESC [ ? 25 l",
         .cursor = {5, 13},
         .texts = {{5, 1, P(5, 1, 9) + "25l" + P(5, 13)}},
         .error = "ESC[?"},
        {.name = "ESC [ ; : the first parameter may not be empty", .input = "ESC [ ;", .error = "ESC[;"},
        {.name = "ESC [ 1;31 m: two attributes", .input = "ESC [ 1;31 m", .error = "ESC[1;31m"},
        {.name = "ESC [ 38;2;255;0;0 m stops at the third ;",
         .input = "ESC [ 38;2;255;0;0 m",
         .cursor = {5, 14},
         .texts = {{5, 10, "0;0m"}},
         .error = "ESC[38;2;255;"},
        {.name = "ESC [ 5;6 X", .input = "ESC [ 5;6 X", .error = "ESC[5;6X"},
        {.name = "ESC [ 1;2;3 m: three parameters that are no colour",
         .input = "ESC [ 1;2;3 m",
         .error = "ESC[1;2;3m"},
        {.name = "ESC [ 38;5;1 H", .input = "ESC [ 38;5;1 H", .error = "ESC[38;5;1H"},
        {.name = "a control byte inside", .input = "ESC [ 1 0x07", .error = "ESC[1"},
        {.name = "an ESC that rejects opens no sequence",
         .input = "ESC [ 5 ESC A",
         .cursor = {5, 11},
         .texts = {{5, 10, "A"}},
         .error = "ESC[5"},
        {.name = "only the first 20 bytes are kept",
         .input = "ESC [ 12345678901234567890123 X",
         .error = "ESC[1234567890123456789"},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST_F(IbmRejectedSequences, LeaveTheColoursAndTheScreen) {
    // Before colours different from prepare()'s black on white let the test see whether a rejected
    // attribute changed them.
    prepare(EMU_IBM, {5, 10});
    term().FORE_COLOR = 0xFF111111;
    term().BACK_COLOR = 0xFF222222;
    // Both sequences are rejected: one has two attributes, the other three parameters that are no
    // palette selection.
    feed(bytes("ESC [ 1;31 m ESC [ 1;2;3 m"));
    EXPECT_EQ(term().FORE_COLOR, 0xFF111111u);
    EXPECT_EQ(term().BACK_COLOR, 0xFF222222u);
    for (uint32_t row = 1; row <= 24; ++row) {
        EXPECT_EQ(row_text(row), pattern_row(row));
    }
    // The echo is drawn in the current colours.
    EXPECT_EQ(term().CELL(1, ERROR_LINE).FORE, 0xFF111111u);
    EXPECT_EQ(term().CELL(1, ERROR_LINE).BACK, 0xFF222222u);
}

using IbmDirectCursorAddress = DialectScreen;

// ESC Y row column: 0x20 plus the row or column counted from 0, as on a VT52.
TEST_F(IbmDirectCursorAddress, PlacesTheCursor) {
    // A byte b gives b - 0x20 + 1: 0x2B and 0x47 give row 12, column 40, and '8' gives row 25,
    // held on row 24. '%' and '0' give row 6, column 17, so the 'x' that follows lands there. A
    // control byte as row or column ends the sequence without moving the cursor, and that byte is
    // dropped too: CR does not go to column 1, and LF leaves row 6 alone. An ESC as column is
    // dropped, so the '[' after it is printed.
    const std::vector<Case> cases = {
        {.name = "ESC Y SP SP is home", .input = "ESC Y SP SP", .cursor = {1, 1}},
        {.name = "row 12, column 40", .input = "ESC Y 0x2B 0x47", .cursor = {12, 40}},
        {.name = "row 24, column 80", .input = "ESC Y 0x37 0x6F", .cursor = {24, 80}},
        {.name = "row 2, column 2", .input = "ESC Y !!", .cursor = {2, 2}},
        {.name = "out of range is held on the screen", .input = "ESC Y 0x7F 0x7F", .cursor = {24, 80}},
        {.name = "0xFF 0xFF is held on the screen", .input = "ESC Y 0xFF 0xFF", .cursor = {24, 80}},
        {.name = "row 25 is held on row 24", .input = "ESC Y 8 SP", .cursor = {24, 1}},
        {.name = "the sequence ends after two bytes",
         .input = "ESC Y % 0x30 x",
         .cursor = {6, 18},
         .texts = {{6, 17, "x"}}},
        {.name = "a control byte as row ends it without a move",
         .input = "ESC Y CR x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x"}}},
        {.name = "a control byte as column ends it without a move",
         .input = "ESC Y % LF x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x"}, {6, 1, P(6)}}},
        {.name = "an ESC as column is dropped",
         .input = "ESC Y % ESC [",
         .cursor = {5, 11},
         .texts = {{5, 10, "["}}},
        {.name = "after the row byte it waits", .input = "ESC Y %", .state = TS_IBM_ESC_Y},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

} // namespace
} // namespace dialects
