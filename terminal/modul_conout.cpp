#include "terminal/modul_conout.h"

std::unique_ptr<Tmod_conout> mod_conout;
std::unique_ptr<TRFonts> RFONTS;
TWindowHandle GRAPHICHANDLE = 0;
int32_t GRAPHICS_POS_Y = 0;
std::atomic<uint8_t> CURSOR_TO_ON{0};
std::atomic<int32_t> CURSOR_COUNTER{0};
uint32_t THREAD1HANDLE = 0;

Tmod_conout::Tmod_conout() = default;
Tmod_conout::~Tmod_conout() = default;
void Tmod_conout::SAVE_INI() {}
bool Tmod_conout::OPEN_FREETYPE(const std::string&, int32_t) { return false; }
void Tmod_conout::SHOW_LINE(uint32_t) {}
void Tmod_conout::SHOW_MATRIX() {}
void Tmod_conout::CLEAR_SCREEN() {}
void Tmod_conout::SWITCH_CURSOR_ON() {}
void Tmod_conout::SWITCH_CURSOR_OFF() {}
void Tmod_conout::KURSOR_UMSCHALTEN() {}
void Tmod_conout::WRITE_CHAR(uint8_t) {}
TScreenCell& Tmod_conout::CELL(uint32_t col, uint32_t row) { return MATRIX[col - 1][row - 1]; }
const TScreenCell& Tmod_conout::CELL(uint32_t col, uint32_t row) const { return MATRIX[col - 1][row - 1]; }
void GRAPHICS_CREATE() {}
void GRAPHICS_WRITELN(const std::string&) {}
int32_t THREAD1EXECUTE(void*) { return 0; }
