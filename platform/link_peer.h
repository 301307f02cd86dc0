// The CP/M computer's side of the 4-bit link, for tests, benchmarks and the peer tool.
// To the Pi: data, strobe low, wait handshake low, strobe high, wait handshake high;
// from the Pi: strobe low, wait handshake low, read data, strobe high, wait handshake high;
// low nibble first. Every wait has a time-out that throws LinkTimeout instead of hanging,
// except the wait for a key in console input when the caller lifts its limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>

namespace platform {

class PinBank;

// A handshake wait that was given up. The link has no way back into step on its own: when
// the Pi had already taken part of the command, it now waits in the middle of a byte and
// reads every later byte out of step, until the system starts again.
struct LinkStopped : std::runtime_error {
    LinkStopped(const std::string& what, bool out_of_step)
        : std::runtime_error(what), out_of_step(out_of_step) {}
    bool out_of_step; // the Pi had answered at least one handshake step of the command
};

// The Pi did not answer within the time-out.
struct LinkTimeout : LinkStopped {
    using LinkStopped::LinkStopped;
};

// Nobody serves the pin bank any more: the system's process ended.
struct LinkServerGone : LinkStopped {
    using LinkStopped::LinkStopped;
};

// The caller's interrupt check asked to leave the wait.
struct LinkInterrupted : LinkStopped {
    using LinkStopped::LinkStopped;
};

class LinkPeer {
  public:
    static constexpr uint32_t kDataPins[4] = {2, 3, 4, 17};
    static constexpr uint32_t kStrobePin = 22;
    static constexpr uint32_t kHandshakePin = 27;

    enum Command : uint8_t {
        WHO_AM_I = 1,
        OS_MARKER = 2,
        CONOUT = 3,
        CONST = 4,
        CONIN = 5,
        STD = 6,
        RD_SEC = 7,
        WR_SEC = 8
    };

    // Drives the strobe line high and releases the data lines. The time-out applies to
    // every handshake step, the wait for a key in console input included.
    explicit LinkPeer(PinBank& pins, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // The limit of console input's wait for a key; nullopt: it waits as long as it takes
    // (the computer's blocking read).
    void set_key_timeout(std::optional<std::chrono::milliseconds> timeout) { key_timeout_ = timeout; }
    // Asked now and then during every wait; when it returns true the wait is left with
    // LinkInterrupted.
    void set_interrupt_check(std::function<bool()> check) { interrupt_check_ = std::move(check); }

    void send_nibble(uint8_t nibble);
    uint8_t receive_nibble();
    void send_byte(uint8_t value);
    uint8_t receive_byte();

    uint8_t who_am_i();
    uint8_t os_marker();
    void conout(uint8_t ch);
    void conout(std::span<const uint8_t> text);
    uint8_t console_status();
    uint8_t console_input();
    void select(uint8_t sector, uint16_t track, uint8_t fourth = 0);
    std::array<uint8_t, 128> read_sector();
    void write_sector(std::span<const uint8_t, 128> data);

  private:
    void begin_command() { answered_ = false; }
    // The first wait (for the handshake line to go low) has first_limit; the rest timeout_.
    uint8_t receive_nibble(std::optional<std::chrono::milliseconds> first_limit);
    void wait_handshake(uint32_t level, std::optional<std::chrono::milliseconds> limit);
    void wait_handshake(uint32_t level) { wait_handshake(level, timeout_); }
    PinBank& pins_;
    std::chrono::milliseconds timeout_;
    std::optional<std::chrono::milliseconds> key_timeout_;
    std::function<bool()> interrupt_check_;
    bool answered_ = false; // the Pi answered a handshake step of the current command
};

} // namespace platform
