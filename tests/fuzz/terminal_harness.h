// Any byte stream through the character writer, starting in the dialect that the first byte
// picks, with the drawing going to a real framebuffer through the glyph renderer. After every
// byte: the cursor on the 80 x 24 screen, the escape buffer's count within 0..20, a state that
// the current dialect uses; after the stream: no cell right of the screen or below the error
// line touched. Memory outside the matrix, the glyph buffer or the framebuffer is the
// sanitizers' part.
#pragma once

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "fuzz/harness.h"
#include "support/system_under_test.h"
#include "support/test_board.h"
#include "terminal/modul_conout.h"

namespace fuzzing {

class TerminalHarness {
  public:
    TerminalHarness() : board_(test::default_options()) {
        GRAPHICS_CREATE();
        mod_conout = std::make_unique<Tmod_conout>();
        if (!mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20)) {
            throw std::logic_error("the terminal font is missing");
        }
        RFONTS->FT_CLEAR_SCREEN();
    }
    ~TerminalHarness() {
        board_.shut_down();
        test::reset_system_globals();
    }
    TerminalHarness(const TerminalHarness&) = delete;
    TerminalHarness& operator=(const TerminalHarness&) = delete;

    std::optional<std::string> run(std::span<const uint8_t> data) {
        auto finding = guarded([&] { run_checked(data); });
        board_.board().clear_records();
        return finding;
    }

  private:
    // The states each dialect reaches; the mode change states belong to all three.
    static bool state_of_dialect(uint32_t state, int32_t mode) {
        static const std::set<uint32_t> ibm = {TS_NORMAL,        TS_IBM_ESC,           TS_IBM_CSI,
                                               TS_IBM_CSI_PAR_1, TS_IBM_CSI_PAR_2,     TS_IBM_CSI_PAR_3,
                                               TS_IBM_ESC_Y,     TS_CHANGE_MODE_ESC_M, TS_CHANGE_MODE_ESC_ME};
        static const std::set<uint32_t> adm31 = {
            TS_NORMAL,      TS_ADM31_ESC,         TS_ADM31_ESC_PAR_ZEILE, TS_ADM31_ESC_PAR_SPALTE,
            TS_ADM31_ESC_G, TS_CHANGE_MODE_ESC_M, TS_CHANGE_MODE_ESC_ME};
        static const std::set<uint32_t> pc1715 = {TS_NORMAL, TS_PC1715_ESC, TS_PC1715_ESC_ZEILE,
                                                  TS_CHANGE_MODE_ESC_M, TS_CHANGE_MODE_ESC_ME};
        switch (mode) {
        case EMU_IBM:
            return ibm.contains(state);
        case EMU_ADM31:
            return adm31.contains(state);
        case EMU_PC1715:
            return pc1715.contains(state);
        default:
            return false;
        }
    }

    // The terminal as start-up leaves it, in the given dialect; the pixels stay as they are.
    static void reset(Tmod_conout& term, int32_t mode) {
        term.MATRIX = {};
        term.CURSOR_COLUMN = 1;
        term.CURSOR_ROW = 1;
        term.TERM_STATE = TS_NORMAL;
        term.EMU_MODE = mode;
        term.CSI_PAR_1 = 0;
        term.CSI_PAR_2 = 0;
        term.CSI_PAR_3 = 0;
        term.ESC_ZEILE = 0;
        term.FORE_COLOR = BLANK_FORE;
        term.BACK_COLOR = BLANK_BACK;
        term.ESC_BUFFER = {};
        term.ESC_COUNT = 0;
        term.CURSOR_IS_ON = 0;
    }

    void run_checked(std::span<const uint8_t> data) {
        InputReader input(data);
        Tmod_conout& term = *mod_conout;
        reset(term, static_cast<int32_t>(input.byte() % 3));
        const uint32_t width_px = board_.board().fb_width_px();
        const uint32_t height_px = board_.board().fb_height_px();

        size_t position = 0;
        for (const uint8_t ch : input.rest()) {
            term.WRITE_CHAR(ch);
            const std::string at = " after byte " + std::to_string(position++);
            check(term.COLUMNS == 80 && term.ROWS == 24, "the screen size changed" + at);
            check(term.CURSOR_COLUMN >= 1 && term.CURSOR_COLUMN <= term.COLUMNS,
                  "cursor column " + std::to_string(term.CURSOR_COLUMN) + " off the screen" + at);
            check(term.CURSOR_ROW >= 1 && term.CURSOR_ROW <= term.ROWS,
                  "cursor row " + std::to_string(term.CURSOR_ROW) + " off the screen" + at);
            check(term.ESC_COUNT >= 0 && term.ESC_COUNT <= 20,
                  "escape count " + std::to_string(term.ESC_COUNT) + at);
            check(term.EMU_MODE >= 0 && term.EMU_MODE <= 2, "dialect " + std::to_string(term.EMU_MODE) + at);
            check(state_of_dialect(term.TERM_STATE, term.EMU_MODE),
                  "state " + std::to_string(term.TERM_STATE) + " in dialect " +
                      std::to_string(term.EMU_MODE) + at);
            check(GRAPHICHANDLE != INVALID_HANDLE_VALUE && board_.board().fb_width_px() == width_px &&
                      board_.board().fb_height_px() == height_px,
                  "the window or the framebuffer changed" + at);
        }

        // Only the 80 x 24 screen and the error line below it are ever written.
        for (uint32_t col = 1; col <= MATRIX_COLUMNS; ++col) {
            for (uint32_t row = 1; row <= MATRIX_ROWS; ++row) {
                if (col <= term.COLUMNS && row <= ERROR_LINE) {
                    continue;
                }
                const TScreenCell& cell = term.CELL(col, row);
                check(cell.CH == 0 && cell.FORE == 0 && cell.BACK == 0, "cell (" + std::to_string(col) +
                                                                            ", " + std::to_string(row) +
                                                                            ") off the screen was written");
            }
        }
    }

    test::TestBoard board_;
};

} // namespace fuzzing
