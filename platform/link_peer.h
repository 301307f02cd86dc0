// The CP/M computer's side of the 4-bit link, for tests, benchmarks and the peer tool.
// To the Pi: data, strobe low, wait handshake low, strobe high, wait handshake high;
// from the Pi: strobe low, wait handshake low, read data, strobe high, wait handshake high;
// low nibble first. Every wait has a time-out that throws LinkTimeout instead of hanging.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace platform {

class PinBank;

struct LinkTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class LinkPeer {
  public:
    static constexpr uint32_t kDataPins[4] = {2, 3, 4, 17};
    static constexpr uint32_t kStrobePin = 22;
    static constexpr uint32_t kHandshakePin = 27;

    enum Command : uint8_t {
        WHO_AM_I = 1, OS_MARKER = 2, CONOUT = 3, CONST = 4, CONIN = 5, STD = 6, RD_SEC = 7, WR_SEC = 8
    };

    // Drives the strobe line high and releases the data lines.
    explicit LinkPeer(PinBank& pins, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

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
    void wait_handshake(uint32_t level);
    PinBank& pins_;
    std::chrono::milliseconds timeout_;
};

} // namespace platform
