// The terminal's cost per printed byte against FreeType's own cost for the same glyphs.
//
// Every non-blank cell the terminal draws is looked up, loaded and rendered by FreeType anew
// (no glyph cache), so FreeType's render is the floor of a printed byte. Each benchmark feeds
// one byte stream through the character writer, each byte followed by one pass of the polling
// loop with the cursor in its on phase (the cursor is erased by the byte and drawn again by
// the loop), and records every character code the renderer hands to FT_Get_Char_Index. In the
// same iteration it then renders that glyph sequence with FreeType alone: its own library and
// face of the same font file, the same size and load flags, FT_Get_Char_Index and FT_Load_Glyph
// per glyph. Both are timed in thread CPU time and reported per byte of the stream:
//   ns_per_byte        the terminal (writer, renderer, blend and window drawing)
//   floor_ns_per_byte  FreeType alone on the glyphs the terminal rendered, cursor included
//   ratio              the two divided
//   glyphs_per_byte    how many glyphs FreeType rendered per byte of the stream
//   stream_bytes       the stream's length
//   text_floor_ratio   the terminal against FreeType on the stream's own non-blank printable
//                      characters only (without the cursor's underscores and the redraws)
// The recording hook is a linker wrap of FT_Get_Char_Index (see bench/CMakeLists.txt). Measure
// a Release build: vantrel_bench --benchmark_filter=Floor --benchmark_repetitions=5.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "link/modul_quarn.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace {

// Where the wrapped FT_Get_Char_Index appends the character codes it is asked for, when set.
std::vector<FT_ULong>* g_recorded_codes = nullptr;

} // namespace

extern "C" FT_UInt __real_FT_Get_Char_Index(FT_Face face, FT_ULong charcode);

extern "C" FT_UInt __wrap_FT_Get_Char_Index(FT_Face face, FT_ULong charcode) {
    if (g_recorded_codes != nullptr) {
        g_recorded_codes->push_back(charcode);
    }
    return __real_FT_Get_Char_Index(face, charcode);
}

namespace {

constexpr FT_Int32 kLoadRender = 4; // FT_LOAD_RENDER, as the renderer loads every glyph
constexpr int32_t kFontSize = 20;

int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A byte stream and the bytes that bring the terminal to the same state before each pass.
struct StreamCase {
    std::string setup;
    std::string stream;
};

// A line of listing text of the given length: words and blanks, no control characters.
std::string text_line(uint32_t seed, uint32_t length) {
    static const std::string words =
        "PIP B:=A:*.COM[V] DIR STAT ASM LOAD DDT ED SUBMIT XSUB MOVCPM SYSGEN 0123456789 "
        "The quick brown fox jumps over the lazy dog; (x + y) * 2 = {z} ";
    std::string line;
    for (uint32_t k = 0; k < length; ++k) {
        line += words[(seed * 13 + k) % words.size()];
    }
    return line;
}

// Plain text with line feeds: the cursor starts on the last row, so every CR LF scrolls.
StreamCase plain_scrolling_case() {
    StreamCase c;
    c.setup = "\x1b[0m\x0c\x1b[24;1H";
    for (uint32_t line = 0; line < 120; ++line) {
        c.stream += text_line(line, 20 + (line * 37) % 60) + "\r\n";
    }
    return c;
}

// IBM 256-colour selections, foreground and background in turn, every 4 characters, with a
// line end every 80 characters (which scrolls, the cursor starting on the last row).
StreamCase colour_case() {
    StreamCase c;
    c.setup = "\x1b[0m\x0c\x1b[24;1H";
    uint32_t column = 0;
    for (uint32_t i = 0; i < 600; ++i) {
        c.stream +=
            std::string("\x1b[") + (i % 2 == 0 ? "38" : "48") + ";5;" + std::to_string((i * 37) % 256) + "m";
        for (uint32_t k = 0; k < 4; ++k) {
            c.stream += static_cast<char>('A' + (i + k) % 26);
            if (++column == 80) {
                c.stream += "\r\n";
                column = 0;
            }
        }
    }
    return c;
}

// A full-screen program updating a filled screen: cursor addresses and relative moves, a
// short field written, the rest of its line erased (which redraws that line's cells).
StreamCase cursor_case() {
    StreamCase c;
    c.setup = "\x1b[0m\x0c";
    for (uint32_t row = 1; row <= 24; ++row) {
        c.setup += "\x1b[" + std::to_string(row) + ";1H" + text_line(row, 79);
    }
    for (uint32_t i = 0; i < 120; ++i) {
        const uint32_t row = 1 + (i * 7) % 24;
        const uint32_t column = 1 + (i * 13) % 60;
        c.stream += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
        c.stream += text_line(i + 100, 6);
        if (i % 3 == 0) {
            c.stream += "\x1b[2A\x1b[5C#\x1b[2B\x1b[5D"; // a mark two rows up, and back
        }
        c.stream += "\x1b[K";
    }
    return c;
}

// FreeType alone: a library and a face of the terminal's font file at the terminal's size.
class BareFreeType {
  public:
    BareFreeType() {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        if (FT_New_Face(library_, VANTREL_FONT_FILE, 0, &face_) != 0 ||
            FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(kFontSize) * 64, 72, 0) != 0) {
            face_ = nullptr;
        }
    }
    ~BareFreeType() {
        if (library_ != nullptr) {
            FT_Done_FreeType(library_);
        }
    }
    BareFreeType(const BareFreeType&) = delete;
    BareFreeType& operator=(const BareFreeType&) = delete;

    bool ready() const { return face_ != nullptr; }

    // The calls the renderer makes for one glyph, for each code in turn.
    void render(const std::vector<FT_ULong>& codes) {
        for (FT_ULong code : codes) {
            const FT_UInt index = FT_Get_Char_Index(face_, code);
            FT_Load_Glyph(face_, index, kLoadRender);
            benchmark::DoNotOptimize(face_->glyph->bitmap.buffer);
        }
    }

  private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// The stream's own non-blank printable characters, escape sequences left out.
std::vector<FT_ULong> printable_codes(const std::string& stream) {
    std::vector<FT_ULong> codes;
    bool in_sequence = false;
    for (char ch : stream) {
        const auto byte = static_cast<uint8_t>(ch);
        if (byte == 0x1B) {
            in_sequence = true;
        } else if (in_sequence) {
            // A sequence ends with its final letter (ESC [ ... letter, or ESC letter).
            in_sequence = !((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'));
        } else if (byte > 0x20 && byte < 0x7F) {
            codes.push_back(byte);
        }
    }
    return codes;
}

// Each byte through the character writer, followed by the polling loop's pass.
void write_bytes(const std::string& bytes) {
    for (char ch : bytes) {
        mod_conout->WRITE_CHAR(static_cast<uint8_t>(ch));
        if (mod_conout->CURSOR_IS_ON != CURSOR_TO_ON.load(std::memory_order_relaxed)) {
            mod_conout->KURSOR_UMSCHALTEN(); // the polling loop's pass after the byte
        }
    }
}

// The timed parts, kept as functions of their own so that a profile shows each (callgrind's
// inclusive cost of terminal_pass and floor_pass divided by stream_bytes gives the same ratio
// in instructions).
[[gnu::noipa]] void terminal_pass(const std::string& stream) {
    write_bytes(stream);
}

[[gnu::noipa]] void floor_pass(BareFreeType& bare, const std::vector<FT_ULong>& codes) {
    bare.render(codes);
}

[[gnu::noipa]] void text_floor_pass(BareFreeType& bare, const std::vector<FT_ULong>& codes) {
    bare.render(codes);
}

void run_stream_against_floor(benchmark::State& state, const StreamCase& stream_case) {
    test::TerminalUnderTest system;
    BareFreeType bare;
    if (!system.font_open() || !bare.ready()) {
        state.SkipWithError("font file missing");
        return;
    }
    RFONTS->FT_CLEAR_SCREEN();
    CURSOR_TO_ON = 1; // the on phase: the loop draws the cursor again after every byte

    const std::vector<FT_ULong> text_codes = printable_codes(stream_case.stream);
    std::vector<FT_ULong> codes;
    codes.reserve(stream_case.stream.size() * 4);
    int64_t terminal_ns = 0;
    int64_t floor_ns = 0;
    int64_t text_floor_ns = 0;
    for (auto _ : state) {
        write_bytes(stream_case.setup);

        codes.clear();
        g_recorded_codes = &codes;
        const int64_t start = thread_cpu_ns();
        terminal_pass(stream_case.stream);
        const int64_t terminal_end = thread_cpu_ns();
        g_recorded_codes = nullptr;

        floor_pass(bare, codes);
        const int64_t floor_end = thread_cpu_ns();
        text_floor_pass(bare, text_codes);
        const int64_t text_floor_end = thread_cpu_ns();

        terminal_ns += terminal_end - start;
        floor_ns += floor_end - terminal_end;
        text_floor_ns += text_floor_end - floor_end;
        state.SetIterationTime(static_cast<double>(terminal_end - start) * 1e-9);
    }

    const double bytes =
        static_cast<double>(state.iterations()) * static_cast<double>(stream_case.stream.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ns_per_byte"] = static_cast<double>(terminal_ns) / bytes;
    state.counters["floor_ns_per_byte"] = static_cast<double>(floor_ns) / bytes;
    state.counters["ratio"] = static_cast<double>(terminal_ns) / static_cast<double>(floor_ns);
    state.counters["stream_bytes"] = static_cast<double>(stream_case.stream.size());
    state.counters["glyphs_per_byte"] =
        static_cast<double>(codes.size()) / static_cast<double>(stream_case.stream.size());
    state.counters["text_floor_ratio"] =
        static_cast<double>(terminal_ns) / static_cast<double>(text_floor_ns);
}

void BM_FloorPlainTextScrolling(benchmark::State& state) {
    run_stream_against_floor(state, plain_scrolling_case());
}
BENCHMARK(BM_FloorPlainTextScrolling)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FloorIbmColourEvery4(benchmark::State& state) {
    run_stream_against_floor(state, colour_case());
}
BENCHMARK(BM_FloorIbmColourEvery4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FloorCursorMovesAndErase(benchmark::State& state) {
    run_stream_against_floor(state, cursor_case());
}
BENCHMARK(BM_FloorCursorMovesAndErase)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
