// The computer's side of the 4-bit link.
#include "platform/link_peer.h"

#include <string>
#include <thread>

#include "platform/gpio.h"

namespace platform {

namespace {
// How many spins pass between two looks at the clock, and after how many the waiting
// thread starts to give way to others (a machine with few cores runs both sides).
constexpr uint32_t kSpinsPerClockCheck = 256;
constexpr uint32_t kSpinsBeforeYield = 4096;
// How often a waiting peer makes sure that the system's process still serves the pin bank.
constexpr std::chrono::milliseconds kServerCheckEvery{100};
} // namespace

LinkPeer::LinkPeer(PinBank& pins, std::chrono::milliseconds timeout)
    : pins_(pins), timeout_(timeout), key_timeout_(timeout) {
    pins_.peer_drive(kStrobePin, GPIO_LEVEL_HIGH);
    for (uint32_t pin : kDataPins) {
        pins_.peer_release(pin);
    }
}

void LinkPeer::wait_handshake(uint32_t level, std::optional<std::chrono::milliseconds> limit) {
    if (pins_.peer_read(kHandshakePin) == level) {
        answered_ = true;
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto next_server_check = start + kServerCheckEvery;
    const char* const edge = level == GPIO_LEVEL_LOW ? "low" : "high";
    for (uint32_t spins = 1;; ++spins) {
        if (pins_.peer_read(kHandshakePin) == level) {
            answered_ = true;
            return;
        }
        if (spins % kSpinsPerClockCheck != 0) {
            continue;
        }
        if (interrupt_check_ && interrupt_check_()) {
            throw LinkInterrupted(
                std::string("interrupted while waiting for the Pi's handshake line to go ") + edge,
                answered_);
        }
        const auto now = std::chrono::steady_clock::now();
        if (limit && now - start >= *limit) {
            throw LinkTimeout(std::string("the Pi's handshake line did not go ") + edge, answered_);
        }
        if (now >= next_server_check) {
            next_server_check = now + kServerCheckEvery;
            if (!pins_.served()) {
                throw LinkServerGone("the system no longer serves the pin bank", answered_);
            }
        }
        if (spins >= kSpinsBeforeYield) {
            std::this_thread::yield();
        }
    }
}

void LinkPeer::send_nibble(uint8_t nibble) {
    for (uint32_t bit = 0; bit < 4; ++bit) {
        pins_.peer_drive(kDataPins[bit], (nibble >> bit) & 1);
    }
    pins_.peer_drive(kStrobePin, GPIO_LEVEL_LOW);
    wait_handshake(GPIO_LEVEL_LOW);
    pins_.peer_drive(kStrobePin, GPIO_LEVEL_HIGH);
    wait_handshake(GPIO_LEVEL_HIGH);
}

uint8_t LinkPeer::receive_nibble() {
    return receive_nibble(timeout_);
}

uint8_t LinkPeer::receive_nibble(std::optional<std::chrono::milliseconds> first_limit) {
    pins_.peer_drive(kStrobePin, GPIO_LEVEL_LOW);
    wait_handshake(GPIO_LEVEL_LOW, first_limit);
    uint8_t nibble = 0;
    for (uint32_t bit = 0; bit < 4; ++bit) {
        if (pins_.peer_read(kDataPins[bit]) == GPIO_LEVEL_HIGH) {
            nibble |= static_cast<uint8_t>(1u << bit);
        }
    }
    pins_.peer_drive(kStrobePin, GPIO_LEVEL_HIGH);
    wait_handshake(GPIO_LEVEL_HIGH);
    return nibble;
}

void LinkPeer::send_byte(uint8_t value) {
    send_nibble(value & 0x0F);
    send_nibble(value >> 4);
    for (uint32_t pin : kDataPins) {
        pins_.peer_release(pin);
    }
}

uint8_t LinkPeer::receive_byte() {
    const uint8_t low = receive_nibble();
    const uint8_t high = receive_nibble();
    return static_cast<uint8_t>(high << 4 | low);
}

uint8_t LinkPeer::who_am_i() {
    begin_command();
    send_byte(WHO_AM_I);
    return receive_byte();
}

uint8_t LinkPeer::os_marker() {
    begin_command();
    send_byte(OS_MARKER);
    return receive_byte();
}

void LinkPeer::conout(uint8_t ch) {
    begin_command();
    send_byte(CONOUT);
    send_byte(ch);
}

void LinkPeer::conout(std::span<const uint8_t> text) {
    for (uint8_t ch : text) {
        conout(ch);
    }
}

uint8_t LinkPeer::console_status() {
    begin_command();
    send_byte(CONST);
    return receive_byte();
}

uint8_t LinkPeer::console_input() {
    begin_command();
    send_byte(CONIN);
    // The Pi answers once a key comes: only the first step waits for it.
    const uint8_t low = receive_nibble(key_timeout_);
    const uint8_t high = receive_nibble();
    return static_cast<uint8_t>(high << 4 | low);
}

void LinkPeer::select(uint8_t sector, uint16_t track, uint8_t fourth) {
    begin_command();
    send_byte(STD);
    send_byte(sector);
    send_byte(static_cast<uint8_t>(track & 0xFF));
    send_byte(static_cast<uint8_t>(track >> 8));
    send_byte(fourth);
}

std::array<uint8_t, 128> LinkPeer::read_sector() {
    begin_command();
    send_byte(RD_SEC);
    std::array<uint8_t, 128> data{};
    for (auto& byte : data) {
        byte = receive_byte();
    }
    return data;
}

void LinkPeer::write_sector(std::span<const uint8_t, 128> data) {
    begin_command();
    send_byte(WR_SEC);
    for (uint8_t byte : data) {
        send_byte(byte);
    }
}

} // namespace platform
