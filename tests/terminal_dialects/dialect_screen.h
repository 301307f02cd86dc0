// A terminal on a fresh test board, with a screen full of known text, for feeding byte
// streams to the character writer and checking the matrix, the cursor, the colours and the
// error line afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/modul_quarn.h"
#include "support/system_under_test.h"
#include "support/terminal_matrix.h"
#include "terminal/modul_conout.h"

namespace dialects {

// Colours of the text that a case starts with: neither the blank cell's nor any a sequence sets.
constexpr uint32_t kPatternFore = 0xFF123456;
constexpr uint32_t kPatternBack = 0xFF654321;

// The starting text of row r (1..24): 80 characters, different in every row and column.
inline std::string pattern_row(uint32_t row) {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    for (uint32_t col = 1; col <= 80; ++col) {
        text += alphabet[(col - 1 + 3 * (row - 1)) % alphabet.size()];
    }
    return text;
}

// Byte streams are written as scripts (see test::bytes): "ESC [ 12;40 H".
using test::bytes;

// Characters of the starting text of a row, from a column on.
inline std::string P(uint32_t row, uint32_t col = 1, size_t count = std::string::npos) {
    return pattern_row(row).substr(col - 1, count);
}

inline std::string spaces(size_t count) {
    return std::string(count, ' ');
}

// The rows first to last.
inline std::vector<uint32_t> rows(uint32_t first, uint32_t last) {
    std::vector<uint32_t> list;
    for (uint32_t row = first; row <= last; ++row) {
        list.push_back(row);
    }
    return list;
}

// Characters expected in one row, from a column on.
struct Text {
    uint32_t row = 1;
    uint32_t col = 1;
    std::string text;
};

struct At {
    uint32_t row = 1;
    uint32_t col = 1;
};

// One byte stream and what the screen shows after it.
struct Case {
    const char* name = "";
    uint32_t mode = EMU_IBM;            // the dialect the stream is written in
    At start{5, 10};                    // the cursor before the stream
    std::string input;                  // see bytes()
    At cursor{5, 10};                   // the cursor afterwards
    std::vector<Text> texts{};          // characters expected afterwards (the rest is not looked at)
    std::vector<uint32_t> blank_rows{}; // rows wholly blank: spaces, black on white
    std::string error{};                // the error line from column 1; empty: nothing was echoed
    uint32_t state = TS_NORMAL;         // the interpreter state afterwards
};

// The test board, the link object (the console lamp) and the terminal with its font.
class DialectScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        system_ = std::make_unique<test::TerminalUnderTest>();
        ASSERT_TRUE(system_->font_open());
    }

    // The board stops, the globals go back to their state before start-up.
    void TearDown() override { system_.reset(); }

    Tmod_conout& term() { return *mod_conout; }

    // Rows 1 to 24 hold pattern_row() in the pattern colours, the error line is untouched
    // (all zero), the interpreter is in the normal state of the dialect, the colours are the
    // ones at creation and the cursor stands at start.
    void prepare(uint32_t mode, At start) {
        Tmod_conout& t = term();
        test::fill_rows(t, pattern_row, kPatternFore, kPatternBack);
        test::set_normal_state(t, mode, start.row, start.col);
        t.ESC_ZEILE = 0;
        t.FORE_COLOR = 0xFF000000;
        t.BACK_COLOR = 0xFFFFFFFF;
    }

    // Feeds the bytes one by one. After every byte (the error echo runs inside the call) the
    // cursor must stand on the 80 x 24 screen.
    void feed(const std::string& input) {
        for (char ch : input) {
            term().WRITE_CHAR(static_cast<uint8_t>(ch));
            if (!test::cursor_on_screen(term())) {
                const uint32_t row = term().CURSOR_ROW;
                const uint32_t col = term().CURSOR_COLUMN;
                ADD_FAILURE() << "cursor left the screen: row " << row << ", column " << col
                              << " after byte 0x" << std::hex << (static_cast<unsigned>(ch) & 0xFF);
                return;
            }
        }
    }

    std::string row_text(uint32_t row) const { return test::row_text(*mod_conout, row, '\0'); }

    bool row_blank(uint32_t row) const { return test::row_blank(*mod_conout, row); }

    // The error line is untouched: its cells are as the object was created.
    bool error_line_untouched() const {
        for (uint32_t col = 1; col <= MATRIX_COLUMNS; ++col) {
            if (mod_conout->CELL(col, ERROR_LINE).CH != 0) {
                return false;
            }
        }
        return true;
    }

    // Between sequences the parameters are 0 and the escape buffer is empty.
    void expect_clean_normal_state() const {
        const Tmod_conout& t = *mod_conout;
        EXPECT_EQ(t.TERM_STATE, TS_NORMAL);
        EXPECT_EQ(t.ESC_COUNT, 0);
        EXPECT_EQ(t.CSI_PAR_1, 0u);
        EXPECT_EQ(t.CSI_PAR_2, 0u);
        EXPECT_EQ(t.CSI_PAR_3, 0u);
    }

    // Feeds the case's byte stream from its starting screen and checks the result.
    void run(const Case& c) { run_bytes(c, bytes(c.input)); }

    // The same with a byte stream given as it is (the case's input then only names it).
    void run_bytes(const Case& c, const std::string& input) {
        SCOPED_TRACE(c.name);
        prepare(c.mode, c.start);
        feed(input);
        const Tmod_conout& t = term();
        EXPECT_EQ(t.CURSOR_ROW, c.cursor.row) << "cursor row";
        EXPECT_EQ(t.CURSOR_COLUMN, c.cursor.col) << "cursor column";
        for (const Text& text : c.texts) {
            EXPECT_EQ(row_text(text.row).substr(text.col - 1, text.text.size()), text.text)
                << "row " << text.row << " from column " << text.col;
        }
        for (uint32_t row : c.blank_rows) {
            EXPECT_TRUE(row_blank(row)) << "row " << row << " is not blank: " << row_text(row);
        }
        if (c.error.empty()) {
            EXPECT_TRUE(error_line_untouched()) << "echo: " << row_text(ERROR_LINE);
        } else {
            std::string shown = c.error;
            if (shown.size() < 20) {
                shown.resize(20, ' ');
            }
            EXPECT_EQ(row_text(ERROR_LINE).substr(0, shown.size()), shown) << "error line";
        }
        EXPECT_EQ(t.TERM_STATE, c.state) << "state";
        if (c.state == TS_NORMAL) {
            expect_clean_normal_state();
        }
    }

  private:
    std::unique_ptr<test::TerminalUnderTest> system_;
};

} // namespace dialects
