// The pin bank, its shared-memory form, and the computer's side of the link.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/console.h"
#include "platform/display.h"
#include "platform/gpio.h"
#include "platform/link_peer.h"
#include "support/test_board.h"

namespace {

using platform::LinkInterrupted;
using platform::LinkPeer;
using platform::LinkServerGone;
using platform::LinkTimeout;
using platform::PinBank;

TEST(Pins, ReadRule) {
    test::TestBoard tb;
    PinBank& pins = tb.board().pins();

    // Nobody drives the pin: the computer's board holds it high, for both sides.
    EXPECT_EQ(GPIOInputGet(22), GPIO_LEVEL_HIGH);
    EXPECT_EQ(pins.peer_read(22), GPIO_LEVEL_HIGH);

    // The computer drives it.
    pins.peer_drive(22, GPIO_LEVEL_LOW);
    EXPECT_EQ(GPIOInputGet(22), GPIO_LEVEL_LOW);
    pins.peer_release(22);
    EXPECT_EQ(GPIOInputGet(22), GPIO_LEVEL_HIGH);

    // The Pi's output wins over the computer, on both sides.
    pins.peer_drive(27, GPIO_LEVEL_HIGH);
    GPIOFunctionSelect(27, GPIO_FUNCTION_OUT);
    GPIOOutputSet(27, GPIO_LEVEL_LOW);
    EXPECT_EQ(GPIOInputGet(27), GPIO_LEVEL_LOW);
    EXPECT_EQ(pins.peer_read(27), GPIO_LEVEL_LOW);
    GPIOFunctionSelect(27, GPIO_FUNCTION_IN);
    EXPECT_EQ(pins.peer_read(27), GPIO_LEVEL_HIGH);
}

TEST(Pins, OutputSetOnAnInputShowsOnlyOnceItIsAnOutput) {
    test::TestBoard tb;
    PinBank& pins = tb.board().pins();
    GPIOOutputSet(23, GPIO_LEVEL_LOW);
    EXPECT_EQ(pins.pi_latch(23), GPIO_LEVEL_LOW);
    EXPECT_EQ(pins.peer_read(23), GPIO_LEVEL_HIGH);
    GPIOFunctionSelect(23, GPIO_FUNCTION_OUT);
    EXPECT_EQ(pins.pi_function(23), GPIO_FUNCTION_OUT);
    EXPECT_EQ(pins.peer_read(23), GPIO_LEVEL_LOW);
}

TEST(Pins, UnknownPinsAndValues) {
    test::TestBoard tb;
    EXPECT_EQ(GPIOInputGet(54), GPIO_LEVEL_UNKNOWN);
    EXPECT_EQ(GPIOInputGet(0xFFFFFFFF), GPIO_LEVEL_UNKNOWN);
    EXPECT_NE(GPIOFunctionSelect(54, GPIO_FUNCTION_OUT), ERROR_SUCCESS);
    EXPECT_NE(GPIOOutputSet(54, GPIO_LEVEL_HIGH), ERROR_SUCCESS);
    EXPECT_NE(GPIOFunctionSelect(5, 7), ERROR_SUCCESS);
    EXPECT_NE(GPIOOutputSet(5, 2), ERROR_SUCCESS);
    EXPECT_EQ(GPIOFunctionSelect(53, GPIO_FUNCTION_OUT), ERROR_SUCCESS);
    EXPECT_EQ(tb.board().pins().peer_read(54), GPIO_LEVEL_UNKNOWN);
}

std::string unique_shm_name() {
    static int counter = 0;
    return "/vantrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TEST(SharedPins, LayoutBytesAtTheDocumentedOffsets) {
    const std::string name = unique_shm_name();
    auto bank = PinBank::open_shared(name, true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&bank->layout());
    EXPECT_EQ(std::memcmp(bytes, "PINS", 4), 0);
    EXPECT_EQ(bytes[4], 1);

    bank->pi_select(17, GPIO_FUNCTION_OUT);
    bank->pi_set(17, GPIO_LEVEL_HIGH);
    bank->peer_drive(22, GPIO_LEVEL_HIGH);
    EXPECT_EQ(bytes[64 + 4 * 17 + 0], 1); // function
    EXPECT_EQ(bytes[64 + 4 * 17 + 1], 1); // Pi's latch
    EXPECT_EQ(bytes[64 + 4 * 22 + 2], 1); // computer drives
    EXPECT_EQ(bytes[64 + 4 * 22 + 3], 1); // computer's level

    ASSERT_TRUE(bank->key_push('a'));
    ASSERT_TRUE(bank->key_push('b'));
    uint32_t write_count = 0;
    std::memcpy(&write_count, bytes + 512, 4);
    EXPECT_EQ(write_count, 2u);
    EXPECT_EQ(bytes[520], 'a');
    EXPECT_EQ(bytes[521], 'b');
    uint8_t key = 0;
    ASSERT_TRUE(bank->key_pop(key));
    uint32_t read_count = 0;
    std::memcpy(&read_count, bytes + 516, 4);
    EXPECT_EQ(read_count, 1u);

    // The link's command record and the holders, in spare bytes of the header.
    const auto offset = [&](const void* field) { return static_cast<const uint8_t*>(field) - bytes; };
    const platform::PinBankLayout& layout = bank->layout();
    EXPECT_EQ(offset(&layout.link_holder), 16);
    EXPECT_EQ(offset(&layout.command), 20);
    EXPECT_EQ(offset(&layout.command_edges), 22);
    EXPECT_EQ(offset(&layout.command_data[0]), 24);
    EXPECT_EQ(offset(&layout.key_ring_holder), 28);
    EXPECT_EQ(offset(&layout.command_let_go), 21);
    EXPECT_EQ(offset(&layout.start_number), 32);
    EXPECT_EQ(offset(&layout.command_start), 36);
    EXPECT_EQ(offset(&layout.link_queue_head), 40);
    // The first start of a new object is number 1; every other header byte is 0.
    uint32_t start = 0;
    std::memcpy(&start, bytes + 32, 4);
    EXPECT_EQ(start, 1u);
    for (int i = 12; i < 64; ++i) {
        if (i < 32 || i >= 36) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i << " of a fresh bank";
        }
    }
}

TEST(SharedPins, TwoBanksOnOneNameSeeEachOther) {
    const std::string name = unique_shm_name();
    auto pi = PinBank::open_shared(name, true);
    auto computer = PinBank::open_shared(name, false);

    computer->peer_drive(22, GPIO_LEVEL_LOW);
    EXPECT_EQ(pi->pi_read(22), GPIO_LEVEL_LOW);
    pi->pi_select(27, GPIO_FUNCTION_OUT);
    pi->pi_set(27, GPIO_LEVEL_LOW);
    EXPECT_EQ(computer->peer_read(27), GPIO_LEVEL_LOW);

    // The key ring: pushed on one side, popped on the other, in order, 256 at most.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(computer->key_push(static_cast<uint8_t>(i)));
    }
    EXPECT_FALSE(computer->key_push(0));
    for (int i = 0; i < 256; ++i) {
        uint8_t key = 0;
        ASSERT_TRUE(pi->key_pop(key));
        EXPECT_EQ(key, i);
    }
    uint8_t key = 0;
    EXPECT_FALSE(pi->key_pop(key));
    EXPECT_FALSE(pi->key_available());
}

TEST(SharedPins, AKeyOfTwoBytesGoesIntoTheRingWholeOrNotAtAll) {
    const auto bank = PinBank::create_in_process();
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(bank->key_push(static_cast<uint8_t>('a')));
    }
    const uint8_t f3[2] = {0, 61};
    // One byte free: the key is refused, and nothing of it is seen.
    EXPECT_FALSE(bank->key_push(f3));
    EXPECT_EQ(bank->layout().key_write_count.load(), 255u);
    uint8_t key = 0;
    ASSERT_TRUE(bank->key_pop(key));
    // Two free, across the end of the ring: both bytes are published at once.
    ASSERT_TRUE(bank->key_push(f3));
    EXPECT_EQ(bank->layout().key_write_count.load(), 257u);
    std::vector<uint8_t> keys;
    while (bank->key_pop(key)) {
        keys.push_back(key);
    }
    ASSERT_EQ(keys.size(), 256u);
    EXPECT_EQ(keys[254], 0);
    EXPECT_EQ(keys[255], 61);
}

TEST(SharedPins, AttachingToAMissingOrForeignObjectFails) {
    EXPECT_THROW(PinBank::open_shared(unique_shm_name(), false), platform::Error);

    const std::string name = unique_shm_name();
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
    EXPECT_THROW(PinBank::open_shared(name, false), platform::Error);
    ::shm_unlink(name.c_str());
}

// A process that serves a shared pin bank until it is told to end, and then ends without
// removing it (as a vantrel that was killed).
class ForkedServer {
  public:
    explicit ForkedServer(const std::string& name) {
        int ready[2] = {-1, -1};
        int quit[2] = {-1, -1};
        if (::pipe(ready) != 0 || ::pipe(quit) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(quit[1]);
            try {
                auto bank = PinBank::open_shared(name, true);
                bank->pi_set(13, GPIO_LEVEL_HIGH); // something for a later server to reset
                const char byte = 1;
                char got = 0;
                if (::write(ready[1], &byte, 1) == 1) {
                    (void)!::read(quit[0], &got, 1); // until the other end closes
                }
                ::_exit(0); // no destructor runs: the name stays
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(ready[1]);
        ::close(quit[0]);
        quit_ = quit[1];
        char byte = 0;
        serving_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForkedServer() { end(); }
    ForkedServer(const ForkedServer&) = delete;
    ForkedServer& operator=(const ForkedServer&) = delete;

    bool serving() const { return serving_; }
    pid_t pid() const { return pid_; }
    void end() {
        if (quit_ >= 0) {
            ::close(quit_);
            quit_ = -1;
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int quit_ = -1;
    bool serving_ = false;
};

TEST(SharedPins, ASecondServerIsRefusedNamingTheFirstAndRemovesNothing) {
    const std::string name = unique_shm_name();
    auto first = PinBank::open_shared(name, true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&first->layout());
    uint32_t pid = 0;
    std::memcpy(&pid, bytes + 8, 4); // the server's process id at byte 8
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    first->pi_set(5, GPIO_LEVEL_HIGH);

    try {
        PinBank::open_shared(name, true);
        ADD_FAILURE() << "a second server was let in";
    } catch (const platform::Error& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("served by another vantrel (process " + std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << what;
    }
    // The first bank is untouched and still under its name.
    EXPECT_EQ(first->pi_latch(5), GPIO_LEVEL_HIGH);
    auto computer = PinBank::open_shared(name, false);
    EXPECT_TRUE(computer->served());
    EXPECT_EQ(computer->pi_latch(5), GPIO_LEVEL_HIGH);
}

TEST(SharedPins, ABankLeftByAServerThatEndedIsTakenOver) {
    const std::string name = unique_shm_name();
    ForkedServer other(name);
    ASSERT_TRUE(other.serving());
    auto computer = PinBank::open_shared(name, false);
    EXPECT_TRUE(computer->served());
    EXPECT_EQ(computer->server_pid(), other.pid());
    EXPECT_THROW(PinBank::open_shared(name, true), platform::Error);

    other.end(); // ends without removing the name
    EXPECT_FALSE(computer->served());
    auto bank = PinBank::open_shared(name, true);
    EXPECT_EQ(bank->server_pid(), ::getpid());
    EXPECT_EQ(bank->pi_latch(13), GPIO_LEVEL_LOW); // reset
    EXPECT_TRUE(computer->served());
    EXPECT_EQ(computer->server_pid(), ::getpid()); // the same object, taken over
}

TEST(SharedPins, AServerRemovesItsNameOnlyWhileTheNameIsItsOwn) {
    const std::string name = unique_shm_name();
    auto first = PinBank::open_shared(name, true);
    ::shm_unlink(name.c_str()); // someone removed the name; a new server made it anew
    ForkedServer second(name);
    ASSERT_TRUE(second.serving());
    first.reset();
    auto computer = PinBank::open_shared(name, false); // the second's bank is still there
    EXPECT_EQ(computer->server_pid(), second.pid());
    second.end();
    ::shm_unlink(name.c_str());
}

TEST(SharedPins, BoardTakesKeysFromTheRing) {
    auto options = test::default_options();
    options.board.gpio_shm = unique_shm_name();
    test::TestBoard tb(options);
    auto computer = PinBank::open_shared(options.board.gpio_shm, false);

    EXPECT_FALSE(ConsoleKeyPressed());
    computer->key_push('x');
    EXPECT_TRUE(ConsoleKeyPressed());
    EXPECT_TRUE(ConsoleKeyPressed()); // the key stays queued
    tb.board().inject_key('y');
    EXPECT_EQ(ConsoleReadKey(), 'x');
    EXPECT_EQ(ConsoleReadKey(), 'y');
    EXPECT_FALSE(ConsoleKeyPressed());

    // A reader that waits is woken by a key pushed into the ring later.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        computer->key_push('z');
    });
    EXPECT_EQ(ConsoleReadKey(), 'z');
    producer.join();
}

TEST(Keyboard, InjectedKeysInOrder) {
    test::TestBoard tb;
    EXPECT_FALSE(ConsoleKeyPressed());
    tb.board().inject_key('A');
    const uint8_t keys[] = {13, 27};
    tb.board().inject_keys(keys);
    tb.board().inject_extended_key(59); // F1
    EXPECT_TRUE(ConsoleKeyPressed());
    std::vector<uint8_t> read;
    while (ConsoleKeyPressed()) {
        read.push_back(ConsoleReadKey());
    }
    EXPECT_EQ(read, (std::vector<uint8_t>{'A', 13, 27, 0, 59}));
}

TEST(Keyboard, ReadKeyWaitsForAKey) {
    test::TestBoard tb;
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tb.board().inject_key('q');
    });
    EXPECT_EQ(ConsoleReadKey(), 'q');
    typist.join();
}

TEST(LinkPeer, RoundTripOfEveryByteValue) {
    test::TestBoard tb;
    LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(5000));
    tb.board().run_main(test::pi::echo_forever);
    for (int value = 0; value < 256; ++value) {
        peer.send_byte(static_cast<uint8_t>(value));
        ASSERT_EQ(peer.receive_byte(), value);
    }
    tb.board().stop();
    tb.board().join_main();
    EXPECT_FALSE(tb.board().main_failure());
}

TEST(LinkPeer, NibblesTravelLowFirst) {
    test::TestBoard tb;
    LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(5000));
    std::atomic<int> received{-1};
    tb.board().run_main([&] {
        received = test::pi::receive_byte();
        test::pi::send_byte(0xA5);
    });
    peer.send_nibble(3);
    peer.send_nibble(12);
    EXPECT_EQ(peer.receive_nibble(), 5);
    EXPECT_EQ(peer.receive_nibble(), 10);
    tb.board().join_main();
    EXPECT_EQ(received.load(), 0xC3);
    // After the transfers the Pi drives neither the handshake nor the data lines.
    for (uint32_t pin : {2u, 3u, 4u, 17u, 27u}) {
        EXPECT_EQ(tb.board().pins().pi_function(pin), GPIO_FUNCTION_IN) << pin;
    }
}

TEST(LinkPeer, CommandsSendTheirPayloadsAndTakeTheirAnswers) {
    test::TestBoard tb;
    LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(5000));
    std::vector<uint8_t> seen;
    // A Pi that records what it receives and answers each byte it expects an answer for.
    tb.board().run_main([&] {
        auto take = [&] {
            seen.push_back(test::pi::receive_byte());
            return seen.back();
        };
        EXPECT_EQ(take(), LinkPeer::WHO_AM_I);
        test::pi::send_byte(200);
        EXPECT_EQ(take(), LinkPeer::OS_MARKER);
        test::pi::send_byte(1);
        EXPECT_EQ(take(), LinkPeer::CONOUT);
        take();
        EXPECT_EQ(take(), LinkPeer::CONST);
        test::pi::send_byte(0xFF);
        EXPECT_EQ(take(), LinkPeer::CONIN);
        test::pi::send_byte('k');
        EXPECT_EQ(take(), LinkPeer::STD);
        for (int i = 0; i < 4; ++i) {
            take();
        }
        EXPECT_EQ(take(), LinkPeer::RD_SEC);
        for (int i = 0; i < 128; ++i) {
            test::pi::send_byte(static_cast<uint8_t>(i * 3));
        }
        EXPECT_EQ(take(), LinkPeer::WR_SEC);
        for (int i = 0; i < 128; ++i) {
            take();
        }
    });
    EXPECT_EQ(peer.who_am_i(), 200);
    EXPECT_EQ(peer.os_marker(), 1);
    peer.conout('H');
    EXPECT_EQ(peer.console_status(), 0xFF);
    EXPECT_EQ(peer.console_input(), 'k');
    peer.select(5, 258, 9);
    const auto sector = peer.read_sector();
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(sector[i], static_cast<uint8_t>(i * 3));
    }
    std::array<uint8_t, 128> data{};
    for (int i = 0; i < 128; ++i) {
        data[i] = static_cast<uint8_t>(255 - i);
    }
    peer.write_sector(data);
    tb.board().join_main();
    ASSERT_FALSE(tb.board().main_failure());

    ASSERT_EQ(seen.size(), 1 + 1 + 2 + 1 + 1 + 5 + 1 + 129u);
    EXPECT_EQ(seen[3], 'H');
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 6, seen.begin() + 11),
              (std::vector<uint8_t>{LinkPeer::STD, 5, 2, 1, 9}));
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(seen[13 + i], 255 - i);
    }
}

TEST(LinkPeer, SilentPiTimesOut) {
    test::TestBoard tb;
    LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(50));
    EXPECT_THROW(peer.who_am_i(), LinkTimeout);
    EXPECT_THROW(peer.receive_byte(), LinkTimeout);
}

TEST(LinkPeer, AWaitGivenUpSaysWhetherThePiWasLeftInTheMiddleOfACommand) {
    // Whether the time-out of a who-am-i says the link is out of step; nullopt without one.
    auto out_of_step = [](LinkPeer& peer) -> std::optional<bool> {
        try {
            peer.who_am_i();
        } catch (const LinkTimeout& timeout) {
            return timeout.out_of_step;
        }
        return std::nullopt;
    };
    {
        test::TestBoard tb; // nobody serves the link: the Pi took nothing
        LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(20));
        EXPECT_EQ(out_of_step(peer), std::optional<bool>(false));
    }
    {
        test::TestBoard tb; // the Pi takes the command byte and then stops answering
        tb.board().run_main([] {
            test::pi::receive_byte();
            ThreadHalt(0);
        });
        // Long enough for the Pi's thread to take the byte on a busy machine.
        LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(1000));
        EXPECT_EQ(out_of_step(peer), std::optional<bool>(true));
    }
}

// A Pi that serves one console input: the command, then a key from the keyboard as its answer.
void serve_one_console_input() {
    EXPECT_EQ(test::pi::receive_byte(), LinkPeer::CONIN);
    test::pi::send_byte(ConsoleReadKey());
}

TEST(LinkPeer, ConsoleInputWithoutKeyLimitOutwaitsTheTimeOut) {
    test::TestBoard tb;
    tb.board().run_main(serve_one_console_input);
    // Short, yet long enough for every handshake step of a Pi on a busy machine.
    constexpr auto kTimeout = std::chrono::milliseconds(500);
    LinkPeer peer(tb.board().pins(), kTimeout);
    peer.set_key_timeout(std::nullopt);
    // The key comes only once the wait has lasted well past the time-out of every other step.
    const auto begin = std::chrono::steady_clock::now();
    bool typed = false;
    peer.set_interrupt_check([&] {
        if (!typed && std::chrono::steady_clock::now() - begin > 2 * kTimeout) {
            tb.board().inject_key('k');
            typed = true;
        }
        return false;
    });
    EXPECT_EQ(peer.console_input(), 'k');
    EXPECT_TRUE(typed);
    tb.board().join_main();
    EXPECT_FALSE(tb.board().main_failure());
}

TEST(LinkPeer, AnInterruptCheckLeavesTheWaitForAKey) {
    test::TestBoard tb;
    std::atomic<bool> taken{false};
    tb.board().run_main([&] {
        test::pi::receive_byte();
        taken = true;
        test::pi::send_byte(ConsoleReadKey());
    });
    LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(5000));
    peer.set_key_timeout(std::nullopt);
    peer.set_interrupt_check([&] { return taken.load(); });
    try {
        peer.console_input();
        ADD_FAILURE() << "the wait was not left";
    } catch (const LinkInterrupted& interrupted) {
        EXPECT_TRUE(interrupted.out_of_step); // the Pi took CONIN and waits to send the key
    }
}

TEST(LinkPeer, AServerThatEndsEndsTheWait) {
    const std::string name = unique_shm_name();
    ForkedServer server(name); // serves the bank but never the link
    ASSERT_TRUE(server.serving());
    auto pins = PinBank::open_shared(name, false);
    LinkPeer peer(*pins, std::chrono::hours(1));
    peer.set_interrupt_check([&] {
        server.end(); // the server's process ends while the computer waits
        return false;
    });
    EXPECT_THROW(peer.who_am_i(), LinkServerGone);
    ::shm_unlink(name.c_str());
}

TEST(LinkPeer, ComputerStoppingMidByteHoldsThePiUntilTheBoardStops) {
    test::TestBoard tb;
    PinBank& pins = tb.board().pins();
    tb.board().run_main([] { test::pi::receive_byte(); });
    LinkPeer peer(pins, std::chrono::milliseconds(5000));
    // Half a nibble: data and strobe low, acknowledged, and then the computer goes silent.
    pins.peer_drive(2, GPIO_LEVEL_HIGH);
    pins.peer_drive(LinkPeer::kStrobePin, GPIO_LEVEL_LOW);
    ASSERT_TRUE(
        tb.board().wait_for([&] { return pins.peer_read(LinkPeer::kHandshakePin) == GPIO_LEVEL_LOW; }));
    EXPECT_TRUE(tb.board().main_running());
    tb.board().stop();
    tb.board().join_main();
    EXPECT_FALSE(tb.board().main_running());
    EXPECT_FALSE(tb.board().main_failure());
}

} // namespace
