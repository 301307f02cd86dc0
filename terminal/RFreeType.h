// The glyph renderer: draws one terminal cell with a TrueType face through FreeType.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

// The C library's <limits.h> defines CHAR_WIDTH (the bit width of char) as a macro; the
// renderer's field of that name needs it gone. <climits> is guarded, so it stays gone.
#undef CHAR_WIDTH

#include <ft2build.h>
#include FT_FREETYPE_H

class TRFonts {
  public:
    TRFonts();  // CREATE
    ~TRFonts(); // DESTROY
    TRFonts(const TRFonts&) = delete;
    TRFonts& operator=(const TRFonts&) = delete;

    int32_t OPEN_FONT(int32_t Window, const std::string& FontName, int32_t Size);
    void FT_DRAWCHAR(uint8_t Ch, uint32_t Col, uint32_t Row, uint32_t Fore, uint32_t Back);
    void DRAWCHAR(uint8_t Ch, int32_t X, int32_t Y, uint32_t Fore, uint32_t Back);
    void FT_CLEAR_SCREEN();

    FT_Face FACE = nullptr;
    int32_t WINDOW = 0;
    std::unique_ptr<uint32_t[]> GLYPH_BUFFER;
    uint32_t GLYPH_BUFFER_SIZE = 0; // bytes
    int32_t Y_OFFSET = 0;
    int32_t X_ORIGIN = 0;
    int32_t Y_ORIGIN = 0;
    int32_t FONT_SIZE = 0;
    int32_t CHAR_WIDTH = 0;
    int32_t LINE_HEIGHT = 10;

  private:
    // The library instance this renderer made (also published in FTLIB); released by DESTROY.
    FT_Library LIBRARY = nullptr;

    friend struct TerminalTestAccess;

    // The ascent share A of a cell: the baseline lies A pixels below the cell's top.
    int32_t ASCENT() const { return (LINE_HEIGHT * 40 / 5) / 10; }
    // Waits, without limit, until drive C: is there (tested every 500 ms).
    void WAITFORSDDRIVE();
    // Where the blend of one glyph goes: GLYPH_BUFFER_SIZE bytes, 4 a pixel.
    uint32_t GLYPH_BUFFER_PIXELS() const { return GLYPH_BUFFER_SIZE / 4; }

    void CALCULATE_FONT_WIDTH();
    void DRAWSPACECHAR(uint8_t Ch, int32_t X, int32_t Y, uint32_t Fore, uint32_t Back);
    // Blends the bitmap into GLYPH_BUFFER, paints the cell block of the pen position (X, Y) in
    // Back and copies the glyph image to (gx, gy). A bitmap larger than the buffer is drawn
    // with as many of its top rows as fit.
    void DRAW_BMP_CHAR(const FT_Bitmap& bitmap, int32_t gx, int32_t gy, int32_t X, int32_t Y, uint32_t Fore,
                       uint32_t Back);
};

extern FT_Library FTLIB;
extern int32_t RES;
