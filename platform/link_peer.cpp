// The computer's side of the 4-bit link.
#include "platform/link_peer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/gpio.h"

namespace platform {

namespace {

// A wait first spins, as the other side answers within microseconds while it runs: it looks
// at the clock every kSpinsPerCheck spins and gives way to other threads after
// kSpinsBeforeYield (a machine with few cores runs both sides). Past kSpinFor it sleeps in
// steps that grow from kFirstSleep to the longest sleep of the wait (kLongestSleep, or
// LinkPeer::kLongestKeySleep while a console input waits for a key, which is human time).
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
template <typename Ready, typename Check>
void spin_then_sleep(Ready ready, Check check, std::chrono::microseconds longest = kLongestSleep) {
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
    for (auto pause = kFirstSleep;; pause = std::min(pause * 2, longest)) {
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

// Leaves a wait for the link or for a key so that the peer can pause without holding it.
struct PauseWanted {};

// The bytes a command sends after its code, and the bytes of its answer.
uint32_t data_bytes(uint8_t command) {
    switch (command) {
    case LinkPeer::CONOUT:
        return 1;
    case LinkPeer::STD:
        return 4;
    case LinkPeer::WR_SEC:
        return 128;
    default:
        return 0;
    }
}

uint32_t answer_bytes(uint8_t command) {
    switch (command) {
    case LinkPeer::WHO_AM_I:
    case LinkPeer::OS_MARKER:
    case LinkPeer::CONST:
    case LinkPeer::CONIN:
        return 1;
    case LinkPeer::RD_SEC:
        return 128;
    default:
        return 0;
    }
}

// Nibbles the computer sends: the code's two, then two per data byte.
uint32_t sent_nibbles(uint8_t command) {
    return 2 + 2 * data_bytes(command);
}

uint32_t all_nibbles(uint8_t command) {
    return sent_nibbles(command) + 2 * answer_bytes(command);
}

// The first nibble whose low strobe edge has not been made after `edges` edges.
uint32_t first_unstarted(uint32_t edges) {
    return (edges + 1) / 2;
}

// The Pi drops a code without a handler alone. Every code has high nibble 0, so a code whose
// low nibble went over can still be turned into one that the Pi drops.
constexpr uint8_t kDroppedHighNibble = 0xF;

// How long a record's holder that still runs and never let go of the link may take to end:
// a killed peer's lock goes when its descriptors close, a moment before it is gone.
constexpr std::chrono::milliseconds kHolderEndsWithin{1000};

// The state letter of /proc/PID/stat (R, S, T, Z, ...), 0 when it cannot be read.
char process_state(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::array<char, 512> text{};
    const ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0) {
        return 0;
    }
    // The name in parentheses may hold anything: the state follows the last ')'.
    const std::string stat(text.data(), static_cast<size_t>(got));
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    const char state = process_state(pid);
    if (state == 0) {
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    return state == 'Z' || state == 'X';
}

bool process_stopped(pid_t pid) {
    const char state = process_state(pid);
    return state == 'T' || state == 't';
}

// A code a peer sends: one of the eight commands, or one of them made void for the Pi to
// drop by its high nibble.
bool known_code(uint8_t code) {
    const uint8_t low = code & 0x0F;
    const uint8_t high = code >> 4;
    return low >= LinkPeer::WHO_AM_I && low <= LinkPeer::WR_SEC && (high == 0 || high == kDroppedHighNibble);
}

} // namespace

LinkPeer::Turn::~Turn() {
    if (peer_ != nullptr) {
        peer_->end_turn(lock_);
    }
}

LinkPeer::LinkPeer(PinBank& pins, std::chrono::milliseconds timeout)
    : pins_(pins), timeout_(timeout), key_timeout_(timeout), attached_server_(pins.server_pid()),
      attached_start_(pins.start_number()) {}

std::string LinkPeer::command_name(uint8_t command) {
    switch (command) {
    case WHO_AM_I:
        return "who-am-i";
    case OS_MARKER:
        return "os-marker";
    case CONOUT:
        return "console output";
    case CONST:
        return "console status";
    case CONIN:
        return "console input";
    case STD:
        return "sector select";
    case RD_SEC:
        return "sector read";
    case WR_SEC:
        return "sector write";
    default:
        return "command " + std::to_string(command);
    }
}

bool LinkPeer::laid_out_anew() const {
    // What was read from the bank before these loads (each line with an acquire load) belongs
    // to the layout they show: the server changes the start number before it sets any line
    // back, each with a release store.
    return pins_.start_number() != attached_start_ || pins_.server_pid() != attached_server_;
}

void LinkPeer::check_same_layout(bool out_of_step) const {
    if (laid_out_anew()) {
        const pid_t serving = pins_.server_pid();
        throw LinkServerReplaced(serving == attached_server_ ? "the system was started anew on the pin bank"
                                                             : "another process took the pin bank over",
                                 out_of_step, attached_server_, serving);
    }
}

void LinkPeer::check_server(bool out_of_step, bool probe_lock) const {
    check_same_layout(out_of_step);
    if (probe_lock && !pins_.served()) {
        throw LinkServerGone("the system no longer serves the pin bank", out_of_step);
    }
}

uint32_t LinkPeer::edges_made() const {
    const PinBankLayout& layout = pins_.layout();
    const uint32_t recorded = layout.command_edges.load(std::memory_order_acquire);
    const PinCell& strobe = layout.pins[kStrobePin];
    const bool low = strobe.peer_drives.load(std::memory_order_acquire) != 0 &&
                     strobe.peer_level.load(std::memory_order_acquire) == GPIO_LEVEL_LOW;
    // After an odd number of edges the strobe is low, after an even one high.
    const bool edge_made = low == (recorded % 2 == 1);
    return edge_made || recorded == 0 ? recorded : recorded - 1;
}

LeftOnLink LinkPeer::left_on_link() const {
    const uint8_t command = pins_.layout().command.load(std::memory_order_acquire);
    if (command == 0) {
        return LeftOnLink::Nothing;
    }
    const uint32_t edges = edges_made();
    if (edges == 0) {
        return LeftOnLink::Nothing;
    }
    if (edges <= 2) {
        return LeftOnLink::Finishable; // the Pi can still be made to drop the code
    }
    if (command == CONIN) {
        return LeftOnLink::KeyWait;
    }
    // Only a sector write sends data that the record does not hold.
    if (command == WR_SEC && first_unstarted(edges) < sent_nibbles(command)) {
        return LeftOnLink::OutOfStep;
    }
    return LeftOnLink::Finishable;
}

std::string LinkPeer::holder_text() const {
    const PinBankLayout& layout = pins_.layout();
    const pid_t holder = static_cast<pid_t>(layout.link_holder.load(std::memory_order_acquire));
    std::string text = holder > 0 ? "process " + std::to_string(holder) : std::string("another peer");
    const uint8_t command = layout.command.load(std::memory_order_acquire);
    if (command == CONIN) {
        text += " (console input, waiting for its key)";
    } else if (command != 0) {
        text += " (" + command_name(command) + ")";
    }
    return text;
}

void LinkPeer::wait_handshake(uint32_t level, std::optional<std::chrono::milliseconds> limit, bool key_wait) {
    const char* const edge = level == GPIO_LEVEL_LOW ? "low" : "high";
    ServerCheckDue server_check_due;
    waiting_for_key_ = key_wait;
    struct WaitEnds {
        bool& waiting;
        ~WaitEnds() { waiting = false; }
    } wait_ends{waiting_for_key_};
    spin_then_sleep([&] { return pins_.peer_read(kHandshakePin) == level; },
                    [&](Clock::duration waited) {
                        check_same_layout(answered_);
                        if (interrupt_check_ && interrupt_check_()) {
                            throw LinkInterrupted(
                                std::string("interrupted while waiting for the Pi's handshake line to go ") +
                                    edge,
                                answered_, left_on_link());
                        }
                        if (key_wait && pause_wanted_ && pause_wanted_()) {
                            throw PauseWanted{};
                        }
                        if (limit && waited >= *limit) {
                            throw LinkTimeout(std::string("the Pi's handshake line did not go ") + edge,
                                              answered_, left_on_link());
                        }
                        if (server_check_due(waited)) {
                            check_server(answered_, true);
                        }
                    },
                    key_wait ? std::chrono::microseconds(kLongestKeySleep) : kLongestSleep);
    // A bank laid out anew reads as a handshake too (every line high): only the layout the
    // peer attached to answers.
    check_same_layout(answered_);
    answered_ = true;
}

bool LinkPeer::take_lock(PeerLock lock, std::optional<std::chrono::milliseconds> limit, const char* what,
                         const std::function<std::string()>& busy, Clock::time_point began, bool long_sleeps,
                         const std::function<bool()>& pass) {
    ServerCheckDue server_check_due;
    bool passed = false;
    waiting_for_turn_ = true;
    struct WaitEnds {
        bool& waiting;
        ~WaitEnds() { waiting = false; }
    } wait_ends{waiting_for_turn_};
    const auto offset = Clock::now() - began;
    bool told = offset >= kHolderNoticeAfter;
    spin_then_sleep([&] { return passed || pins_.peer_try_lock(lock); },
                    [&](Clock::duration waited) {
                        if (interrupt_check_ && interrupt_check_()) {
                            throw LinkInterrupted(std::string("interrupted while waiting for ") + what,
                                                  false);
                        }
                        if (lock != PeerLock::KeyRing && pause_wanted_ && pause_wanted_()) {
                            throw PauseWanted{};
                        }
                        if (limit && waited >= *limit) {
                            throw LinkBusy(busy(), false);
                        }
                        if (!told && offset + waited >= kHolderNoticeAfter) {
                            told = true;
                            if (notice_) {
                                notice_(std::string("waiting for ") + what + ": " + busy());
                            }
                        }
                        if (server_check_due(waited)) {
                            check_server(false, true);
                            passed = pass && pass();
                        }
                    },
                    long_sleeps ? std::chrono::microseconds(kLongestKeySleep) : kLongestSleep);
    return !passed;
}

bool LinkPeer::queue_head_stopped() const {
    const auto head = static_cast<pid_t>(pins_.layout().link_queue_head.load(std::memory_order_acquire));
    return head > 0 && head != ::getpid() && process_stopped(head);
}

LinkPeer::Turn LinkPeer::take_turn(std::optional<std::chrono::milliseconds> limit, bool conin) {
    if (turn_depth_ == 0) {
        auto began = Clock::now();
        const auto busy = [this] { return holder_text() + " holds the link"; };
        for (;;) {
            try {
                // Waiting peers queue on one lock before the link's, so that a peer that gives
                // the link back and asks again at once lets the one that waited go first.
                // A peer stopped while it heads the queue holds the queue's lock, but not the
                // link: the others then wait for the link itself.
                const bool queued = take_lock(PeerLock::LinkQueue, limit, "the link", busy, began, conin,
                                              [this] { return queue_head_stopped(); });
                struct LeaveQueue {
                    PinBank& pins;
                    bool queued;
                    ~LeaveQueue() {
                        if (queued) {
                            auto me = static_cast<uint32_t>(::getpid());
                            pins.layout().link_queue_head.compare_exchange_strong(me, 0,
                                                                                  std::memory_order_acq_rel);
                            pins.peer_unlock(PeerLock::LinkQueue);
                        }
                    }
                } leave_queue{pins_, queued};
                if (queued) {
                    pins_.layout().link_queue_head.store(static_cast<uint32_t>(::getpid()),
                                                         std::memory_order_release);
                }
                // The limit counts for both waits together.
                std::optional<std::chrono::milliseconds> rest = limit;
                if (rest) {
                    const auto waited =
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
                    rest = std::max(*rest - waited, std::chrono::milliseconds(0));
                }
                take_lock(PeerLock::Link, rest, "the link", busy, began, conin);
                break;
            } catch (const PauseWanted&) {
                pause_();             // holding neither lock
                began = Clock::now(); // the limit counts from the end of the pause
            }
        }
        // The record names this process from the moment it holds the link, so that a peer
        // waiting meanwhile names it even when this one is stopped right here.
        const auto previous = static_cast<pid_t>(pins_.layout().link_holder.exchange(
            static_cast<uint32_t>(::getpid()), std::memory_order_acq_rel));
        try {
            check_server(false, false);
        } catch (...) {
            // Laid out anew before this peer's name went in, the bank gets its holder back;
            // after, it keeps the new layout's 0.
            auto me = static_cast<uint32_t>(::getpid());
            pins_.layout().link_holder.compare_exchange_strong(me, static_cast<uint32_t>(previous),
                                                               std::memory_order_acq_rel);
            pins_.peer_unlock(PeerLock::Link);
            throw;
        }
        try {
            settle_left_command(conin, previous);
        } catch (...) {
            pins_.peer_unlock(PeerLock::Link);
            throw;
        }
        if (taken_over_edges_ == 0) {
            pins_.peer_drive(kStrobePin, GPIO_LEVEL_HIGH);
            for (uint32_t pin : kDataPins) {
                pins_.peer_release(pin);
            }
        }
    }
    ++turn_depth_;
    return Turn(this, PeerLock::Link);
}

void LinkPeer::settle_left_command(bool conin, pid_t left_by) {
    PinBankLayout& layout = pins_.layout();
    const uint8_t command = layout.command.load(std::memory_order_acquire);
    if (command == 0) {
        return;
    }
    const std::string fault = record_fault(left_by);
    if (!fault.empty()) {
        // Nothing was sent: the record stays as it was found.
        layout.link_holder.store(static_cast<uint32_t>(left_by), std::memory_order_release);
        throw LinkRecordRefused("the link's command record (" + command_name(command & 0x0F) + ", " +
                                    std::to_string(layout.command_edges.load(std::memory_order_acquire)) +
                                    " strobe edges, process " + std::to_string(left_by) +
                                    ") is not one that a peer of this bank left: " + fault,
                                left_by, command, layout.command_edges.load(std::memory_order_acquire));
    }
    const std::string by = left_by > 0 ? "process " + std::to_string(left_by) : std::string("another peer");
    // Its own console input, left while the program was stopped, is taken back silently.
    const bool own = left_by == ::getpid();
    const bool tell = notice_ && !own && (command >> 4) != kDroppedHighNibble;
    const uint32_t edges = edges_made();
    const LeftOnLink left = left_on_link();
    if (left == LeftOnLink::Nothing) {
        layout.command.store(0, std::memory_order_release);
        return;
    }
    if (left == LeftOnLink::KeyWait && conin) {
        taken_over_edges_ = edges;
        command_ = command;
        layout.command_let_go.store(0, std::memory_order_release);
        if (tell) {
            notice_("took over the console input that " + by + " left waiting for its key");
        }
        return;
    }
    if (left == LeftOnLink::KeyWait || left == LeftOnLink::OutOfStep) {
        // Nothing was sent: the record names the one that left the command again.
        layout.link_holder.store(static_cast<uint32_t>(left_by), std::memory_order_release);
    }
    if (left == LeftOnLink::KeyWait) {
        throw LinkLeftUnfinished("a console input that " + by + " left waits for its key", left, left_by,
                                 command, edges);
    }
    if (left == LeftOnLink::OutOfStep) {
        const uint32_t sent = edges / 4 > 0 ? edges / 4 - 1 : 0;
        throw LinkLeftUnfinished(by + " left a sector write after " + std::to_string(sent) +
                                     " of its 128 data bytes",
                                 left, left_by, command, edges);
    }
    // Finishable: this peer (named in the record already) ends the command as it would have.
    answered_ = true;
    if (edges <= 2) {
        const auto dropped = static_cast<uint8_t>(kDroppedHighNibble << 4 | (command & 0x0F));
        layout.command_let_go.store(0, std::memory_order_relaxed);
        layout.command.store(dropped, std::memory_order_release);
        command_ = dropped;
        exchange(dropped, {}, {}, edges);
        if (tell) {
            notice_("the " + command_name(command) + " that " + by +
                    " began and left was made void (the Pi dropped its code)");
        }
        return;
    }
    std::array<uint8_t, 4> data{};
    for (uint32_t i = 0; i < data.size(); ++i) {
        data[i] = layout.command_data[i].load(std::memory_order_acquire);
    }
    const uint32_t known = std::min<uint32_t>(data_bytes(command), static_cast<uint32_t>(data.size()));
    layout.command_let_go.store(0, std::memory_order_release);
    command_ = command;
    exchange(command, std::span<const uint8_t>(data.data(), known), {}, edges);
    if (tell) {
        notice_("finished the " + command_name(command) + " that " + by + " left unfinished" +
                (answer_bytes(command) > 0 ? " (its answer was dropped)" : ""));
    }
}

std::string LinkPeer::record_fault(pid_t left_by) const {
    const PinBankLayout& layout = pins_.layout();
    const uint8_t command = layout.command.load(std::memory_order_acquire);
    const uint32_t recorded = layout.command_edges.load(std::memory_order_acquire);
    if (layout.command_start.load(std::memory_order_acquire) != attached_start_) {
        return "it was begun under another start of vantrel";
    }
    if (!known_code(command)) {
        return "no peer sends the code " + std::to_string(command);
    }
    const bool dropped = command >> 4 == kDroppedHighNibble;
    const uint32_t edges_of_command = dropped ? 4 : 2 * all_nibbles(command);
    if (recorded > edges_of_command) {
        return "a " + command_name(command & 0x0F) + (dropped ? " made void" : "") + " has " +
               std::to_string(edges_of_command) + " strobe edges";
    }
    // From the start of its turn to its end, the holder drives the strobe line.
    if (layout.pins[kStrobePin].peer_drives.load(std::memory_order_acquire) == 0) {
        return "nobody drives the strobe line";
    }
    if (!dropped) {
        // Unused data bytes stay 0; a one-byte answer fills byte 24 nibble by nibble once
        // the code is sent.
        const uint32_t edges = edges_made();
        const bool one_byte_answer = data_bytes(command) == 0 && answer_bytes(command) == 1;
        for (uint32_t i = data_bytes(command); i < 4; ++i) {
            const uint8_t value = layout.command_data[i].load(std::memory_order_acquire);
            const uint8_t most = !one_byte_answer || i > 0 ? 0 : edges <= 4 ? 0 : edges <= 6 ? 0x0F : 0xFF;
            if (value > most) {
                return "its data byte " + std::to_string(24 + i) + " holds " + std::to_string(value) +
                       ", which that command does not send or has not read";
            }
        }
    }
    if (left_by <= 0) {
        return "it names no process as its holder";
    }
    // Its holder ended in the middle of it, let go of the link (a console input left waiting,
    // a time-out, an interrupt), or is this process.
    if (left_by == ::getpid() || layout.command_let_go.load(std::memory_order_acquire) != 0) {
        return {};
    }
    const auto until = Clock::now() + kHolderEndsWithin;
    while (!process_gone(left_by)) {
        if (Clock::now() >= until) {
            return "its holder, process " + std::to_string(left_by) +
                   ", still runs and never let go of the link";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

void LinkPeer::leave_bank_laid_out_anew() noexcept {
    PinBankLayout& layout = pins_.layout();
    // What this peer wrote while the new server was laying the bank out may still be set
    // back: it looks once the layout is done (the version is written last). A layout never
    // finished is done again by the next server.
    const auto until = Clock::now() + timeout_;
    while (std::atomic_ref<uint8_t>(layout.version).load(std::memory_order_seq_cst) != kPinBankVersion) {
        if (Clock::now() >= until) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const PinCell& strobe = layout.pins[kStrobePin];
    // The new layout drives no line: a strobe driven low now was driven by this peer since,
    // and the new server may take it as the first nibble of a code. The record says so, as
    // for a peer that ended right after that edge, and the next peer makes the Pi drop it.
    if (strobe.peer_drives.load(std::memory_order_acquire) != 0 &&
        strobe.peer_level.load(std::memory_order_acquire) == GPIO_LEVEL_LOW) {
        const uint8_t code = known_code(command_) ? command_ : static_cast<uint8_t>(WHO_AM_I);
        layout.link_holder.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
        layout.command_start.store(pins_.start_number(), std::memory_order_relaxed);
        for (auto& byte : layout.command_data) {
            byte.store(0, std::memory_order_relaxed);
        }
        layout.command_edges.store(1, std::memory_order_relaxed);
        layout.command_let_go.store(1, std::memory_order_relaxed);
        layout.command.store(static_cast<uint8_t>(kDroppedHighNibble << 4 | (code & 0x0F)),
                             std::memory_order_release);
        return;
    }
    // Else the record and the lines go back to how the new layout has them.
    pins_.peer_release(kStrobePin);
    for (uint32_t pin : kDataPins) {
        pins_.peer_release(pin);
    }
    layout.command.store(0, std::memory_order_release);
    layout.command_let_go.store(0, std::memory_order_relaxed);
    layout.command_edges.store(0, std::memory_order_relaxed);
    for (auto& byte : layout.command_data) {
        byte.store(0, std::memory_order_relaxed);
    }
    layout.command_start.store(0, std::memory_order_relaxed);
    layout.link_holder.store(0, std::memory_order_release);
}

LinkPeer::Turn LinkPeer::take_key_ring() {
    const auto busy = [this] {
        const pid_t holder =
            static_cast<pid_t>(pins_.layout().key_ring_holder.load(std::memory_order_acquire));
        return (holder > 0 ? "process " + std::to_string(holder) : std::string("another peer")) +
               " kept the key ring";
    };
    take_lock(PeerLock::KeyRing, timeout_, "the key ring", busy, Clock::now(), false);
    pins_.layout().key_ring_holder.store(static_cast<uint32_t>(::getpid()), std::memory_order_release);
    return Turn(this, PeerLock::KeyRing);
}

void LinkPeer::end_turn(PeerLock lock) noexcept {
    PinBankLayout& layout = pins_.layout();
    if (lock == PeerLock::Link) {
        if (--turn_depth_ != 0) {
            return;
        }
        taken_over_edges_ = 0;
        // A command left unfinished keeps its lines and record as they are, as a peer that
        // died would leave them: the next holder reads them to settle it.
        if (laid_out_anew()) {
            leave_bank_laid_out_anew();
        } else if (layout.command.load(std::memory_order_acquire) != 0) {
            layout.command_let_go.store(1, std::memory_order_release);
        } else {
            // Between commands the computer drives no line.
            pins_.peer_release(kStrobePin);
            for (uint32_t pin : kDataPins) {
                pins_.peer_release(pin);
            }
            layout.link_holder.store(0, std::memory_order_release);
        }
    } else {
        layout.key_ring_holder.store(0, std::memory_order_release);
    }
    pins_.peer_unlock(lock);
}

void LinkPeer::begin_command(uint8_t command, std::span<const uint8_t> data) {
    check_same_layout(false);
    PinBankLayout& layout = pins_.layout();
    answered_ = false;
    command_ = command;
    layout.command_let_go.store(0, std::memory_order_relaxed);
    layout.command_start.store(attached_start_, std::memory_order_relaxed);
    for (uint32_t i = 0; i < 4; ++i) {
        layout.command_data[i].store(i < data.size() && data.size() <= 4 ? data[i] : 0,
                                     std::memory_order_relaxed);
    }
    layout.command_edges.store(0, std::memory_order_relaxed);
    layout.command.store(command, std::memory_order_release);
}

void LinkPeer::mark_edge(uint32_t edge) {
    // Before the record or a line is written: a peer continued after the bank was laid out
    // anew under it acts no further on it.
    check_same_layout(answered_);
    pins_.layout().command_edges.store(static_cast<uint16_t>(edge), std::memory_order_release);
    if (edge_hook_) {
        edge_hook_(edge, false);
    }
}

void LinkPeer::exchange(uint8_t command, std::span<const uint8_t> data, std::span<uint8_t> answer,
                        uint32_t from) {
    const uint32_t sent = sent_nibbles(command);
    const uint32_t nibbles = all_nibbles(command);
    const auto nibble_value = [&](uint32_t n) -> uint8_t {
        const uint8_t byte = n < 2 ? command : data[(n - 2) / 2];
        return n % 2 == 0 ? byte & 0x0F : byte >> 4;
    };
    // A one-byte answer goes into the record nibble by nibble (such commands send no data),
    // so that a console input taken over keeps the half of its key that was read already.
    const bool record_answer = data_bytes(command) == 0 && answer_bytes(command) == 1 && !answer.empty();
    PinBankLayout& layout = pins_.layout();
    if (record_answer) {
        answer[0] = from > 2 * sent ? layout.command_data[0].load(std::memory_order_acquire) : 0;
    }
    if (from > 0 && from % 2 == 0) {
        wait_handshake(GPIO_LEVEL_HIGH); // the last nibble's end
    }
    for (uint32_t n = from / 2; n < nibbles; ++n) {
        const bool sending = n < sent;
        const uint32_t low_edge = 2 * n + 1;
        if (from < low_edge) {
            mark_edge(low_edge);
            if (sending) {
                const uint8_t nibble = nibble_value(n);
                for (uint32_t bit = 0; bit < 4; ++bit) {
                    pins_.peer_drive(kDataPins[bit], (nibble >> bit) & 1);
                }
            }
            pins_.peer_drive(kStrobePin, GPIO_LEVEL_LOW);
            if (edge_hook_) {
                edge_hook_(low_edge, true);
            }
        }
        // Console input's first answer nibble comes once a key does.
        const bool key_wait = command == CONIN && n == sent;
        wait_handshake(GPIO_LEVEL_LOW, key_wait ? key_timeout_ : std::optional(timeout_), key_wait);
        if (!sending && (n - sent) / 2 < answer.size()) {
            uint8_t nibble = 0;
            for (uint32_t bit = 0; bit < 4; ++bit) {
                if (pins_.peer_read(kDataPins[bit]) == GPIO_LEVEL_HIGH) {
                    nibble |= static_cast<uint8_t>(1u << bit);
                }
            }
            uint8_t& byte = answer[(n - sent) / 2];
            byte = (n - sent) % 2 == 0 ? nibble : static_cast<uint8_t>(byte | nibble << 4);
            if (record_answer) {
                layout.command_data[0].store(byte, std::memory_order_release);
            }
        }
        mark_edge(low_edge + 1);
        pins_.peer_drive(kStrobePin, GPIO_LEVEL_HIGH);
        if (edge_hook_) {
            edge_hook_(low_edge + 1, true);
        }
        wait_handshake(GPIO_LEVEL_HIGH);
        if (sending && n % 2 == 1) {
            for (uint32_t pin : kDataPins) {
                pins_.peer_release(pin);
            }
        }
    }
    layout.command.store(0, std::memory_order_release);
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
    pins_.peer_drive(kStrobePin, GPIO_LEVEL_LOW);
    wait_handshake(GPIO_LEVEL_LOW);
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

void LinkPeer::run_command(uint8_t command, std::span<const uint8_t> data, std::span<uint8_t> answer) {
    const Turn turn = take_turn();
    begin_command(command, data);
    exchange(command, data, answer, 0);
}

uint8_t LinkPeer::ask(uint8_t command) {
    std::array<uint8_t, 1> answer{};
    run_command(command, {}, answer);
    return answer[0];
}

uint8_t LinkPeer::who_am_i() {
    return ask(WHO_AM_I);
}

uint8_t LinkPeer::os_marker() {
    return ask(OS_MARKER);
}

void LinkPeer::conout(uint8_t ch) {
    const std::array<uint8_t, 1> data{ch};
    run_command(CONOUT, data, {});
}

void LinkPeer::conout(std::span<const uint8_t> text) {
    const Turn turn = take_turn();
    for (uint8_t ch : text) {
        conout(ch);
    }
}

uint8_t LinkPeer::console_status() {
    return ask(CONST);
}

uint8_t LinkPeer::console_input() {
    for (;;) {
        try {
            // Behind another peer's console input this waits as long as the key does; a
            // console input left waiting by another peer is taken over.
            const Turn turn = take_turn(key_timeout_, true);
            const uint32_t from = taken_over_edges_;
            if (from == 0) {
                begin_command(CONIN, {});
            }
            std::array<uint8_t, 1> answer{};
            exchange(CONIN, {}, answer, from);
            return answer[0];
        } catch (const PauseWanted&) {
            // The command stays in the record; the link is free until the pause ends.
        }
        pause_();
    }
}

void LinkPeer::select(uint8_t sector, uint16_t track, uint8_t fourth) {
    const std::array<uint8_t, 4> data{sector, static_cast<uint8_t>(track & 0xFF),
                                      static_cast<uint8_t>(track >> 8), fourth};
    run_command(STD, data, {});
}

std::array<uint8_t, 128> LinkPeer::read_sector() {
    std::array<uint8_t, 128> data{};
    run_command(RD_SEC, {}, data);
    return data;
}

void LinkPeer::write_sector(std::span<const uint8_t, 128> data) {
    run_command(WR_SEC, data, {});
}

} // namespace platform
