// Console status and console input: the key table, the hot keys and their labels.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "capture/image_magick.h"
#include "capture/screenshot.h"
#include "drive/modul_image.h"
#include "keyboard/modul_conin.h"
#include "platform/board.h"
#include "platform/console.h"
#include "platform/display.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace {

// Sizes of the board's framebuffer, so that the screenshot holds 200 x 60 pixels.
constexpr uint32_t kDisplayWidth = 200;
constexpr uint32_t kDisplayHeight = 60;
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kWhite = 0xFFFFFFFF;
// The colour the window draws text in; finding it in an area shows that text stands there.
constexpr uint32_t kWindowText = 0xFF595959;
// What a hot key draws at (1, 1) to erase its label; 14 characters cover the labels "ScreenShot",
// "Save Files" and "Keymap", but not a failure text such as "Save Files: 2 not saved", which has
// 23.
const std::string kBlanks(14, ' ');

// No font, but a drive folder, so that the tests can build a drive from host files and watch the
// export write them back.
test::TestBoardOptions keyboard_board() {
    auto options = test::default_options();
    options.with_font = false;
    options.with_drive_folder = true;
    options.board.fb_width_px = kDisplayWidth;
    options.board.fb_height_px = kDisplayHeight;
    return options;
}

// One key as the keyboard delivers it: an ordinary byte, or 0 followed by an extended code.
struct Key {
    // True sends the code through inject_extended_key, which the keyboard delivers as 0 followed
    // by the code.
    bool extended = false;
    uint8_t code = 0;
};

Key plain(uint8_t code) {
    return {false, code};
}
Key extended(uint8_t code) {
    return {true, code};
}

// Each test gets a fresh board and a fullscreen graphics window in GRAPHICHANDLE, which the hot
// keys draw their labels into and the tests fill and read back.
class Keyboard : public ::testing::Test {
  protected:
    Keyboard() {
        GRAPHICHANDLE = GraphicsWindowCreate(ConsoleDeviceGetDefault(), CONSOLE_POSITION_FULLSCREEN);
    }

    platform::Board& board() { return board_.board(); }

    void press(Key key) {
        if (key.extended) {
            board().inject_extended_key(key.code);
        } else {
            board().inject_key(key.code);
        }
    }

    // Reads one key through console input; the key must already be queued, so the read
    // never waits.
    uint8_t read_key() {
        // An expectation, not an assertion: a key that is missing is reported and the read still
        // goes on.
        EXPECT_TRUE(ConsoleKeyPressed());
        return Tmod_conin::CONIN_AUSGEBEN();
    }
    // Reads a queued hot key, which gives the computer 3; returns what it wrote to stderr.
    std::string read_hot_key() {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_key(), 3);
        return ::testing::internal::GetCapturedStderr();
    }

    void fill_window(uint32_t colour) {
        GraphicsWindowDrawBlock(GRAPHICHANDLE, 0, 0, kDisplayWidth - 1, kDisplayHeight - 1, colour);
    }

    // The colours of the rectangle (x, y) to (x + width - 1, y + height - 1), row by row.
    std::vector<uint32_t> area(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        // Row-major, so the result compares with a vector of width * height values, and pixel (x,
        // y) of the area sits at index (y - top) * width + (x - left).
        std::vector<uint32_t> pixels;
        for (uint32_t row = y; row < y + height; ++row) {
            for (uint32_t col = x; col < x + width; ++col) {
                pixels.push_back(board().pixel(col, row));
            }
        }
        return pixels;
    }

    // The last two lines drawn: the hot key's label, then the blanks, both at (1, 1).
    void expect_label_shown_and_erased(const std::string& label) {
        // drawn_texts lists every text in the order it was drawn, so the last two belong to the
        // hot key read last.
        const auto drawn = board().drawn_texts();
        ASSERT_GE(drawn.size(), 2u);
        const auto& shown = drawn[drawn.size() - 2];
        const auto& erased = drawn.back();
        EXPECT_EQ(shown.text, label);
        EXPECT_EQ(shown.x, 1u);
        EXPECT_EQ(shown.y, 1u);
        EXPECT_EQ(erased.text, kBlanks);
        EXPECT_EQ(erased.x, 1u);
        EXPECT_EQ(erased.y, 1u);
    }

    // The last two lines drawn: the hot key's label, then the failure text that stays, both
    // at (1, 1).
    void expect_label_then_failure(const std::string& label, const std::string& failure) {
        const auto drawn = board().drawn_texts();
        ASSERT_GE(drawn.size(), 2u);
        EXPECT_EQ(drawn[drawn.size() - 2].text, label);
        EXPECT_EQ(drawn.back().text, failure);
        for (size_t i = drawn.size() - 2; i < drawn.size(); ++i) {
            EXPECT_EQ(drawn[i].x, 1u);
            EXPECT_EQ(drawn[i].y, 1u);
        }
    }

    // A drive imported from two host files of 100 bytes: the export rewrites both, padded to
    // whole records.
    void drive_with_two_files() {
        test::write_file(board_.sd() / "DRIVE" / "A.TXT", std::string(100, 'a'));
        test::write_file(board_.sd() / "DRIVE" / "B.TXT", std::string(100, 'b'));
        // Created after the host files exist, so that the drive it builds holds both.
        mod_image = std::make_unique<Tmod_image>();
    }

    void fill_the_card() {
        platform::FileFaults faults;
        // No byte fits on the card, so every write of the export or the screenshot fails with
        // "cannot write".
        faults.card_full_after_bytes = 0;
        board().set_file_faults(faults);
    }

    test::SystemUnderTest board_{keyboard_board()}; // puts the system's globals back when it goes
};

// A key as pressed, and the one byte that console input gives for it.
struct KeyCase {
    const char* name;
    Key key;
    uint8_t sent;
};
// Names the case in test listings.
inline void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyTable : public Keyboard, public ::testing::WithParamInterface<KeyCase> {};

// An extended key arrives as two bytes, 0 and its code; reading it must take both, so nothing
// stays queued after the one byte it sends.
TEST_P(KeyTable, EachKeySendsOneByte) {
    press(GetParam().key);
    EXPECT_EQ(read_key(), GetParam().sent);
    EXPECT_FALSE(ConsoleKeyPressed()) << "the key is taken whole, nothing of it is left";
}

// Extended cursor keys become control bytes (Up 72 gives 5, Left 75 gives 19); extended codes
// without an entry pass as themselves (F3, F9, F11, 8); F10 and an extended 0 both give 3; plain
// bytes pass unchanged, except 8, which gives 127 as Rubout does.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTable,
    ::testing::Values(KeyCase{"Home", extended(71), 1}, KeyCase{"Up", extended(72), 5},
                      KeyCase{"PageUp", extended(73), 18}, KeyCase{"Left", extended(75), 19},
                      KeyCase{"Right", extended(77), 4}, KeyCase{"End", extended(79), 6},
                      KeyCase{"Down", extended(80), 24}, KeyCase{"PageDown", extended(81), 3},
                      KeyCase{"Insert", extended(82), 22}, KeyCase{"Delete", extended(83), 7},
                      KeyCase{"BackspaceOrCtrlH", plain(8), 127}, KeyCase{"Rubout", plain(127), 127},
                      KeyCase{"ExtendedCode8PassesUnchanged", extended(8), 8},
                      KeyCase{"F3", extended(61), 61}, KeyCase{"F9", extended(67), 67},
                      KeyCase{"F11", extended(133), 133}, KeyCase{"F10", extended(68), 3},
                      KeyCase{"KeyWithoutAnyCode", extended(0), 3}, KeyCase{"Letter", plain('a'), 'a'},
                      KeyCase{"CtrlA", plain(1), 1}, KeyCase{"CtrlC", plain(3), 3},
                      KeyCase{"Tab", plain(9), 9}, KeyCase{"Enter", plain(13), 13},
                      KeyCase{"Escape", plain(27), 27}, KeyCase{"LayoutByteAbove127", plain(0xE4), 0xE4}),
    [](const auto& info) { return std::string(info.param.name); });

// Mixed plain and extended keys queue in order; each read takes exactly one key, so the five reads
// give the translated bytes in press order.
TEST_F(Keyboard, KeysFollowingEachOtherAreReadOneAtATime) {
    for (Key key : {plain('a'), extended(72), plain(8), extended(61), plain('b')}) {
        press(key);
    }
    std::vector<uint8_t> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(read_key());
    }
    EXPECT_EQ(sent, (std::vector<uint8_t>{'a', 5, 127, 61, 'b'}));
    EXPECT_FALSE(ConsoleKeyPressed());
}

// The status reports 0xFF while a key waits and 0x00 otherwise, and asking twice does not take the
// key, so the read afterwards still gets 'x'.
TEST_F(Keyboard, ConsoleStatusReportsAWaitingKeyAndLeavesItQueued) {
    EXPECT_EQ(Tmod_conin::CONST_AUSGEBEN(), 0x00);
    press(plain('x'));
    EXPECT_EQ(Tmod_conin::CONST_AUSGEBEN(), 0xFF);
    EXPECT_EQ(Tmod_conin::CONST_AUSGEBEN(), 0xFF);
    EXPECT_EQ(read_key(), 'x');
    EXPECT_EQ(Tmod_conin::CONST_AUSGEBEN(), 0x00);
}

// F2 is extended code 60: the status polls see it as a waiting key but do not run the export; only
// the read does, and then the status is back to 0x00.
TEST_F(Keyboard, AWaitingF2IsReportedAndExportedOnlyWhenConsoleInputReadsIt) {
    // A host file of 100 bytes is held in whole records on the drive: the export rewrites it
    // as 128 bytes, so the host folder shows whether the export ran.
    test::write_file(board_.sd() / "DRIVE" / "README", std::string(100, 'r'));
    mod_image = std::make_unique<Tmod_image>();

    press(extended(60));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Tmod_conin::CONST_AUSGEBEN(), 0xFF);
    }
    EXPECT_EQ(std::filesystem::file_size(board_.sd() / "DRIVE" / "README"), 100u) << "no export yet";
    for (const auto& line : board().drawn_texts()) {
        EXPECT_NE(line.text, "Save Files");
    }

    EXPECT_EQ(read_key(), 3);
    EXPECT_EQ(Tmod_conin::CONST_AUSGEBEN(), 0x00);
    expect_label_shown_and_erased("Save Files");
    const std::string exported = test::read_file(board_.sd() / "DRIVE" / "README");
    // 100 bytes padded to one record of 128: the 28 bytes added are 0x1A.
    EXPECT_EQ(exported, std::string(100, 'r') + std::string(28, '\x1A'));
}

// F10 is extended code 68; the window is filled red first, so white pixels at (1, 1) prove that
// the blanks are drawn in the window's own background colour and not copied from what lay beneath.
TEST_F(Keyboard, F10ShowsItsLabelAndLeavesBlanksInTheWindowsColours) {
    fill_window(kRed);
    press(extended(68));
    EXPECT_EQ(read_key(), 3);
    expect_label_shown_and_erased("Keymap");

    const uint32_t blanks_width = 14 * platform::kConsoleFontWidth;
    const uint32_t blanks_height = platform::kConsoleFontHeight;
    EXPECT_EQ(area(1, 1, blanks_width, blanks_height),
              std::vector<uint32_t>(blanks_width * blanks_height, kWhite))
        << "the label's place holds blanks in the window's background colour";
    // What lies around the blanks is not redrawn.
    EXPECT_EQ(board().pixel(0, 0), kRed);
    // One pixel right of the blanks and one below them must still be red.
    EXPECT_EQ(board().pixel(1 + blanks_width, 1), kRed);
    EXPECT_EQ(board().pixel(1, 1 + blanks_height), kRed);
}

TEST_F(Keyboard, F1SavesAPictureThatShowsTheLabelThenErasesIt) {
    // Stripes, so that every part of the picture is told apart.
    for (uint32_t x = 0; x < kDisplayWidth; x += 10) {
        // Stripes 10 pixels wide, each colour x * 0x010305 with full alpha; x = 10 gives
        // 0xFF0A1E32, and even x = 190 stays below 0x01000000, so no stripe's colour reaches the
        // alpha byte.
        GraphicsWindowDrawBlock(GRAPHICHANDLE, x, 0, x + 9, kDisplayHeight - 1, 0xFF000000 | (x * 0x010305));
    }
    const std::vector<uint32_t> before = board().framebuffer_copy();

    press(extended(59));
    EXPECT_EQ(read_key(), 3);
    expect_label_shown_and_erased("ScreenShot");
    ASSERT_TRUE(std::filesystem::exists(board_.sd() / "ScreenShot_1.BMP"));
    EXPECT_EQ(std::filesystem::file_size(board_.sd() / "ScreenShot_1.BMP"),
              54u + kDisplayWidth * 3 * kDisplayHeight);
    // The bitmap used for the picture is released once the file is written.
    EXPECT_EQ(D_BITMAP, nullptr);

    // The blanks now cover the label's place.
    const uint32_t blanks_width = 14 * platform::kConsoleFontWidth;
    const uint32_t font_height = platform::kConsoleFontHeight;
    EXPECT_EQ(area(1, 1, blanks_width, font_height),
              std::vector<uint32_t>(blanks_width * font_height, kWhite));

    // The checks above need no ImageMagick; only decoding the picture does.
    if (!test::image_magick_available()) {
        GTEST_SKIP() << test::kImageMagickMissing;
    }
    // The window as it was while the label stood: the stripes, and over them the label
    // as the window draws it.
    GraphicsWindowDrawText(GRAPHICHANDLE, "ScreenShot", 1, 1);
    const uint32_t label_width = 10 * platform::kConsoleFontWidth;
    const std::vector<uint32_t> label = area(1, 1, label_width, font_height);
    // Without text pixels the label area would hold plain stripes and the comparison below would
    // prove nothing.
    EXPECT_NE(std::find(label.begin(), label.end(), kWindowText), label.end()) << "the label has text pixels";
    std::vector<uint32_t> expected = before;
    for (uint32_t y = 0; y < font_height; ++y) {
        for (uint32_t x = 0; x < label_width; ++x) {
            // The label stands at (1, 1), so each of its pixels shifts one row down and one column
            // right in the whole picture.
            expected[size_t{1 + y} * kDisplayWidth + 1 + x] = label[size_t{y} * label_width + x];
        }
    }

    const auto picture = test::decode_with_image_magick(board_.sd() / "ScreenShot_1.BMP");
    ASSERT_TRUE(picture.has_value()) << "ImageMagick could not read the screenshot";
    ASSERT_EQ(picture->width_px, kDisplayWidth);
    ASSERT_EQ(picture->height_px, kDisplayHeight);
    EXPECT_EQ(picture->pixels, expected);
}

// Three F1 presses are read as three hot keys, and each writes a file with the next number,
// starting at 1.
TEST_F(Keyboard, EachF1WritesTheNextNumber) {
    for (int i = 0; i < 3; ++i) {
        press(extended(59));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_key(), 3);
    }
    for (const char* name : {"ScreenShot_1.BMP", "ScreenShot_2.BMP", "ScreenShot_3.BMP"}) {
        EXPECT_TRUE(std::filesystem::exists(board_.sd() / name)) << name;
    }
}

// The first file create fails: the failure text replaces the blanks, stderr names the file, and
// the 'k' queued behind F1 is still read next.
TEST_F(Keyboard, F1OnACardThatCannotTakeTheFileSaysSoAndTheSystemGoesOn) {
    platform::FileFaults faults;
    faults.fail_nth_create = 1;
    board().set_file_faults(faults);
    press(extended(59));
    press(plain('k'));
    const std::string stderr_text = read_hot_key();
    expect_label_then_failure("ScreenShot", "ScreenShot not saved");
    EXPECT_NE(stderr_text.find("ScreenShot: C:\\ScreenShot_1.BMP not saved: cannot create"),
              std::string::npos)
        << stderr_text;
    EXPECT_EQ(read_key(), 'k');
    EXPECT_FALSE(std::filesystem::exists(board_.sd() / "ScreenShot_1.BMP"));
    EXPECT_EQ(D_BITMAP, nullptr);
}

// The earlier run's file of the same name keeps its bytes although the new picture could not be
// written.
TEST_F(Keyboard, F1OnAFullCardLeavesTheEarlierRunsFileOfThatNumberWhole) {
    const std::string earlier = "BM the picture of an earlier run";
    test::write_file(board_.sd() / "ScreenShot_1.BMP", earlier);
    fill_the_card();
    press(extended(59));
    const std::string stderr_text = read_hot_key();
    expect_label_then_failure("ScreenShot", "ScreenShot not saved");
    EXPECT_NE(stderr_text.find("ScreenShot: C:\\ScreenShot_1.BMP not saved: cannot write"), std::string::npos)
        << stderr_text;
    EXPECT_EQ(test::read_file(board_.sd() / "ScreenShot_1.BMP"), earlier);
    EXPECT_EQ(D_BITMAP, nullptr);
}

// Both files fail to write: the failure text counts them, stderr names each one, and each host
// file keeps its 100 bytes.
TEST_F(Keyboard, F2ThatSavesNotEverythingKeepsTheNumberInTheCornerAndNamesEachFile) {
    drive_with_two_files();
    fill_the_card();
    press(extended(60));
    const std::string stderr_text = read_hot_key();
    expect_label_then_failure("Save Files", "Save Files: 2 not saved");
    for (const char* name : {"A.TXT", "B.TXT"}) {
        EXPECT_NE(stderr_text.find("Save Files: " + std::string(name) + " not saved: cannot write"),
                  std::string::npos)
            << stderr_text;
        EXPECT_EQ(test::read_file(board_.sd() / "DRIVE" / name).size(), 100u) << name;
    }
}

TEST_F(Keyboard, F2ThatSavesEverythingErasesItsLabelAndNamesNoFile) {
    drive_with_two_files();
    press(extended(60));
    EXPECT_EQ(read_hot_key().find("not saved"), std::string::npos);
    expect_label_shown_and_erased("Save Files");
}

// The red fill shows which pixels a later draw covers; the failure text, 23 characters wide,
// reaches beyond the 14 blanks.
TEST_F(Keyboard, FailureTextStaysUntilTheNextHotKeyWhichLeavesNothingOfIt) {
    fill_window(kRed);
    drive_with_two_files();
    fill_the_card();
    press(extended(60));
    EXPECT_EQ(read_key(), 3);
    board().clear_file_faults();
    const std::string failure = "Save Files: 2 not saved";
    const uint32_t failure_width = static_cast<uint32_t>(failure.size()) * platform::kConsoleFontWidth;
    const uint32_t font_height = platform::kConsoleFontHeight;
    const uint32_t blanks_width = 14 * platform::kConsoleFontWidth;
    const std::vector<uint32_t> beyond_blanks =
        area(1 + blanks_width, 1, failure_width - blanks_width, font_height);
    EXPECT_NE(std::find(beyond_blanks.begin(), beyond_blanks.end(), kWindowText), beyond_blanks.end())
        << "the failure text reaches beyond the 14 blanks";

    // A key that is no hot key leaves it standing.
    press(plain('x'));
    EXPECT_EQ(read_key(), 'x');
    EXPECT_EQ(board().drawn_texts().back().text, failure);

    press(extended(68));
    EXPECT_EQ(read_key(), 3);
    const auto drawn = board().drawn_texts();
    ASSERT_GE(drawn.size(), 3u);
    // Before its label the next hot key covers the failure text with as many blanks as it has
    // characters, 23 here.
    EXPECT_EQ(drawn[drawn.size() - 3].text, std::string(failure.size(), ' '));
    expect_label_shown_and_erased("Keymap");
    EXPECT_EQ(area(1, 1, failure_width, font_height),
              std::vector<uint32_t>(failure_width * font_height, kWhite))
        << "nothing of the failure text is left";
    // The pixel just right of the failure text was never drawn over and stays red.
    EXPECT_EQ(board().pixel(1 + failure_width, 1), kRed);

    // The next hot key after a successful one draws its label alone again.
    const size_t before = board().drawn_texts().size();
    press(extended(68));
    EXPECT_EQ(read_key(), 3);
    // With no failure text left, a hot key draws two texts: its label and the 14 blanks.
    EXPECT_EQ(board().drawn_texts().size(), before + 2);
}

} // namespace
