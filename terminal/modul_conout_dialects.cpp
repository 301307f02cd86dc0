// Placeholder handlers of the dialect states until the dialects are built: ESC [ and ESC =
// are followed, every control sequence is rejected.
#include "terminal/modul_conout.h"

// The IBM, ADM31 and PC1715 escape states of the character writer land here. After ESC, '[' moves
// on to the CSI state and '=' to the ESC M mode-change state, and any other byte ends the sequence
// through ESCAPE_RESET. Each CSI state and SET_DISPLAY_ATTRIBUTE2 hand their byte to
// ESCAPE_FEHLER, and every ADM31 and PC1715 state resets.
const std::array<uint32_t, 256> COLOR_256_DWORD{};

void Tmod_conout::IBM_ESC_TERMINAL_MODE() {
    if (CURRENT_CHAR == '[') {
        TERM_STATE = TS_IBM_CSI;
    } else if (CURRENT_CHAR == '=') {
        TERM_STATE = TS_CHANGE_MODE_ESC_M;
    } else {
        ESCAPE_RESET();
    }
}
void Tmod_conout::IBM_ESC_Y_TERMINAL_MODE() { ESCAPE_RESET(); }
void Tmod_conout::IBM_CSI_TERMINAL_MODE() { ESCAPE_FEHLER(); }
void Tmod_conout::IBM_CSI_PAR_1_TERMINAL_MODE() { ESCAPE_FEHLER(); }
void Tmod_conout::IBM_CSI_PAR_2_TERMINAL_MODE() { ESCAPE_FEHLER(); }
void Tmod_conout::IBM_CSI_PAR_3_TERMINAL_MODE() { ESCAPE_FEHLER(); }
void Tmod_conout::SET_DISPLAY_ATTRIBUTE(uint32_t) {}
void Tmod_conout::SET_DISPLAY_ATTRIBUTE2() { ESCAPE_FEHLER(); }
// The index is a uint8_t, so it always falls inside the 256 entries. OR-ing 0xFF000000 sets the
// top byte of the 0x00RRGGBB entry, so the result is always opaque.
uint32_t Tmod_conout::COLORBYTE_TO_COLORLONGWORD(uint8_t Index) const { return 0xFF000000 | COLOR_256_DWORD[Index]; }
void Tmod_conout::ADM31_ESC_TERMINAL_MODE() { ESCAPE_RESET(); }
void Tmod_conout::ADM31_ESC_PAR_ZEILE_TERMINAL_MODE() { ESCAPE_RESET(); }
void Tmod_conout::ADM31_ESC_PAR_SPALTE_TERMINAL_MODE() { ESCAPE_RESET(); }
void Tmod_conout::ADM31_ESC_G_TERMINAL_MODE() { ESCAPE_RESET(); }
void Tmod_conout::PC1715_ESC_TERMINAL_MODE() { ESCAPE_RESET(); }
void Tmod_conout::PC1715_ESC_ZEILE_TERMINAL_MODE() { ESCAPE_RESET(); }
