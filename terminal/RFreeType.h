// The glyph renderer: draws one terminal cell with a TrueType face through FreeType.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    void CALCULATE_FONT_WIDTH();
    void DRAWSPACECHAR(uint8_t Ch, int32_t X, int32_t Y, uint32_t Fore, uint32_t Back);
    void DRAW_BMP_CHAR(const FT_Bitmap& bitmap, int32_t gx, int32_t gy, int32_t X, int32_t Y, uint32_t Back);
};

extern FT_Library FTLIB;
extern int32_t RES;
