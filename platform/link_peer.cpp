// The computer's side of the 4-bit link.
#include "platform/link_peer.h"

#include <algorithm>
#include <string>
#include <thread>

#include "platform/gpio.h"

namespace platform {

namespace {

// A wait first spins, as the other side answers within microseconds while it runs: it looks
// at the clock every kSpinsPerCheck spins and gives way to other threads after
// kSpinsBeforeYield (a machine with few cores runs both sides). Past kSpinFor it sleeps in
// steps that grow from kFirstSleep to kLongestSleep, so that a long wait (for a key, or for
// another peer's turn) costs next to no processor time.
constexpr uint32_t kSpinsPerCheck = 256;
constexpr uint32_t kSpinsBeforeYield = 4096;
constexpr std::chrono::microseconds kSpinFor{1000};
constexpr std::chrono::microseconds kFirstSleep{50};
constexpr std::chrono::microseconds kLongestSleep{1000};
// How often a waiting peer makes sure that its server still serves the pin bank.
constexpr std::chrono::milliseconds kServerCheckEvery{100};

using Clock = std::chrono::steady_clock;

// Calls ready() until it gives true. check(time waited) runs now and then and throws to end
// the wait.
template <typename Ready, typename Check> void spin_then_sleep(Ready ready, Check check) {
    if (ready()) {
        return;
    }
    const auto start = Clock::now();
    for (uint32_t spins = 1;; ++spins) {
        if (ready()) {
            return;
        }
        if (spins % kSpinsPerCheck != 0) {
            continue;
        }
        const auto waited = Clock::now() - start;
        check(waited);
        if (waited >= kSpinFor) {
            break;
        }
        if (spins >= kSpinsBeforeYield) {
            std::this_thread::yield();
        }
    }
    for (auto pause = kFirstSleep;; pause = std::min(pause * 2, kLongestSleep)) {
        std::this_thread::sleep_for(pause);
        if (ready()) {
            return;
        }
        check(Clock::now() - start);
    }
}

// Counts the time waited into steps of kServerCheckEvery: true once per step.
class ServerCheckDue {
  public:
    bool operator()(Clock::duration waited) {
        if (waited < next_) {
            return false;
        }
        next_ = waited + kServerCheckEvery;
        return true;
    }

  private:
    Clock::duration next_ = kServerCheckEvery;
};

} // namespace

LinkPeer::Turn::~Turn() {
    if (peer_ != nullptr) {
        peer_->end_turn(lock_);
    }
}

LinkPeer::LinkPeer(PinBank& pins, std::chrono::milliseconds timeout)
    : pins_(pins), timeout_(timeout), key_timeout_(timeout), attached_server_(pins.server_pid()) {}

void LinkPeer::check_server(bool out_of_step, bool probe_lock) const {
    const pid_t serving = pins_.server_pid();
    if (serving != attached_server_) {
        throw LinkServerReplaced("another process took the pin bank over", out_of_step, attached_server_,
                                 serving);
    }
    if (probe_lock && !pins_.served()) {
        throw LinkServerGone("the system no longer serves the pin bank", out_of_step);
    }
}

void LinkPeer::wait_handshake(uint32_t level, std::optional<std::chrono::milliseconds> limit) {
    const char* const edge = level == GPIO_LEVEL_LOW ? "low" : "high";
    ServerCheckDue server_check_due;
    spin_then_sleep(
        [&] { return pins_.peer_read(kHandshakePin) == level; },
        [&](Clock::duration waited) {
            if (interrupt_check_ && interrupt_check_()) {
                throw LinkInterrupted(
                    std::string("interrupted while waiting for the Pi's handshake line to go ") + edge,
                    answered_);
            }
            if (limit && waited >= *limit) {
                throw LinkTimeout(std::string("the Pi's handshake line did not go ") + edge, answered_);
            }
            if (server_check_due(waited)) {
                check_server(answered_, true);
            }
        });
    answered_ = true;
}

void LinkPeer::take_lock(PeerLock lock, std::optional<std::chrono::milliseconds> limit, const char* what,
                         const char* busy) {
    ServerCheckDue server_check_due;
    waiting_for_turn_ = true;
    struct WaitEnds {
        bool& waiting;
        ~WaitEnds() { waiting = false; }
    } wait_ends{waiting_for_turn_};
    spin_then_sleep([&] { return pins_.peer_try_lock(lock); },
                    [&](Clock::duration waited) {
                        if (interrupt_check_ && interrupt_check_()) {
                            throw LinkInterrupted(std::string("interrupted while waiting for ") + what,
                                                  false);
                        }
                        if (limit && waited >= *limit) {
                            throw LinkBusy(busy, false);
                        }
                        if (server_check_due(waited)) {
                            check_server(false, true);
                        }
                    });
}

LinkPeer::Turn LinkPeer::take_turn(std::optional<std::chrono::milliseconds> limit) {
    if (turn_depth_ == 0) {
        // Waiting peers queue on one lock before the link's, so that a peer that gives the
        // link back and asks again at once lets the one that waited go first.
        const char* const busy = "another peer kept the link (a console input holds it until its key comes)";
        const auto began = Clock::now();
        take_lock(PeerLock::LinkQueue, limit, "the link", busy);
        struct LeaveQueue {
            PinBank& pins;
            ~LeaveQueue() { pins.peer_unlock(PeerLock::LinkQueue); }
        } leave_queue{pins_};
        // The limit counts for both waits together.
        if (limit) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            limit = std::max(*limit - waited, std::chrono::milliseconds(0));
        }
        take_lock(PeerLock::Link, limit, "the link", busy);
        try {
            check_server(false, false);
        } catch (...) {
            pins_.peer_unlock(PeerLock::Link);
            throw;
        }
        pins_.peer_drive(kStrobePin, GPIO_LEVEL_HIGH);
        for (uint32_t pin : kDataPins) {
            pins_.peer_release(pin);
        }
    }
    ++turn_depth_;
    return Turn(this, PeerLock::Link);
}

LinkPeer::Turn LinkPeer::take_key_ring() {
    take_lock(PeerLock::KeyRing, timeout_, "the key ring", "another peer kept the key ring");
    return Turn(this, PeerLock::KeyRing);
}

void LinkPeer::end_turn(PeerLock lock) noexcept {
    if (lock == PeerLock::Link) {
        if (--turn_depth_ != 0) {
            return;
        }
        // Between commands the computer drives no line.
        pins_.peer_release(kStrobePin);
        for (uint32_t pin : kDataPins) {
            pins_.peer_release(pin);
        }
    }
    pins_.peer_unlock(lock);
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
    const Turn turn = take_turn();
    begin_command();
    send_byte(WHO_AM_I);
    return receive_byte();
}

uint8_t LinkPeer::os_marker() {
    const Turn turn = take_turn();
    begin_command();
    send_byte(OS_MARKER);
    return receive_byte();
}

void LinkPeer::conout(uint8_t ch) {
    const Turn turn = take_turn();
    begin_command();
    send_byte(CONOUT);
    send_byte(ch);
}

void LinkPeer::conout(std::span<const uint8_t> text) {
    const Turn turn = take_turn();
    for (uint8_t ch : text) {
        conout(ch);
    }
}

uint8_t LinkPeer::console_status() {
    const Turn turn = take_turn();
    begin_command();
    send_byte(CONST);
    return receive_byte();
}

uint8_t LinkPeer::console_input() {
    // Behind another peer's console input this waits as long as the key does.
    const Turn turn = take_turn(key_timeout_);
    begin_command();
    send_byte(CONIN);
    // The Pi answers once a key comes: only the first step waits for it.
    const uint8_t low = receive_nibble(key_timeout_);
    const uint8_t high = receive_nibble();
    return static_cast<uint8_t>(high << 4 | low);
}

void LinkPeer::select(uint8_t sector, uint16_t track, uint8_t fourth) {
    const Turn turn = take_turn();
    begin_command();
    send_byte(STD);
    send_byte(sector);
    send_byte(static_cast<uint8_t>(track & 0xFF));
    send_byte(static_cast<uint8_t>(track >> 8));
    send_byte(fourth);
}

std::array<uint8_t, 128> LinkPeer::read_sector() {
    const Turn turn = take_turn();
    begin_command();
    send_byte(RD_SEC);
    std::array<uint8_t, 128> data{};
    for (auto& byte : data) {
        byte = receive_byte();
    }
    return data;
}

void LinkPeer::write_sector(std::span<const uint8_t, 128> data) {
    const Turn turn = take_turn();
    begin_command();
    send_byte(WR_SEC);
    for (uint8_t byte : data) {
        send_byte(byte);
    }
}

} // namespace platform
