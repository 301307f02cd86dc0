// The framebuffer's full-screen window and its drawing operations.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

#include "platform/display.h"
#include "support/reference_drawing.h"
#include "support/test_board.h"

namespace {

// Colours are 32-bit pixel values as the framebuffer stores them. kWhite is the background of a
// new window in these tests.
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kBlue = 0xFF0000FF;

// Test options with no font and a framebuffer of the given size; 0 × 0 gives a board with no
// framebuffer.
test::TestBoardOptions small_screen(uint32_t width_px, uint32_t height_px) {
    auto options = test::default_options();
    options.with_font = false;
    options.board.fb_width_px = width_px;
    options.board.fb_height_px = height_px;
    return options;
}

// A small screen with its window, and helpers to read it back.
template <uint32_t Width, uint32_t Height> class ScreenOf : public ::testing::Test {
  protected:
    static constexpr uint32_t kWidth = Width;
    static constexpr uint32_t kHeight = Height;

    // Each fixture creates the window in its constructor, so every test starts on a white window
    // covering the whole screen.
    ScreenOf() : tb_(small_screen(kWidth, kHeight)) {
        handle_ = GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9);
    }

    // Reads the framebuffer at (x, y) directly, without going through the window.
    uint32_t at(uint32_t x, uint32_t y) { return tb_.board().pixel(x, y); }

    // The pixels of colour c, as (x, y) bounds; false when there is none.
    struct Box {
        // Inclusive bounds of the matching pixels, plus how many pixels matched.
        uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        size_t count = 0;
    };
    Box box_of(uint32_t colour) {
        // x1 and y1 start at the screen size and x2 and y2 at 0, so the first match sets all four.
        // With no match, count stays 0 and x1 > x2.
        Box box{kWidth, kHeight, 0, 0, 0};
        const auto pixels = tb_.board().framebuffer_copy();
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                // The framebuffer is row-major: pixel (x, y) sits at index y × kWidth + x.
                if (pixels[y * kWidth + x] == colour) {
                    box = {std::min(box.x1, x), std::min(box.y1, y), std::max(box.x2, x), std::max(box.y2, y),
                           box.count + 1};
                }
            }
        }
        return box;
    }
    // Paints every pixel with its own value so that moves can be followed.
    void paint_numbers() {
        std::vector<uint32_t> image(kWidth * kHeight);
        // iota from 1 gives each pixel a distinct value equal to number(x, y), so a test can trace
        // where any pixel moved.
        std::iota(image.begin(), image.end(), 1u);
        // An ASSERT inside a helper returns only from the helper; the test still runs on, already
        // marked as failed.
        ASSERT_EQ(GraphicsWindowDrawImage(handle_, 0, 0, image.data(), kWidth, kHeight, 0), ERROR_SUCCESS);
    }
    // Example on the 40-wide screen: number(3, 2) = 2 × 40 + 3 + 1 = 84.
    static uint32_t number(uint32_t x, uint32_t y) { return y * kWidth + x + 1; }

    test::TestBoard tb_;
    TWindowHandle handle_ = INVALID_HANDLE_VALUE;
};

// A 40 × 30 screen: 1200 pixels.
class Window : public ScreenOf<40, 30> {};
// Wider than the spans (64 pixels) up to which a fill writes without looking at the row.
class WideScreen : public ScreenOf<100, 30> {};

TEST_F(Window, NewWindowCoversTheScreenInItsBackgroundColour) {
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    // A new window means every pixel is white: 40 × 30 = 1200.
    EXPECT_EQ(box_of(kWhite).count, size_t{kWidth} * kHeight);
    uint32_t width = 1;
    uint32_t height = 1;
    // FramebufferGetPhysical writes the screen size through its two reference arguments.
    EXPECT_EQ(FramebufferGetPhysical(width, height), ERROR_SUCCESS);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    // Only one full-screen window.
    EXPECT_EQ(GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9), INVALID_HANDLE_VALUE);
}

// With a 0 × 0 framebuffer, window creation fails. FramebufferGetPhysical also fails, and it
// overwrites both 7s with 0.
TEST(WindowCreate, NoFramebufferMeansNoWindow) {
    test::TestBoard tb(small_screen(0, 0));
    EXPECT_EQ(GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9), INVALID_HANDLE_VALUE);
    uint32_t width = 7;
    uint32_t height = 7;
    EXPECT_NE(FramebufferGetPhysical(width, height), ERROR_SUCCESS);
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
}

// Default options with no font give a 1024 × 768 framebuffer.
TEST(WindowCreate, DefaultScreenIs1024x768) {
    auto options = test::default_options();
    options.with_font = false;
    test::TestBoard tb(options);
    uint32_t width = 0;
    uint32_t height = 0;
    FramebufferGetPhysical(width, height);
    EXPECT_EQ(width, 1024u);
    EXPECT_EQ(height, 768u);
}

TEST_F(Window, DrawBlockFillsBothCornersIncluded) {
    // Both corners are included: x 3..6 gives 4 columns and y 4..9 gives 6 rows, so 24 pixels.
    EXPECT_EQ(GraphicsWindowDrawBlock(handle_, 3, 4, 6, 9, kRed), ERROR_SUCCESS);
    const Box box = box_of(kRed);
    EXPECT_EQ(box.x1, 3u);
    EXPECT_EQ(box.y1, 4u);
    EXPECT_EQ(box.x2, 6u);
    EXPECT_EQ(box.y2, 9u);
    EXPECT_EQ(box.count, 4u * 6u);
    // The last pixel of the window is a corner like any other.
    EXPECT_EQ(GraphicsWindowDrawBlock(handle_, kWidth - 1, kHeight - 1, kWidth - 1, kHeight - 1, kBlue),
              ERROR_SUCCESS);
    EXPECT_EQ(at(kWidth - 1, kHeight - 1), kBlue);
}

// Blocks of every span width the fill treats apart (under 4, short, long) in colours of four
// equal bytes and of mixed bytes, each compared pixel by pixel with the plain rule.
TEST(WideWindow, DrawBlockOfEveryWidthMatchesThePlainRule) {
    // A 140-wide screen, so blocks can be wider than the 64-pixel spans and still end on the last
    // column.
    constexpr uint32_t kWidth = 140;
    constexpr uint32_t kHeight = 12;
    test::TestBoard tb(small_screen(kWidth, kHeight));
    const TWindowHandle handle = GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9);
    // kWhite, 0x00000000 and 0x80808080 have four equal bytes; kRed and 0xFF000000 have mixed
    // bytes.
    for (uint32_t colour : {kRed, kWhite, 0xFF000000u, 0x00000000u, 0x80808080u}) {
        // Widths 1 and 3 are under 4; 64 and 65 sit on either side of the 64-pixel span; kWidth
        // fills whole rows.
        for (uint32_t width : {1u, 3u, 4u, 5u, 8u, 13u, 64u, 65u, 100u, kWidth}) {
            SCOPED_TRACE(::testing::Message() << std::hex << colour << std::dec << ", width " << width);
            // Clearing first means each case starts from the background, and expected is copied
            // only after the clear.
            GraphicsWindowClear(handle);
            std::vector<uint32_t> expected = tb.board().framebuffer_copy();
            // The block always ends on the last column. For example, width 13 gives x1 = 127 and
            // x2 = 139.
            const uint32_t x1 = kWidth - width;
            // reference_block applies the plain pixel-by-pixel rule to the copy and returns
            // whether it accepts the rectangle.
            ASSERT_TRUE(test::reference_block(expected, kWidth, kHeight, x1, 2, kWidth - 1, 9, colour));
            EXPECT_EQ(GraphicsWindowDrawBlock(handle, x1, 2, kWidth - 1, 9, colour), ERROR_SUCCESS);
            EXPECT_EQ(test::compare_pixels(tb.board().framebuffer_copy(), expected, kWidth).count, 0u);
        }
    }
}

TEST_F(Window, DrawBlockRefusesARectangleWithACornerOutsideWhole) {
    struct Case {
        uint32_t x1, y1, x2, y2;
    };
    const Case cases[] = {
        {0, 0, kWidth, 5},          // right corner one past the edge
        {0, 0, 5, kHeight},         // bottom corner one past the edge
        {kWidth, 0, kWidth + 3, 3}, // all outside
        {0, 0, 0xFFFFFFFF, 3},      // far outside
        {5, 5, 2, 8},               // corners the wrong way round
    };
    // Nothing red may appear after any case. Because the check repeats after each case, it also
    // shows that no earlier case drew anything.
    for (const auto& c : cases) {
        EXPECT_NE(GraphicsWindowDrawBlock(handle_, c.x1, c.y1, c.x2, c.y2, kRed), ERROR_SUCCESS);
        EXPECT_EQ(box_of(kRed).count, 0u) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    }
}

TEST_F(Window, InvalidHandleDrawsNothing) {
    const uint32_t pixel = kRed;
    // Each drawing call refuses all three handles; afterwards the screen is still all white and no
    // text has been recorded.
    for (TWindowHandle handle : {INVALID_HANDLE_VALUE, 0, 77}) {
        EXPECT_NE(GraphicsWindowDrawBlock(handle, 0, 0, 3, 3, kRed), ERROR_SUCCESS);
        EXPECT_NE(GraphicsWindowDrawImage(handle, 0, 0, &pixel, 1, 1, 0), ERROR_SUCCESS);
        EXPECT_NE(GraphicsWindowDrawText(handle, "X", 0, 0), ERROR_SUCCESS);
        EXPECT_NE(GraphicsWindowSetBackcolor(handle, kRed), ERROR_SUCCESS);
        EXPECT_NE(GraphicsWindowClear(handle), ERROR_SUCCESS);
        EXPECT_NE(GraphicsWindowMoveImage(handle, 0, 0, 1, 1, 2, 2, kRed), ERROR_SUCCESS);
    }
    EXPECT_EQ(box_of(kWhite).count, size_t{kWidth} * kHeight);
    EXPECT_TRUE(tb_.board().drawn_texts().empty());
}

TEST_F(Window, DrawImageIsCutAtTheRightAndBottomEdges) {
    // The 10 × 8 image starts at (36, 27), so only 4 columns and 3 rows land inside: 12 red
    // pixels, and the call still succeeds.
    const std::vector<uint32_t> image(10 * 8, kRed);
    EXPECT_EQ(GraphicsWindowDrawImage(handle_, kWidth - 4, kHeight - 3, image.data(), 10, 8, 0),
              ERROR_SUCCESS);
    const Box box = box_of(kRed);
    EXPECT_EQ(box.x1, kWidth - 4);
    EXPECT_EQ(box.y1, kHeight - 3);
    EXPECT_EQ(box.count, 4u * 3u);
}

TEST_F(Window, DrawImageKeepsItsRowsApart) {
    // Row r of a 3-wide image holds r + 1 in every pixel.
    const std::vector<uint32_t> image = {1, 1, 1, 2, 2, 2};
    // Each image row is 3 pixels wide, so the second row starts at image[3] and lands on y = 8.
    // Column 8 lies past the image and stays white.
    GraphicsWindowDrawImage(handle_, 5, 7, image.data(), 3, 2, COLOR_FORMAT_DEFAULT);
    EXPECT_EQ(at(5, 7), 1u);
    EXPECT_EQ(at(7, 7), 1u);
    EXPECT_EQ(at(5, 8), 2u);
    EXPECT_EQ(at(8, 7), kWhite);
}

// Refused when the corner lies outside, or when either side of the image is zero; not a single
// pixel is drawn.
TEST_F(Window, DrawImageDrawsNothingWithItsCornerOutsideOrASideZero) {
    const std::vector<uint32_t> image(16, kRed);
    EXPECT_NE(GraphicsWindowDrawImage(handle_, kWidth, 0, image.data(), 4, 4, 0), ERROR_SUCCESS);
    EXPECT_NE(GraphicsWindowDrawImage(handle_, 0, kHeight, image.data(), 4, 4, 0), ERROR_SUCCESS);
    EXPECT_NE(GraphicsWindowDrawImage(handle_, 0, 0, image.data(), 0, 4, 0), ERROR_SUCCESS);
    EXPECT_NE(GraphicsWindowDrawImage(handle_, 0, 0, image.data(), 4, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(box_of(kRed).count, 0u);
}

TEST_F(Window, MoveImageUpAndDownHandlesTheOverlap) {
    paint_numbers();
    // Scroll-like move: rows 6..25 up to 2..21 (overlapping), no fill.
    EXPECT_EQ(GraphicsWindowMoveImage(handle_, 0, 6, 0, 2, kWidth, 20, 0), ERROR_SUCCESS);
    // Every row 2..21 now holds what row y + 4 held. Rows near the end match only if the
    // overlapping source rows were read before they were overwritten.
    for (uint32_t y = 2; y < 22; ++y) {
        ASSERT_EQ(at(0, y), number(0, y + 4)) << y;
        ASSERT_EQ(at(kWidth - 1, y), number(kWidth - 1, y + 4)) << y;
    }
    // Fill colour 0: the uncovered source rows keep their pixels.
    EXPECT_EQ(at(3, 22), number(3, 22));
    // Row 25 was not covered by the destination, so with fill 0 it keeps its number.
    EXPECT_EQ(at(3, 25), number(3, 25));

    // The reverse move: rows 2..21 go down to 6..25, and row 2 keeps its own pixels.
    paint_numbers();
    EXPECT_EQ(GraphicsWindowMoveImage(handle_, 0, 2, 0, 6, kWidth, 20, 0), ERROR_SUCCESS);
    for (uint32_t y = 6; y < 26; ++y) {
        ASSERT_EQ(at(5, y), number(5, y - 4)) << y;
    }
    EXPECT_EQ(at(5, 2), number(5, 2));
}

TEST_F(Window, MoveImageSidewaysWithinARow) {
    paint_numbers();
    // On row 3, columns 2..11 move right by 3 to 5..14, so at(x, 3) = number(x − 3, 3). The move
    // after the repaint goes left by 3.
    EXPECT_EQ(GraphicsWindowMoveImage(handle_, 2, 3, 5, 3, 10, 1, 0), ERROR_SUCCESS);
    for (uint32_t x = 5; x < 15; ++x) {
        ASSERT_EQ(at(x, 3), number(x - 3, 3)) << x;
    }
    paint_numbers();
    EXPECT_EQ(GraphicsWindowMoveImage(handle_, 5, 3, 2, 3, 10, 1, 0), ERROR_SUCCESS);
    for (uint32_t x = 2; x < 12; ++x) {
        ASSERT_EQ(at(x, 3), number(x + 3, 3)) << x;
    }
}

TEST_F(Window, MoveImageFillsTheUncoveredSourceWhenTheColourIsNotZero) {
    paint_numbers();
    // Rows 10..19 move up by 4 to 6..15: source rows 16..19 are left uncovered.
    EXPECT_EQ(GraphicsWindowMoveImage(handle_, 4, 10, 4, 6, 8, 10, kBlue), ERROR_SUCCESS);
    // The filled part is columns 4..11 on rows 16..19: 8 × 4 = 32 blue pixels. Row 19 itself now
    // lies on row 15.
    const Box blue = box_of(kBlue);
    EXPECT_EQ(blue.x1, 4u);
    EXPECT_EQ(blue.x2, 11u);
    EXPECT_EQ(blue.y1, 16u);
    EXPECT_EQ(blue.y2, 19u);
    EXPECT_EQ(blue.count, 8u * 4u);
    EXPECT_EQ(at(4, 15), number(4, 19));
    EXPECT_EQ(at(3, 17), number(3, 17)); // outside the source: untouched

    // Disjoint rectangles: the whole source is filled.
    paint_numbers();
    // The 5 × 5 square at the origin moves to (20, 20). Nothing overlaps, so all 25 source pixels
    // turn red and the red box ends at x = 4.
    EXPECT_EQ(GraphicsWindowMoveImage(handle_, 0, 0, 20, 20, 5, 5, kRed), ERROR_SUCCESS);
    const Box red = box_of(kRed);
    EXPECT_EQ(red.count, 25u);
    EXPECT_EQ(red.x2, 4u);
    EXPECT_EQ(at(20, 20), number(0, 0));
}

// Moves in every direction, overlapping or not, partly outside, with and without the fill,
// and refused ones: the whole framebuffer afterwards must be what the plain pixel-by-pixel
// rule gives on a copy taken before the move.
TEST_F(Window, MoveImageMatchesThePlainRuleOnTheWholeScreen) {
    struct Move {
        const char* name;
        uint32_t src_x, src_y, dst_x, dst_y, width, height, fill;
    };
    // A fill colour that paint_numbers cannot produce on this small screen, so filled pixels stand
    // out.
    constexpr uint32_t kFill = 0xFF00C000;
    const Move moves[] = {
        {"up, overlapping", 0, 6, 0, 2, kWidth, 20, kFill},
        {"down, overlapping", 0, 2, 0, 6, kWidth, 20, kFill},
        {"left, overlapping", 9, 3, 4, 3, 20, 10, kFill},
        {"right, overlapping", 4, 3, 9, 3, 20, 10, kFill},
        {"up and left", 8, 9, 3, 5, 15, 12, kFill},
        {"down and right", 3, 5, 8, 9, 15, 12, kFill},
        {"up and right", 3, 9, 8, 5, 15, 12, kFill},
        {"down and left", 8, 5, 3, 9, 15, 12, kFill},
        {"a scroll leaving the last column", 0, 8, 0, 4, kWidth - 1, 20, kFill},
        {"apart", 0, 0, 20, 20, 5, 5, kFill},
        {"beside on the same rows", 0, 2, 10, 2, 8, 6, kFill},
        {"source partly outside", 30, 25, 2, 2, 20, 20, kFill},
        {"destination partly outside", 2, 2, 30, 25, 20, 20, kFill},
        {"both partly outside, overlapping", 25, 18, 28, 20, 20, 20, kFill},
        {"onto itself", 5, 5, 5, 5, 10, 10, kFill},
        {"up, fill 0", 0, 6, 0, 2, kWidth, 20, 0},
        {"down, fill 0", 0, 2, 0, 6, kWidth, 20, 0},
        {"down, a column kept on both sides, fill 0", 1, 3, 1, 10, kWidth - 2, 15, 0},
        {"up, a column kept on both sides", 1, 10, 1, 3, kWidth - 2, 15, kFill},
        {"up by all rows but one", 0, 20, 0, 1, kWidth, 20, kFill},
        {"down by all rows but one, fill 0", 0, 1, 0, 10, kWidth, 10, 0},
        {"up onto the rows right above", 0, 10, 0, 0, kWidth, 10, kFill},
        {"up, cut at the bottom", 0, 12, 0, 4, kWidth, 40, kFill},
        {"right, fill 0", 4, 3, 9, 3, 20, 10, 0},
        {"apart, fill 0", 0, 0, 20, 20, 5, 5, 0},
        {"source corner outside", kWidth, 0, 0, 0, 4, 4, kFill},
        {"destination corner outside", 0, 0, 0, kHeight, 4, 4, kFill},
        {"width 0", 0, 0, 1, 1, 0, 4, kFill},
        {"height 0", 0, 0, 1, 1, 4, 0, kFill},
    };
    // For each move: repaint the numbers, copy the screen, and apply reference_move to the copy,
    // which returns whether the plain rule accepts the move. The real call must succeed exactly
    // when the reference accepts it. The screen must equal the copy either way, so a refused move
    // may change nothing.
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        paint_numbers();
        std::vector<uint32_t> expected = tb_.board().framebuffer_copy();
        const bool accepted = test::reference_move(expected, kWidth, kHeight, m.src_x, m.src_y, m.dst_x,
                                                   m.dst_y, m.width, m.height, m.fill);

        const uint32_t result =
            GraphicsWindowMoveImage(handle_, m.src_x, m.src_y, m.dst_x, m.dst_y, m.width, m.height, m.fill);
        EXPECT_EQ(result == ERROR_SUCCESS, accepted);
        const auto difference = test::compare_pixels(tb_.board().framebuffer_copy(), expected, kWidth);
        EXPECT_EQ(difference.count, 0u) << "first at " << difference.first_x << "," << difference.first_y;
    }
}

// Scrolls up and down one after the other, as a terminal does, mixed with drawing: each step
// must leave the whole framebuffer as the plain rule gives, and reading back (a pixel, an
// image, the copy) must see the rows where they are now.
TEST_F(WideScreen, MovesInTurnWithDrawingBetweenMatchThePlainRule) {
    struct Move {
        uint32_t src_x, src_y, dst_x, dst_y, width, height, fill;
    };
    constexpr uint32_t kFill = 0xFF00C000;
    const Move moves[] = {
        {0, 3, 0, 0, kWidth - 1, kHeight - 3, kFill},
        {0, 3, 0, 0, kWidth - 1, kHeight - 3, kFill},
        {0, 0, 0, 5, kWidth, kHeight - 5, 0},
        {0, 7, 0, 2, kWidth, 20, 0},
        {2, 4, 2, 1, kWidth - 3, 25, kFill},
        {0, 3, 0, 0, kWidth - 1, kHeight - 3, kFill},
        {0, 1, 0, 4, kWidth, 24, kFill},
        {5, 5, 9, 2, 20, 10, kFill},
    };
    // Numbers are painted only once, and expected is carried across all steps, so any mistake made
    // by one step shows up in the steps after it.
    paint_numbers();
    std::vector<uint32_t> expected = tb_.board().framebuffer_copy();
    uint32_t step = 0;
    for (const Move& m : moves) {
        // Failure messages name the step, starting at 0.
        SCOPED_TRACE(step);
        ASSERT_TRUE(test::reference_move(expected, kWidth, kHeight, m.src_x, m.src_y, m.dst_x, m.dst_y,
                                         m.width, m.height, m.fill));
        ASSERT_EQ(
            GraphicsWindowMoveImage(handle_, m.src_x, m.src_y, m.dst_x, m.dst_y, m.width, m.height, m.fill),
            ERROR_SUCCESS);
        // Whole rows in the fill colour, which later moves and fills meet again, then a block
        // and an image drawn across the rows just moved.
        ASSERT_EQ(GraphicsWindowDrawBlock(handle_, 0, 26 - step, kWidth - 1, 28 - step, kFill),
                  ERROR_SUCCESS);
        // The block covers rows 26 − step through 28 − step, so the fill runs up to, but not
        // including, row 29 − step. At step 0 that is rows 26..28.
        std::fill(expected.begin() + (26 - step) * kWidth, expected.begin() + (29 - step) * kWidth, kFill);
        // A different colour at each step; step 2, for example, gives 0xFF222222.
        const uint32_t block_colour = 0xFF000000 | (step * 0x111111u);
        // Columns 3 + step .. 6 + step on rows 20..27, so the block shifts one column right at
        // each step.
        ASSERT_EQ(GraphicsWindowDrawBlock(handle_, 3 + step, 20, 6 + step, 27, block_colour), ERROR_SUCCESS);
        for (uint32_t y = 20; y <= 27; ++y) {
            for (uint32_t x = 3 + step; x <= 6 + step; ++x) {
                expected[y * kWidth + x] = block_colour;
            }
        }
        // Small blocks in the fill colour, on rows that may have held it whole before the move.
        for (uint32_t top : {1u, 9u, 17u, 23u}) {
            // At step 0 the small blocks cover columns 12..14; at step 7 they cover columns
            // 33..35.
            const uint32_t left = 12 + 3 * step;
            ASSERT_EQ(GraphicsWindowDrawBlock(handle_, left, top, left + 2, top + 2, kFill), ERROR_SUCCESS);
            for (uint32_t y = top; y <= top + 2; ++y) {
                std::fill(expected.begin() + y * kWidth + left, expected.begin() + y * kWidth + left + 3,
                          kFill);
            }
        }
        // A 5 × 6 image with one colour per step, drawn at (30, 2 + step).
        std::vector<uint32_t> image(5 * 6, 0xFF000100 + step);
        ASSERT_EQ(GraphicsWindowDrawImage(handle_, 30, 2 + step, image.data(), 5, 6, 0), ERROR_SUCCESS);
        for (uint32_t y = 2 + step; y < 8 + step; ++y) {
            for (uint32_t x = 30; x < 35; ++x) {
                expected[y * kWidth + x] = 0xFF000100 + step;
            }
        }

        const auto difference = test::compare_pixels(tb_.board().framebuffer_copy(), expected, kWidth);
        EXPECT_EQ(difference.count, 0u) << "first at " << difference.first_x << "," << difference.first_y;
        // Reading back a single pixel must agree with the framebuffer copy.
        EXPECT_EQ(at(kWidth - 1, kHeight - 1), expected.back());
        std::vector<uint32_t> read_back(kWidth * 4);
        // GetImage copies rows 10..13 at full width; they must equal expected from index 10 ×
        // kWidth onward.
        ASSERT_EQ(GraphicsWindowGetImage(handle_, 0, 10, read_back.data(), kWidth, 4, 0), ERROR_SUCCESS);
        EXPECT_TRUE(std::equal(read_back.begin(), read_back.end(), expected.begin() + 10 * kWidth));
        ++step;
    }
}

// A block that repaints a row in the one colour the row had all over before must write the
// pixels that some other drawing changed in between, whatever drawing that was.
TEST_F(WideScreen, ABlockRepaintsWhatOtherDrawingChangedOnAOneColourRow) {
    // The one colour each row holds after the first block, and the colour the last block repaints
    // everything with.
    constexpr uint32_t kPaint = 0xFF00C000;
    struct Case {
        const char* name;
        std::function<void()> change; // draws over rows 0..29, painted in kPaint from 25 down
    };
    // A 3 × 3 red image for the image case.
    const std::vector<uint32_t> dots(9, kRed);
    const Case cases[] = {
        {"an image", [&] { GraphicsWindowDrawImage(handle_, 10, 26, dots.data(), 3, 3, 0); }},
        {"a block 2 wide", [&] { GraphicsWindowDrawBlock(handle_, 3, 20, 4, 25, kRed); }},
        {"a block 7 wide", [&] { GraphicsWindowDrawBlock(handle_, 3, 20, 9, 25, kRed); }},
        {"a block 30 wide", [&] { GraphicsWindowDrawBlock(handle_, 3, 20, 32, 25, kRed); }},
        {"a text line", [&] { GraphicsWindowDrawText(handle_, "AB", 0, 14); }},
        {"a move onto other rows", [&] { GraphicsWindowMoveImage(handle_, 0, 2, 0, 26, 10, 3, 0); }},
        {"a scroll down, fill 0", [&] { GraphicsWindowMoveImage(handle_, 0, 0, 0, 5, kWidth, 25, 0); }},
        {"a scroll down beside a column",
         [&] { GraphicsWindowMoveImage(handle_, 0, 0, 0, 5, kWidth - 1, 25, kPaint); }},
    };
    // For each case: paint the numbers, paint rows 14..29 in kPaint, let the change draw over some
    // of those rows, then paint the whole screen in kPaint. All 100 × 30 = 3000 pixels must end up
    // kPaint.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paint_numbers();
        ASSERT_EQ(GraphicsWindowDrawBlock(handle_, 0, 14, kWidth - 1, 29, kPaint), ERROR_SUCCESS);
        c.change();
        ASSERT_EQ(GraphicsWindowDrawBlock(handle_, 0, 0, kWidth - 1, 29, kPaint), ERROR_SUCCESS);
        EXPECT_EQ(box_of(kPaint).count, size_t{kWidth} * kHeight);
    }
}

TEST_F(Window, GetImageCopiesOnlyWhatLiesInside) {
    paint_numbers();
    constexpr uint32_t kMarker = 0x12345678;
    // The buffer is 6 × 5 and prefilled with kMarker, so entries that GetImage leaves alone can be
    // told apart.
    std::vector<uint32_t> buffer(6 * 5, kMarker);
    // The corner sits at (36, 27), so only 4 columns × 3 rows are copied. They are written with
    // the buffer's own row width of 6, and the rest keeps kMarker.
    EXPECT_EQ(
        GraphicsWindowGetImage(handle_, kWidth - 4, kHeight - 3, buffer.data(), 6, 5, COLOR_FORMAT_DEFAULT),
        ERROR_SUCCESS);
    for (uint32_t r = 0; r < 5; ++r) {
        for (uint32_t c = 0; c < 6; ++c) {
            const bool inside = c < 4 && r < 3;
            EXPECT_EQ(buffer[r * 6 + c], inside ? number(kWidth - 4 + c, kHeight - 3 + r) : kMarker)
                << c << "," << r;
        }
    }
    // The whole screen, top row first.
    std::vector<uint32_t> screen(kWidth * kHeight);
    // Reading the whole screen gives the same row-major order as framebuffer_copy.
    GraphicsWindowGetImage(handle_, 0, 0, screen.data(), kWidth, kHeight, COLOR_FORMAT_DEFAULT);
    EXPECT_EQ(screen, tb_.board().framebuffer_copy());
    // A null buffer or a zero side copies nothing (and does not crash).
    EXPECT_NE(GraphicsWindowGetImage(handle_, 0, 0, nullptr, 4, 4, 0), ERROR_SUCCESS);
    EXPECT_NE(GraphicsWindowGetImage(handle_, 0, 0, buffer.data(), 0, 4, 0), ERROR_SUCCESS);
}

TEST_F(Window, ClearPaintsTheWindowInItsBackColour) {
    // A 6 × 6 red block: 36 pixels, counted again after the colour change.
    GraphicsWindowDrawBlock(handle_, 0, 0, 5, 5, kRed);
    // SetBackcolor only sets the colour that Clear and blank text cells use later.
    EXPECT_EQ(GraphicsWindowSetBackcolor(handle_, kBlue), ERROR_SUCCESS);
    EXPECT_EQ(box_of(kRed).count, 36u); // setting the colour alone draws nothing
    EXPECT_EQ(GraphicsWindowClear(handle_), ERROR_SUCCESS);
    EXPECT_EQ(box_of(kBlue).count, size_t{kWidth} * kHeight);
}

class Text : public ::testing::Test {
  protected:
    // 100 × 40 leaves room for a few text lines.
    static constexpr uint32_t kWidth = 100;
    static constexpr uint32_t kHeight = 40;
    Text() : tb_(small_screen(kWidth, kHeight)) {
        handle_ = GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9);
    }

    // Columns and rows holding a pixel that is not white.
    std::pair<uint32_t, uint32_t> ink_extent_x() {
        // With no ink, first stays kWidth and last stays 0, which the tests use to mean nothing
        // was drawn.
        uint32_t first = kWidth;
        uint32_t last = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                if (tb_.board().pixel(x, y) != kWhite) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
            }
        }
        return {first, last};
    }
    std::pair<uint32_t, uint32_t> ink_extent_y() {
        // Same scan as ink_extent_x, but for rows; with no ink, first stays kHeight.
        uint32_t first = kHeight;
        uint32_t last = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                if (tb_.board().pixel(x, y) != kWhite) {
                    first = std::min(first, y);
                    last = std::max(last, y);
                }
            }
        }
        return {first, last};
    }

    test::TestBoard tb_;
    TWindowHandle handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(Text, DrawsInTheTextColourWithinTheCellsFromTheCorner) {
    // "HM" at (10, 12): its ink must stay inside the two character cells starting at that corner
    // and reach into the second cell.
    EXPECT_EQ(GraphicsWindowDrawText(handle_, "HM", 10, 12), ERROR_SUCCESS);
    const auto [x1, x2] = ink_extent_x();
    const auto [y1, y2] = ink_extent_y();
    EXPECT_GE(x1, 10u);
    EXPECT_LT(x2, 10u + 2 * platform::kConsoleFontWidth);
    EXPECT_GE(x2, 10u + platform::kConsoleFontWidth); // the second character is drawn too
    EXPECT_GE(y1, 12u);
    EXPECT_LT(y2, 12u + platform::kConsoleFontHeight);
    bool text_colour = false;
    for (uint32_t y = y1; y <= y2; ++y) {
        for (uint32_t x = x1; x <= x2; ++x) {
            const uint32_t pixel = tb_.board().pixel(x, y);
            // Inside the ink extent, a pixel may only be white or 0xFF595959, which this test
            // expects as the text colour; at least one must be 0xFF595959.
            EXPECT_TRUE(pixel == kWhite || pixel == 0xFF595959) << std::hex << pixel;
            text_colour = text_colour || pixel == 0xFF595959;
        }
    }
    EXPECT_TRUE(text_colour);

    // The drawn text is recorded with its string and its corner.
    const auto texts = tb_.board().drawn_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "HM");
    EXPECT_EQ(texts[0].x, 10u);
    EXPECT_EQ(texts[0].y, 12u);
}

TEST_F(Text, BlanksPaintTheBackColour) {
    // Red everywhere, then a blue back colour, then three blanks at (1, 1). Exactly 3 cells turn
    // blue, and the pixels just past their right and bottom edges stay red.
    GraphicsWindowDrawBlock(handle_, 0, 0, kWidth - 1, kHeight - 1, kRed);
    GraphicsWindowSetBackcolor(handle_, kBlue);
    GraphicsWindowDrawText(handle_, "   ", 1, 1);
    for (uint32_t y = 1; y < 1 + platform::kConsoleFontHeight; ++y) {
        for (uint32_t x = 1; x < 1 + 3 * platform::kConsoleFontWidth; ++x) {
            ASSERT_EQ(tb_.board().pixel(x, y), kBlue) << x << "," << y;
        }
    }
    EXPECT_EQ(tb_.board().pixel(0, 0), kRed);
    EXPECT_EQ(tb_.board().pixel(1 + 3 * platform::kConsoleFontWidth, 1), kRed);
    EXPECT_EQ(tb_.board().pixel(1, 1 + platform::kConsoleFontHeight), kRed);
}

TEST_F(Text, CutAtTheRightEdge) {
    GraphicsWindowSetBackcolor(handle_, kBlue);
    const std::string line(40, ' '); // 320 pixels on a 100-pixel window
    EXPECT_EQ(GraphicsWindowDrawText(handle_, line, 6, 0), ERROR_SUCCESS);
    // The line is cut at the right edge rather than refused: row 0 is blue from x = 6 to the edge,
    // while column 5 and the row below the cell stay white.
    for (uint32_t x = 6; x < kWidth; ++x) {
        ASSERT_EQ(tb_.board().pixel(x, 0), kBlue) << x;
    }
    EXPECT_EQ(tb_.board().pixel(5, 0), kWhite);
    EXPECT_EQ(tb_.board().pixel(6, platform::kConsoleFontHeight), kWhite);
}

TEST_F(Text, RefusedWhenTheStartIsOutsideOrTheLineReachesBelowTheBottom) {
    // The lowest top edge at which a whole character cell still fits; one row lower is refused.
    const uint32_t last_top = kHeight - platform::kConsoleFontHeight;
    EXPECT_NE(GraphicsWindowDrawText(handle_, "X", kWidth, 0), ERROR_SUCCESS);
    EXPECT_NE(GraphicsWindowDrawText(handle_, "X", 0, kHeight), ERROR_SUCCESS);
    EXPECT_NE(GraphicsWindowDrawText(handle_, "X", 0, last_top + 1), ERROR_SUCCESS);
    // A refused text changes no pixel and adds nothing to drawn_texts.
    EXPECT_EQ(ink_extent_x().first, kWidth); // nothing drawn
    EXPECT_TRUE(tb_.board().drawn_texts().empty());
    EXPECT_EQ(GraphicsWindowDrawText(handle_, "X", 0, last_top), ERROR_SUCCESS);
    EXPECT_GE(ink_extent_y().first, last_top);
    EXPECT_EQ(tb_.board().drawn_texts().size(), 1u);
}

TEST(Font, PrintableCharactersHaveGlyphsAndOthersAreBlank) {
    auto options = test::default_options();
    options.with_font = false;
    // A 16 × 16 screen holds one character at the origin.
    options.board.fb_width_px = 16;
    options.board.fb_height_px = 16;
    test::TestBoard tb(options);
    const TWindowHandle handle = GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9);
    auto ink = [&] {
        size_t count = 0;
        for (uint32_t pixel : tb.board().framebuffer_copy()) {
            count += pixel != kWhite;
        }
        return count;
    };
    // For every byte value: clear the window, then draw that one character. Only 0x21..0x7E may
    // leave ink; space, control bytes, 0x7F and everything above leave none.
    for (int ch = 0; ch < 256; ++ch) {
        GraphicsWindowClear(handle);
        // Through the cast, values 128..255 become the same bytes in a char.
        GraphicsWindowDrawText(handle, std::string(1, static_cast<char>(ch)), 0, 0);
        const bool printable = ch > 0x20 && ch < 0x7F;
        if (printable) {
            EXPECT_GT(ink(), 0u) << ch;
        } else {
            EXPECT_EQ(ink(), 0u) << ch;
        }
    }
}

} // namespace
