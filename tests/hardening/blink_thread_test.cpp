// The cursor blink thread running for real beside the polling loop (sleeps scaled to a hundredth,
// not held): console output and console-status polls over the link while the blink phase flips
// and the loop draws and erases the cursor. Under ThreadSanitizer (scripts/tsan) this shows that
// the two threads share nothing but their atomic values.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "link/Vantrel.h"
#include "platform/board.h"
#include "platform/link_peer.h"
#include "support/system_under_test.h"
#include "support/test_board.h"
#include "terminal/modul_conout.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBlinkTick_ms = 10;

size_t blink_ticks(const platform::Board& board) {
    size_t ticks = 0;
    for (const platform::SleepRecord& sleep : board.sleeps()) {
        ticks += sleep.delay_ms == kBlinkTick_ms ? 1 : 0;
    }
    return ticks;
}

std::string row_text(uint32_t row) {
    std::string text;
    for (uint32_t col = 1; col <= 80; ++col) {
        text += static_cast<char>(mod_conout->CELL(col, row).CH);
    }
    return text;
}

TEST(BlinkThreadBesideTheLoop, ServesOutputAndPollsWhileTheCursorBlinks) {
    test::TestBoardOptions options = test::default_options();
    options.with_drive_folder = true;
    options.board.hold_threads = false;
    options.board.sleep_scale = 0.01;
    test::TestBoard board(options);
    platform::LinkPeer peer(board.board().pins(), 10000ms);
    board.board().run_main([] { Vantrel::main(); });
    ASSERT_EQ(peer.who_am_i(), 200);

    // Rounds of a line of text and a run of status polls: the polls after the eleventh are
    // slowed, which gives the blink thread time to flip the phase while the loop runs.
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        const std::string line =
            "Round " + std::to_string(round) + " of the text beside the blinking cursor\r\n";
        for (char ch : line) {
            peer.conout(static_cast<uint8_t>(ch));
        }
        for (int poll = 0; poll < 40; ++poll) {
            ASSERT_EQ(peer.console_status(), 0x00);
        }
    }
    // Two more phases without output, and the loop still answers after them.
    const size_t ticks = blink_ticks(board.board());
    ASSERT_TRUE(board.board().wait_for([&] { return blink_ticks(board.board()) >= ticks + 2 * 29; }));
    EXPECT_EQ(peer.who_am_i(), 200);

    board.board().stop();
    board.board().join_main();
    EXPECT_FALSE(board.board().main_failure().has_value()) << board.board().main_failure().value_or("");
    EXPECT_EQ(mod_conout->CURSOR_STARTED, 1) << "the loop drew the cursor";
    const std::string last =
        "Round " + std::to_string(kRounds - 1) + " of the text beside the blinking cursor";
    EXPECT_EQ(row_text(kRounds).substr(0, last.size()), last);
    board.shut_down();
    test::reset_system_globals();
}

} // namespace
