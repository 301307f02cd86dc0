#include "keyboard/modul_conin.h"

uint8_t Tmod_conin::CONST_AUSGEBEN() { return 0; }
uint8_t Tmod_conin::CONIN_AUSGEBEN() { return 3; }
