// The glyph renderer: cell geometry, the blend, the glyph buffer's bound, the ".ttf" rule and
// the renderer without a window.
#include <filesystem>
#include <vector>

#include "terminal/terminal_screen.h"

namespace term_test {
namespace {

using Geometry = TerminalScreen;

TEST_F(Geometry, CellBlockBaselineAndOrigins) {
    const int32_t w = W();
    EXPECT_EQ(RFONTS->LINE_HEIGHT, 20);
    EXPECT_EQ(RFONTS->FONT_SIZE, 20);
    EXPECT_EQ(TerminalTestAccess::ascent(*RFONTS), 16);

    // A blank in cell (1, 1): the block (10 + W, 50) to (10 + 2W, 70), both corners included.
    RFONTS->FT_DRAWCHAR(' ', 1, 1, kRed, kBlue);
    const uint32_t x1 = 10 + w;
    const uint32_t x2 = 10 + 2 * w;
    EXPECT_EQ(count_not(x1, 50, x2, 70, kBlue), 0u);
    EXPECT_EQ(count_not(x1 - 1, 49, x2 + 1, 49, kWhite), 0u);
    EXPECT_EQ(count_not(x1 - 1, 71, x2 + 1, 71, kWhite), 0u);
    EXPECT_EQ(count_not(x1 - 1, 50, x1 - 1, 70, kWhite), 0u);
    EXPECT_EQ(count_not(x2 + 1, 50, x2 + 1, 70, kWhite), 0u);

    // Rows 24 and 25 (the error line) by the same rule.
    RFONTS->FT_DRAWCHAR(' ', 80, 24, kBlack, kGreen);
    RFONTS->FT_DRAWCHAR(' ', 80, 25, kBlack, kRed);
    const uint32_t x80 = 10 + 80 * w;
    EXPECT_EQ(count_not(x80, 510, x80 + w, 529, kGreen), 0u);
    EXPECT_EQ(count_not(x80, 530, x80 + w, 550, kRed), 0u);
    EXPECT_EQ(count_not(x80, 551, x80 + w, 551, kWhite), 0u);
    EXPECT_EQ(count_not(x80, 509, x80 + w, 509, kWhite), 0u);
}

TEST_F(Geometry, GlyphStandsOnTheBaselineInItsBlendedColours) {
    for (uint8_t ch : {'M', 'g', 'A', '_', '|', '~'}) {
        SCOPED_TRACE(static_cast<char>(ch));
        RFONTS->FT_CLEAR_SCREEN();
        RFONTS->FT_DRAWCHAR(ch, 1, 1, kRed, kBlue);
        EXPECT_EQ(differing(expected_cell(ch, 1, 1, kRed, kBlue)), "");
    }
    // M stands on the baseline at y = 66: its lowest inked line is 65.
    const ReferenceFont::Glyph m = reference_font().glyph('M');
    EXPECT_EQ(66 - m.top + static_cast<int32_t>(m.rows), 66);
}

TEST_F(Geometry, CellDrawnAloneRepaintsTheEdgesOfItsNeighbours) {
    // Right neighbour (2, 1) and the cell below (1, 2) in green, then cell (1, 1) in blue.
    RFONTS->FT_DRAWCHAR(' ', 2, 1, kBlack, kGreen);
    RFONTS->FT_DRAWCHAR(' ', 1, 2, kBlack, kGreen);
    RFONTS->FT_DRAWCHAR(' ', 1, 1, kBlack, kBlue);
    const uint32_t w = static_cast<uint32_t>(W());
    // First pixel column of the right neighbour, first pixel row of the cell below: blue.
    EXPECT_EQ(count_not(10 + 2 * w, 50, 10 + 2 * w, 69, kBlue), 0u);
    EXPECT_EQ(count_not(10 + w, 70, 10 + 2 * w, 70, kBlue), 0u);
    // The rest of them stays green.
    EXPECT_EQ(count_not(11 + 2 * w, 50, 10 + 3 * w, 70, kGreen), 0u);
    EXPECT_EQ(count_not(10 + w, 71, 10 + 2 * w, 90, kGreen), 0u);
}

TEST_F(Geometry, EveryPrintableCharacterMatchesFreeTypesBitmap) {
    for (uint32_t ch = 0x21; ch <= 0x7E; ++ch) {
        RFONTS->FT_CLEAR_SCREEN();
        RFONTS->FT_DRAWCHAR(static_cast<uint8_t>(ch), 5, 3, kBlack, kWhite);
        ASSERT_EQ(differing(expected_cell(static_cast<uint8_t>(ch), 5, 3, kBlack, kWhite)), "")
            << "character " << static_cast<char>(ch);
    }
}

// A bitmap built in the test, with its own pitch and pixel mode.
struct TestBitmap {
    std::vector<uint8_t> bytes;
    FT_Bitmap bitmap{};
    TestBitmap(uint32_t rows, uint32_t width, int pitch, std::vector<uint8_t> content,
               unsigned char mode = FT_PIXEL_MODE_GRAY)
        : bytes(std::move(content)) {
        bitmap.rows = rows;
        bitmap.width = width;
        bitmap.pitch = pitch;
        bitmap.buffer = bytes.data();
        bitmap.pixel_mode = mode;
        bitmap.num_grays = 256;
    }
};

using Blend = TerminalScreen;

TEST_F(Blend, CoverageBetweenBackgroundAndForeground) {
    struct Row {
        uint32_t fore;
        uint32_t back;
        uint32_t expected[3]; // coverage 0, 128, 255
    };
    const std::vector<Row> table = {
        {kBlack, kWhite, {0xFFFFFFFF, 0xFF7F7F7F, 0xFF000000}},
        {kRed, kBlue, {0xFF0000FF, 0xFF80007F, 0xFFFF0000}},
        // Alpha bytes of the colours passed in are ignored: every pixel is opaque.
        {0x00000000, 0x12FFFFFF, {0xFFFFFFFF, 0xFF7F7F7F, 0xFF000000}},
        {0x7F102030, 0x00C0B0A0, {0xFFC0B0A0, 0xFF676767, 0xFF102030}},
    };
    TestBitmap three(1, 3, 3, {0, 128, 255});
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.fore << " on " << row.back);
        TerminalTestAccess::draw_bitmap(*RFONTS, three.bitmap, 200, 300, 190, 310, row.fore, row.back);
        EXPECT_EQ(board().pixel(200, 300), row.expected[0]);
        EXPECT_EQ(board().pixel(201, 300), row.expected[1]);
        EXPECT_EQ(board().pixel(202, 300), row.expected[2]);
        // The cell block of the pen position (190, 310) went down first, in the background.
        EXPECT_EQ(board().pixel(190, 310 - 16), row.back | 0xFF000000);
        EXPECT_EQ(board().pixel(190 + W(), 310 + 4), row.back | 0xFF000000);
    }
}

// Every coverage between every pair of channel values: a row of the 256 coverages is blended
// for 256 x 256 colour pairs, chosen so that red, green and blue each meet every (background,
// foreground) pair of bytes, and compared with the blend worked out channel by channel.
TEST_F(Blend, EveryCoverageOfEveryChannelPairFollowsTheFormula) {
    std::vector<uint8_t> ramp(256);
    for (uint32_t v = 0; v < 256; ++v) {
        ramp[v] = static_cast<uint8_t>(v);
    }
    TestBitmap coverages(1, 256, 256, ramp);
    std::vector<uint32_t> drawn(256);
    uint64_t wrong = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        for (uint32_t f = 0; f < 256; ++f) {
            // Red meets (b, f), green (f, b), blue (255 - b, 255 - f); the alpha bytes vary too.
            const uint32_t back = (f << 24) | (b << 16) | (f << 8) | (255 - b);
            const uint32_t fore = (b << 24) | (f << 16) | (b << 8) | (255 - f);
            TerminalTestAccess::draw_bitmap(*RFONTS, coverages.bitmap, 100, 600, 100, 616, fore, back);
            GraphicsWindowGetImage(GRAPHICHANDLE, 100, 600, drawn.data(), 256, 1, COLOR_FORMAT_ARGB32);
            for (uint32_t v = 0; v < 256; ++v) {
                if (drawn[v] != blend(fore, back, v) && wrong++ == 0) {
                    ADD_FAILURE() << std::hex << "coverage " << v << ", " << fore << " on " << back << ": "
                                  << drawn[v] << " instead of " << blend(fore, back, v);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(Blend, PitchAndPixelModeAreHonoured) {
    // Two rows of three pixels stored four bytes apart; the padding byte must not show.
    TestBitmap padded(2, 3, 4, {255, 0, 255, 99, 0, 255, 0, 99});
    TerminalTestAccess::draw_bitmap(*RFONTS, padded.bitmap, 100, 100, 100, 120, kBlack, kWhite);
    EXPECT_EQ(board().pixel(100, 100), kBlack);
    EXPECT_EQ(board().pixel(101, 100), kWhite);
    EXPECT_EQ(board().pixel(102, 100), kBlack);
    EXPECT_EQ(board().pixel(100, 101), kWhite);
    EXPECT_EQ(board().pixel(101, 101), kBlack);
    EXPECT_EQ(board().pixel(102, 101), kWhite);

    // A negative pitch stores the bottom row first.
    TestBitmap upward(2, 2, -2, {255, 255, 0, 0});
    TerminalTestAccess::draw_bitmap(*RFONTS, upward.bitmap, 300, 100, 300, 120, kBlack, kWhite);
    EXPECT_EQ(board().pixel(300, 100), kWhite);
    EXPECT_EQ(board().pixel(300, 101), kBlack);

    // A 1-bit bitmap: each set bit is full coverage.
    TestBitmap mono(1, 10, 2, {0xA0, 0x40}, FT_PIXEL_MODE_MONO);
    TerminalTestAccess::draw_bitmap(*RFONTS, mono.bitmap, 400, 100, 400, 120, kRed, kWhite);
    const uint32_t expected[10] = {kRed, kWhite, kRed, kWhite, kWhite, kWhite, kWhite, kWhite, kWhite, kRed};
    for (uint32_t j = 0; j < 10; ++j) {
        EXPECT_EQ(board().pixel(400 + j, 100), expected[j]) << j;
    }
}

TEST_F(Blend, GlyphLargerThanTheBufferIsDrawnWithTheRowsThatFit) {
    const uint32_t capacity_px = RFONTS->GLYPH_BUFFER_SIZE / 4;
    const uint32_t width = 200;
    const uint32_t rows = capacity_px / width + 20; // more rows than the buffer holds
    const uint32_t fitting = capacity_px / width;
    TestBitmap big(rows, width, static_cast<int>(width), std::vector<uint8_t>(rows * width, 255));
    TerminalTestAccess::draw_bitmap(*RFONTS, big.bitmap, 100, 40, 100, 56, kBlack, kWhite);
    EXPECT_EQ(count_not(100, 40, 100 + width - 1, 40 + fitting - 1, kBlack), 0u);
    EXPECT_EQ(count_not(100, 40 + fitting, 100 + width - 1, 40 + rows - 1, kWhite), 0u);

    // A row wider than the whole buffer: the background only.
    const uint32_t wide = capacity_px + 1;
    TestBitmap too_wide(1, wide, static_cast<int>(wide), std::vector<uint8_t>(wide, 255));
    TerminalTestAccess::draw_bitmap(*RFONTS, too_wide.bitmap, 0, 700, 20, 716, kBlack, kBlue);
    EXPECT_EQ(count_not(0, 700, 1023, 700, kBlack), 1024u);
    EXPECT_EQ(count_not(20, 700, 20 + W(), 720, kBlue), 0u);
}

TEST_F(Blend, EmptyBitmapShowsTheBackgroundOnly) {
    TestBitmap empty(0, 0, 0, {});
    TerminalTestAccess::draw_bitmap(*RFONTS, empty.bitmap, 100, 100, 100, 116, kBlack, kRed);
    EXPECT_EQ(count_not(100, 100, 100 + W(), 120, kRed), 0u);
    // The blank loads no glyph and paints the same block.
    RFONTS->FT_DRAWCHAR(' ', 3, 3, kBlack, kGreen);
    EXPECT_EQ(differing(expected_cell(' ', 3, 3, kBlack, kGreen)), "");
}

class NarrowWindow : public TerminalScreen {
  protected:
    test::TestBoardOptions board_options() override {
        test::TestBoardOptions options = test::default_options();
        options.board.fb_width_px = 975;
        options.board.fb_height_px = 545;
        return options;
    }
};

TEST_F(NarrowWindow, BlockPastTheEdgeIsRefusedWhileTheGlyphIsDrawnCut) {
    ASSERT_EQ(W(), 12) << "the case below is laid out for a 12-pixel cell";
    // Column 80's block runs to x = 982, past the right edge (974): refused.
    RFONTS->FT_DRAWCHAR('M', 80, 5, kBlack, kBlue);
    const ReferenceFont::Glyph m = reference_font().glyph('M');
    const uint32_t x = 10 + 80 * 12;
    const uint32_t top = 30 + 5 * 20;
    EXPECT_EQ(board().pixel(x, top), kWhite);
    EXPECT_EQ(board().pixel(974, top), kWhite);
    // The glyph image is there up to the edge, blended over blue.
    std::vector<Pixel> glyph;
    for (uint32_t i = 0; i < m.rows; ++i) {
        for (uint32_t j = 0; j < m.width; ++j) {
            glyph.push_back(Pixel{x + static_cast<uint32_t>(m.left) + j, top + 16 - m.top + i,
                                  blend(kBlack, kBlue, m.coverage[i * m.width + j])});
        }
    }
    EXPECT_EQ(differing(glyph), "");
    EXPECT_NE(board().pixel(974, top + 16 - m.top), kWhite);
    // Row 25's block reaches line 550, past the bottom (544): refused too.
    RFONTS->FT_DRAWCHAR(' ', 1, 25, kBlack, kBlue);
    EXPECT_EQ(count_not(0, 530, 974, 544, kWhite), 0u);
}

// The renderer alone, made and opened by the test.
class Renderer : public TerminalScreen {
  protected:
    bool open_font() override { return false; }
    void TearDown() override {
        fonts.reset();
        TerminalScreen::TearDown();
    }
    std::unique_ptr<TRFonts> fonts;
};

TEST_F(Renderer, FieldsAtCreation) {
    fonts = std::make_unique<TRFonts>();
    EXPECT_EQ(RES, 0);
    EXPECT_NE(FTLIB, nullptr);
    EXPECT_EQ(fonts->FACE, nullptr);
    EXPECT_EQ(fonts->WINDOW, 0);
    EXPECT_EQ(fonts->GLYPH_BUFFER, nullptr);
    EXPECT_EQ(fonts->GLYPH_BUFFER_SIZE, 0u);
    EXPECT_EQ(fonts->Y_OFFSET, 0);
    EXPECT_EQ(fonts->X_ORIGIN, 0);
    EXPECT_EQ(fonts->Y_ORIGIN, 0);
    EXPECT_EQ(fonts->FONT_SIZE, 0);
    EXPECT_EQ(fonts->CHAR_WIDTH, 0);
    EXPECT_EQ(fonts->LINE_HEIGHT, 10);
    EXPECT_EQ(TerminalTestAccess::ascent(*fonts), 8);
    fonts.reset();
    EXPECT_EQ(FTLIB, nullptr);
}

TEST_F(Renderer, OpensTheFontAndSizesTheBuffer) {
    fonts = std::make_unique<TRFonts>();
    ASSERT_EQ(fonts->OPEN_FONT(GRAPHICHANDLE, "DejaVuSansMono", 20), 0);
    EXPECT_NE(fonts->FACE, nullptr);
    EXPECT_EQ(fonts->WINDOW, GRAPHICHANDLE);
    EXPECT_EQ(fonts->CHAR_WIDTH, reference_font().width());
    const ReferenceFont::Glyph m = reference_font().glyph('M');
    EXPECT_EQ(fonts->GLYPH_BUFFER_SIZE, m.rows * m.width * 8 + 500);
    EXPECT_NE(fonts->GLYPH_BUFFER, nullptr);
}

TEST_F(Renderer, FontNameGetsTtfOnlyWithoutAnExtension) {
    const std::filesystem::path sd = test_board().sd();
    std::filesystem::create_directories(sd / "fonts.d");
    std::filesystem::copy_file(VANTREL_FONT_FILE, sd / "fonts.d" / "DejaVuSansMono.ttf");
    std::filesystem::copy_file(VANTREL_FONT_FILE, sd / "Mono.FNT");
    std::filesystem::copy_file(VANTREL_FONT_FILE, sd / "Plain");
    struct Case {
        const char* name;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"DejaVuSansMono", true},              // + ".ttf"
        {"DejaVuSansMono.ttf", true},          // unchanged
        {"DEJAVUSANSMONO.TTF", true},          // unchanged; the card ignores case
        {"Mono.FNT", true},                    // its own extension, unchanged
        {"Mono.fnt", true},                    //
        {"Mono", false},                       // "Mono.ttf" does not exist
        {"Plain", false},                      // "Plain.ttf" does not exist
        {"C:\\fonts.d\\DejaVuSansMono", true}, // the dot in the folder does not count
        {"C:\\DejaVuSansMono", true},
        {"Missing.ttf", false},
        {"bad?name", false}, // a name the card refuses opens nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fonts = std::make_unique<TRFonts>();
        const int32_t result = fonts->OPEN_FONT(GRAPHICHANDLE, c.name, 20);
        if (c.opens) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(fonts->CHAR_WIDTH, reference_font().width());
        } else {
            EXPECT_NE(result, 0);
            EXPECT_EQ(fonts->FACE, nullptr);
            EXPECT_EQ(fonts->CHAR_WIDTH, 0);
            EXPECT_EQ(fonts->GLYPH_BUFFER_SIZE, 0u);
        }
        EXPECT_EQ(fonts->LINE_HEIGHT, 20);
    }
}

TEST_F(Renderer, WithoutAFaceOnlyBlanksAreDrawn) {
    fonts = std::make_unique<TRFonts>();
    ASSERT_NE(fonts->OPEN_FONT(GRAPHICHANDLE, "Missing", 20), 0);
    fonts->X_ORIGIN = 10;
    fonts->Y_ORIGIN = 30;
    const std::vector<uint32_t> before = board().framebuffer_copy();
    fonts->FT_DRAWCHAR('A', 1, 1, kBlack, kRed);
    EXPECT_EQ(board().framebuffer_copy(), before);
    fonts->FT_DRAWCHAR(' ', 1, 1, kBlack, kRed); // W is 0: a one-pixel-wide block
    EXPECT_EQ(count_not(10, 50, 10, 70, kRed), 0u);
    EXPECT_EQ(count_not(11, 50, 11, 70, kWhite), 0u);
}

TEST_F(Renderer, WindowMinusOne) {
    fonts = std::make_unique<TRFonts>();
    EXPECT_EQ(fonts->OPEN_FONT(-1, "DejaVuSansMono", 20), 0);
    EXPECT_EQ(fonts->WINDOW, -1);
    EXPECT_EQ(fonts->CHAR_WIDTH, 0);
    EXPECT_EQ(fonts->GLYPH_BUFFER_SIZE, 500u);
    fonts->X_ORIGIN = 10;
    fonts->Y_ORIGIN = 30;
    const std::vector<uint32_t> before = board().framebuffer_copy();
    fonts->FT_DRAWCHAR('A', 1, 1, kBlack, kRed);
    fonts->FT_DRAWCHAR(' ', 1, 1, kBlack, kRed);
    fonts->FT_CLEAR_SCREEN();
    EXPECT_EQ(board().framebuffer_copy(), before);
}

TEST_F(Renderer, WaitsForDriveC) {
    // The card is not there yet: it appears after the third test, 500 ms apart.
    const std::filesystem::path sd = test_board().sd();
    const std::filesystem::path kept = test::make_temp_dir("vantrel-font");
    std::filesystem::copy_file(sd / "DejaVuSansMono.ttf", kept / "DejaVuSansMono.ttf");
    std::filesystem::remove_all(sd);
    int sleeps = 0;
    board().set_sleep_hook([&](uint32_t) {
        if (++sleeps == 3) {
            std::filesystem::create_directories(sd);
            std::filesystem::copy_file(kept / "DejaVuSansMono.ttf", sd / "DejaVuSansMono.ttf");
        }
    });
    board().clear_records();
    fonts = std::make_unique<TRFonts>();
    EXPECT_EQ(fonts->OPEN_FONT(GRAPHICHANDLE, "DejaVuSansMono", 20), 0);
    const std::vector<platform::SleepRecord> records = board().sleeps();
    ASSERT_EQ(records.size(), 3u);
    for (const platform::SleepRecord& record : records) {
        EXPECT_EQ(record.delay_ms, 500u);
    }
    std::filesystem::remove_all(kept);
}

} // namespace
} // namespace term_test
