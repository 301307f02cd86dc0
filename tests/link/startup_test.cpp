// The start-up of the whole system on a test board: the order of its steps and log lines,
// the clock, the device settings file, the reset pulse, the end without a font.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "link/Vantrel.h"
#include "link/link_support.h"
#include "platform/threads.h"
#include "support/system_under_test.h"

using namespace linktest;
using namespace std::chrono_literals;

namespace {

// 100-ns units from 1 January 1601 to 1 January 1970.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;
constexpr int64_t kFileTimePerSecond = 10000000;

const std::vector<std::string> kLogWithFont = {
    "Konsole gestartet...",
    "lokale Uhrzeit aktualisiert ...",
    "Prozess fuer den Kursor wurde gestartet ...",
    "mod_conout - Create ...",
    "mod_image - Create ...",
    "mod_quarn - Create ...",
    "Font-Datei:DejaVuSansMono.ttf wurde gefunden ...",
};

std::vector<std::string> log_lines(const platform::Board& board) {
    std::vector<std::string> lines;
    for (const platform::DrawnText& text : board.drawn_texts()) {
        lines.push_back(text.text);
    }
    return lines;
}

// The sleeps of the board and its pin operations on the strobe line (set up only by the
// link object's constructor) and on the reset line, in the order they happened.
std::vector<std::string> timeline(const platform::Board& board) {
    struct Entry {
        uint64_t seq;
        std::string what;
    };
    std::vector<Entry> entries;
    for (const platform::SleepRecord& sleep : board.sleeps()) {
        entries.push_back({sleep.seq, "sleep " + std::to_string(sleep.delay_ms)});
    }
    for (const platform::PinEvent& event : board.pin_events()) {
        if (event.pin == STROBE || event.pin == RESET) {
            const char* kind = event.kind == Kind::FunctionSelect ? "select " : "set ";
            entries.push_back({event.seq, kind + std::to_string(event.pin) + (event.value ? " 1" : " 0")});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    std::vector<std::string> result;
    for (const Entry& entry : entries) {
        result.push_back(entry.what);
    }
    return result;
}

// The reset pulse: latch high, output, high again, 5 ms, low for 100 ms, high, 5 ms, input.
const std::vector<std::string> kResetPulse = {"set 23 1", "select 23 1", "set 23 1",
                                              "sleep 5",  "set 23 0",    "sleep 100",
                                              "set 23 1", "sleep 5",     "select 23 0"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class StartUp : public ::testing::Test {
  protected:
    void make_board(bool with_font = true, bool file_system_driver = true) {
        test::TestBoardOptions options = board_options(with_font);
        options.with_drive_folder = false; // the drive creates C:\DRIVE itself
        options.board.file_system_driver = file_system_driver;
        test_board_ = std::make_unique<test::SystemUnderTest>(options);
    }
    void TearDown() override {
        peer_.reset();
        test_board_.reset();
        test::reset_system_globals(); // also when the test made no board
    }

    platform::Board& board() { return test_board_->board(); }
    const std::filesystem::path& sd() { return test_board_->sd(); }
    platform::LinkPeer& peer() {
        if (!peer_) {
            peer_ = std::make_unique<platform::LinkPeer>(board().pins(), 10000ms);
        }
        return *peer_;
    }

    // Runs the system's entry point as the board's main thread and waits until the polling
    // loop answers.
    void start_and_wait_for_the_loop() {
        board().run_main([] { Vantrel::main(); });
        ASSERT_EQ(peer().who_am_i(), 200);
    }
    void stop() {
        board().stop();
        board().join_main();
        EXPECT_FALSE(board().main_failure().has_value()) << *board().main_failure();
    }

    std::unique_ptr<test::SystemUnderTest> test_board_;
    std::unique_ptr<platform::LinkPeer> peer_;
};

TEST_F(StartUp, StepsAndLogLinesInOrderThenClearResetAndLoop) {
    make_board();
    start_and_wait_for_the_loop();
    const std::vector<uint32_t> screen = board().framebuffer_copy();
    stop();

    EXPECT_EQ(log_lines(board()), kLogWithFont);
    uint32_t y = 10;
    for (const platform::DrawnText& text : board().drawn_texts()) {
        EXPECT_EQ(text.x, 10u);
        EXPECT_EQ(text.y, y) << text.text;
        y += 20;
    }
    // C: was there: one more 500 ms; the link object's set-up, 1000 ms, then the pulse.
    EXPECT_EQ(timeline(board()), concat({"sleep 500", "select 22 0", "sleep 1000"}, kResetPulse));
    // The log was cleared away before the pulse; nothing but the white window is left.
    EXPECT_TRUE(std::all_of(screen.begin(), screen.end(), [](uint32_t px) { return px == 0xFFFFFFFF; }));
    EXPECT_EQ(board().pins().pi_function(RESET), IN);
    EXPECT_EQ(lamps(board()), (Lamps{LOW, HIGH, LOW, LOW}));
}

TEST_F(StartUp, WaitsForDriveCInSteps) {
    // Given a card that appears during the third 500 ms wait,
    make_board();
    const std::filesystem::path away = sd().string() + ".away";
    std::filesystem::rename(sd(), away);
    int sleeps = 0;
    board().set_sleep_hook([&](uint32_t) {
        if (++sleeps == 3) {
            std::filesystem::rename(away, sd());
        }
    });
    start_and_wait_for_the_loop();
    stop();
    // the system tests every 500 ms, then waits 500 ms more.
    EXPECT_EQ(timeline(board()),
              concat({"sleep 500", "sleep 500", "sleep 500", "sleep 500", "select 22 0", "sleep 1000"},
                     kResetPulse));
    EXPECT_EQ(log_lines(board()), kLogWithFont);
}

TEST_F(StartUp, ClockTakesTheBootImageDate) {
    make_board();
    test::write_file(sd() / "kernel7.img", "boot image");
    const auto date = std::chrono::sys_days{std::chrono::year{2021} / 3 / 4} + 5h + 6min + 7s;
    std::filesystem::last_write_time(sd() / "kernel7.img", std::chrono::file_clock::from_sys(date));
    const int64_t expected = kUnixEpochFileTime + date.time_since_epoch().count() * kFileTimePerSecond;

    start_and_wait_for_the_loop();
    const int64_t now = ClockGetTime();
    EXPECT_GE(now, expected);
    EXPECT_LT(now, expected + 60 * kFileTimePerSecond);
    stop();
    EXPECT_EQ(log_lines(board())[1], "lokale Uhrzeit aktualisiert ...");
}

struct ClockUntouchedCase {
    const char* name;
    bool boot_image;
    bool file_system_driver;
};
// Names the case in test listings.
inline void PrintTo(const ClockUntouchedCase& c, std::ostream* out) {
    *out << c.name;
}

class StartUpClockUntouched : public StartUp, public ::testing::WithParamInterface<ClockUntouchedCase> {};

// Without the boot image the clock is left alone; without a file-system driver it is set
// to -1, which leaves it running from its start value. The log line comes all the same.
TEST_P(StartUpClockUntouched, ClockRunsOnFromItsStartValue) {
    make_board(true, GetParam().file_system_driver);
    if (GetParam().boot_image) {
        test::write_file(sd() / "kernel7.img", "boot image");
    }
    start_and_wait_for_the_loop();
    const int64_t now = ClockGetTime();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 60 * kFileTimePerSecond); // the board's running count only
    stop();
    EXPECT_EQ(log_lines(board()), kLogWithFont);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpClockUntouched,
                         ::testing::Values(ClockUntouchedCase{"NoBootImage", false, true},
                                           ClockUntouchedCase{"NoFileSystemDriver", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The font file missing, or a link that leads off the card (which is not followed, and said so
// before the lines of a missing font).
struct NoFontCase {
    const char* title;
    bool link_off_the_card;
};
// Names the case in test listings.
inline void PrintTo(const NoFontCase& c, std::ostream* out) {
    *out << c.title;
}

class StartUpWithoutFont : public StartUp, public ::testing::WithParamInterface<NoFontCase> {};

TEST_P(StartUpWithoutFont, TheLogStaysAndTheComputerIsNeitherResetNorServed) {
    make_board(false);
    std::vector<std::string> expected_log = {
        "Konsole gestartet...",
        "lokale Uhrzeit aktualisiert ...",
        "Prozess fuer den Kursor wurde gestartet ...",
        "mod_conout - Create ...",
        "mod_image - Create ...",
        "mod_quarn - Create ...",
    };
    if (GetParam().link_off_the_card) {
        std::filesystem::create_symlink(VANTREL_FONT_FILE, sd() / "DejaVuSansMono.ttf");
        expected_log.push_back(
            "*** Font-Datei:DejaVuSansMono.ttf ist ein Link aus Laufwerk C: hinaus - wird nicht verfolgt");
    }
    expected_log.push_back("*** Font-Datei:DejaVuSansMono.ttf wurde nicht gefunden ...");
    expected_log.push_back("*** Terminal-Programm wird beendet ...");
    board().run_main([] { Vantrel::main(); });
    ASSERT_TRUE(board().wait_for([&] { return board().drawn_texts().size() >= expected_log.size(); }));
    // No answer to the computer: the main thread stays halted.
    peer().set_timeout(100ms);
    EXPECT_THROW(peer().who_am_i(), platform::LinkTimeout);
    EXPECT_TRUE(board().main_running());
    const std::vector<uint32_t> screen = board().framebuffer_copy();
    stop();

    EXPECT_EQ(log_lines(board()), expected_log);
    EXPECT_FALSE(std::all_of(screen.begin(), screen.end(), [](uint32_t px) { return px == 0xFFFFFFFF; }));
    EXPECT_EQ(timeline(board()), (std::vector<std::string>{"sleep 500", "select 22 0", "sleep 1000"}));
    EXPECT_TRUE(pin_ops_on(board(), RESET).empty());
    // The pins as the link object left them: link lines inputs, the idle lamp lit.
    for (uint32_t pin : {D0, D1, D2, D3, STROBE, HANDSHAKE}) {
        EXPECT_EQ(board().pins().pi_function(pin), IN) << "pin " << pin;
    }
    EXPECT_EQ(lamps(board()), (Lamps{LOW, HIGH, LOW, LOW}));
    // The device settings were written before the font was looked for.
    EXPECT_TRUE(std::filesystem::exists(sd() / "Osmeda.ini"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpWithoutFont,
                         ::testing::Values(NoFontCase{"FontMissing", false},
                                           NoFontCase{"FontALinkOffTheCard", true}),
                         [](const auto& info) { return std::string(info.param.title); });

// The device settings file: what it holds before start-up, and what it holds after.
struct DeviceVectorCase {
    const char* name;
    std::optional<std::string> file; // nullopt: no file
    std::string value;               // DEVICE_VECTOR afterwards
    std::vector<std::string> kept{}; // lines that must still be in the file
};
// Names the case in test listings.
inline void PrintTo(const DeviceVectorCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceSettings : public StartUp, public ::testing::WithParamInterface<DeviceVectorCase> {};

TEST_P(DeviceSettings, ValueIsWrittenBackAsEightBinaryDigits) {
    const DeviceVectorCase& c = GetParam();
    make_board();
    if (c.file) {
        test::write_file(sd() / "Osmeda.ini", *c.file);
    }
    start_and_wait_for_the_loop();
    stop();

    const std::string content = test::read_file(sd() / "Osmeda.ini");
    EXPECT_NE(content.find("[Osmeda]\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find("DEVICE_VECTOR=" + c.value + "\r\n"), std::string::npos) << content;
    for (const std::string& line : c.kept) {
        EXPECT_NE(content.find(line + "\r\n"), std::string::npos) << line << " in " << content;
    }
    EXPECT_EQ(Vantrel::DEVICE_VECTOR_STRING2, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSettings,
    ::testing::Values(
        DeviceVectorCase{"NoFile", std::nullopt, "11001000"},
        DeviceVectorCase{"NoKey", "[Osmeda]\r\nOther=1\r\n", "11001000", {"Other=1"}},
        DeviceVectorCase{"EightDigits", "[Osmeda]\r\nDEVICE_VECTOR=00010110\r\n", "00010110"},
        DeviceVectorCase{"AllZero", "[Osmeda]\r\nDEVICE_VECTOR=00000000\r\n", "00000000"},
        DeviceVectorCase{"LettersAndBlanksCountAsOne", "[Osmeda]\r\nDEVICE_VECTOR=0a0 0Z-0\r\n", "01010110"},
        DeviceVectorCase{"SevenCharacters", "[Osmeda]\r\nDEVICE_VECTOR=0000000\r\n", "11111000"},
        DeviceVectorCase{"NineCharacters", "[Osmeda]\r\nDEVICE_VECTOR=000000000\r\n", "11111000"},
        DeviceVectorCase{"EmptyValue", "[Osmeda]\r\nDEVICE_VECTOR=\r\n", "11111000"},
        DeviceVectorCase{"OtherSectionsAndKeysKept",
                         "[Board]\r\nName=Z80 card\r\n[Osmeda]\r\nDEVICE_VECTOR=1\r\nExtra=keep me\r\n",
                         "11111000",
                         {"[Board]", "Name=Z80 card", "Extra=keep me"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
