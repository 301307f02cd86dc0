// The ADM31 and PC1715 dialects with their direct cursor addresses, and the change of dialect.
#include <string>
#include <vector>

#include "terminal_dialects/dialect_screen.h"

namespace dialects {
namespace {

using Adm31 = DialectScreen;

// ESC = row column, each byte 0x20 plus the row or column counted from 1; 0 is raised to 1.
TEST_F(Adm31, DirectCursorAddress) {
    // Row and column are the byte minus 0x20. For example, 0x37 is 55 - 32 = 23, 0x6F is 111 - 32
    // = 79, and 0x25 0x30 is row 5, column 16. 0x20 gives 0, which is raised to 1, and 0x7F (95)
    // or 0xFF (223) is held at row 24 and column 80. A CR in either place is dropped and ends the
    // address without moving the cursor, so the x after it prints where the cursor stood.
    const std::vector<Case> cases = {
        {.name = "0x20 0x20 is row 1, column 1",
         .mode = EMU_ADM31,
         .input = "ESC = 0x20 0x20",
         .cursor = {1, 1}},
        {.name = "0x21 0x21 is row 1, column 1",
         .mode = EMU_ADM31,
         .input = "ESC = 0x21 0x21",
         .cursor = {1, 1}},
        {.name = "0x22 0x22 is row 2, column 2",
         .mode = EMU_ADM31,
         .input = "ESC = 0x22 0x22",
         .cursor = {2, 2}},
        {.name = "0x37 0x6F is row 23, column 79",
         .mode = EMU_ADM31,
         .input = "ESC = 0x37 0x6F",
         .cursor = {23, 79}},
        {.name = "0x38 0x70 is row 24, column 80",
         .mode = EMU_ADM31,
         .input = "ESC = 0x38 0x70",
         .cursor = {24, 80}},
        {.name = "0x7F 0x7F is held on row 24, column 80",
         .mode = EMU_ADM31,
         .input = "ESC = 0x7F 0x7F",
         .cursor = {24, 80}},
        {.name = "0xFF 0xFF is held as well",
         .mode = EMU_ADM31,
         .input = "ESC = 0xFF 0xFF",
         .cursor = {24, 80}},
        {.name = "a CR as row is dropped and ends the address",
         .mode = EMU_ADM31,
         .input = "ESC = CR x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x"}}},
        {.name = "a CR as column is dropped and ends the address",
         .mode = EMU_ADM31,
         .input = "ESC = 0x25 CR x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x"}}},
        {.name = "the address ends with the column byte",
         .mode = EMU_ADM31,
         .input = "ESC = 0x25 0x30 x",
         .cursor = {5, 17},
         .texts = {{5, 16, "x"}}},
        {.name = "after the row byte it waits",
         .mode = EMU_ADM31,
         .input = "ESC = 0x25",
         .state = TS_ADM31_ESC_PAR_SPALTE},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// In ADM31 a byte after ESC that names no command is carried out or printed as in the normal
// state: ESC A prints A, ESC CR returns to column 1 and ESC DEL deletes backwards. 0x1A, 0x1E and
// 0x80 do nothing.
TEST_F(Adm31, BytesAfterEsc) {
    // ESC (, ESC ) and ESC ESC return to the ESC state, so the next byte is read as if it followed
    // ESC. Upper and lower case T and Y act alike, erasing from the cursor to the end of the line
    // or of the screen. ESC [ starts no control sequence here, so '[', '2' and 'J' print at
    // columns 10 to 12.
    const std::vector<Case> cases = {
        {.name = "ESC A prints A",
         .mode = EMU_ADM31,
         .input = "ESC A",
         .cursor = {5, 11},
         .texts = {{5, 1, P(5, 1, 9) + "A" + P(5, 11)}}},
        {.name = "ESC CR carries out the CR", .mode = EMU_ADM31, .input = "ESC CR", .cursor = {5, 1}},
        {.name = "ESC LF carries out the LF", .mode = EMU_ADM31, .input = "ESC LF", .cursor = {6, 10}},
        {.name = "ESC FF clears",
         .mode = EMU_ADM31,
         .input = "ESC FF",
         .cursor = {1, 1},
         .blank_rows = rows(1, 24)},
        {.name = "ESC 0x01 homes", .mode = EMU_ADM31, .input = "ESC 0x01", .cursor = {1, 1}},
        {.name = "ESC 0x1A is ignored", .mode = EMU_ADM31, .input = "ESC 0x1A", .texts = {{5, 1, P(5)}}},
        {.name = "ESC 0x1E is ignored", .mode = EMU_ADM31, .input = "ESC 0x1E x", .cursor = {5, 11}},
        {.name = "ESC 0x80 does nothing", .mode = EMU_ADM31, .input = "ESC 0x80", .texts = {{5, 1, P(5)}}},
        {.name = "ESC DEL deletes backwards",
         .mode = EMU_ADM31,
         .input = "ESC DEL",
         .cursor = {5, 9},
         .texts = {{5, 1, P(5, 1, 8) + " " + P(5, 10)}}},
        {.name = "ESC * clears",
         .mode = EMU_ADM31,
         .input = "ESC *",
         .cursor = {1, 1},
         .blank_rows = rows(1, 24)},
        {.name = "ESC : clears",
         .mode = EMU_ADM31,
         .input = "ESC :",
         .cursor = {1, 1},
         .blank_rows = rows(1, 24)},
        {.name = "ESC E is a line feed",
         .mode = EMU_ADM31,
         .input = "ESC E",
         .cursor = {6, 10},
         .texts = {{5, 1, P(5)}, {6, 1, P(6)}}},
        {.name = "ESC E on row 24 scrolls",
         .mode = EMU_ADM31,
         .start = {24, 10},
         .input = "ESC E",
         .cursor = {24, 1},
         .texts = {{1, 1, P(2)}, {23, 1, P(24)}},
         .blank_rows = {24}},
        {.name = "ESC G drops the attribute byte",
         .mode = EMU_ADM31,
         .input = "ESC G 1 x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x" + P(5, 11)}}},
        {.name = "ESC G waits for its byte", .mode = EMU_ADM31, .input = "ESC G", .state = TS_ADM31_ESC_G},
        {.name = "ESC Q inserts a blank",
         .mode = EMU_ADM31,
         .input = "ESC Q",
         .texts = {{5, 1, P(5, 1, 9) + " " + P(5, 10, 70)}}},
        {.name = "ESC R blanks the row, column 1, nothing moves up",
         .mode = EMU_ADM31,
         .input = "ESC R",
         .cursor = {5, 1},
         .texts = {{4, 1, P(4)}, {6, 1, P(6)}},
         .blank_rows = {5}},
        {.name = "ESC T", .mode = EMU_ADM31, .input = "ESC T", .texts = {{5, 1, P(5, 1, 9) + spaces(71)}}},
        {.name = "ESC t", .mode = EMU_ADM31, .input = "ESC t", .texts = {{5, 1, P(5, 1, 9) + spaces(71)}}},
        {.name = "ESC W deletes a character",
         .mode = EMU_ADM31,
         .input = "ESC W",
         .texts = {{5, 1, P(5, 1, 9) + P(5, 11) + " "}}},
        {.name = "ESC Y",
         .mode = EMU_ADM31,
         .input = "ESC Y",
         .texts = {{4, 1, P(4)}, {5, 1, P(5, 1, 9) + spaces(71)}},
         .blank_rows = rows(6, 24)},
        {.name = "ESC y",
         .mode = EMU_ADM31,
         .input = "ESC y",
         .texts = {{5, 1, P(5, 1, 9) + spaces(71)}},
         .blank_rows = rows(6, 24)},
        {.name = "ESC ( waits for a byte after ESC",
         .mode = EMU_ADM31,
         .input = "ESC (",
         .state = TS_ADM31_ESC},
        {.name = "ESC ) waits for a byte after ESC",
         .mode = EMU_ADM31,
         .input = "ESC )",
         .state = TS_ADM31_ESC},
        {.name = "ESC ) x prints x",
         .mode = EMU_ADM31,
         .input = "ESC ) x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x"}}},
        {.name = "ESC ( T erases to the end of the line",
         .mode = EMU_ADM31,
         .input = "ESC ( T",
         .texts = {{5, 1, P(5, 1, 9) + spaces(71)}}},
        {.name = "ESC ESC * clears",
         .mode = EMU_ADM31,
         .input = "ESC ESC *",
         .cursor = {1, 1},
         .blank_rows = rows(1, 24)},
        {.name = "ESC [ prints [ (no control sequences)",
         .mode = EMU_ADM31,
         .input = "ESC [ 2 J",
         .cursor = {5, 13},
         .texts = {{5, 10, "[2J"}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// ESC G consumes one attribute byte. Neither the 4 nor the 0 changes the colours or prints
// anything, so row 5 keeps its pattern.
TEST_F(Adm31, AttributeByteLeavesTheColours) {
    prepare(EMU_ADM31, {5, 10});
    term().FORE_COLOR = 0xFF111111;
    term().BACK_COLOR = 0xFF222222;
    feed(bytes("ESC G 4 ESC G 0"));
    EXPECT_EQ(term().FORE_COLOR, 0xFF111111u);
    EXPECT_EQ(term().BACK_COLOR, 0xFF222222u);
    EXPECT_EQ(row_text(5), pattern_row(5));
}

using Pc1715 = DialectScreen;

// ESC row column, each byte 0x80 plus the row or column; only 0x80..0x89 start an address.
TEST_F(Pc1715, DirectCursorAddress) {
    // Row and column are the byte minus 0x80: 0x85 0x8A is 5 and 10, 0x80 gives 0 raised to 1,
    // 0xD0 is exactly 80, and 0xFF (127) is held at 80. Only 0x80 to 0x89 are taken as rows, so
    // 0x8A is dropped along with the byte after it. A column byte below 0x80 is dropped and ends
    // the address, so the x that follows prints at the cursor.
    const std::vector<Case> cases = {
        {.name = "0x85 0x8A is row 5, column 10",
         .mode = EMU_PC1715,
         .start = {1, 1},
         .input = "ESC 0x85 0x8A",
         .cursor = {5, 10}},
        {.name = "0x80 0x80 is row 1, column 1",
         .mode = EMU_PC1715,
         .input = "ESC 0x80 0x80",
         .cursor = {1, 1}},
        {.name = "0x81 0x81 is row 1, column 1",
         .mode = EMU_PC1715,
         .input = "ESC 0x81 0x81",
         .cursor = {1, 1}},
        {.name = "0x89 0xFF is row 9, column 80",
         .mode = EMU_PC1715,
         .input = "ESC 0x89 0xFF",
         .cursor = {9, 80}},
        {.name = "0x83 0xD0 is row 3, column 80",
         .mode = EMU_PC1715,
         .input = "ESC 0x83 0xD0",
         .cursor = {3, 80}},
        {.name = "0x8A is no row: dropped, the next byte is ignored",
         .mode = EMU_PC1715,
         .start = {3, 3},
         .input = "ESC 0x8A 0x85",
         .cursor = {3, 3},
         .texts = {{3, 1, P(3)}}},
        {.name = "a column byte below 0x80 is dropped",
         .mode = EMU_PC1715,
         .input = "ESC 0x85 A x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x" + P(5, 11)}}},
        {.name = "after the row byte it waits",
         .mode = EMU_PC1715,
         .input = "ESC 0x85",
         .state = TS_PC1715_ESC_ZEILE},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// In PC1715 any other byte after ESC is dropped instead of carried out. ESC CR leaves the cursor
// on column 10 and ESC FF clears nothing. The '[' of ESC [ 2 J vanishes so only "2J" prints, and
// ESC = is no address, so the two 0x25 bytes print as "%%".
TEST_F(Pc1715, OtherBytesAfterEscAreDropped) {
    const std::vector<Case> cases = {
        {.name = "ESC A", .mode = EMU_PC1715, .input = "ESC A", .texts = {{5, 1, P(5)}}},
        {.name = "ESC CR", .mode = EMU_PC1715, .input = "ESC CR", .cursor = {5, 10}},
        {.name = "ESC ESC drops the second ESC",
         .mode = EMU_PC1715,
         .input = "ESC ESC x",
         .cursor = {5, 11},
         .texts = {{5, 10, "x"}}},
        {.name = "ESC FF", .mode = EMU_PC1715, .input = "ESC FF", .texts = {{1, 1, P(1)}}},
        {.name = "ESC [ 2 J prints 2J",
         .mode = EMU_PC1715,
         .input = "ESC [ 2 J",
         .cursor = {5, 12},
         .texts = {{5, 10, "2J"}}},
        {.name = "ESC = is no address here",
         .mode = EMU_PC1715,
         .input = "ESC = 0x25 0x25",
         .cursor = {5, 12},
         .texts = {{5, 10, "%%"}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// A dialect change case: the stream, the dialect it is fed in, and the dialect expected
// afterwards.
struct ModeCase {
    const char* name;
    uint32_t from;
    std::string input;
    uint32_t to;
};

using ModeChange = DialectScreen;

// ESC = E d (IBM) and ESC M E d (ADM31, PC1715) switch the dialect and show nothing.
TEST_F(ModeChange, SwitchesTheDialect) {
    // IBM switches with ESC = E and a digit, the other two dialects with ESC M E and a digit. 0, 1
    // and 2 select IBM, ADM31 and PC1715, any other digit or byte keeps the current dialect, and
    // ESC M in IBM changes nothing.
    const std::vector<ModeCase> cases = {
        {"ESC = E 1", EMU_IBM, "ESC = E 1", EMU_ADM31},
        {"ESC = E 2", EMU_IBM, "ESC = E 2", EMU_PC1715},
        {"ESC = E 0", EMU_IBM, "ESC = E 0", EMU_IBM},
        {"ESC = E 7 keeps the dialect", EMU_IBM, "ESC = E 7", EMU_IBM},
        {"ESC = X: the X is not printed", EMU_IBM, "ESC = X", EMU_IBM},
        {"ESC M E 0 from ADM31", EMU_ADM31, "ESC M E 0", EMU_IBM},
        {"ESC M E 2 from ADM31", EMU_ADM31, "ESC M E 2", EMU_PC1715},
        {"ESC M E 1 from PC1715", EMU_PC1715, "ESC M E 1", EMU_ADM31},
        {"ESC M E 0 from PC1715", EMU_PC1715, "ESC M E 0", EMU_IBM},
        {"ESC M E 2 from PC1715", EMU_PC1715, "ESC M E 2", EMU_PC1715},
        {"ESC M in IBM is no mode change", EMU_IBM, "ESC M E 1", EMU_IBM},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts in its own dialect at row 5, column 10.
        prepare(c.from, {5, 10});
        feed(bytes(c.input));
        EXPECT_EQ(term().EMU_MODE, static_cast<int32_t>(c.to));
        // After the stream the interpreter is back in the normal state, and no echo was written to
        // the error line.
        expect_clean_normal_state();
        EXPECT_TRUE(error_line_untouched());
    }
}

// The byte after a change is read by the new dialect. ESC A prints A in ADM31, is dropped in
// PC1715 and moves up in IBM, and after PC1715 to IBM, ESC [ 5 H is rejected and echoed as
// "ESC[5H".
TEST_F(ModeChange, ShowsNothingAndTheNextByteBelongsToTheNewDialect) {
    // In ADM31, ESC = E 1 is a cursor address, not a change. E is 0x45 - 0x20 = 37, held at row
    // 24, and '1' is 0x31 - 0x20 = 17.
    const std::vector<Case> cases = {
        {.name = "IBM to ADM31: ESC A prints A",
         .input = "ESC = E 1 ESC A",
         .cursor = {5, 11},
         .texts = {{5, 1, P(5, 1, 9) + "A" + P(5, 11)}}},
        {.name = "IBM to PC1715: ESC 0x82 0x83 addresses",
         .input = "ESC = E 2 ESC 0x82 0x83",
         .cursor = {2, 3}},
        {.name = "ESC = E 7 leaves IBM: ESC A moves up",
         .input = "ESC = E 7 ESC A",
         .cursor = {4, 10},
         .texts = {{5, 1, P(5)}}},
        {.name = "ESC = X y prints only y",
         .input = "ESC = X y",
         .cursor = {5, 11},
         .texts = {{5, 1, P(5, 1, 9) + "y" + P(5, 11)}}},
        {.name = "ADM31 to IBM: ESC [ 3;4 H addresses",
         .mode = EMU_ADM31,
         .input = "ESC M E 0 ESC [ 3;4 H",
         .cursor = {3, 4}},
        {.name = "ADM31 to PC1715: ESC A is dropped",
         .mode = EMU_ADM31,
         .input = "ESC M E 2 ESC A",
         .texts = {{5, 1, P(5)}}},
        {.name = "PC1715 to IBM: ESC [ 5 H is rejected",
         .mode = EMU_PC1715,
         .input = "ESC M E 0 ESC [ 5 H",
         .error = "ESC[5H"},
        {.name = "a change keeps the colours and the cursor", .mode = EMU_PC1715, .input = "ESC M E 1"},
        {.name = "ESC = E 1 in ADM31 is a cursor address: row 37 held on 24, column 17",
         .mode = EMU_ADM31,
         .input = "ESC = E 1",
         .cursor = {24, 17}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

} // namespace
} // namespace dialects
