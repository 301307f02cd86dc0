// The pixel moves of the screen operations on a screen full of coloured text: the whole
// framebuffer afterwards is what the plain rule of a window move (every pixel of the source
// outside the destination filled) and of a block fill give on a copy taken before.
#include <cstdint>
#include <string>
#include <vector>

#include "support/reference_drawing.h"
#include "terminal/terminal_screen.h"

namespace term_test {
namespace {

using Op = TerminalTestAccess::Op;

class ScrollPixels : public TerminalScreen {
  protected:
    static constexpr uint32_t kScreenWidth = 1024;
    static constexpr uint32_t kScreenHeight = 768;

    // Rows 1 to 24 of text whose foreground and background change every 4 characters, a line
    // on the error line, and marks in the band above row 1, in the window's rightmost pixel
    // column and below the error line.
    void fill_coloured_screen() {
        std::string stream;
        for (uint32_t row = 1; row <= 24; ++row) {
            stream += "\x1b[" + std::to_string(row) + ";1H";
            for (uint32_t group = 0; group < 20; ++group) {
                const uint32_t n = row * 20 + group;
                stream += "\x1b[38;5;" + std::to_string((n * 37) % 256) + "m";
                stream += "\x1b[48;5;" + std::to_string((n * 11 + 7) % 256) + "m";
                for (uint32_t k = 0; k < 4 && group * 4 + k < 79; ++k) {
                    stream += static_cast<char>('A' + (n + k) % 58); // letters and a few signs
                }
            }
        }
        feed(stream);
        for (uint32_t col = 1; col <= 10; ++col) {
            RFONTS->FT_DRAWCHAR(static_cast<uint8_t>('0' + col % 10), col, ERROR_LINE, kRed, kGreen);
        }
        GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, 0, 300, 40, kGreen);
        GraphicsWindowDrawBlock(GRAPHICHANDLE, 1023, 60, 1023, 520, kRed);
        GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, 600, 1023, 620, kBlue);
    }

    static uint32_t top(uint32_t row) { return 30 + 20 * row; }

    // The screen a scroll up makes of before by the plain rules: the 24 rows move up one line
    // with a white fill, and the band above the first row is painted white.
    static std::vector<uint32_t> scrolled_up(std::vector<uint32_t> before) {
        const bool moved = test::reference_move(before, kScreenWidth, kScreenHeight, 0, top(1), 0, top(0),
                                                kScreenWidth - 1, 24 * 20, kWhite);
        const bool painted = test::reference_block(before, kScreenWidth, kScreenHeight, 0, 0,
                                                   kScreenWidth - 1, top(1) - 1, kWhite);
        EXPECT_TRUE(moved && painted);
        return before;
    }

    // Checks the whole framebuffer against expected; the first difference is named.
    void expect_screen(const std::vector<uint32_t>& expected) {
        const std::vector<uint32_t> actual = board().framebuffer_copy();
        ASSERT_EQ(actual.size(), expected.size());
        const auto difference = test::compare_pixels(actual, expected, kScreenWidth);
        EXPECT_EQ(difference.count, 0u) << "first at " << difference.first_x << "," << difference.first_y;
    }
};

TEST_F(ScrollPixels, ScrollUpIsOneMoveWithWhiteFillAndTheWhiteBandAbove) {
    fill_coloured_screen();
    TerminalTestAccess::set_cursor_position(term(), 24, 1);
    const std::vector<uint32_t> before = board().framebuffer_copy();

    TerminalTestAccess::run(term(), Op::SCROLL_UP);

    const std::vector<uint32_t> expected = scrolled_up(before);
    ASSERT_NE(expected, before); // the picture did change
    expect_screen(expected);

    // A second scroll moves what the first one left, again by the same rule.
    const std::vector<uint32_t> after_first = board().framebuffer_copy();
    feed("\n");
    expect_screen(scrolled_up(after_first));
}

TEST_F(ScrollPixels, DeletedLineIsClosedByOneMoveWithWhiteFill) {
    fill_coloured_screen();
    TerminalTestAccess::set_cursor_position(term(), 7, 30);
    const std::vector<uint32_t> before = board().framebuffer_copy();

    TerminalTestAccess::run(term(), Op::DELETE_LINE_SCR_ROLL);

    std::vector<uint32_t> expected = before;
    ASSERT_TRUE(test::reference_move(expected, kScreenWidth, kScreenHeight, 0, top(8), 0, top(7),
                                     kScreenWidth - 1, (24 - 7) * 20, kWhite));
    expect_screen(expected);
}

} // namespace
} // namespace term_test
