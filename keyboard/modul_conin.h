// The keyboard module: console status and console input for the CP/M computer, with the
// hot keys F1 (screenshot), F2 (export of the drive) and F10.
#pragma once

#include <cstdint>

class Tmod_conin {
  public:
    static uint8_t CONST_AUSGEBEN(); // 0xFF when a key waits, else 0x00
    static uint8_t CONIN_AUSGEBEN(); // waits for a key; never 0
};

// The keyboard module's initialisation: no failure text of a hot key stands in the corner.
// It runs when the program starts; tests call it to start from a fresh system.
void CONIN_INIT();
