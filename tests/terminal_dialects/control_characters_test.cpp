// The control characters of the normal state act the same in all three dialects.
#include <string>
#include <vector>

#include "terminal_dialects/dialect_screen.h"

namespace dialects {
namespace {

using ControlCharacters = DialectScreen;

TEST_F(ControlCharacters, ActTheSameInEveryDialect) {
    // Every case starts from the pattern screen at row 5, column 10, so cursor targets are
    // relative to that point. LF scrolls and goes to column 1 only on row 24, while 0x18 on row 24
    // stays put. DEL at column 10 blanks column 9 and moves there. 0x16 blanks columns 10 to 80. A
    // character printed in column 80 moves the cursor straight to row 6, column 1.
    const std::vector<Case> table = {
        {.name = "0x01 homes", .input = "0x01", .cursor = {1, 1}},
        {.name = "0x04 moves right", .input = "0x04", .cursor = {5, 11}},
        {.name = "0x05 moves up", .input = "0x05", .cursor = {4, 10}},
        {.name = "0x07 does nothing", .input = "0x07", .cursor = {5, 10}, .texts = {{5, 1, P(5)}}},
        {.name = "0x08 is ignored", .input = "BS", .cursor = {5, 10}, .texts = {{5, 1, P(5)}}},
        {.name = "0x09 goes to the next multiple of 8", .input = "TAB", .cursor = {5, 16}},
        {.name = "0x0A moves down, column kept", .input = "LF", .cursor = {6, 10}},
        {.name = "0x0A on row 24 scrolls, column 1",
         .start = {24, 10},
         .input = "LF",
         .cursor = {24, 1},
         .texts = {{1, 1, P(2)}},
         .blank_rows = {24}},
        {.name = "0x0C clears the screen", .input = "FF", .cursor = {1, 1}, .blank_rows = rows(1, 24)},
        {.name = "0x0D goes to column 1", .input = "CR", .cursor = {5, 1}, .texts = {{5, 1, P(5)}}},
        {.name = "0x13 moves left", .input = "0x13", .cursor = {5, 9}},
        {.name = "0x16 erases to the end of the line",
         .input = "0x16",
         .texts = {{5, 1, P(5, 1, 9) + std::string(71, ' ')}, {6, 1, P(6)}}},
        {.name = "0x18 moves down, no scroll",
         .start = {24, 10},
         .input = "0x18",
         .cursor = {24, 10},
         .texts = {{24, 1, P(24)}}},
        {.name = "0x7F deletes to the left",
         .input = "DEL",
         .cursor = {5, 9},
         .texts = {{5, 1, P(5, 1, 8) + " " + P(5, 10)}}},
        {.name = "0x00, 0x1A, 0x1E and 0x80 are ignored",
         .input = "0x00 0x1A 0x1E 0x80 0xFF",
         .cursor = {5, 10},
         .texts = {{5, 1, P(5)}}},
        {.name = "a character in column 80 wraps at once",
         .start = {5, 80},
         .input = "x",
         .cursor = {6, 1},
         .texts = {{5, 80, "x"}}},
    };
    for (uint32_t mode : {EMU_IBM, EMU_ADM31, EMU_PC1715}) {
        SCOPED_TRACE("dialect " + std::to_string(mode));
        // The case is taken by copy, so setting its mode leaves the shared table unchanged for the
        // next dialect.
        for (Case c : table) {
            c.mode = mode;
            run(c);
        }
    }
}

} // namespace
} // namespace dialects
