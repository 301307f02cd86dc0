#include "terminal/RFreeType.h"

FT_Library FTLIB = nullptr;
int32_t RES = 0;

TRFonts::TRFonts() = default;
TRFonts::~TRFonts() = default;
int32_t TRFonts::OPEN_FONT(int32_t, const std::string&, int32_t) { return 0; }
void TRFonts::FT_DRAWCHAR(uint8_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void TRFonts::DRAWCHAR(uint8_t, int32_t, int32_t, uint32_t, uint32_t) {}
void TRFonts::FT_CLEAR_SCREEN() {}
