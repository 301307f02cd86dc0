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

// What a command that was not finished leaves on the link for the next peer, which reads
// it from the bank's command record when it takes the link.
enum class LeftOnLink : uint8_t {
    Nothing,    // nothing of a command is under way: the link is in step
    Finishable, // the next peer finishes the command (or makes the Pi drop it) first
    KeyWait,    // a console input waits for its key: the next conin takes it over
    OutOfStep,  // a sector write lacks data nobody has: only a restart of the system helps
};

// A handshake wait that was given up. The Pi has no time-outs: when it had already taken
// part of the command, it waits in the middle of a byte. The bank's command record says
// where the command stood, so that the next peer finishes it where that can be done.
struct LinkStopped : std::runtime_error {
    LinkStopped(const std::string& what, bool out_of_step, LeftOnLink left = LeftOnLink::Nothing)
        : std::runtime_error(what), out_of_step(out_of_step), left(left) {}
    bool out_of_step; // the Pi had answered at least one handshake step of the command
    LeftOnLink left;  // what the next peer finds
};

// The previous holder of the link left a command that cannot be settled by this one: a
// console input that waits for its key (and this is no console input), or a sector write
// without its data. Nothing was sent; the record stays for the next peer.
struct LinkLeftUnfinished : LinkStopped {
    LinkLeftUnfinished(const std::string& what, LeftOnLink left, pid_t left_by, uint8_t command,
                       uint32_t edges)
        : LinkStopped(what, false, left), left_by(left_by), command(command), edges(edges) {}
    pid_t left_by;
    uint8_t command;
    uint32_t edges;
};

// The bank's command record shows a command that no peer of this bank can have left as it
// stands: begun under an earlier start of the server, a code no peer sends, more strobe
// edges than the command has, a strobe line nobody drives, or a holder that still runs and
// never let go of the link. Finishing it could take a wrong answer for a right one, so
// nothing was sent and the record stays as it was found.
struct LinkRecordRefused : LinkStopped {
    LinkRecordRefused(const std::string& what, pid_t left_by, uint8_t command, uint32_t edges)
        : LinkStopped(what, false, LeftOnLink::OutOfStep), left_by(left_by), command(command), edges(edges) {}
    pid_t left_by;
    uint8_t command;
    uint32_t edges;
};

// The Pi did not answer within the time-out.
struct LinkTimeout : LinkStopped {
    using LinkStopped::LinkStopped;
};

// Nobody serves the pin bank any more: the system's process ended.
struct LinkServerGone : LinkStopped {
    using LinkStopped::LinkStopped;
};

// Another system's process took the pin bank over, or the system was started anew on it:
// the bank's start number (or the server's process id) is not the one the peer attached
// to, and the new server set every pin and the record back, so the command in progress is
// lost. serving may equal attached when the process id came again.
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
    // Asked while waiting for the link or for a key; when it returns true the peer lets go
    // of the link (a console input leaves its command for whoever takes the link next, its
    // own later self included), calls pause() and then asks for the link again.
    void set_pause(std::function<bool()> wanted, std::function<void()> pause) {
        pause_wanted_ = std::move(wanted);
        pause_ = std::move(pause);
    }
    // Told what the peer does on its own: a command of another peer that it finished, and,
    // after kHolderNoticeAfter of waiting, which process holds the link.
    void set_notice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }
    static constexpr std::chrono::seconds kHolderNoticeAfter{3};
    // Called right before (made false) and right after (made true) each strobe edge of a
    // command, with the edge's number in the command (1, 2, ...): tests throw from it to
    // leave a command at a chosen point, as a peer that dies there would.
    void set_edge_hook(std::function<void(uint32_t edge, bool made)> hook) { edge_hook_ = std::move(hook); }
    // Sleeps of a wait for a key grow up to this (human time); other waits to 1 ms.
    static constexpr std::chrono::milliseconds kLongestKeySleep{20};

    // The link for a run of commands that another peer must not split (a select and the
    // read of that sector), waiting at most the time-out for it. The commands below take
    // their own turns. At the start the peer drives the strobe line high and lets go of
    // the data lines; at the end it lets go of both.
    Turn take_turn() { return take_turn(timeout_); }
    // The key ring's producer side, for putting a run of keys into it that stays together.
    Turn take_key_ring();

    // True while the peer waits for the link or the key ring: nothing of a command is sent yet.
    bool waiting_for_turn() const { return waiting_for_turn_; }
    // True while console input waits for its key: the Pi has taken the command and answers
    // once a key comes; leaving now leaves the command to the next console input.
    bool waiting_for_key() const { return waiting_for_key_; }
    // True while the peer holds the link.
    bool holds_link() const { return turn_depth_ > 0; }
    // What the bank's command record leaves for the next peer now.
    LeftOnLink left_on_link() const;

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
    // One command in a turn of its own: its code, data and answer.
    void run_command(uint8_t command, std::span<const uint8_t> data, std::span<uint8_t> answer);

    // The name of a command code in messages ("sector read").
    static std::string command_name(uint8_t command);

  private:
    // conin: a console input left waiting by the previous holder is taken over (its edges
    // are kept in taken_over_edges_) instead of refused.
    Turn take_turn(std::optional<std::chrono::milliseconds> limit, bool conin = false);
    // With the link lock held: settles the command that left_by, the previous holder, left
    // unfinished.
    void settle_left_command(bool conin, pid_t left_by);
    // The command's record before its first edge; data: the bytes sent after the code.
    void begin_command(uint8_t command, std::span<const uint8_t> data);
    // Makes the command's strobe edges after the first `from` ones: sends its code and
    // data, takes its answer (into answer, or dropped when answer is empty), then clears
    // the record. data may be empty when every data nibble is on its way already.
    void exchange(uint8_t command, std::span<const uint8_t> data, std::span<uint8_t> answer, uint32_t from);
    void mark_edge(uint32_t edge);
    // Edges the record's command has really made: the record is written before each edge,
    // and the strobe's level tells whether that edge was made.
    uint32_t edges_made() const;
    void end_turn(PeerLock lock) noexcept;
    // Waits for a lock; what: the thing locked, busy: the text of the time-out.
    // began: when the peer began to wait (for the notice of the holder). Leaves with
    // PauseWanted when the pause check asks for it. pass, asked now and then: true goes on
    // without the lock. Returns whether the lock was taken.
    bool take_lock(PeerLock lock, std::optional<std::chrono::milliseconds> limit, const char* what,
                   const std::function<std::string()>& busy, std::chrono::steady_clock::time_point began,
                   bool long_sleeps, const std::function<bool()>& pass = {});
    // Whether the process at the head of the link's queue is stopped (SIGSTOP, a debugger).
    bool queue_head_stopped() const;
    // Throws LinkServerGone or LinkServerReplaced when the bank is no longer served by the
    // process that served it when the peer attached. probe_lock: also ask the server's lock
    // (a system call), not only the start number and process id in the bank.
    void check_server(bool out_of_step, bool probe_lock) const;
    // Whether the server laid the bank out anew since the peer attached (a few loads: asked
    // after every wait and before every write of the record or of a line).
    bool laid_out_anew() const;
    void check_same_layout(bool out_of_step) const;
    // With the link lock held since before the bank was laid out anew: takes back what this
    // peer wrote since, which nobody else can have touched.
    void leave_bank_laid_out_anew() noexcept;
    // Why the record of the command left by left_by cannot be one a peer of this bank left
    // as it stands; empty when it can.
    std::string record_fault(pid_t left_by) const;
    uint8_t ask(uint8_t command); // a command without data that answers one byte
    // key_wait: the wait of console input for its key.
    void wait_handshake(uint32_t level, std::optional<std::chrono::milliseconds> limit,
                        bool key_wait = false);
    void wait_handshake(uint32_t level) { wait_handshake(level, timeout_); }
    // The holder of the link for messages: "process 123 holds it (console input, waiting for its key)".
    std::string holder_text() const;
    PinBank& pins_;
    std::chrono::milliseconds timeout_;
    std::optional<std::chrono::milliseconds> key_timeout_;
    std::function<bool()> interrupt_check_;
    std::function<bool()> pause_wanted_;
    std::function<void()> pause_;
    std::function<void(const std::string&)> notice_;
    std::function<void(uint32_t, bool)> edge_hook_;
    pid_t attached_server_;   // the server when the peer attached
    uint32_t attached_start_; // the bank's start number then
    uint32_t turn_depth_ = 0; // turns on the link held now
    bool waiting_for_turn_ = false;
    bool waiting_for_key_ = false;
    uint32_t taken_over_edges_ = 0; // edges of a console input taken over, 0 none
    uint8_t command_ = 0;           // the code of the command this peer sends or settles
    bool answered_ = false;         // the Pi answered a handshake step of the current command
};

} // namespace platform
