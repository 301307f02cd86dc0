// The whole system on a test board, driven over the link the way the CP/M computer drives
// it: text typed on the terminal, a screenshot taken with F1, a file changed through sector
// writes and exported to the host folder with F2.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/image_magick.h"
#include "drive/gethix.h"
#include "link/Vantrel.h"
#include "platform/board.h"
#include "platform/display.h"
#include "platform/link_peer.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint8_t kF1 = 59;
constexpr uint8_t kF2 = 60;
constexpr uint32_t kRecord = 128;
constexpr uint32_t kBlockBytes = 4096;
constexpr uint32_t kTrackBytes = 128 * kRecord;

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class WholeSystem : public ::testing::Test {
  protected:
    WholeSystem() {
        auto options = test::default_options();
        options.with_font = true;
        options.with_drive_folder = true;
        board_ = std::make_unique<test::SystemUnderTest>(options);
    }

    // The board stops, the system's globals go back to their state before start-up, so that
    // the next test starts a fresh system.
    void TearDown() override {
        peer_.reset();
        board_.reset();
    }

    platform::Board& board() { return board_->board(); }
    const std::filesystem::path& sd() const { return board_->sd(); }
    platform::LinkPeer& peer() { return *peer_; }

    // Runs the system's entry point as the board's main thread; returns once the polling
    // loop answers the computer.
    void start_system() {
        peer_ = std::make_unique<platform::LinkPeer>(board().pins(), 10000ms);
        board().run_main([] { Vantrel::main(); });
        ASSERT_EQ(peer().who_am_i(), 200);
        ASSERT_EQ(peer().os_marker(), 1);
    }

    void stop_system() {
        board().stop();
        board().join_main();
        EXPECT_FALSE(board().main_failure().has_value()) << board().main_failure().value_or("");
    }

    // Selects the record that holds the given byte of the drive.
    void select_byte(uint32_t position) {
        peer().select(static_cast<uint8_t>((position % kTrackBytes) / kRecord),
                      static_cast<uint16_t>(position / kTrackBytes));
    }

    // The computer writes a file of one record, every byte fill, into block 4 and the first
    // directory entry; the other entries of the first directory sector are free.
    void write_one_record_file(const char (&name_and_type)[12], uint8_t fill) {
        std::array<uint8_t, 128> data{};
        data.fill(fill);
        select_byte(4 * kBlockBytes);
        peer().write_sector(data);
        std::array<uint8_t, 128> directory{};
        directory.fill(0xE5);
        std::fill(directory.begin(), directory.begin() + 32, 0);
        std::copy_n(name_and_type, 11, directory.begin() + 1);
        directory[15] = 1; // RC: one record
        directory[16] = 4; // block 4
        peer().select(0, 0);
        peer().write_sector(directory);
    }

    // F2 while the computer asks for console input, which gets 3; then the system stops, the
    // link in step. Returns what the system wrote to stderr meanwhile.
    std::string press_f2_and_stop() {
        board().inject_extended_key(kF2);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(peer().console_input(), 3);
        std::string stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(peer().who_am_i(), 200);
        stop_system();
        return stderr_text;
    }

    std::unique_ptr<test::SystemUnderTest> board_;
    std::unique_ptr<platform::LinkPeer> peer_;
};

TEST_F(WholeSystem, TextTypedOverTheLinkAppearsInTheScreenshotTakenWithF1) {
    start_system();

    // Given a screen of text in the IBM dialect, in colours: red letters, and a blue field.
    peer().conout(bytes_of("Hello from CP/M\r\n"));
    peer().conout(bytes_of("\x1b[31mRED TEXT\x1b[0m and \x1b[44m BLUE FIELD \x1b[0m\r\n"));
    peer().conout(bytes_of("\x1b[5;20HPlaced at row 5, column 20"));
    const std::vector<uint32_t> typed = board().framebuffer_copy();
    ASSERT_FALSE(std::all_of(typed.begin(), typed.end(), [](uint32_t px) { return px == kWhite; }))
        << "the text is on the screen";

    // When the user presses F1 and the computer asks for console input,
    EXPECT_EQ(peer().console_status(), 0x00);
    board().inject_extended_key(kF1);
    EXPECT_EQ(peer().console_status(), 0xFF);
    EXPECT_EQ(peer().console_input(), 3);
    const std::vector<uint32_t> after = board().framebuffer_copy();
    EXPECT_EQ(peer().who_am_i(), 200) << "the system goes on serving the link";
    const uint32_t width_px = board().fb_width_px();
    const uint32_t height_px = board().fb_height_px();
    stop_system();

    // then the screen is saved as the first screenshot, a picture of the whole display,
    const std::filesystem::path file = sd() / "ScreenShot_1.BMP";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 54 + uint64_t{width_px} * 3 * height_px);
    const auto drawn = board().drawn_texts();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn[drawn.size() - 2].text, "ScreenShot");
    EXPECT_EQ(drawn.back().text, std::string(14, ' '));

    if (!test::image_magick_available()) {
        GTEST_SKIP() << test::kImageMagickMissing;
    }
    const auto picture = test::decode_with_image_magick(file);
    ASSERT_TRUE(picture.has_value()) << "ImageMagick could not read the screenshot";
    ASSERT_EQ(picture->width_px, width_px);
    ASSERT_EQ(picture->height_px, height_px);

    // and it shows the screen pixel for pixel: the text as typed, upright and in its colours,
    // and in the top left corner the label that stood there during the capture.
    const uint32_t label_width = 10 * platform::kConsoleFontWidth;
    const uint32_t blanks_width = 14 * platform::kConsoleFontWidth;
    const uint32_t font_height = platform::kConsoleFontHeight;
    GraphicsWindowDrawText(GRAPHICHANDLE, "ScreenShot", 1, 1);
    const std::vector<uint32_t> label_drawn = board().framebuffer_copy();
    uint32_t differing = 0;
    for (uint32_t y = 0; y < height_px; ++y) {
        for (uint32_t x = 0; x < width_px; ++x) {
            const size_t i = size_t{y} * width_px + x;
            const bool in_label = x >= 1 && x < 1 + label_width && y >= 1 && y < 1 + font_height;
            const bool in_blanks = x >= 1 && x < 1 + blanks_width && y >= 1 && y < 1 + font_height;
            uint32_t expected = after[i];
            if (in_label) {
                expected = label_drawn[i];
            } else if (in_blanks) {
                expected = typed[i]; // the blanks came after the capture
            }
            if (picture->pixels[i] != expected && differing++ < 5) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << picture->pixels[i]
                              << ", the screen showed " << expected;
            }
        }
    }
    EXPECT_EQ(differing, 0u);

    const auto has = [&](auto pred) {
        return std::any_of(picture->pixels.begin(), picture->pixels.end(), pred);
    };
    EXPECT_TRUE(has([](uint32_t px) {
        return (px >> 16 & 0xFF) >= 0x80 && (px >> 8 & 0xFF) < 0x40 && (px & 0xFF) < 0x40;
    })) << "red stays red";
    EXPECT_TRUE(has([](uint32_t px) {
        return (px & 0xFF) >= 0x80 && (px >> 16 & 0xFF) < 0x40 && (px >> 8 & 0xFF) < 0x40;
    })) << "blue stays blue";
}

// The directory entry of a user-0 file by its 8.3 name as the directory holds it ("HELLO   TXT").
std::optional<size_t> find_entry(const std::array<uint8_t, 128>& directory,
                                 const std::string& name_and_type) {
    for (size_t entry = 0; entry < 4; ++entry) {
        const uint8_t* at = directory.data() + entry * 32;
        if (at[0] == 0 && std::string(at + 1, at + 12) == name_and_type) {
            return entry;
        }
    }
    return std::nullopt;
}

TEST_F(WholeSystem, AFileChangedThroughSectorWritesReachesTheHostFolderOnF2) {
    // Given a host folder with two files, imported at start,
    const std::string hello(2 * kRecord, 'A');
    const std::string other(kRecord, 'O');
    test::write_file(sd() / "DRIVE" / "HELLO.TXT", hello);
    test::write_file(sd() / "DRIVE" / "OTHER.TXT", other);
    const auto other_time = std::filesystem::last_write_time(sd() / "DRIVE" / "OTHER.TXT");
    start_system();

    // the computer finds HELLO.TXT in the directory and rewrites its first record,
    peer().select(0, 0);
    std::array<uint8_t, 128> directory = peer().read_sector();
    const auto hello_entry = find_entry(directory, "HELLO   TXT");
    ASSERT_TRUE(hello_entry.has_value());
    ASSERT_TRUE(find_entry(directory, "OTHER   TXT").has_value());
    const uint8_t* entry = directory.data() + *hello_entry * 32;
    EXPECT_EQ(entry[15], 2) << "two records";
    const uint32_t first_block = entry[16] | entry[17] << 8;
    ASSERT_GE(first_block, 4u);

    std::array<uint8_t, 128> changed{};
    std::fill(changed.begin(), changed.end(), 'Z');
    select_byte(first_block * kBlockBytes);
    peer().write_sector(changed);
    EXPECT_EQ(peer().read_sector(), changed);

    // and writes a new file NEW.TXT of one record: its data in a free block, its entry in a
    // free place of the directory.
    constexpr uint32_t kNewBlock = 2000;
    std::array<uint8_t, 128> fresh{};
    std::fill(fresh.begin(), fresh.end(), 'N');
    select_byte(kNewBlock * kBlockBytes);
    peer().write_sector(fresh);
    size_t free_entry = 0;
    while (free_entry < 4 && directory[free_entry * 32] != 0xE5) {
        ++free_entry;
    }
    ASSERT_LT(free_entry, 4u);
    uint8_t* slot = directory.data() + free_entry * 32;
    std::fill(slot, slot + 32, 0);
    std::copy_n("NEW     TXT", 11, slot + 1);
    slot[15] = 1; // RC: one record
    slot[16] = kNewBlock & 0xFF;
    slot[17] = kNewBlock >> 8;
    peer().select(0, 0);
    peer().write_sector(directory);

    // Nothing reaches the host folder while F2 waits in the keyboard buffer;
    board().inject_extended_key(kF2);
    EXPECT_EQ(peer().console_status(), 0xFF);
    EXPECT_EQ(peer().console_status(), 0xFF);
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "HELLO.TXT"), hello);
    EXPECT_FALSE(std::filesystem::exists(sd() / "DRIVE" / "NEW.TXT"));

    // console input carries out the export and answers 3.
    EXPECT_EQ(peer().console_input(), 3);
    EXPECT_EQ(peer().console_status(), 0x00);
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "HELLO.TXT"),
              std::string(kRecord, 'Z') + std::string(kRecord, 'A'));
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "NEW.TXT"), std::string(kRecord, 'N'));
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "OTHER.TXT"), other);
    EXPECT_EQ(std::filesystem::last_write_time(sd() / "DRIVE" / "OTHER.TXT"), other_time)
        << "an unchanged file is not written";
    EXPECT_EQ(peer().who_am_i(), 200);
    stop_system();

    const auto drawn = board().drawn_texts();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn[drawn.size() - 2].text, "Save Files");
    EXPECT_EQ(drawn.back().text, std::string(14, ' '));
}

TEST_F(WholeSystem, KeysReachTheComputerTranslatedAndAFullCardDoesNotStopTheSystem) {
    start_system();
    platform::FileFaults faults;
    faults.card_full_after_bytes = 0;
    board().set_file_faults(faults);

    // Up, Backspace, F1 on a full card, F3, a letter.
    board().inject_extended_key(72);
    board().inject_key(8);
    board().inject_extended_key(kF1);
    board().inject_extended_key(61);
    board().inject_key('q');
    std::vector<uint8_t> received;
    for (int i = 0; i < 5; ++i) {
        received.push_back(peer().console_input());
    }
    EXPECT_EQ(received, (std::vector<uint8_t>{5, 127, 3, 61, 'q'}));
    EXPECT_EQ(peer().console_status(), 0x00);
    EXPECT_EQ(peer().who_am_i(), 200);
    stop_system();
    EXPECT_FALSE(std::filesystem::exists(sd() / "ScreenShot_1.BMP"));
}

TEST_F(WholeSystem, F2NeverReplacesAHostFileThatWasLeftOutAtStartAndTheCornerSaysSo) {
    // Given a host folder whose files fill the drive: BIG.BIN and KEEP.TXT take every block,
    // so one.txt, listed after them, is left out at start,
    constexpr uint32_t kDataBlocks = 2044;
    test::write_file(sd() / "DRIVE" / "BIG.BIN", std::string((kDataBlocks - 1) * kBlockBytes, 'B'));
    test::write_file(sd() / "DRIVE" / "KEEP.TXT", std::string(kRecord, 'K'));
    test::write_file(sd() / "DRIVE" / "one.txt", "the host's own one.txt");
    start_system();
    const auto log = board().drawn_texts();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const platform::DrawnText& line) {
        return line.text == "Datei nicht importiert (Laufwerk voll): one.txt";
    }));
    const auto one_time = std::filesystem::last_write_time(sd() / "DRIVE" / "one.txt");

    // the computer erases BIG.BIN (directory entries 0 to 255, sectors 0 to 63 of track 0),
    // writes a new ONE.TXT of one record into its first block and its first entry,
    std::array<uint8_t, 128> free_entries{};
    free_entries.fill(0xE5);
    for (uint8_t sector = 1; sector < 64; ++sector) {
        peer().select(sector, 0);
        peer().write_sector(free_entries);
    }
    write_one_record_file("ONE     TXT", 'N');

    // and presses F2: the host's one.txt stays as it was, the corner keeps the failure text,
    // and stderr names the file and why.
    const std::string stderr_text = press_f2_and_stop();

    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "one.txt"), "the host's own one.txt");
    EXPECT_EQ(std::filesystem::last_write_time(sd() / "DRIVE" / "one.txt"), one_time);
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "KEEP.TXT"), std::string(kRecord, 'K'));
    const auto drawn = board().drawn_texts();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn[drawn.size() - 2].text, "Save Files");
    EXPECT_EQ(drawn.back().text, "Save Files: 1 not saved");
    EXPECT_NE(stderr_text.find("Save Files: ONE.TXT not saved: "), std::string::npos) << stderr_text;
}

TEST_F(WholeSystem, F2KeepsAHostFilePutIntoTheFolderWhileTheSystemRunsAndNamesIt) {
    // Given an empty host folder at start,
    start_system();

    // a computer that writes HELLO.TXT of one record into block 4 and the first entry,
    write_one_record_file("HELLO   TXT", 'C');

    // and someone who puts a HELLO.TXT of their own into the host folder meanwhile:
    test::write_file(sd() / "DRIVE" / "HELLO.TXT", "someone's HELLO.TXT");

    // F2 keeps that file, and the corner and stderr say so.
    const std::string stderr_text = press_f2_and_stop();

    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "HELLO.TXT"), "someone's HELLO.TXT");
    const auto drawn = board().drawn_texts();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn.back().text, "Save Files: 1 not saved");
    EXPECT_NE(
        stderr_text.find("Save Files: HELLO.TXT not saved: the host file \"HELLO.TXT\" was not there at "
                         "start, so it is kept\n"),
        std::string::npos)
        << stderr_text;
}

// The folder cannot be flushed after F2's file took its name: the file is saved, the corner
// clears, stderr says that its folder could not be flushed, and the next F2 saves the file again
// when the computer changes it (it is not refused as a file that was not there at start).
TEST_F(WholeSystem, F2CountsAFileThatTookItsNameAsSavedWhenItsFolderCannotBeFlushed) {
    start_system();
    write_one_record_file("NEW     TXT", 'N');
    platform::FileFaults faults;
    faults.fail_nth_folder_flush = 1;
    board().set_file_faults(faults);
    board().inject_extended_key(kF2);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(peer().console_input(), 3);
    const std::string first = ::testing::internal::GetCapturedStderr();
    board().clear_file_faults();
    EXPECT_NE(first.find("Save Files: NEW.TXT saved, but its folder could not be flushed to the card: "
                         "Input/output error\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("not saved"), std::string::npos) << first;
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "NEW.TXT"), std::string(kRecord, 'N'));
    EXPECT_EQ(board().drawn_texts().back().text, std::string(14, ' '));

    write_one_record_file("NEW     TXT", 'M');
    const std::string second = press_f2_and_stop();
    EXPECT_EQ(second.find("Save Files"), std::string::npos) << second;
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "NEW.TXT"), std::string(kRecord, 'M'));
    EXPECT_EQ(board().drawn_texts().back().text, std::string(14, ' '));
}

// The worst start-up log: many host files left out, and the font missing. Every line, the two
// failure lines last, stands inside the 1024 x 768 window.
TEST(StartUpLog, ManyLeftOutFilesAndAMissingFontStillFitTheWindow) {
    auto options = test::default_options();
    options.with_font = false;
    options.with_drive_folder = true;
    test::SystemUnderTest system(options);
    platform::Board& board = system.board();
    ASSERT_EQ(board.fb_width_px(), 1024u);
    ASSERT_EQ(board.fb_height_px(), 768u);
    constexpr int kLeftOut = 60;
    for (int i = 0; i < kLeftOut; ++i) {
        test::write_file(system.sd() / "DRIVE" / ("\xC3\xBC" + std::to_string(100 + i) + ".TXT"), "u");
    }

    std::vector<std::string> expected = {"Konsole gestartet...", "lokale Uhrzeit aktualisiert ...",
                                         "Prozess fuer den Kursor wurde gestartet ...",
                                         "mod_conout - Create ..."};
    for (int i = 0; i < Tgethix::kLeftOutLines; ++i) {
        expected.push_back("Datei nicht importiert (Name nicht ASCII): \xC3\xBC" + std::to_string(100 + i) +
                           ".TXT");
    }
    expected.push_back("Weitere Dateien nicht importiert: " +
                       std::to_string(kLeftOut - Tgethix::kLeftOutLines));
    for (const char* line : {"mod_image - Create ...", "mod_quarn - Create ...",
                             "*** Font-Datei:DejaVuSansMono.ttf wurde nicht gefunden ...",
                             "*** Terminal-Programm wird beendet ..."}) {
        expected.push_back(line);
    }

    board.run_main([] { Vantrel::main(); });
    ASSERT_TRUE(board.wait_for([&] {
        const auto drawn = board.drawn_texts();
        return !drawn.empty() && drawn.back().text == expected.back();
    })) << "the last failure line was drawn";
    board.stop();
    board.join_main();

    // The board records only lines that it drew whole inside the window.
    const auto drawn = board.drawn_texts();
    std::vector<std::string> lines;
    for (size_t n = 0; n < drawn.size(); ++n) {
        lines.push_back(drawn[n].text);
        EXPECT_EQ(drawn[n].x, 10u);
        EXPECT_EQ(drawn[n].y, 10 + 20 * n);
        EXPECT_LE(drawn[n].y + platform::kConsoleFontHeight, 768u);
    }
    EXPECT_EQ(lines, expected);
}

} // namespace
