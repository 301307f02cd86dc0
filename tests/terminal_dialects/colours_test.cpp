// Display attributes (ESC [ n m) and the 256-colour palette (ESC [ 38;5;n m, ESC [ 48;5;n m).
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "terminal_dialects/dialect_screen.h"

namespace dialects {
namespace {

// prepare() leaves black on white, and run_colours then writes these two values over it, so a code
// that resets to kBlack and kWhite can be told apart from one that leaves the colours alone.
constexpr uint32_t kBefore_fore = 0xFF111111; // colours before each case: none a code sets
constexpr uint32_t kBefore_back = 0xFF222222;
// Every real expectation carries alpha 0xFF, so 0 can never be mistaken for a colour a code
// produces.
constexpr uint32_t kSame = 0; // "unchanged" in the tables below

constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kGrey = 0xFF808080;
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kYellow = 0xFFFFFF00;
constexpr uint32_t kBlue = 0xFF0000FF;
constexpr uint32_t kMagenta = 0xFFFF00FF;
constexpr uint32_t kCyan = 0xFF00FFFF;

// One attribute script with its expected result. A colour left at kSame means the value set before
// the case must survive. An empty error means the error line must stay untouched; otherwise only
// the first error.size() characters of the error line are compared. So {"ESC [ 2 m"} expects no
// change and no echo.
struct ColourCase {
    std::string input;
    uint32_t fore = kSame;
    uint32_t back = kSame;
    std::string error{};
};

class Colours : public DialectScreen {
  protected:
    // Each case starts from a fresh pattern screen with the cursor at row 5, column 10. The before
    // colours are then set, the bytes are fed, and the colours, the error line, the screen, the
    // cursor and the interpreter state are checked.
    void run_colours(const ColourCase& c) {
        SCOPED_TRACE(c.input);
        prepare(EMU_IBM, {5, 10});
        term().FORE_COLOR = kBefore_fore;
        term().BACK_COLOR = kBefore_back;
        feed(bytes(c.input));
        // kSame resolves to the before value, so the expectation becomes either the value the code
        // should set or the value that was there. The hex output only formats the failure message.
        EXPECT_EQ(term().FORE_COLOR, c.fore == kSame ? kBefore_fore : c.fore)
            << std::hex << term().FORE_COLOR;
        EXPECT_EQ(term().BACK_COLOR, c.back == kSame ? kBefore_back : c.back)
            << std::hex << term().BACK_COLOR;
        if (c.error.empty()) {
            EXPECT_TRUE(error_line_untouched()) << row_text(ERROR_LINE);
        } else {
            // Unlike run_bytes(), the expected echo is not padded to 20 columns, so blanks after
            // the echo are not checked here.
            EXPECT_EQ(row_text(ERROR_LINE).substr(0, c.error.size()), c.error);
        }
        // Nothing on the screen changes and the cursor stays.
        EXPECT_EQ(row_text(5), pattern_row(5));
        // The cell under the cursor keeps its pattern colour: a code changes only the colours for
        // later output, never a cell already drawn.
        EXPECT_EQ(term().CELL(10, 5).FORE, kPatternFore);
        EXPECT_EQ(term().CURSOR_ROW, 5u);
        EXPECT_EQ(term().CURSOR_COLUMN, 10u);
        expect_clean_normal_state();
    }
};

TEST_F(Colours, EveryAttributeCode) {
    // Codes 0 and the empty code reset to black on white. Codes 1, 4, 5, 7 and 8 set a fixed
    // foreground and also force the background (7 gives white on grey, 8 white on white). Codes 30
    // to 37 set only the foreground and 40 to 47 only the background. Every other code listed does
    // nothing and is not echoed. 2^32 + 31 wraps to 31, giving red. In "41 then 1", code 1's white
    // background overrides the red. Two parameters in one sequence are rejected and echoed.
    const std::vector<ColourCase> cases = {
        {"ESC [ m", kBlack, kWhite},
        {"ESC [ 0 m", kBlack, kWhite},
        {"ESC [ 1 m", kGrey, kWhite},
        {"ESC [ 2 m"},
        {"ESC [ 3 m"},
        {"ESC [ 4 m", 0xFF4B0082, kWhite},
        {"ESC [ 5 m", kRed, kWhite},
        {"ESC [ 6 m"},
        {"ESC [ 7 m", kWhite, kGrey},
        {"ESC [ 8 m", kWhite, kWhite},
        {"ESC [ 9 m"},
        {"ESC [ 10 m"},
        {"ESC [ 11 m"},
        {"ESC [ 12 m"},
        {"ESC [ 13 m"},
        {"ESC [ 14 m"},
        {"ESC [ 15 m"},
        {"ESC [ 16 m"},
        {"ESC [ 17 m"},
        {"ESC [ 18 m"},
        {"ESC [ 19 m"},
        {"ESC [ 20 m"},
        {"ESC [ 21 m"},
        {"ESC [ 22 m"},
        {"ESC [ 23 m"},
        {"ESC [ 24 m"},
        {"ESC [ 25 m"},
        {"ESC [ 26 m"},
        {"ESC [ 27 m"},
        {"ESC [ 28 m"},
        {"ESC [ 29 m"},
        {"ESC [ 30 m", kBlack},
        {"ESC [ 31 m", kRed},
        {"ESC [ 32 m", kGreen},
        {"ESC [ 33 m", kYellow},
        {"ESC [ 34 m", kBlue},
        {"ESC [ 35 m", kMagenta},
        {"ESC [ 36 m", kCyan},
        {"ESC [ 37 m", kWhite},
        {"ESC [ 38 m"},
        {"ESC [ 39 m"},
        {"ESC [ 40 m", kSame, kBlack},
        {"ESC [ 41 m", kSame, kRed},
        {"ESC [ 42 m", kSame, kGreen},
        {"ESC [ 43 m", kSame, kYellow},
        {"ESC [ 44 m", kSame, kBlue},
        {"ESC [ 45 m", kSame, kMagenta},
        {"ESC [ 46 m", kSame, kCyan},
        {"ESC [ 47 m", kSame, kWhite},
        {"ESC [ 48 m"},
        {"ESC [ 49 m"},
        {"ESC [ 90 m"},
        {"ESC [ 97 m"},
        {"ESC [ 100 m"},
        {"ESC [ 107 m"},
        {"ESC [ 4294967327 m", kRed}, // 2^32 + 31
        {"ESC [ 41 m ESC [ 1 m", kGrey, kWhite},
        {"ESC [ 44 m ESC [ 33 m", kYellow, kBlue},
        {"ESC [ 1;31 m", kSame, kSame, "ESC[1;31m"},
    };
    for (const ColourCase& c : cases) {
        run_colours(c);
    }
}

// The palette as its rules describe it, 0x00RRGGBB.
uint32_t palette_by_rule(uint32_t index) {
    // The sixteen fixed entries for indices 0 to 15.
    constexpr std::array<uint32_t, 16> base = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                               0x008080, 0xc0c0c0, 0x808080, 0xff0000, 0xffff00, 0x00ff00,
                                               0x0000ff, 0xff00ff, 0x00ffff, 0xffffff};
    // The six steps each of red, green and blue take in the colour cube.
    constexpr std::array<uint32_t, 6> level = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
    if (index < 16) {
        return base[index];
    }
    // Indices 16 to 230 form the cube: with n = index - 16, red is level[n / 36], green is level[n
    // / 6 % 6] and blue is level[n % 6]. For 196, n = 180 gives 5, 0, 0, so 0xff0000. For 230, n =
    // 214 gives 5, 5, 4, so 0xffffd7.
    if (index <= 230) {
        const uint32_t n = index - 16;
        return level[n / 36] << 16 | level[n / 6 % 6] << 8 | level[n % 6];
    }
    // Indices 231 to 252 are a grey ramp in steps of 10 starting at 0x08. Index 243 gives 8 + 120
    // = 0x80, and 252 gives 8 + 210 = 0xda.
    if (index <= 252) {
        const uint32_t grey = 0x08 + 10 * (index - 231);
        return grey << 16 | grey << 8 | grey;
    }
    // The last three indices, 253 to 255, come from this table. The index must be below 256, or
    // top is read past its end.
    constexpr std::array<uint32_t, 3> top = {0xe8e8e8, 0xfafafa, 0xffffff};
    return top[index - 253];
}

TEST_F(Colours, PaletteFollowsItsRules) {
    for (uint32_t index = 0; index < 256; ++index) {
        // The table's entries are compared bare, without the 0xFF alpha that the terminal adds
        // when a colour is selected.
        EXPECT_EQ(COLOR_256_DWORD[index], palette_by_rule(index)) << "entry " << index;
    }
}

TEST_F(Colours, EveryPaletteIndexAsForegroundAndBackground) {
    // A single prepare() serves all 256 indices. Each iteration sets both colours again, so it
    // does not depend on what the previous one left behind.
    prepare(EMU_IBM, {5, 10});
    for (uint32_t index = 0; index < 256; ++index) {
        const std::string n = std::to_string(index);
        feed(bytes("ESC [ 38;5;" + n + " m ESC [ 48;5;" + n + " m"));
        // The selected colour is the palette entry with full alpha OR-ed in.
        EXPECT_EQ(term().FORE_COLOR, 0xFF000000 | palette_by_rule(index)) << "index " << index;
        EXPECT_EQ(term().BACK_COLOR, 0xFF000000 | palette_by_rule(index)) << "index " << index;
    }
    EXPECT_TRUE(error_line_untouched());
}

TEST_F(Colours, TellingPaletteRows) {
    // These expected values are written out by hand rather than taken from palette_by_rule(), so a
    // slip in the rule function and in the table alike cannot pass unnoticed. The boundaries 16,
    // 230, 231, 252 and 253 are covered.
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {
        {0, 0xFF000000},   {1, 0xFF800000},   {7, 0xFFC0C0C0},   {9, 0xFFFF0000},
        {10, 0xFFFFFF00},  {11, 0xFF00FF00},  {16, 0xFF000000},  {21, 0xFF0000FF},
        {196, 0xFFFF0000}, {230, 0xFFFFFFD7}, {231, 0xFF080808}, {243, 0xFF808080},
        {252, 0xFFDADADA}, {253, 0xFFE8E8E8}, {254, 0xFFFAFAFA}, {255, 0xFFFFFFFF},
    };
    for (const auto& [index, colour] : rows) {
        // Each index is tried once as foreground and once as background, and each time the other
        // colour must keep its before value.
        run_colours({"ESC [ 38;5;" + std::to_string(index) + " m", colour});
        run_colours({"ESC [ 48;5;" + std::to_string(index) + " m", kSame, colour});
    }
}

TEST_F(Colours, PaletteSequences) {
    // The index wraps modulo 256, so 300 becomes 44: n = 28 gives levels 0, 4, 4, which is
    // 0x00d7d7. A 32-bit overflow wraps too, so 2^32 + 21 becomes 21. An empty index selects entry
    // 0. A second parameter other than 5, or an empty one, selects nothing and echoes nothing. A
    // later ESC [ m still resets both colours to black on white.
    const std::vector<ColourCase> cases = {
        {"ESC [ 38;5;196 m", 0xFFFF0000},
        {"ESC [ 48;5;21 m", kSame, 0xFF0000FF},
        {"ESC [ 38;5;300 m", 0xFF00D7D7},               // 300 mod 256 = 44
        {"ESC [ 48;5;4294967317 m", kSame, 0xFF0000FF}, // 2^32 + 21
        {"ESC [ 38;5; m", 0xFF000000},                  // an empty index is 0
        {"ESC [ 38;7;1 m"},                             // not 5: nothing, no echo
        {"ESC [ 48;2;1 m"},
        {"ESC [ 38;;1 m"},
        {"ESC [ 38;5;1 m ESC [ 48;5;2 m", 0xFF800000, 0xFF008000},
        {"ESC [ 38;5;1 m ESC [ m", kBlack, kWhite},
    };
    for (const ColourCase& c : cases) {
        run_colours(c);
    }
}

// Characters printed afterwards take the colours; those already on the screen keep theirs.
TEST_F(Colours, ApplyToTheCharactersPrintedAfterwards) {
    // prepare() starts with black on white and the cursor at row 5, column 10, so 'a' lands in
    // column 10 and 'e' in column 14.
    prepare(EMU_IBM, {5, 10});
    // Each letter takes the colours in effect when it is printed. Code 7 after the palette colours
    // gives its fixed white on grey rather than swapping the current pair.
    feed(bytes("a ESC [ 31 m ESC [ 44 m b ESC [ 38;5;46 m ESC [ 48;5;226 m c ESC [ 7 m d ESC [ 0 m e"));
    const std::vector<std::tuple<uint32_t, char, uint32_t, uint32_t>> cells = {
        {10, 'a', kBlack, kWhite}, {11, 'b', kRed, kBlue},    {12, 'c', 0xFF00FF00, 0xFFFFFF00},
        {13, 'd', kWhite, kGrey},  {14, 'e', kBlack, kWhite},
    };
    for (const auto& [col, ch, fore, back] : cells) {
        EXPECT_EQ(term().CELL(col, 5).CH, ch);
        EXPECT_EQ(term().CELL(col, 5).FORE, fore) << ch;
        EXPECT_EQ(term().CELL(col, 5).BACK, back) << ch;
    }
    // The neighbouring cells in columns 9 and 15 keep the pattern colour, so printing touched only
    // the five cells written.
    EXPECT_EQ(term().CELL(9, 5).FORE, kPatternFore);
    EXPECT_EQ(term().CELL(15, 5).FORE, kPatternFore);
}

} // namespace
} // namespace dialects
