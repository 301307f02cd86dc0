// The dialects against independent terminal descriptions: what `tput` prints for the vt52
// and adm31 entries of the terminfo database is fed to the terminal (vt52 in the IBM
// dialect), and the screen must do what each capability means. Where this terminal gives a
// capability's bytes another meaning, the test says so and checks this terminal's meaning.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "terminal_dialects/dialect_screen.h"

namespace dialects {
namespace {

class Terminfo : public DialectScreen {
  protected:
    void SetUp() override {
        if (std::system("command -v tput >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "tput is not installed (Debian packages ncurses-bin and ncurses-term)";
        }
        DialectScreen::SetUp();
    }

    // What `tput -T terminal capability...` prints. A missing terminal description fails.
    static std::string tput(const std::string& terminal, const std::string& capability) {
        const std::string command = "tput -T " + terminal + " " + capability + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return {};
        }
        std::string out;
        std::array<char, 256> chunk{};
        size_t got = 0;
        while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            out.append(chunk.data(), got);
        }
        const int status = ::pclose(pipe);
        EXPECT_EQ(status, 0) << command << " failed: is the " << terminal
                             << " description installed (Debian package ncurses-term)?";
        EXPECT_FALSE(out.empty()) << command << " printed nothing";
        return out;
    }

    // Each case's input names the capability (with its arguments) whose string is fed.
    void run_capabilities(const std::string& terminal, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            run_bytes(c, tput(terminal, c.input));
        }
    }
};

// vt52 in the IBM dialect: the escape letters are VT52's, and ESC Y is its cursor address.
TEST_F(Terminfo, Vt52CapabilitiesActAsTheyMean) {
    const std::vector<Case> cases = {
        {.name = "cup to the first row and column", .input = "cup 0 0", .cursor = {1, 1}},
        {.name = "cup to row 12, column 40", .input = "cup 11 39", .cursor = {12, 40}},
        {.name = "cup to row 24, column 80", .input = "cup 23 79", .cursor = {24, 80}},
        {.name = "cup beyond the screen stops at its edge", .input = "cup 30 100", .cursor = {24, 80}},
        {.name = "cuu1", .input = "cuu1", .cursor = {4, 10}},
        {.name = "cuu1 on the first row", .start = {1, 10}, .input = "cuu1", .cursor = {1, 10}},
        {.name = "cud1", .input = "cud1", .cursor = {6, 10}},
        {.name = "cuf1", .input = "cuf1", .cursor = {5, 11}},
        {.name = "cub1", .input = "cub1", .cursor = {5, 9}},
        {.name = "home", .input = "home", .cursor = {1, 1}, .texts = {{1, 1, P(1)}}},
        {.name = "clear", .input = "clear", .cursor = {1, 1}, .blank_rows = rows(1, 24)},
        {.name = "el", .input = "el", .texts = {{5, 1, P(5, 1, 9) + spaces(71)}, {6, 1, P(6)}}},
        {.name = "ed",
         .input = "ed",
         .texts = {{4, 1, P(4)}, {5, 1, P(5, 1, 9) + spaces(71)}},
         .blank_rows = rows(6, 24)},
        {.name = "ind", .input = "ind", .cursor = {6, 10}, .texts = {{5, 1, P(5)}}},
        {.name = "nel", .input = "nel", .cursor = {6, 1}},
    };
    run_capabilities("vt52", cases);
}

TEST_F(Terminfo, Vt52CapabilitiesThisTerminalReadsOtherwise) {
    const std::vector<Case> cases = {
        // A VT52 stops a tab at columns 9, 17, ... (it#8 counted from column 1); this
        // terminal stops at 8, 16, ...
        {.name = "ht from column 1 stops at column 8, not 9",
         .start = {5, 1},
         .input = "ht",
         .cursor = {5, 8}},
        {.name = "ht from column 8 stops at column 16, not 17",
         .start = {5, 8},
         .input = "ht",
         .cursor = {5, 16}},
        // A VT52 line feed on the last row keeps the column; here the scroll puts the
        // cursor in column 1.
        {.name = "ind on row 24 scrolls and goes to column 1",
         .start = {24, 10},
         .input = "ind",
         .cursor = {24, 1},
         .texts = {{1, 1, P(2)}},
         .blank_rows = {24}},
        // ESC I (reverse line feed) is not one of this terminal's escape letters: dropped.
        {.name = "ri is dropped",
         .start = {1, 10},
         .input = "ri",
         .cursor = {1, 10},
         .texts = {{1, 1, P(1)}}},
        // ESC = (keypad application mode) starts this terminal's change of dialect; it
        // ends at once on a byte other than E and shows nothing.
        {.name = "smkx waits for a change of dialect", .input = "smkx", .state = TS_CHANGE_MODE_ESC_M},
    };
    run_capabilities("vt52", cases);
}

// adm31 in the ADM31 dialect.
TEST_F(Terminfo, Adm31CapabilitiesActAsTheyMean) {
    const std::vector<Case> cases = {
        {.name = "clear", .mode = EMU_ADM31, .input = "clear", .cursor = {1, 1}, .blank_rows = rows(1, 24)},
        {.name = "el", .mode = EMU_ADM31, .input = "el", .texts = {{5, 1, P(5, 1, 9) + spaces(71)}}},
        {.name = "ed",
         .mode = EMU_ADM31,
         .input = "ed",
         .texts = {{5, 1, P(5, 1, 9) + spaces(71)}},
         .blank_rows = rows(6, 24)},
        {.name = "dch1", .mode = EMU_ADM31, .input = "dch1", .texts = {{5, 1, P(5, 1, 9) + P(5, 11) + " "}}},
        {.name = "cr", .mode = EMU_ADM31, .input = "cr", .cursor = {5, 1}},
        {.name = "cud1", .mode = EMU_ADM31, .input = "cud1", .cursor = {6, 10}},
        {.name = "ind", .mode = EMU_ADM31, .input = "ind", .cursor = {6, 10}},
        // The cursor address counts rows and columns from 1 with 0 raised to 1, one less
        // than a real ADM-31 for every row and column past the first.
        {.name = "cup 0 0 is row 1, column 1", .mode = EMU_ADM31, .input = "cup 0 0", .cursor = {1, 1}},
        {.name = "cup 1 1 is row 1, column 1 (ADM-31: 2, 2)",
         .mode = EMU_ADM31,
         .input = "cup 1 1",
         .cursor = {1, 1}},
        {.name = "cup 4 9 is row 4, column 9 (ADM-31: 5, 10)",
         .mode = EMU_ADM31,
         .input = "cup 4 9",
         .cursor = {4, 9}},
        {.name = "cup 23 79 is row 23, column 79 (ADM-31: 24, 80)",
         .mode = EMU_ADM31,
         .input = "cup 23 79",
         .cursor = {23, 79}},
        {.name = "cup 24 80 is row 24, column 80",
         .mode = EMU_ADM31,
         .input = "cup 24 80",
         .cursor = {24, 80}},
    };
    run_capabilities("adm31", cases);
}

TEST_F(Terminfo, Adm31CapabilitiesThisTerminalReadsOtherwise) {
    const std::vector<Case> cases = {
        // ESC E inserts a line on an ADM-31; here it is a line feed.
        {.name = "il1 is a line feed",
         .mode = EMU_ADM31,
         .input = "il1",
         .cursor = {6, 10},
         .texts = {{5, 1, P(5)}, {6, 1, P(6)}, {24, 1, P(24)}}},
        // ESC R deletes the line on an ADM-31; here it blanks the row and nothing moves up.
        {.name = "dl1 blanks the row",
         .mode = EMU_ADM31,
         .input = "dl1",
         .cursor = {5, 1},
         .texts = {{6, 1, P(6)}},
         .blank_rows = {5}},
        // ^L moves right on an ADM-31; here it clears the screen.
        {.name = "cuf1 clears the screen",
         .mode = EMU_ADM31,
         .input = "cuf1",
         .cursor = {1, 1},
         .blank_rows = rows(1, 24)},
        // ^^ (home), ^K (up) and ^H (left) are ignored here.
        {.name = "home is ignored", .mode = EMU_ADM31, .input = "home", .cursor = {5, 10}},
        {.name = "cuu1 is ignored", .mode = EMU_ADM31, .input = "cuu1", .cursor = {5, 10}},
        {.name = "cub1 is ignored", .mode = EMU_ADM31, .input = "cub1", .cursor = {5, 10}},
        // ESC G n selects an attribute on an ADM-31; here it is taken and shows nothing.
        {.name = "smso shows nothing", .mode = EMU_ADM31, .input = "smso", .texts = {{5, 1, P(5)}}},
        {.name = "rmso shows nothing", .mode = EMU_ADM31, .input = "rmso", .texts = {{5, 1, P(5)}}},
        // ESC q, ESC r and ESC u ESC 0 set insert mode and initialise an ADM-31; here the
        // bytes after ESC print.
        {.name = "smir prints q",
         .mode = EMU_ADM31,
         .input = "smir",
         .cursor = {5, 11},
         .texts = {{5, 1, P(5, 1, 9) + "q" + P(5, 11)}}},
        {.name = "rmir prints r",
         .mode = EMU_ADM31,
         .input = "rmir",
         .cursor = {5, 11},
         .texts = {{5, 1, P(5, 1, 9) + "r" + P(5, 11)}}},
        {.name = "is2 prints u0",
         .mode = EMU_ADM31,
         .input = "is2",
         .cursor = {5, 12},
         .texts = {{5, 1, P(5, 1, 9) + "u0" + P(5, 12)}}},
    };
    run_capabilities("adm31", cases);
}

} // namespace
} // namespace dialects
