// The terminal object: its fields at creation, the window and start-up log, the settings
// file, opening the font, the redraws, the clear, the cursor and its blink thread.
#include <cstring>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/threads.h"
#include "terminal/terminal_screen.h"

namespace term_test {
namespace {

// Only the board: each test makes the window and the objects in its own order.
class StartUp : public TerminalScreen {
  protected:
    bool make_terminal() override { return false; }
    // Quarn comes first, then conout. Making conout writes the cursor-thread log line, asks for
    // the blink thread, and reads or creates the settings file; the tests below check each of
    // these.
    void make_objects() {
        mod_quarn = std::make_unique<Tmod_quarn>();
        mod_conout = std::make_unique<Tmod_conout>();
    }
    // Whether the text of a log line stands at (10, y) in the window's grey on white: grey
    // pixels in the line's box and nothing but grey and white there.
    void expect_log_line_drawn(const std::string& text, uint32_t y) {
        // The box is inclusive on both ends. For "Uhrzeit gesetzt" (15 characters) it runs from x
        // = 10 to x2 = 10 + 15 * width - 1.
        const uint32_t x2 = 10 + static_cast<uint32_t>(text.size()) * platform::kConsoleFontWidth - 1;
        const uint32_t y2 = y + platform::kConsoleFontHeight - 1;
        const uint64_t not_white = count_not(10, y, x2, y2, kWhite);
        const uint64_t not_grey = count_not(10, y, x2, y2, kLogGrey);
        // The box covers x from 10 through x2, which is x2 - 10 + 1 = x2 - 9 columns, times the
        // rows from y through y2.
        const uint64_t area = static_cast<uint64_t>(x2 - 9) * (y2 - y + 1);
        EXPECT_GT(not_white, 0u) << text;
        // A white pixel counts once (as not grey) and a grey pixel counts once (as not white). Any
        // other colour counts twice, so the sum equals the area only when every pixel is white or
        // grey.
        EXPECT_EQ(not_white + not_grey, area) << text;
    }
};

TEST_F(StartUp, LogLinesStandTwentyPixelsApartInTheWindowsGreyOnWhite) {
    GRAPHICS_CREATE();
    EXPECT_NE(GRAPHICHANDLE, INVALID_HANDLE_VALUE);
    // The log starts at y = 10 and each line moves it down by the console font's height. With 20
    // pixels, the lines land at 10, 30, 50 and 70.
    EXPECT_EQ(GRAPHICS_POS_Y, 10);
    // The fresh 1024 x 768 window is all white before anything is logged.
    EXPECT_EQ(count_not(0, 0, 1023, 767, kWhite), 0u);
    GRAPHICS_WRITELN("Konsole gestartet...");
    GRAPHICS_WRITELN("Uhrzeit gesetzt");
    make_objects();
    // Making the terminal logged the cursor-thread line as the third line, so the position is 10 +
    // 3 * 20 = 70.
    EXPECT_EQ(GRAPHICS_POS_Y, 70);
    // Finding the font logs a fourth line at 70, which moves the position on to 90.
    ASSERT_TRUE(mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20));
    EXPECT_EQ(GRAPHICS_POS_Y, 90);

    const std::vector<platform::DrawnText> texts = board().drawn_texts();
    ASSERT_EQ(texts.size(), 4u);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"Konsole gestartet...", 10},
        {"Uhrzeit gesetzt", 30},
        {"Prozess fuer den Kursor wurde gestartet ...", 50},
        {"Font-Datei:DejaVuSansMono.ttf wurde gefunden ...", 70},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(texts[i].text, expected[i].first);
        EXPECT_EQ(texts[i].x, 10u);
        EXPECT_EQ(texts[i].y, expected[i].second);
        expect_log_line_drawn(expected[i].first, expected[i].second);
    }
    // Later terminal colours do not change the log's colours.
    mod_conout->FORE_COLOR = kRed;
    mod_conout->BACK_COLOR = kBlue;
    GRAPHICS_WRITELN("noch eine Zeile");
    expect_log_line_drawn("noch eine Zeile", 90);

    // The clear before the polling loop wipes the whole log.
    RFONTS->FT_CLEAR_SCREEN();
    EXPECT_EQ(count_not(0, 0, 1023, 767, kWhite), 0u);
}

// Without the font, two starred lines follow the first two: the "not found" line at 50 and the end
// line at 70.
TEST_F(StartUp, MissingFontEndsTheLogWithTwoLines) {
    std::filesystem::remove(test_board().sd() / "DejaVuSansMono.ttf");
    GRAPHICS_CREATE();
    GRAPHICS_WRITELN("Konsole gestartet...");
    make_objects();
    EXPECT_FALSE(mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20));
    // A failed open leaves no renderer and a zero-sized screen, so the terminal has no cells to
    // use.
    EXPECT_EQ(RFONTS, nullptr);
    EXPECT_EQ(mod_conout->COLUMNS, 0u);
    EXPECT_EQ(mod_conout->ROWS, 0u);
    const std::vector<platform::DrawnText> texts = board().drawn_texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2].text, "*** Font-Datei:DejaVuSansMono.ttf wurde nicht gefunden ...");
    EXPECT_EQ(texts[2].y, 50u);
    EXPECT_EQ(texts[3].text, "*** Terminal-Programm wird beendet ...");
    EXPECT_EQ(texts[3].y, 70u);
    expect_log_line_drawn(texts[3].text, 70);

    // A byte that still arrives has no screen to go to: the lamp lights, nothing else.
    mod_conout->WRITE_CHAR('A');
    EXPECT_EQ(mod_quarn->LED_CONOUT_COUNTER, 10000);
    EXPECT_EQ(mod_conout->CURSOR_COLUMN, 1u);
    EXPECT_EQ(mod_conout->CELL(1, 1).CH, 0);
}

// The file exists but holds no font. The open still reports success and fixes the 80-column
// screen, but there is no face, the character width is 0 and the glyph buffer is empty.
TEST_F(StartUp, FontFileThatIsNoFontStillCountsAsFound) {
    test::write_file(test_board().sd() / "DejaVuSansMono.ttf", "not a font");
    GRAPHICS_CREATE();
    make_objects();
    ASSERT_TRUE(mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20));
    EXPECT_EQ(mod_conout->COLUMNS, 80u);
    EXPECT_EQ(RFONTS->FACE, nullptr);
    EXPECT_EQ(RFONTS->CHAR_WIDTH, 0);
    EXPECT_EQ(RFONTS->GLYPH_BUFFER_SIZE, 0u);
    // Text does not show; blanks still paint their (one pixel wide) blocks.
    RFONTS->FT_CLEAR_SCREEN();
    mod_conout->FORE_COLOR = kRed;
    mod_conout->BACK_COLOR = kBlue;
    mod_conout->WRITE_CHAR('A');
    EXPECT_EQ(count_not(0, 0, 1023, 767, kWhite), 0u);
    mod_conout->WRITE_CHAR(' ');
    // With a width of 0, a blank's block spans x to x + 0 (one column) and 20 + 1 rows, which
    // gives 1 * 21 = 21 blue pixels.
    EXPECT_EQ(count_not(0, 0, 1023, 767, kWhite), 21u);
    // The 'A' drew nothing but still moved the cursor, so two bytes take it from column 1 to
    // column 3.
    EXPECT_EQ(mod_conout->CURSOR_COLUMN, 3u);
}

TEST_F(StartUp, WithoutAWindowNothingIsDrawn) {
    GRAPHICS_CREATE();
    // The first call made the window. The second is refused and leaves the handle invalid, so the
    // renderer below is bound to -1.
    GRAPHICS_CREATE(); // a second full-screen window is refused
    EXPECT_EQ(GRAPHICHANDLE, INVALID_HANDLE_VALUE);
    const std::vector<uint32_t> before = board().framebuffer_copy();
    GRAPHICS_WRITELN("Konsole gestartet...");
    make_objects();
    ASSERT_TRUE(mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20));
    EXPECT_EQ(RFONTS->WINDOW, -1);
    EXPECT_EQ(RFONTS->CHAR_WIDTH, 0);
    // The loop sends text, a carriage return, a line feed, a form feed and a blank; none of them
    // may touch the framebuffer.
    for (char ch : std::string("Hallo\r\n\x0c ")) {
        mod_conout->WRITE_CHAR(static_cast<uint8_t>(ch));
    }
    mod_conout->KURSOR_UMSCHALTEN();
    mod_conout->SHOW_MATRIX();
    RFONTS->FT_CLEAR_SCREEN();
    EXPECT_EQ(board().framebuffer_copy(), before);
    EXPECT_TRUE(board().drawn_texts().empty());
    // The three log lines still move the position to 10 + 3 * 20 = 70, even though none of them
    // was drawn.
    EXPECT_EQ(GRAPHICS_POS_Y, 70);
}

TEST_F(StartUp, FieldsAtCreation) {
    GRAPHICS_CREATE();
    make_objects();
    const Tmod_conout& t = *mod_conout;
    EXPECT_EQ(t.CURSOR_STARTED, 0);
    EXPECT_EQ(t.COLUMNS, 0u);
    EXPECT_EQ(t.ROWS, 0u);
    // The framebuffer size comes from the board, 1024 x 768 by default. The rows and columns stay
    // 0 until a font is opened.
    EXPECT_EQ(t.FB_WIDTH, 1024u);
    EXPECT_EQ(t.FB_HEIGHT, 768u);
    // The whole matrix is zero, including any cells outside the 80 x 24 screen.
    for (uint32_t col = 1; col <= MATRIX_COLUMNS; ++col) {
        for (uint32_t row = 1; row <= MATRIX_ROWS; ++row) {
            const TScreenCell& cell = t.CELL(col, row);
            ASSERT_TRUE(cell.CH == 0 && cell.FORE == 0 && cell.BACK == 0) << col << "," << row;
        }
    }
    EXPECT_EQ(t.CURSOR_COLUMN, 1u);
    EXPECT_EQ(t.CURSOR_ROW, 1u);
    EXPECT_EQ(t.TERM_STATE, TS_NORMAL);
    EXPECT_EQ(t.EMU_MODE, EMU_IBM);
    EXPECT_EQ(t.CSI_PAR_1, 0u);
    EXPECT_EQ(t.CSI_PAR_2, 0u);
    EXPECT_EQ(t.CSI_PAR_3, 0u);
    EXPECT_EQ(t.ESC_ZEILE, 0);
    // The defaults are opaque black text on opaque white, in ARGB.
    EXPECT_EQ(t.FORE_COLOR, 0xFF000000u);
    EXPECT_EQ(t.BACK_COLOR, 0xFFFFFFFFu);
    EXPECT_EQ(t.ESC_BUFFER, (std::array<uint8_t, 20>{}));
    EXPECT_EQ(t.ESC_COUNT, 0);
    EXPECT_EQ(t.CURSOR_IS_ON, 0);
    EXPECT_EQ(RFONTS, nullptr);

    // The blink thread was asked for, with no parameter.
    const std::vector<platform::HeldThread> threads = board().held_threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].function, &THREAD1EXECUTE);
    EXPECT_EQ(threads[0].parameter, nullptr);
    EXPECT_NE(THREAD1HANDLE, 0u);
}

class NoFramebuffer : public StartUp {
  protected:
    test::TestBoardOptions board_options() override {
        test::TestBoardOptions options = test::default_options();
        // A board with a zero-sized framebuffer still makes the terminal and opens the font.
        options.board.fb_width_px = 0;
        options.board.fb_height_px = 0;
        return options;
    }
};

TEST_F(NoFramebuffer, DisplaySizeIsZero) {
    GRAPHICS_CREATE();
    make_objects();
    EXPECT_EQ(mod_conout->FB_WIDTH, 0u);
    EXPECT_EQ(mod_conout->FB_HEIGHT, 0u);
    ASSERT_TRUE(mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20));
    for (char ch : std::string("abc\x0c\n")) {
        mod_conout->WRITE_CHAR(static_cast<uint8_t>(ch));
    }
    mod_conout->SHOW_MATRIX();
    // The form feed fills the matrix with blanks, so cell (1, 1) holds a blank even though no
    // framebuffer exists.
    EXPECT_EQ(mod_conout->CELL(1, 1).CH, ' ');
}

// The settings file "C:\Vantrel.ini" as the board's C: folder holds it.
using Settings = StartUp;

TEST_F(Settings, MissingFileIsCreatedWithTheIbmDialect) {
    GRAPHICS_CREATE();
    make_objects();
    EXPECT_EQ(mod_conout->EMU_MODE, EMU_IBM);
    // A missing file is written with the IBM dialect as 0, with CRLF line ends.
    EXPECT_EQ(test::read_file(test_board().sd() / "Vantrel.ini"), "[Switches]\r\nEmuMode=0\r\n");
}

TEST_F(Settings, DialectFromTheFileWhichStaysAsItWas) {
    struct Case {
        std::string content;
        int32_t mode;
    };
    // Section and key are matched regardless of case. Values outside 0 to 2, non-numeric values,
    // empty values, overflowing values, a wrong section, a wrong key and an empty file all fall
    // back to IBM.
    const std::vector<Case> cases = {
        {"[Switches]\r\nEmuMode=0\r\n", EMU_IBM},
        {"[Switches]\r\nEmuMode=1\r\n", EMU_ADM31},
        {"[Switches]\r\nEmuMode=2\r\n", EMU_PC1715},
        {"[switches]\nemumode=2\n", EMU_PC1715},
        {"[Switches]\r\nEmuMode=3\r\n", EMU_IBM},
        {"[Switches]\r\nEmuMode=-1\r\n", EMU_IBM},
        {"[Switches]\r\nEmuMode=A\r\n", EMU_IBM},
        {"[Switches]\r\nEmuMode=\r\n", EMU_IBM},
        {"[Switches]\r\nEmuMode=4294967297\r\n", EMU_IBM},
        {"[Other]\r\nEmuMode=1\r\n", EMU_IBM},
        {"[Switches]\r\nOther=1\r\n", EMU_IBM},
        {"", EMU_IBM},
    };
    GRAPHICS_CREATE();
    // Quarn is made once. Conout is remade for each case so that its constructor reads that case's
    // file, and the file must come back byte for byte.
    mod_quarn = std::make_unique<Tmod_quarn>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        test::write_file(test_board().sd() / "Vantrel.ini", c.content);
        mod_conout = std::make_unique<Tmod_conout>();
        EXPECT_EQ(mod_conout->EMU_MODE, c.mode);
        EXPECT_EQ(test::read_file(test_board().sd() / "Vantrel.ini"), c.content);
    }
}

TEST_F(Settings, DialectChangedBySequenceIsNotSaved) {
    test::write_file(test_board().sd() / "Vantrel.ini", "[Switches]\r\nEmuMode=0\r\n");
    GRAPHICS_CREATE();
    make_objects();
    ASSERT_TRUE(mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20));
    // The escape sequence switches the dialect to ADM31 in memory only.
    for (char ch : bytes("ESC = E 1")) {
        mod_conout->WRITE_CHAR(static_cast<uint8_t>(ch));
    }
    EXPECT_EQ(mod_conout->EMU_MODE, EMU_ADM31);
    EXPECT_EQ(test::read_file(test_board().sd() / "Vantrel.ini"), "[Switches]\r\nEmuMode=0\r\n");
    // A restart reads the file's dialect again.
    mod_conout = std::make_unique<Tmod_conout>();
    EXPECT_EQ(mod_conout->EMU_MODE, EMU_IBM);
}

using OpenFreeType = StartUp;

TEST_F(OpenFreeType, FoundFixesTheScreen) {
    GRAPHICS_CREATE();
    make_objects();
    // The records are cleared so that the drawn texts hold only what the open itself logged.
    board().clear_records();
    EXPECT_TRUE(mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20));
    ASSERT_NE(RFONTS, nullptr);
    EXPECT_EQ(mod_conout->COLUMNS, 80u);
    EXPECT_EQ(mod_conout->ROWS, 24u);
    // The origins put the text area at x = 10 and y = 30, so row 1's cells start at y = 30 + 20 =
    // 50.
    EXPECT_EQ(RFONTS->X_ORIGIN, 10);
    EXPECT_EQ(RFONTS->Y_ORIGIN, 30);
    EXPECT_EQ(RFONTS->Y_OFFSET, 0);
    EXPECT_EQ(RFONTS->WINDOW, GRAPHICHANDLE);
    EXPECT_EQ(RFONTS->FONT_SIZE, 20);
    const std::vector<platform::DrawnText> texts = board().drawn_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().text, "Font-Datei:DejaVuSansMono.ttf wurde gefunden ...");
}

// The redraws, the clear and the cursor on an open terminal.
using Redraw = TerminalScreen;

TEST_F(Redraw, CursorIsAnUnderscoreInTheCellsColours) {
    // The cell is stored and drawn first, so the cursor has a character and colours to draw over
    // and to restore.
    term().CELL(3, 5) = TScreenCell{'A', kRed, kBlue};
    term().SHOW_LINE(5);
    term().CURSOR_COLUMN = 3;
    term().CURSOR_ROW = 5;
    term().KURSOR_UMSCHALTEN();
    EXPECT_EQ(term().CURSOR_IS_ON, 1);
    EXPECT_EQ(term().CURSOR_STARTED, 1);
    // An empty result from differing means every expected pixel matched.
    EXPECT_EQ(differing(expected_cell('_', 3, 5, kRed, kBlue)), "");
    term().KURSOR_UMSCHALTEN();
    EXPECT_EQ(term().CURSOR_IS_ON, 0);
    // The second toggle redraws the stored 'A' in its own colours; the cell itself is left
    // unchanged throughout.
    EXPECT_EQ(differing(expected_cell('A', 3, 5, kRed, kBlue)), "");
    EXPECT_EQ(term().CELL(3, 5).CH, 'A');
}

TEST_F(Redraw, FirstCursorOverAnUnwrittenCellUsesItsZeroValues) {
    const std::vector<uint32_t> before = board().framebuffer_copy();
    // Before any cursor has been drawn, switching it off must leave the framebuffer as it was.
    term().SWITCH_CURSOR_OFF(); // never drawn yet: nothing to erase
    EXPECT_EQ(board().framebuffer_copy(), before);
    EXPECT_EQ(term().CURSOR_IS_ON, 0);

    term().KURSOR_UMSCHALTEN();
    EXPECT_EQ(differing(expected_cell('_', 1, 1, 0, 0)), "");
    // The cell's background of 0 is drawn as opaque black at the block's top left corner (10 + W,
    // 50).
    EXPECT_EQ(board().pixel(10 + W(), 50), kBlack);
    term().KURSOR_UMSCHALTEN();
    EXPECT_EQ(differing(expected_cell(0, 1, 1, 0, 0)), "");
    const TScreenCell& cell = term().CELL(1, 1);
    EXPECT_TRUE(cell.CH == 0 && cell.FORE == 0 && cell.BACK == 0);
}

TEST_F(Redraw, PollingLoopDrawsTheCursorAtTheNewPlaceAfterEachByte) {
    feed("\x0c"); // every cell a blank in black on white
    CURSOR_TO_ON = 1;
    // This mimics the polling loop, which toggles the cursor whenever its state differs from the
    // blink phase.
    auto poll = [this] {
        if (term().CURSOR_IS_ON != CURSOR_TO_ON) {
            term().KURSOR_UMSCHALTEN();
        }
    };
    poll();
    // Writing bytes switches the cursor off, so the loop must draw it again at the new place.
    feed("Hi");
    EXPECT_EQ(term().CURSOR_IS_ON, 0);
    poll();
    EXPECT_EQ(term().CURSOR_IS_ON, 1);
    EXPECT_EQ(differing(expected_cell('_', 3, 1, kBlack, kWhite)), "");
    // Each block shares its last column with the next block, and the cursor's cell was drawn last.
    // Only the inside of 'i' is compared, so that shared edge is left out.
    EXPECT_EQ(differing(expected_cell_inner('i', 2, 1, kBlack, kWhite)), "");
    // The off phase: the next byte erases it and the loop leaves it off.
    CURSOR_TO_ON = 0;
    feed("!");
    poll();
    EXPECT_EQ(term().CURSOR_IS_ON, 0);
}

TEST_F(Redraw, ClearScreenUsesTheCurrentColoursInTheMatrixOnly) {
    fill_text(12, 40);
    for (uint32_t col = 1; col <= 5; ++col) {
        term().CELL(col, ERROR_LINE) = TScreenCell{'x', kRed, kWhite};
    }
    term().SHOW_LINE(ERROR_LINE);
    term().FORE_COLOR = kRed;
    term().BACK_COLOR = kBlue;
    term().TERM_STATE = TS_IBM_CSI_PAR_1;
    // The clear fills only the 80 x 24 cells with blanks in the current colours and homes the
    // cursor. It keeps the parser state, leaves the error line and column 81 alone, and draws
    // nothing.
    term().CLEAR_SCREEN();
    EXPECT_EQ(term().CURSOR_COLUMN, 1u);
    EXPECT_EQ(term().CURSOR_ROW, 1u);
    EXPECT_EQ(term().TERM_STATE, TS_IBM_CSI_PAR_1);
    for (uint32_t row = 1; row <= 24; ++row) {
        for (uint32_t col = 1; col <= 80; ++col) {
            const TScreenCell& cell = term().CELL(col, row);
            ASSERT_TRUE(cell.CH == ' ' && cell.FORE == kRed && cell.BACK == kBlue) << col << "," << row;
        }
    }
    EXPECT_EQ(term().CELL(1, ERROR_LINE).CH, 'x');
    EXPECT_EQ(term().CELL(81, 1).CH, 0);
    EXPECT_EQ(count_not(0, 0, 1023, 767, kWhite), 0u);
    // A full redraw then paints the text area blue, and not the error line.
    term().SHOW_MATRIX();
    // The text area runs from x = 10 + W to 10 + 81W and from y = 50 to 50 + 24 * 20 = 530.
    EXPECT_EQ(count_not(10 + W(), 50, 10 + 81 * W(), 530, kBlue), 0u);
    // Everything from y = 531 down, including the error line, stays white after the redraw.
    EXPECT_EQ(count_not(0, 531, 1023, 767, kWhite), 0u);
    EXPECT_EQ(count_not(0, 0, 1023, 49, kWhite), 0u);
}

TEST_F(Redraw, ShowMatrixWipesTheErrorLineFromTheScreenOnly) {
    fill_text(10, 40);
    feed(bytes("ESC [ ?"));
    // The unfinished sequence lands in the error line's cells as "ESC[?" and is drawn between y =
    // 531 and 549.
    EXPECT_EQ(row_text(ERROR_LINE).substr(0, 5), "ESC[?");
    EXPECT_GT(count_not(0, 531, 1023, 549, kWhite), 0u);
    term().SHOW_MATRIX();
    EXPECT_EQ(count_not(0, 531, 1023, 549, kWhite), 0u);
    // The redraw wipes the error line from the screen, but its cells keep the text.
    EXPECT_EQ(row_text(ERROR_LINE).substr(0, 5), "ESC[?");
}

TEST_F(Redraw, ShowLineDrawsOneRowOverWhatWasThere) {
    fill_text();
    term().CELL(7, 9) = TScreenCell{'Q', kGreen, kBlack};
    term().SHOW_LINE(9);
    EXPECT_EQ(differing(expected_cell_inner('Q', 7, 9, kGreen, kBlack)), "");
    // Nothing besides the cells: the left margin of the row stays white.
    EXPECT_EQ(count_not(0, 210, 9 + W(), 229, kWhite), 0u);
}

// The blink thread, run on a thread of the test; each tick's sleep calls the hook, which
// stops the thread after the ticks the test asks for.
class Blink : public TerminalScreen {
  protected:
    // Runs THREAD1EXECUTE for the given number of ticks; on_tick(k) runs before tick k's count.
    std::vector<uint8_t> run_ticks(int ticks, std::function<void(int)> on_tick = {}) {
        std::vector<uint8_t> phases; // phase seen before each tick
        int seen = 0;
        // The hook runs at each 10 ms sleep and records the phase first. It throws once ticks
        // sleeps have passed, so it runs ticks + 1 times in all.
        board().set_sleep_hook([&](uint32_t delay_ms) {
            EXPECT_EQ(delay_ms, 10u);
            phases.push_back(CURSOR_TO_ON.load());
            if (seen == ticks) {
                throw platform::Shutdown{};
            }
            if (on_tick) {
                on_tick(seen);
            }
            ++seen;
        });
        // The Shutdown exception is the only way out of the blink thread's loop, and catching it
        // lets the thread end normally.
        std::thread thread([] {
            try {
                THREAD1EXECUTE(nullptr);
            } catch (const platform::Shutdown&) {
            }
        });
        // The join must come before the hook is cleared, because the hook holds references to this
        // function's locals.
        thread.join();
        board().set_sleep_hook({});
        phases.erase(phases.begin()); // before the first tick
        return phases;                // phases[k]: after tick k + 1
    }
};

TEST_F(Blink, PhaseFlipsOnEveryTwentyNinthTick) {
    CURSOR_TO_ON = 1;
    // These starting values do not carry over. After tick 1 the phase reads 0, and it flips at
    // ticks 29, 58 and 87.
    CURSOR_COUNTER = 17;
    const std::vector<uint8_t> phases = run_ticks(100);
    ASSERT_EQ(phases.size(), 100u);
    for (int tick = 1; tick <= 100; ++tick) {
        EXPECT_EQ(phases[tick - 1], (tick / 29) % 2) << "after tick " << tick;
    }
    // The last flip at tick 87 reset the count, and the 13 ticks since leave it at 13.
    EXPECT_EQ(CURSOR_COUNTER, 100 - 87);
}

TEST_F(Blink, OutputEveryHundredMillisecondsKeepsThePhase) {
    // The phase turns on at tick 29; from tick 40 on a byte comes every 10 ticks.
    const std::vector<uint8_t> phases = run_ticks(400, [](int tick) {
        // The phase turns on at tick 29. From tick 40 the count is reset every 10 ticks, so it
        // never reaches 29 again and the phase stays on.
        if (tick >= 40 && tick % 10 == 0) {
            CURSOR_COUNTER = 0; // what the character writer does for every byte
        }
    });
    for (int tick = 29; tick <= 400; ++tick) {
        ASSERT_EQ(phases[tick - 1], 1) << "after tick " << tick;
    }
}

TEST_F(Blink, CharacterWriterRestartsTheCount) {
    CURSOR_COUNTER = 25;
    feed("x");
    EXPECT_EQ(CURSOR_COUNTER, 0);
}

TEST_F(Blink, HeldThreadIsTheBlinkThread) {
    const std::vector<platform::HeldThread> threads = board().held_threads();
    ASSERT_EQ(threads.size(), 1u);
    int ticks = 0;
    board().set_sleep_hook([&](uint32_t) {
        // After 58 ticks the phase has flipped at 29 and at 58. That brings it back to 0, and the
        // count was reset at the second flip.
        if (++ticks > 58) {
            throw platform::Shutdown{};
        }
    });
    std::thread thread([&threads] {
        try {
            threads[0].function(threads[0].parameter);
        } catch (const platform::Shutdown&) {
        }
    });
    thread.join();
    board().set_sleep_hook({});
    EXPECT_EQ(CURSOR_TO_ON, 0); // two flips
    EXPECT_EQ(CURSOR_COUNTER, 0);
}

} // namespace
} // namespace term_test
