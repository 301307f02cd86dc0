// Byte streams written as readable scripts, and the terminal's matrix read and filled the
// way the tests of the character writer, the screen operations and the dialects need it.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "terminal/modul_conout.h"

namespace test {

// A byte stream written as blank-separated tokens, the way sequences are written in manuals:
// ESC, CR, LF, FF, BS, TAB, SP and DEL name control bytes, 0xNN is one byte in hex, and every
// other token stands for its own characters ("ESC [ 12;40 H").
inline std::string bytes(const std::string& script) {
    std::istringstream in(script);
    std::string token;
    std::string out;
    while (in >> token) {
        if (token == "ESC") {
            out += '\x1b';
        } else if (token == "CR") {
            out += '\r';
        } else if (token == "LF") {
            out += '\n';
        } else if (token == "FF") {
            out += '\f';
        } else if (token == "BS") {
            out += '\b';
        } else if (token == "TAB") {
            out += '\t';
        } else if (token == "SP") {
            out += ' ';
        } else if (token == "DEL") {
            out += '\x7f';
        } else if (token.size() == 4 && token.starts_with("0x")) {
            out += static_cast<char>(std::stoul(token.substr(2), nullptr, 16));
        } else {
            out += token;
        }
    }
    return out;
}

// The characters of columns 1 to 80 of a row; a cell never written (character 0) shows as
// `untouched`.
inline std::string row_text(const Tmod_conout& t, uint32_t row, char untouched) {
    std::string text;
    for (uint32_t col = 1; col <= 80; ++col) {
        const uint8_t ch = t.CELL(col, row).CH;
        text += ch == 0 ? untouched : static_cast<char>(ch);
    }
    return text;
}

// Whether columns 1 to 80 of a row are blanks: spaces, black on white.
inline bool row_blank(const Tmod_conout& t, uint32_t row) {
    for (uint32_t col = 1; col <= 80; ++col) {
        const TScreenCell& cell = t.CELL(col, row);
        if (cell.CH != ' ' || cell.FORE != BLANK_FORE || cell.BACK != BLANK_BACK) {
            return false;
        }
    }
    return true;
}

// Rows 1 to 24 hold text_of_row(row) (80 characters) in the colours given; the error line
// and the rest of the matrix are zero, as the object was created.
template <typename TextOfRow>
void fill_rows(Tmod_conout& t, TextOfRow text_of_row, uint32_t fore, uint32_t back) {
    for (uint32_t row = 1; row <= MATRIX_ROWS; ++row) {
        const std::string text = row <= 24 ? text_of_row(row) : std::string();
        for (uint32_t col = 1; col <= MATRIX_COLUMNS; ++col) {
            t.CELL(col, row) = row <= 24 && col <= 80
                                   ? TScreenCell{static_cast<uint8_t>(text[col - 1]), fore, back}
                                   : TScreenCell{};
        }
    }
}

// The interpreter in the normal state of a dialect, no parameters and an empty escape
// buffer, the cursor at (col, row).
inline void set_normal_state(Tmod_conout& t, uint32_t mode, uint32_t row, uint32_t col) {
    t.EMU_MODE = static_cast<int32_t>(mode);
    t.TERM_STATE = TS_NORMAL;
    t.CSI_PAR_1 = t.CSI_PAR_2 = t.CSI_PAR_3 = 0;
    t.ESC_COUNT = 0;
    t.CURSOR_ROW = row;
    t.CURSOR_COLUMN = col;
}

// Whether the cursor stands on the 80 x 24 screen.
inline bool cursor_on_screen(const Tmod_conout& t) {
    return t.CURSOR_ROW >= 1 && t.CURSOR_ROW <= 24 && t.CURSOR_COLUMN >= 1 && t.CURSOR_COLUMN <= 80;
}

} // namespace test
