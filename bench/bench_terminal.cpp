// Speed of the terminal display: cells drawn per second (a glyph, a blank, the cursor erased
// and drawn again), full redraws per second, and bytes per second through the character
// writer for a realistic stream, with the polling loop's cursor redraw after every byte.
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "link/modul_quarn.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace {

// A test board with the window, the link object and the terminal with its font open, the
// window cleared and every cell a blank; the board puts the system's globals back when it goes.
class TerminalScene {
  public:
    TerminalScene() {
        if (system_.font_open()) {
            RFONTS->FT_CLEAR_SCREEN();
            mod_conout->WRITE_CHAR(0x0C); // every cell a blank
        }
    }

    bool ready(benchmark::State& state) const {
        if (!system_.font_open()) {
            state.SkipWithError("font file missing");
        }
        return system_.font_open();
    }

  private:
    test::TerminalUnderTest system_;
};

void BM_DrawGlyphCell(benchmark::State& state) {
    TerminalScene scene;
    if (!scene.ready(state)) {
        return;
    }
    uint32_t n = 0;
    for (auto _ : state) {
        const uint8_t ch = static_cast<uint8_t>('!' + n % 94);
        RFONTS->FT_DRAWCHAR(ch, 1 + n % 80, 1 + (n / 80) % 24, 0xFF000000, 0xFFFFFFFF);
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DrawGlyphCell);

void BM_DrawBlankCell(benchmark::State& state) {
    TerminalScene scene;
    if (!scene.ready(state)) {
        return;
    }
    uint32_t n = 0;
    for (auto _ : state) {
        RFONTS->FT_DRAWCHAR(' ', 1 + n % 80, 1 + (n / 80) % 24, 0xFF000000, 0xFFFFFFFF);
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DrawBlankCell);

// One blink: the cursor drawn over a letter, then the letter drawn again (two cells).
void BM_CursorDrawAndErase(benchmark::State& state) {
    TerminalScene scene;
    if (!scene.ready(state)) {
        return;
    }
    mod_conout->WRITE_CHAR('A');
    mod_conout->CURSOR_COLUMN = 1;
    for (auto _ : state) {
        mod_conout->KURSOR_UMSCHALTEN();
        mod_conout->KURSOR_UMSCHALTEN();
    }
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CursorDrawAndErase);

void BM_ShowMatrix(benchmark::State& state) {
    TerminalScene scene;
    if (!scene.ready(state)) {
        return;
    }
    for (uint32_t row = 1; row <= 24; ++row) {
        for (uint32_t col = 1; col <= 80; ++col) {
            mod_conout->CELL(col, row) =
                TScreenCell{static_cast<uint8_t>('!' + (col + row) % 94), 0xFF000000, 0xFFFFFFFF};
        }
    }
    for (auto _ : state) {
        mod_conout->SHOW_MATRIX();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ShowMatrix)->Unit(benchmark::kMillisecond);

// A listing as a CP/M program writes it: lines of text ended by CR LF that scroll the screen,
// now and then a cursor address, an erase to the end of the line, a status line rewritten
// at the top, and a few colour changes.
std::string realistic_stream() {
    std::string out;
    const std::string words =
        "PIP B:=A:*.COM[V] DIR STAT ASM LOAD DDT ED SUBMIT XSUB MOVCPM SYSGEN 0123456789 ";
    for (uint32_t line = 0; line < 200; ++line) {
        const uint32_t length = 20 + (line * 37) % 60;
        for (uint32_t k = 0; k < length; ++k) {
            out += words[(line * 13 + k) % words.size()];
        }
        if (line % 10 == 0) {
            out += "\x1b[K"; // erase the rest of the line
        }
        out += "\r\n";
        if (line % 25 == 0) {
            // Rewrite a status line at the top, then go back to the bottom.
            out += "\x1b[1;60H\x1b[7mZeile " + std::to_string(line) + "\x1b[0m\x1b[K";
            out += "\x1b[24;1H";
        }
        if (line % 40 == 0) {
            out += "\x1b[3A\x1b[10C*\x1b[3B\r"; // a mark a few rows up
        }
    }
    return out;
}

void BM_WriteCharStreamWithCursor(benchmark::State& state) {
    TerminalScene scene;
    if (!scene.ready(state)) {
        return;
    }
    const std::string stream = realistic_stream();
    CURSOR_TO_ON = 1; // the on phase: the loop draws the cursor again after every byte
    for (auto _ : state) {
        for (char ch : stream) {
            mod_conout->WRITE_CHAR(static_cast<uint8_t>(ch));
            if (mod_conout->CURSOR_IS_ON != CURSOR_TO_ON) {
                mod_conout->KURSOR_UMSCHALTEN();
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["bytes_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(stream.size()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteCharStreamWithCursor)->Unit(benchmark::kMillisecond);

} // namespace
