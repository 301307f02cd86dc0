// Throughput of the character writer on a colour-heavy IBM stream: text with a 256-colour
// foreground or background selection every few characters, and a line end every 80
// characters so that the screen scrolls as it would under a colourful listing.
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "link/modul_quarn.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace {

std::string colour_stream() {
    std::string out;
    uint32_t column = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        const char* plane = (i % 2 == 0) ? "38" : "48";
        out += "\x1b[";
        out += plane;
        out += ";5;" + std::to_string((i * 37) % 256) + "m";
        for (uint32_t k = 0; k < 4; ++k) {
            out += static_cast<char>('A' + (i + k) % 26);
            if (++column == 80) {
                out += "\r\n";
                column = 0;
            }
        }
    }
    return out;
}

void BM_IbmColourStream(benchmark::State& state) {
    test::TerminalUnderTest system; // puts the system's globals back when it goes
    if (!system.font_open()) {
        state.SkipWithError("font file missing");
        return;
    }
    const std::string stream = colour_stream();
    for (auto _ : state) {
        for (char ch : stream) {
            mod_conout->WRITE_CHAR(static_cast<uint8_t>(ch));
        }
        benchmark::DoNotOptimize(mod_conout->FORE_COLOR);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_IbmColourStream)->Unit(benchmark::kMillisecond);

} // namespace
