// The CP/M computer's side of the 4-bit link, for tests, benchmarks and the peer tool.
// To the Pi: data, strobe low, wait handshake low, strobe high, wait handshake high;
// from the Pi: strobe low, wait handshake low, read data, strobe high, wait handshake high;
// low nibble first. Every wait has a time-out that throws LinkTimeout instead of hanging,
// except the wait for a key in console input when the caller lifts its limit.
// Several peers may share one bank: each command is a turn that holds the link alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <utility>

namespace platform {

class PinBank;
enum class PeerLock : uint8_t;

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

// Another system's process took the pin bank over: the one the peer attached to has gone,
// and the new one set every pin back, so the command in progress is lost.
struct LinkServerReplaced : LinkServerGone {
    LinkServerReplaced(const std::string& what, bool out_of_step, pid_t attached, pid_t serving)
        : LinkServerGone(what, out_of_step), attached(attached), serving(serving) {}
    pid_t attached; // the server when the peer attached
    pid_t serving;  // the server now
};

// The caller's interrupt check asked to leave the wait.
struct LinkInterrupted : LinkStopped {
    using LinkStopped::LinkStopped;
};

// Another peer held the link (or the key ring) for longer than the time-out; nothing was sent.
struct LinkBusy : LinkStopped {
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

    // Holds the link, or the key ring, until it goes. A turn taken while the peer already
    // holds the link only counts: the outer one gives the link back.
    class [[nodiscard]] Turn {
      public:
        Turn(Turn&& other) noexcept : peer_(std::exchange(other.peer_, nullptr)), lock_(other.lock_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

      private:
        friend class LinkPeer;
        Turn(LinkPeer* peer, PeerLock lock) : peer_(peer), lock_(lock) {}
        LinkPeer* peer_;
        PeerLock lock_;
    };

    // Touches no pin: the lines are set up at the start of each command. Notes which process
    // serves the bank now. The time-out applies to every handshake step and to the wait for
    // the link, the wait for a key in console input included.
    explicit LinkPeer(PinBank& pins, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // The limit of console input's wait for a key; nullopt: it waits as long as it takes
    // (the computer's blocking read).
    void set_key_timeout(std::optional<std::chrono::milliseconds> timeout) { key_timeout_ = timeout; }
    // Asked now and then during every wait; when it returns true the wait is left with
    // LinkInterrupted.
    void set_interrupt_check(std::function<bool()> check) { interrupt_check_ = std::move(check); }

    // The link for a run of commands that another peer must not split (a select and the
    // read of that sector), waiting at most the time-out for it. The commands below take
    // their own turns. At the start the peer drives the strobe line high and lets go of
    // the data lines; at the end it lets go of both.
    Turn take_turn() { return take_turn(timeout_); }
    // The key ring's producer side, for putting a run of keys into it that stays together.
    Turn take_key_ring();

    // True while the peer waits for the link or the key ring: nothing of a command is sent yet.
    bool waiting_for_turn() const { return waiting_for_turn_; }

    // Single nibbles and bytes: no turn is taken.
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
    Turn take_turn(std::optional<std::chrono::milliseconds> limit);
    void end_turn(PeerLock lock) noexcept;
    // Waits for a lock; what: the thing locked, busy: the text of the time-out.
    void take_lock(PeerLock lock, std::optional<std::chrono::milliseconds> limit, const char* what,
                   const char* busy);
    // Throws LinkServerGone or LinkServerReplaced when the bank is no longer served by the
    // process that served it when the peer attached. probe_lock: also ask the server's lock
    // (a system call), not only the process id in the bank.
    void check_server(bool out_of_step, bool probe_lock) const;
    void begin_command() { answered_ = false; }
    // The first wait (for the handshake line to go low) has first_limit; the rest timeout_.
    uint8_t receive_nibble(std::optional<std::chrono::milliseconds> first_limit);
    void wait_handshake(uint32_t level, std::optional<std::chrono::milliseconds> limit);
    void wait_handshake(uint32_t level) { wait_handshake(level, timeout_); }
    PinBank& pins_;
    std::chrono::milliseconds timeout_;
    std::optional<std::chrono::milliseconds> key_timeout_;
    std::function<bool()> interrupt_check_;
    pid_t attached_server_;   // the server when the peer attached
    uint32_t turn_depth_ = 0; // turns on the link held now
    bool waiting_for_turn_ = false;
    bool answered_ = false; // the Pi answered a handshake step of the current command
};

} // namespace platform
