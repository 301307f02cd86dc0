/*
 * Shared fixture and reference drawing for the terminal tests. ReferenceFont opens the terminal's
 * font through FreeType at 20 pixels, and expected_cell uses it to build the pixels a cell should
 * show: a background block, then glyph coverage blended between its two colours. SetUp builds the
 * board, creates the terminal and checks that its character width equals the reference width, so
 * cell positions line up. The remaining helpers put known text into the matrix, feed bytes through
 * WRITE_CHAR, read rows back from the matrix and compare framebuffer pixels with expected lists or
 * with a fresh redraw.
 */
#include "terminal/terminal_screen.h"

#include <sstream>
#include <stdexcept>

namespace term_test {

// The steps short-circuit, so the first that fails stops the rest and the constructor throws. The
// character size is given in 26.6 fixed point, so 20 × 64 at 72 dpi is 20 pixels.
ReferenceFont::ReferenceFont() {
    if (FT_Init_FreeType(&library_) != 0 || FT_New_Face(library_, VANTREL_FONT_FILE, 0, &face_) != 0 ||
        FT_Set_Char_Size(face_, 0, 20 * 64, 72, 0) != 0) {
        throw std::runtime_error("the reference font does not open");
    }
    FT_Load_Glyph(face_, FT_Get_Char_Index(face_, 'M'), FT_LOAD_RENDER);
    // The advance of 'M', also in 26.6 fixed point, divided by 64 gives the cell width in whole
    // pixels; SetUp checks the terminal's CHAR_WIDTH against it.
    width_ = static_cast<int32_t>(face_->glyph->advance.x / 64);
}

ReferenceFont::~ReferenceFont() {
    // FT_Done_FreeType also frees the face the library opened.
    FT_Done_FreeType(library_);
}

// If the glyph does not load, a default-constructed Glyph is returned. Otherwise the bitmap rows
// are stepped by pitch and copied into coverage without padding, width × rows bytes, indexed i ×
// width + j.
ReferenceFont::Glyph ReferenceFont::glyph(uint8_t ch) const {
    Glyph glyph;
    if (FT_Load_Glyph(face_, FT_Get_Char_Index(face_, ch), FT_LOAD_RENDER) != 0) {
        return glyph;
    }
    const FT_GlyphSlot slot = face_->glyph;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = slot->bitmap.width;
    glyph.rows = slot->bitmap.rows;
    for (uint32_t i = 0; i < glyph.rows; ++i) {
        for (uint32_t j = 0; j < glyph.width; ++j) {
            glyph.coverage.push_back(slot->bitmap.buffer[i * slot->bitmap.pitch + j]);
        }
    }
    return glyph;
}

const ReferenceFont& reference_font() {
    // A function-local static, so the font is opened once, on the first call; if that throws, the
    // next call tries again.
    static const ReferenceFont font;
    return font;
}

// Mixes each colour channel by coverage v from 0 to 255: v = 0 gives the background, 255 the
// foreground. With fore 255 and back 0, v = 128 gives 128 × 255 / 255 = 128; the division
// truncates. Alpha is always 0xFF.
uint32_t blend(uint32_t fore, uint32_t back, uint32_t v) {
    uint32_t pixel = 0xFF000000;
    for (uint32_t shift : {16u, 8u, 0u}) {
        const uint32_t f = (fore >> shift) & 0xFF;
        const uint32_t b = (back >> shift) & 0xFF;
        pixel |= (((255 - v) * b + v * f) / 255) << shift;
    }
    return pixel;
}

// A cell's left edge is at x = 10 + col × width and its top at y = 30 + row × 20, so row 1 starts
// at y 50. The background block includes both ends, covering width + 1 columns and 21 rows; glyph
// pixels are drawn on the baseline at top + 16.
std::vector<Pixel> expected_cell(uint8_t ch, uint32_t col, uint32_t row, uint32_t fore, uint32_t back) {
    const int32_t w = reference_font().width();
    const int32_t x = 10 + static_cast<int32_t>(col) * w;
    const int32_t top = 30 + static_cast<int32_t>(row) * 20;
    std::vector<Pixel> pixels;
    // Replaces the colour of a pixel already in the list, so each position appears once and glyph
    // pixels override the background.
    auto put = [&pixels](int32_t px, int32_t py, uint32_t colour) {
        for (Pixel& p : pixels) {
            if (p.x == static_cast<uint32_t>(px) && p.y == static_cast<uint32_t>(py)) {
                p.colour = colour;
                return;
            }
        }
        pixels.push_back(Pixel{static_cast<uint32_t>(px), static_cast<uint32_t>(py), colour});
    };
    for (int32_t py = top; py <= top + 20; ++py) {
        for (int32_t px = x; px <= x + w; ++px) {
            put(px, py, back | 0xFF000000);
        }
    }
    // A space draws no glyph, only the background.
    if (ch != 0x20) {
        const ReferenceFont::Glyph glyph = reference_font().glyph(ch);
        const int32_t baseline = top + 16;
        for (uint32_t i = 0; i < glyph.rows; ++i) {
            for (uint32_t j = 0; j < glyph.width; ++j) {
                put(x + glyph.left + static_cast<int32_t>(j), baseline - glyph.top + static_cast<int32_t>(i),
                    blend(fore, back, glyph.coverage[i * glyph.width + j]));
            }
        }
    }
    return pixels;
}

// Drops the last column and row of expected_cell, which lie on the next cell, along with any glyph
// pixels past them. For row 1 the bottom is 70, so y 50 to 69 are kept.
std::vector<Pixel> expected_cell_inner(uint8_t ch, uint32_t col, uint32_t row, uint32_t fore, uint32_t back) {
    const uint32_t right = 10 + (col + 1) * static_cast<uint32_t>(reference_font().width());
    const uint32_t bottom = 30 + (row + 1) * 20;
    std::vector<Pixel> pixels;
    for (const Pixel& p : expected_cell(ch, col, row, fore, back)) {
        if (p.x < right && p.y < bottom) {
            pixels.push_back(p);
        }
    }
    return pixels;
}

// The board is built first; when make_terminal() is false the test gets the board alone.
void TerminalScreen::SetUp() {
    board_ = std::make_unique<test::SystemUnderTest>(board_options());
    if (!make_terminal()) {
        return;
    }
    const bool font_open = test::create_terminal(open_font());
    if (open_font()) {
        // An ASSERT in SetUp ends SetUp with a fatal failure, and the test body does not run.
        ASSERT_TRUE(font_open);
        ASSERT_EQ(RFONTS->CHAR_WIDTH, reference_font().width());
        RFONTS->FT_CLEAR_SCREEN();
    }
}

// The board stops, the globals go back to their state before start-up, the C: folder goes.
void TerminalScreen::TearDown() {
    board_.reset();
}

// The cells are written first and then drawn with SHOW_MATRIX, so pixels match cells before the
// state and cursor are set to mode, row and col.
void TerminalScreen::fill_text(uint32_t row, uint32_t col, uint32_t mode) {
    Tmod_conout& t = term();
    test::fill_rows(t, text_row, kTextFore, kTextBack);
    t.SHOW_MATRIX();
    test::set_normal_state(t, mode, row, col);
}

void TerminalScreen::feed_byte(uint8_t ch) {
    term().WRITE_CHAR(ch);
    // Checked after every byte, so the failure names the first byte that moved the cursor off the
    // screen.
    ASSERT_TRUE(test::cursor_on_screen(term()))
        << "cursor left the screen: row " << term().CURSOR_ROW << ", column " << term().CURSOR_COLUMN;
}

void TerminalScreen::feed(const std::string& stream) {
    for (char ch : stream) {
        feed_byte(static_cast<uint8_t>(ch));
        // The ASSERT in feed_byte returns only from feed_byte; this check stops feeding the rest
        // of the stream after it.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

std::string TerminalScreen::row_text(uint32_t row) const {
    return test::row_text(*mod_conout, row, '.');
}

bool TerminalScreen::row_is_blank(uint32_t row) const {
    return test::row_blank(*mod_conout, row);
}

// Compares the character and both colours in all 80 columns against the text of another row, so a
// row that has shifted can be checked.
bool TerminalScreen::row_is_text(uint32_t row, uint32_t text_of_row) const {
    const std::string text = text_row(text_of_row);
    for (uint32_t col = 1; col <= 80; ++col) {
        const TScreenCell& cell = mod_conout->CELL(col, row);
        if (cell.CH != static_cast<uint8_t>(text[col - 1]) || cell.FORE != kTextFore ||
            cell.BACK != kTextBack) {
            return false;
        }
    }
    return true;
}

// Pixels outside the framebuffer are skipped. listed is counted only for mismatches, so at most
// five are named, and an empty string means all pixels match.
std::string TerminalScreen::differing(const std::vector<Pixel>& expected) const {
    std::ostringstream out;
    int listed = 0;
    for (const Pixel& p : expected) {
        if (p.x >= board_->board().fb_width_px() || p.y >= board_->board().fb_height_px()) {
            continue;
        }
        const uint32_t actual = board_->board().pixel(p.x, p.y);
        if (actual != p.colour && listed++ < 5) {
            out << "(" << p.x << "," << p.y << ") is " << std::hex << actual << " not " << p.colour
                << std::dec << "; ";
        }
    }
    return out.str();
}

// Not const because it redraws the whole matrix on the board. Only y 50 to 529 (rows 1 to 24) are
// compared, and the rightmost pixel column is left out because the moves leave it as it was.
std::string TerminalScreen::differs_from_redraw() {
    const uint32_t width = board_->board().fb_width_px();
    const std::vector<uint32_t> before = board_->board().framebuffer_copy();
    term().SHOW_MATRIX();
    const std::vector<uint32_t> after = board_->board().framebuffer_copy();
    std::ostringstream out;
    int listed = 0;
    for (uint32_t y = 50; y < 530; ++y) {
        for (uint32_t x = 0; x + 1 < width; ++x) {
            const size_t at = static_cast<size_t>(y) * width + x;
            if (before[at] != after[at] && listed++ < 5) {
                out << "(" << x << "," << y << ") is " << std::hex << before[at] << " but a redraw paints "
                    << after[at] << std::dec << "; ";
            }
        }
    }
    return out.str();
}

// Both corners are inclusive; when y1 > y2 or x1 > x2 the count is 0.
uint64_t TerminalScreen::count_not(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2,
                                   uint32_t colour) const {
    uint64_t count = 0;
    for (uint32_t y = y1; y <= y2; ++y) {
        for (uint32_t x = x1; x <= x2; ++x) {
            count += board_->board().pixel(x, y) != colour ? 1 : 0;
        }
    }
    return count;
}

} // namespace term_test
