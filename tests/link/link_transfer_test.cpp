// The Pi's side of the 4-bit link: pin set-up, nibble and byte transfer in both directions,
// the lamps. The Pi runs on the board's main thread, the computer (LinkPeer) on the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "link/link_support.h"
#include "link/modul_quarn.h"

using namespace linktest;
using namespace std::chrono_literals;

namespace {

// Fixture for the Pi's side of the link, built without the font. quarn_ is made after the board,
// so its set-up is the first thing in the board's pin log. The peer works on the same pin bank
// from the test's thread.
class LinkTransfer : public ::testing::Test {
  protected:
    LinkTransfer() : test_board_(board_options(false)) {
        quarn_ = std::make_unique<Tmod_quarn>();
        peer_ = std::make_unique<platform::LinkPeer>(board().pins(), 2000ms);
    }
    // The board is shut down before quarn_ is reset, so a main-thread function still inside a
    // quarn_ method ends before that object is destroyed.
    ~LinkTransfer() override {
        test_board_.shut_down();
        quarn_.reset();
    }

    platform::Board& board() { return test_board_.board(); }

    // Runs fn on the board's main thread; finish() waits for it.
    void on_pi(std::function<void()> fn) { board().run_main(std::move(fn)); }
    // Joins the main thread, then reports any failure recorded there as a test failure rather than
    // losing it.
    void finish() {
        board().join_main();
        EXPECT_FALSE(board().main_failure().has_value()) << *board().main_failure();
    }

    // After a transfer the Pi must have released the four data lines and the handshake line back
    // to inputs; strobe is not checked here.
    void expect_link_idle() {
        platform::PinBank& pins = board().pins();
        for (uint32_t pin : {D0, D1, D2, D3, HANDSHAKE}) {
            EXPECT_EQ(pins.pi_function(pin), IN) << "pin " << pin;
        }
    }

    test::TestBoard test_board_;
    std::unique_ptr<Tmod_quarn> quarn_;
    std::unique_ptr<platform::LinkPeer> peer_;
};

// No clear_records here, so the log still holds what the constructor did: the six link lines as
// inputs, the four lamps as outputs, and only the idle lamp lit.
TEST_F(LinkTransfer, CreateMakesLinkLinesInputsAndLightsTheIdleLamp) {
    EXPECT_EQ(pin_ops(board()),
              (std::vector<PinOp>{SEL(D0, IN), SEL(D1, IN), SEL(D2, IN), SEL(D3, IN), SEL(STROBE, IN),
                                  SEL(HANDSHAKE, IN), SEL(LED_READ, OUT), SEL(LED_IDLE, OUT),
                                  SEL(LED_WRITE, OUT), SEL(LED_CONOUT, OUT), SET(LED_READ, LOW),
                                  SET(LED_IDLE, HIGH), SET(LED_WRITE, LOW), SET(LED_CONOUT, LOW)}));
    EXPECT_EQ(lamps(board()), (Lamps{LOW, HIGH, LOW, LOW}));
    EXPECT_EQ(quarn_->CONST_COUNTER, 0);
    EXPECT_EQ(quarn_->LED_READ_COUNTER, 0);
    EXPECT_EQ(quarn_->LED_WRITE_COUNTER, 0);
    EXPECT_EQ(quarn_->LED_CONOUT_COUNTER, 0);
}

// 0xA5 is 1010 0101: the low nibble 5 sets D0 and D2, the high nibble 10 sets D1 and D3. The
// handshake latch is set high before the pin becomes an output, so the line starts out driving
// high.
TEST_F(LinkTransfer, ByteToTheComputerGoesOutLowNibbleFirst) {
    board().clear_records();
    on_pi([&] { quarn_->QUARN_BYTE_AUSGEBEN(0xA5); });
    EXPECT_EQ(peer_->receive_nibble(), 5);  // D0 and D2 high
    EXPECT_EQ(peer_->receive_nibble(), 10); // D1 and D3 high
    finish();

    // Handshake taken high first, data lines outputs, each nibble's data set before the
    // handshake falls, everything released afterwards.
    EXPECT_EQ(pin_ops(board()),
              (std::vector<PinOp>{
                  SET(HANDSHAKE, HIGH), SEL(HANDSHAKE, OUT), SET(HANDSHAKE, HIGH), SEL(D0, OUT),
                  SEL(D1, OUT),         SEL(D2, OUT),        SEL(D3, OUT),         SET(D0, HIGH),
                  SET(D1, LOW),         SET(D2, HIGH),       SET(D3, LOW),         SET(HANDSHAKE, LOW),
                  SET(HANDSHAKE, HIGH), SET(D0, LOW),        SET(D1, HIGH),        SET(D2, LOW),
                  SET(D3, HIGH),        SET(HANDSHAKE, LOW), SET(HANDSHAKE, HIGH), SEL(HANDSHAKE, IN),
                  SEL(D0, IN),          SEL(D1, IN),         SEL(D2, IN),          SEL(D3, IN)}));
    expect_link_idle();
}

// The first nibble is the low one: 3 | (12 << 4) = 0xC3 = 195.
TEST_F(LinkTransfer, NibblesThreeThenTwelveMakeTheByteC3) {
    board().clear_records();
    uint8_t received = 0;
    on_pi([&] { received = quarn_->QUARN_BYTE_EINLESEN(); });
    peer_->send_nibble(3);
    peer_->send_nibble(12);
    finish();
    EXPECT_EQ(received, 0xC3);

    // Only the handshake line moves; the data lines stay inputs.
    EXPECT_EQ(pin_ops(board()),
              (std::vector<PinOp>{SET(HANDSHAKE, HIGH), SEL(HANDSHAKE, OUT), SET(HANDSHAKE, HIGH),
                                  SET(HANDSHAKE, LOW), SET(HANDSHAKE, HIGH), SET(HANDSHAKE, LOW),
                                  SET(HANDSHAKE, HIGH), SEL(HANDSHAKE, IN)}));
    expect_link_idle();
}

// The Pi reads a byte and then writes 255 minus it, and the test sends and receives in that same
// order. ASSERT stops at the first wrong byte instead of waiting on a transfer that is out of
// step.
TEST_F(LinkTransfer, EveryByteValueCrossesBothWays) {
    std::vector<uint8_t> received;
    on_pi([&] {
        for (int value = 0; value < 256; ++value) {
            received.push_back(quarn_->QUARN_BYTE_EINLESEN());
            quarn_->QUARN_BYTE_AUSGEBEN(static_cast<uint8_t>(255 - value));
        }
    });
    for (int value = 0; value < 256; ++value) {
        peer_->send_byte(static_cast<uint8_t>(value));
        ASSERT_EQ(peer_->receive_byte(), 255 - value);
    }
    finish();
    ASSERT_EQ(received.size(), 256u);
    for (int value = 0; value < 256; ++value) {
        EXPECT_EQ(received[value], value);
    }
    expect_link_idle();
}

// After only the low nibble the Pi stays inside QUARN_BYTE_EINLESEN, still driving the handshake
// line.
TEST_F(LinkTransfer, ComputerStoppingInsideAByteHoldsThePiUntilTheBoardStops) {
    on_pi([&] { quarn_->QUARN_BYTE_EINLESEN(); });
    peer_->send_nibble(1);
    // The Pi waits for the high nibble, still holding the handshake line.
    EXPECT_TRUE(board().main_running());
    EXPECT_EQ(board().pins().pi_function(HANDSHAKE), OUT);
    board().stop();
    finish(); // the wait ends by the board's stop, not by a time-out of its own
}

// The read and write lamps exclude each other and turn the idle lamp off. Each switch sets that
// lamp's counter to 10000.
TEST_F(LinkTransfer, WriteLampPutsOutAReadLamp) {
    quarn_->LED_READ_EIN();
    EXPECT_EQ(lamps(board()), (Lamps{HIGH, LOW, LOW, LOW}));
    quarn_->LED_WRITE_EIN();
    EXPECT_EQ(lamps(board()), (Lamps{LOW, LOW, HIGH, LOW}));
    quarn_->LED_READ_EIN();
    EXPECT_EQ(lamps(board()), (Lamps{HIGH, LOW, LOW, LOW}));
    EXPECT_EQ(quarn_->LED_READ_COUNTER, 10000);
    EXPECT_EQ(quarn_->LED_WRITE_COUNTER, 10000);
}

// The console lamp is set on its own pin, while the read and write operations set all three of
// read, idle and write. That is why the console lamp set in the first step is still high at the
// end.
TEST_F(LinkTransfer, LampOperationsTouchOnlyTheirPins) {
    board().clear_records();
    quarn_->LED_CONOUT_EIN();
    EXPECT_EQ(pin_ops(board()), (std::vector<PinOp>{SET(LED_CONOUT, HIGH)}));
    EXPECT_EQ(quarn_->LED_CONOUT_COUNTER, 10000);

    board().clear_records();
    quarn_->LED_READ_EIN();
    EXPECT_EQ(pin_ops(board()),
              (std::vector<PinOp>{SET(LED_READ, HIGH), SET(LED_IDLE, LOW), SET(LED_WRITE, LOW)}));

    board().clear_records();
    quarn_->LED_WRITE_EIN();
    EXPECT_EQ(pin_ops(board()),
              (std::vector<PinOp>{SET(LED_READ, LOW), SET(LED_IDLE, LOW), SET(LED_WRITE, HIGH)}));
    EXPECT_EQ(lamps(board()), (Lamps{LOW, LOW, HIGH, HIGH}));
}

} // namespace
