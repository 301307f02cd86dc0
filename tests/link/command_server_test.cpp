// The command server and the polling loop, end to end: the system's modules (terminal with
// its font, drive, link) on a test board, the loop on the board's main thread, the computer
// (LinkPeer) on the test's thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "drive/modul_image.h"
#include "link/link_support.h"
#include "link/modul_quarn.h"
#include "platform/display.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

using namespace linktest;
using namespace std::chrono_literals;

namespace {

// One whole command as the computer sends it, with its payload and answer.
struct Command {
    const char* name;
    std::function<void(platform::LinkPeer&, platform::Board&)> run;
};

std::array<uint8_t, 128> pattern_sector(uint8_t seed) {
    std::array<uint8_t, 128> data{};
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(seed + 3 * i);
    }
    return data;
}

// The seven commands other than CONST, each with what it sends and takes.
const std::vector<Command>& other_commands() {
    static const std::vector<Command> commands = {
        {"WHO_AM_I", [](platform::LinkPeer& peer, platform::Board&) { EXPECT_EQ(peer.who_am_i(), 200); }},
        {"OS_MARKER", [](platform::LinkPeer& peer, platform::Board&) { EXPECT_EQ(peer.os_marker(), 1); }},
        {"CONOUT", [](platform::LinkPeer& peer, platform::Board&) { peer.conout('x'); }},
        {"CONIN",
         [](platform::LinkPeer& peer, platform::Board& board) {
             board.inject_key('k');
             EXPECT_EQ(peer.console_input(), 'k');
         }},
        {"STD", [](platform::LinkPeer& peer, platform::Board&) { peer.select(1, 2, 0); }},
        {"RD_SEC", [](platform::LinkPeer& peer, platform::Board&) { peer.read_sector(); }},
        {"WR_SEC",
         [](platform::LinkPeer& peer, platform::Board&) {
             const std::array<uint8_t, 128> data = pattern_sector(7);
             peer.write_sector(data);
         }},
    };
    return commands;
}

class CommandServer : public ::testing::Test {
  protected:
    CommandServer() : test_board_(board_options()) {
        EXPECT_TRUE(test::create_system_modules());
        peer_ = std::make_unique<platform::LinkPeer>(board().pins(), 5000ms);
        board().clear_records();
    }
    ~CommandServer() override { peer_.reset(); }

    platform::Board& board() { return test_board_.board(); }
    platform::LinkPeer& peer() { return *peer_; }

    void start_loop() {
        board().run_main([] { mod_quarn->QUARN_ABFRAGE_SCHLEIFE(); });
    }
    // Stops the board, which ends the loop; afterwards the test may look at the objects.
    void stop_loop() {
        board().stop();
        board().join_main();
        EXPECT_FALSE(board().main_failure().has_value()) << *board().main_failure();
    }
    size_t const_delays() {
        size_t count = 0;
        for (uint32_t delay_ms : sleeps_ms(board())) {
            EXPECT_EQ(delay_ms, 50u);
            ++count;
        }
        return count;
    }
    // Runs passes of the loop on the board's main thread once the computer has pulled the
    // strobe low, so that the pass that serves a command is known exactly.
    static void wait_for_strobe() {
        while (GPIOInputGet(STROBE) != LOW) {
        }
    }

    test::SystemUnderTest test_board_;
    std::unique_ptr<platform::LinkPeer> peer_;
};

TEST_F(CommandServer, WhoAmIAnswers200AndOsMarkerAnswers1) {
    start_loop();
    EXPECT_EQ(peer().who_am_i(), 200);
    EXPECT_EQ(peer().os_marker(), 1);
    EXPECT_EQ(peer().who_am_i(), 200);
    stop_loop();
}

TEST_F(CommandServer, ElevenConsoleStatusPollsAtOnceThenEachWaits50ms) {
    start_loop();
    for (int poll = 1; poll <= 11; ++poll) {
        EXPECT_EQ(peer().console_status(), 0x00);
        EXPECT_EQ(const_delays(), 0u) << "poll " << poll;
    }
    board().inject_key('a');
    EXPECT_EQ(peer().console_status(), 0xFF); // the twelfth
    EXPECT_EQ(const_delays(), 1u);
    EXPECT_EQ(peer().console_status(), 0xFF); // the key stays waiting
    EXPECT_EQ(const_delays(), 2u);
    stop_loop();
    EXPECT_EQ(mod_quarn->CONST_COUNTER, 13);
}

TEST_F(CommandServer, EveryOtherCommandEndsARunOfConsoleStatusPolls) {
    start_loop();
    for (const Command& command : other_commands()) {
        SCOPED_TRACE(command.name);
        board().clear_records();
        for (int poll = 0; poll < 11; ++poll) {
            peer().console_status();
        }
        command.run(peer(), board());
        for (int poll = 0; poll < 11; ++poll) {
            peer().console_status();
        }
        EXPECT_EQ(const_delays(), 0u);
        peer().console_status();
        EXPECT_EQ(const_delays(), 1u);
        peer().who_am_i();
    }
    stop_loop();
}

TEST_F(CommandServer, DroppedCodeDoesNotEndARunOfConsoleStatusPolls) {
    start_loop();
    for (int poll = 0; poll < 11; ++poll) {
        peer().console_status();
    }
    peer().send_byte(9);
    peer().console_status();
    EXPECT_EQ(const_delays(), 1u);
    stop_loop();
}

TEST_F(CommandServer, ConsoleStatusCounterWrapsAfter65535) {
    // Given a run that has reached the counter's top, when two more polls come, the
    // counter wraps to 0 and the next polls are answered at once again.
    mod_quarn->CONST_COUNTER = 65535;
    board().run_main([] {
        for (;;) {
            mod_quarn->QUARN_SCHLEIFEN_DURCHLAUF();
        }
    });
    peer().console_status();
    EXPECT_EQ(const_delays(), 1u);
    peer().console_status();
    EXPECT_EQ(const_delays(), 1u);
    stop_loop();
    EXPECT_EQ(mod_quarn->CONST_COUNTER, 1);
}

TEST_F(CommandServer, CodesZeroAndNineAreDroppedAndTheNextByteIsACode) {
    start_loop();
    peer().send_byte(0);
    peer().send_byte(9);
    EXPECT_EQ(peer().who_am_i(), 200);
    stop_loop();
}

TEST_F(CommandServer, StdWithFiveTwoOneZeroSelectsTrack258Sector5) {
    start_loop();
    for (uint8_t byte : {6, 5, 2, 1, 0}) {
        peer().send_byte(byte);
    }
    EXPECT_EQ(peer().who_am_i(), 200);
    stop_loop();
    EXPECT_EQ(mod_image->DATEI_ZEIGER, (258 * 128 + 5) * 128);
}

TEST_F(CommandServer, SectorWrittenIsReadBackAndReadTwiceTheSame) {
    start_loop();
    const std::array<uint8_t, 128> data = pattern_sector(0x41);
    peer().select(127, 511);
    peer().write_sector(data);
    EXPECT_EQ(peer().read_sector(), data);
    EXPECT_EQ(peer().read_sector(), data);
    peer().select(126, 511);
    EXPECT_NE(peer().read_sector(), data);
    stop_loop();
}

TEST_F(CommandServer, ConsoleOutputReachesTheTerminal) {
    start_loop();
    peer().conout(std::vector<uint8_t>{'H', 'i'});
    EXPECT_EQ(peer().who_am_i(), 200);
    stop_loop();
    EXPECT_EQ(mod_conout->CELL(1, 1).CH, 'H');
    EXPECT_EQ(mod_conout->CELL(2, 1).CH, 'i');
    EXPECT_EQ(mod_conout->CURSOR_COLUMN, 3u);
}

TEST_F(CommandServer, ConsoleInputWaitsForAKey) {
    start_loop();
    board().inject_keys(std::vector<uint8_t>{'Q', 8});
    EXPECT_EQ(peer().console_input(), 'Q');
    EXPECT_EQ(peer().console_input(), 127); // backspace
    stop_loop();
}

// Thrown from a peer's edge hook: the peer leaves its command there, as one that dies would.
struct Cut {};

// The strobe edges at which the case is cut: every one of a short command; of a sector's
// 516, those of its code and first bytes and of its end.
std::vector<uint32_t> cut_edges(uint32_t edges) {
    std::vector<uint32_t> cuts;
    for (uint32_t edge = 1; edge <= edges; ++edge) {
        if (edges <= 20 || edge <= 12 || edge + 6 >= edges) {
            cuts.push_back(edge);
        }
    }
    return cuts;
}

// A command left at a strobe edge, right before or right after it: the next peer finishes
// it (or makes the Pi drop a code cut off in its first byte) and then gets its own answers
// right; a console input left waiting is refused to other commands and taken over, key and
// all, by the next console input.
TEST_F(CommandServer, ACommandLeftAtAnyEdgeIsSettledByTheNextPeer) {
    start_loop();
    const std::array<uint8_t, 128> kept = pattern_sector(0x21);
    peer().select(5, 2);
    peer().write_sector(kept);
    const std::array<uint8_t, 128> other = pattern_sector(0x77);
    const struct {
        const char* name;
        uint32_t edges;
        std::function<void(platform::LinkPeer&)> run;
    } cases[] = {
        {"WHO_AM_I", 8, [](platform::LinkPeer& left) { left.who_am_i(); }},
        {"OS_MARKER", 8, [](platform::LinkPeer& left) { left.os_marker(); }},
        {"CONOUT", 8, [](platform::LinkPeer& left) { left.conout('x'); }},
        {"CONST", 8, [](platform::LinkPeer& left) { left.console_status(); }},
        {"STD", 20, [](platform::LinkPeer& left) { left.select(7, 301); }},
        {"RD_SEC", 516, [](platform::LinkPeer& left) { left.read_sector(); }},
        {"WR_SEC", 516, [&](platform::LinkPeer& left) { left.write_sector(other); }},
        {"CONIN", 8, [](platform::LinkPeer& left) { left.console_input(); }},
    };
    for (const auto& c : cases) {
        const bool conin = std::string(c.name) == "CONIN";
        for (uint32_t cut : cut_edges(c.edges)) {
            for (bool made : {false, true}) {
                const uint32_t edges_made = made ? cut : cut - 1;
                // A write cut off inside its data has its own test: nobody can finish it.
                if (std::string(c.name) == "WR_SEC" && edges_made >= 3 && edges_made < 515) {
                    continue;
                }
                SCOPED_TRACE(std::string(c.name) + " cut at edge " + std::to_string(cut) +
                             (made ? " after" : " before") + " the edge");
                platform::LinkPeer left(board().pins(), 5000ms);
                left.select(9, 300); // where a write that is finished goes
                left.set_edge_hook([&](uint32_t edge, bool after) {
                    if (edge == cut && after == made) {
                        throw Cut{};
                    }
                });
                if (conin) {
                    board().inject_key('k');
                }
                EXPECT_THROW(c.run(left), Cut);
                if (conin && edges_made >= 3) {
                    EXPECT_THROW(peer().who_am_i(), platform::LinkLeftUnfinished);
                }
                if (conin) {
                    EXPECT_EQ(peer().console_input(), 'k');
                }
                peer().select(5, 2);
                EXPECT_EQ(peer().read_sector(), kept);
                EXPECT_EQ(peer().who_am_i(), 200);
                EXPECT_EQ(board().pins().layout().command.load(), 0);
            }
        }
    }
    stop_loop();
}

// The bank laid out anew after a peer last looked at it and before its first strobe edge:
// that edge reaches the new system as the first nibble of a code. The peer ends, and its
// record makes the next peer finish that code as one the Pi drops.
TEST_F(CommandServer, AnEdgeMadeOnABankLaidOutAnewIsMadeVoidByTheNextPeer) {
    start_loop();
    const std::array<uint8_t, 128> kept = pattern_sector(0x21);
    peer().select(5, 2);
    peer().write_sector(kept);
    platform::PinBank& pins = board().pins();
    platform::PinBankLayout& layout = pins.layout();
    const struct {
        const char* name;
        std::function<void(platform::LinkPeer&)> run;
    } cases[] = {
        {"WHO_AM_I", [](platform::LinkPeer& left) { left.who_am_i(); }},
        {"CONOUT", [](platform::LinkPeer& left) { left.conout('x'); }},
        {"RD_SEC", [](platform::LinkPeer& left) { left.read_sector(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::LinkPeer left(pins, 5000ms);
        left.set_edge_hook([&](uint32_t edge, bool made) {
            if (edge == 1 && !made) {
                // What a new server does: a new start number, every line and the record set
                // back; it waits for a code, as this loop does between commands.
                layout.start_number.store(layout.start_number.load() + 1);
                for (uint32_t pin : {D0, D1, D2, D3, STROBE}) {
                    pins.peer_release(pin);
                }
                layout.command.store(0);
                layout.command_edges.store(0);
                layout.link_holder.store(0);
            }
        });
        EXPECT_THROW(c.run(left), platform::LinkServerReplaced);
        EXPECT_EQ(layout.command.load() >> 4, 0xF);
        EXPECT_EQ(layout.command_edges.load(), 1);

        platform::LinkPeer next(pins, 5000ms);
        next.select(5, 2);
        EXPECT_EQ(next.read_sector(), kept);
        EXPECT_EQ(next.who_am_i(), 200);
        EXPECT_EQ(layout.command.load(), 0);
    }
    stop_loop();
}

TEST_F(CommandServer, ASectorWriteLeftInsideItsDataIsRefusedToEveryLaterPeer) {
    start_loop();
    platform::LinkPeer left(board().pins(), 5000ms);
    left.select(9, 300);
    left.set_edge_hook([](uint32_t edge, bool made) {
        if (edge == 101 && made) {
            throw Cut{};
        }
    });
    EXPECT_THROW(left.write_sector(pattern_sector(0x77)), Cut);
    for (int peer_number = 0; peer_number < 2; ++peer_number) {
        try {
            peer().who_am_i();
            ADD_FAILURE() << "the link was taken";
        } catch (const platform::LinkLeftUnfinished& refused) {
            EXPECT_EQ(refused.left, platform::LeftOnLink::OutOfStep);
            EXPECT_EQ(refused.command, platform::LinkPeer::WR_SEC);
            EXPECT_EQ(refused.edges, 101u);
        }
    }
    // Nothing was touched: the strobe is still low as the write left it.
    EXPECT_EQ(board().pins().peer_read(platform::LinkPeer::kStrobePin), GPIO_LEVEL_LOW);
    stop_loop();
}

// Every byte value as a command code, each followed by its payload and answer: the link
// stays in step, and a code without a handler consumes only itself.
TEST_F(CommandServer, EveryByteValueAsACodeKeepsTheLinkInStep) {
    start_loop();
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        if (code == 5) {
            board().inject_key('z');
        }
        peer().send_byte(static_cast<uint8_t>(code));
        switch (code) {
        case 1:
            EXPECT_EQ(peer().receive_byte(), 200);
            break;
        case 2:
            EXPECT_EQ(peer().receive_byte(), 1);
            break;
        case 3:
            peer().send_byte('.');
            break;
        case 4:
            EXPECT_EQ(peer().receive_byte(), 0x00);
            break;
        case 5:
            EXPECT_EQ(peer().receive_byte(), 'z');
            break;
        case 6:
            for (uint8_t byte : {0, 0, 0, 0}) {
                peer().send_byte(byte);
            }
            break;
        case 7:
            for (int i = 0; i < 128; ++i) {
                peer().receive_byte();
            }
            break;
        case 8:
            for (int i = 0; i < 128; ++i) {
                peer().send_byte(0xE5);
            }
            break;
        default:
            break;
        }
        ASSERT_EQ(peer().who_am_i(), 200);
    }
    stop_loop();
}

TEST_F(CommandServer, ComputerStoppingInsideACommandHoldsTheLoopUntilTheBoardStops) {
    start_loop();
    peer().send_byte(8); // WR_SEC, then only ten of the 128 bytes
    for (int i = 0; i < 10; ++i) {
        peer().send_byte(0x55);
    }
    EXPECT_TRUE(board().main_running());
    stop_loop();
}

TEST_F(CommandServer, LoopDrawsAndErasesTheCursorWhenTheBlinkPhaseChanges) {
    // No command pending: each pass only compares the drawn cursor with the blink phase.
    Tmod_quarn& quarn = *mod_quarn;
    const std::vector<uint32_t> without_cursor = board().framebuffer_copy();
    quarn.QUARN_SCHLEIFEN_DURCHLAUF();
    EXPECT_EQ(mod_conout->CURSOR_IS_ON, 0);

    CURSOR_TO_ON = 1;
    quarn.QUARN_SCHLEIFEN_DURCHLAUF();
    EXPECT_EQ(mod_conout->CURSOR_IS_ON, 1);
    const std::vector<uint32_t> with_cursor = board().framebuffer_copy();
    EXPECT_NE(with_cursor, without_cursor);
    quarn.QUARN_SCHLEIFEN_DURCHLAUF(); // no change of phase: nothing drawn
    EXPECT_EQ(mod_conout->CURSOR_IS_ON, 1);
    EXPECT_EQ(board().framebuffer_copy(), with_cursor);

    CURSOR_TO_ON = 0;
    quarn.QUARN_SCHLEIFEN_DURCHLAUF();
    EXPECT_EQ(mod_conout->CURSOR_IS_ON, 0);
}

// A lamp lit by a command goes out in the 9971st pass after the pass that lit it; lit again
// before then, it starts its count again.
struct LampCase {
    const char* name;
    uint32_t pin;
    std::function<void(platform::LinkPeer&)> light;
};
// Names the case in test listings.
inline void PrintTo(const LampCase& c, std::ostream* out) {
    *out << c.name;
}

class LampCountdown : public CommandServer, public ::testing::WithParamInterface<LampCase> {};

TEST_P(LampCountdown, GoesOutInThe9971stPassAndRestartsWhenLitAgain) {
    const LampCase& lamp = GetParam();
    platform::PinBank& pins = board().pins();
    std::vector<uint32_t> level; // the lamp pin after each pass
    std::vector<uint32_t> idle;  // the idle lamp after each pass
    std::atomic<int> phase{0};
    board().run_main([&] {
        auto pass = [&] {
            mod_quarn->QUARN_SCHLEIFEN_DURCHLAUF();
            level.push_back(pins.pi_latch(lamp.pin));
            idle.push_back(pins.pi_latch(LED_IDLE));
        };
        wait_for_strobe();
        pass(); // pass 0 lights the lamp
        for (int i = 1; i <= 9971; ++i) {
            pass();
        }
        phase = 1;
        wait_for_strobe();
        pass(); // lights it again: pass 9972
        for (int i = 1; i <= 5000; ++i) {
            pass();
        }
        phase = 2;
        wait_for_strobe();
        pass(); // lit again while still lit: pass 14973
        for (int i = 1; i <= 9971; ++i) {
            pass();
        }
    });
    lamp.light(peer());
    ASSERT_TRUE(board().wait_for([&] { return phase == 1; }));
    lamp.light(peer());
    ASSERT_TRUE(board().wait_for([&] { return phase == 2; }));
    lamp.light(peer());
    board().join_main();
    ASSERT_FALSE(board().main_failure().has_value());
    ASSERT_EQ(level.size(), 9972u + 5001u + 9972u);

    auto expect_lit = [&](size_t from, size_t to) {
        for (size_t i = from; i <= to; ++i) {
            ASSERT_EQ(level[i], HIGH) << "pass " << i;
        }
    };
    expect_lit(0, 9970);
    EXPECT_EQ(level[9971], LOW);
    expect_lit(9972, 14973 + 9970);
    EXPECT_EQ(level[14973 + 9971], LOW);
    if (lamp.pin != LED_CONOUT) {
        EXPECT_EQ(idle[9970], LOW);
        EXPECT_EQ(idle[9971], HIGH);
        EXPECT_EQ(idle.back(), HIGH);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lamps, LampCountdown,
    ::testing::Values(LampCase{"Read", LED_READ, [](platform::LinkPeer& peer) { peer.read_sector(); }},
                      LampCase{"Write", LED_WRITE,
                               [](platform::LinkPeer& peer) {
                                   const std::array<uint8_t, 128> data = pattern_sector(1);
                                   peer.write_sector(data);
                               }},
                      LampCase{"Conout", LED_CONOUT, [](platform::LinkPeer& peer) { peer.conout('-'); }}),
    [](const ::testing::TestParamInfo<LampCase>& info) { return std::string(info.param.name); });

// The pin writes of the countdown: none while a countdown is 30 or more, then in each of
// its last 29 passes the whole idle pattern (read lamp low, idle lamp high, write lamp low,
// in this order) or the dark console lamp; none once the countdown has reached 0.
struct CountdownWritesCase {
    const char* name;
    void (Tmod_quarn::*light)();
    std::vector<PinOp> each_late_pass;
};
inline void PrintTo(const CountdownWritesCase& c, std::ostream* out) {
    *out << c.name;
}

class CountdownWrites : public CommandServer, public ::testing::WithParamInterface<CountdownWritesCase> {};

TEST_P(CountdownWrites, OnlyTheLast29PassesWriteTheirPinsInOrder) {
    const CountdownWritesCase& c = GetParam();
    Tmod_quarn& quarn = *mod_quarn;
    (quarn.*c.light)();
    board().clear_records();
    for (int pass = 1; pass <= 9971; ++pass) {
        quarn.QUARN_SCHLEIFEN_DURCHLAUF();
    }
    EXPECT_TRUE(pin_ops(board()).empty());
    for (int pass = 9972; pass <= 10000; ++pass) {
        board().clear_records();
        quarn.QUARN_SCHLEIFEN_DURCHLAUF();
        ASSERT_EQ(pin_ops(board()), c.each_late_pass) << "pass " << pass;
    }
    board().clear_records();
    for (int pass = 0; pass < 100; ++pass) {
        quarn.QUARN_SCHLEIFEN_DURCHLAUF();
    }
    EXPECT_TRUE(pin_ops(board()).empty());
    EXPECT_EQ(quarn.LED_READ_COUNTER, 0);
    EXPECT_EQ(quarn.LED_WRITE_COUNTER, 0);
    EXPECT_EQ(quarn.LED_CONOUT_COUNTER, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lamps, CountdownWrites,
    ::testing::Values(CountdownWritesCase{"Read",
                                          &Tmod_quarn::LED_READ_EIN,
                                          {SET(LED_READ, LOW), SET(LED_IDLE, HIGH), SET(LED_WRITE, LOW)}},
                      CountdownWritesCase{"Write",
                                          &Tmod_quarn::LED_WRITE_EIN,
                                          {SET(LED_READ, LOW), SET(LED_IDLE, HIGH), SET(LED_WRITE, LOW)}},
                      CountdownWritesCase{"Conout", &Tmod_quarn::LED_CONOUT_EIN, {SET(LED_CONOUT, LOW)}}),
    [](const ::testing::TestParamInfo<CountdownWritesCase>& info) { return std::string(info.param.name); });

TEST_F(CommandServer, ReadCountdownPutsOutALaterWriteLampWithTheIdlePattern) {
    Tmod_quarn& quarn = *mod_quarn;
    auto passes = [&](int count) {
        for (int i = 0; i < count; ++i) {
            quarn.QUARN_SCHLEIFEN_DURCHLAUF();
        }
    };
    // Given the read lamp lit before pass 1, and the write lamp lit after pass 5001,
    quarn.LED_READ_EIN();
    passes(5001);
    quarn.LED_WRITE_EIN();
    passes(9971 - 5001);
    EXPECT_EQ(lamps(board()), (Lamps{LOW, LOW, HIGH, LOW}));
    // when the read countdown falls below 30 (pass 9972), the idle pattern comes back and
    // the write lamp goes out with it, though its own countdown still runs.
    passes(1);
    EXPECT_EQ(lamps(board()), (Lamps{LOW, HIGH, LOW, LOW}));
    EXPECT_GT(quarn.LED_WRITE_COUNTER, 4000);
    // Nothing lights it again; both countdowns end at 0.
    passes(10000);
    EXPECT_EQ(lamps(board()), (Lamps{LOW, HIGH, LOW, LOW}));
    EXPECT_EQ(quarn.LED_READ_COUNTER, 0);
    EXPECT_EQ(quarn.LED_WRITE_COUNTER, 0);
}

} // namespace
