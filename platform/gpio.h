// The GPIO pin bank of the Pi (BCM numbers 0 to 53) and the computer's side of each pin.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

constexpr uint32_t GPIO_FUNCTION_IN = 0;
constexpr uint32_t GPIO_FUNCTION_OUT = 1;
constexpr uint32_t GPIO_LEVEL_LOW = 0;
constexpr uint32_t GPIO_LEVEL_HIGH = 1;
constexpr uint32_t GPIO_LEVEL_UNKNOWN = 0xFFFFFFFF;
constexpr uint32_t GPIO_PIN_COUNT = 54;

// Platform operations on the current board. Results: ERROR_SUCCESS (0) or an error code.
uint32_t GPIOFunctionSelect(uint32_t pin, uint32_t function);
uint32_t GPIOOutputSet(uint32_t pin, uint32_t level);
// 1 high, 0 low, GPIO_LEVEL_UNKNOWN for a pin that does not exist. Throws
// platform::Shutdown once the board is stopped. No lock and no allocation.
uint32_t GPIOInputGet(uint32_t pin);

namespace platform {

// The computer's reset input on the header (active low): the Pi drives it only for the
// reset pulse and releases it, as an input, right before it serves the link.
constexpr uint32_t kComputerResetPin = 23;

// Shared-memory layout, 4096 bytes:
//   0..3 "PINS", 4 layout version 1, 8: the serving process's id (u32),
//   64 + 4n: pin n's function, Pi's latch, computer drives (0/1), computer's level (0/1),
//   512: key ring write count (u32, producer), 516: read count (u32, system),
//   520..775: 256 key bytes, index = count mod 256.
// Computer-side processes take turns through record locks (fcntl F_OFD_SETLK, write locks of
// one byte, held by the open object and so gone with the process) on byte 12 (the queue for
// the link), byte 13 (the link) and byte 14 (the key ring's producers). The bytes themselves
// hold nothing; the server's flock on the whole object is a lock of another kind and meets
// none of them.
//   16: the process that holds the link (u32), 20: its command in progress (0 none),
//   22: strobe edges of that command made so far (u16, two per nibble, set before each edge),
//   24..27: the bytes that command sends after its code (console output, select), or its
//   one-byte answer as far as it was read,
//   28: the process that holds the key ring (u32),
//   21: 1 when the holder let go of the link with its command still recorded (a console
//   input left waiting, a time-out, an interrupt), 0 while it holds it,
//   32: the bank's start number (u32): the server makes it one more than the bank had
//   (never 0) at every start, so that a peer tells a bank laid out anew under it from the
//   one it attached to even when the new server has the old one's process id,
//   36: the start number under which the recorded command began (u32),
//   40: the process that heads the queue for the link (u32; 0 none).
// A fresh bank has them all 0 but the start number; older servers leave it 0 and older
// peers write none of them, so the layout stays version 1.
struct PinCell {
    std::atomic<uint8_t> function;
    std::atomic<uint8_t> latch;
    std::atomic<uint8_t> peer_drives;
    std::atomic<uint8_t> peer_level;
};
static_assert(sizeof(PinCell) == 4);

struct PinBankLayout {
    char magic[4];
    uint8_t version;
    uint8_t reserved0[3];
    std::atomic<uint32_t> server_pid; // byte 8: the process that serves the bank
    uint8_t lock_bytes[4];            // bytes 12-14 carry the peers' record locks; 15 spare
    // The command record of the link, written by the peer that holds the link lock, so
    // that the next holder sees a command left unfinished and where it stood.
    std::atomic<uint32_t> link_holder;     // byte 16: the process that holds (or left) the link
    std::atomic<uint8_t> command;          // byte 20: its command in progress, 0 none
    std::atomic<uint8_t> command_let_go;   // byte 21: 1 when its holder let go of the link
    std::atomic<uint16_t> command_edges;   // byte 22: strobe edges made (set before each edge)
    std::atomic<uint8_t> command_data[4];  // byte 24: the bytes sent after the code; a
                                           // one-byte answer as far as it came
    std::atomic<uint32_t> key_ring_holder; // byte 28: the process that holds the key ring
    std::atomic<uint32_t> start_number;    // byte 32: changed by the server at every start
    std::atomic<uint32_t> command_start;   // byte 36: the start number the command began under
    std::atomic<uint32_t> link_queue_head; // byte 40: the process that heads the link's queue
    uint8_t reserved2[20];
    PinCell pins[GPIO_PIN_COUNT]; // from byte 64
    uint8_t reserved3[512 - 64 - 4 * GPIO_PIN_COUNT];
    std::atomic<uint32_t> key_write_count; // byte 512
    std::atomic<uint32_t> key_read_count;  // byte 516
    std::atomic<uint8_t> keys[256];        // byte 520
    uint8_t reserved4[4096 - 520 - 256];
};
static_assert(sizeof(PinBankLayout) == 4096);

constexpr uint8_t kPinBankVersion = 1;

// The record locks of the computer's side, by the byte each one locks.
enum class PeerLock : uint8_t {
    LinkQueue = 12, // held while waiting for the link, so that turns alternate
    Link = 13,      // held for a whole command (or a run that must not be split)
    KeyRing = 14,   // held while putting keys into the ring
};

class PinBank {
  public:
    // In-process bank, every pin an input, nobody driving.
    static std::unique_ptr<PinBank> create_in_process();
    // POSIX shared-memory bank. create: serve the bank, as the Pi's side: make the object,
    // or take over (and reset) one whose server has ended; throws platform::Error naming
    // the other process when a live one serves it. The server holds an exclusive lock
    // (flock) on the object for its whole life and writes its process id at byte 8.
    // Else attach to an existing bank as the computer's side (throws platform::Error when
    // it is missing or not a pin bank).
    static std::unique_ptr<PinBank> open_shared(const std::string& name, bool create);
    ~PinBank();
    PinBank(const PinBank&) = delete;
    PinBank& operator=(const PinBank&) = delete;

    // The level the Pi reads: its latch when the pin is an output; else the computer's
    // level when it drives the pin; else high (the computer's board holds every line up).
    uint32_t pi_read(uint32_t pin) const noexcept;
    void pi_select(uint32_t pin, uint32_t function) noexcept;
    void pi_set(uint32_t pin, uint32_t level) noexcept;
    uint32_t pi_function(uint32_t pin) const noexcept;
    uint32_t pi_latch(uint32_t pin) const noexcept;

    // The computer's side; it reads by the same rule.
    uint32_t peer_read(uint32_t pin) const noexcept;
    void peer_drive(uint32_t pin, uint32_t level) noexcept; // drive the pin at level
    void peer_release(uint32_t pin) noexcept;               // stop driving it

    // Key ring in the bank: the producer (peer tool) pushes; the system pops.
    bool key_push(uint8_t key) noexcept; // false when the ring is full
    // All the bytes of one key (an extended key is 0 and its code) or none: the bytes are
    // written first and the write count moves past them at once, so that the system never
    // sees a part of the key, even when the producer dies in between. False when the ring
    // lacks room for all of them.
    bool key_push(std::span<const uint8_t> key) noexcept;
    bool key_pop(uint8_t& key) noexcept; // false when it is empty
    bool key_available() const noexcept;

    PinBankLayout& layout() noexcept { return *layout_; }

    // The computer's side: takes the lock without waiting; true when this bank now holds it
    // (always for an in-process bank, which only one computer reaches). A bank attached a
    // second time in the same process is a holder of its own.
    bool peer_try_lock(PeerLock lock) noexcept;
    void peer_unlock(PeerLock lock) noexcept;

    // Whether a live process serves the bank: always for an in-process bank and for the
    // server itself; for an attached bank, whether the server still holds its lock.
    bool served() const noexcept;
    // The process id the server wrote into the bank (0 when none).
    pid_t server_pid() const noexcept;
    // The start number the server wrote into the bank (0 from a server that writes none).
    uint32_t start_number() const noexcept;

  private:
    PinBank() = default;
    PinBankLayout* layout_ = nullptr;
    std::unique_ptr<PinBankLayout> owned_;
    std::string shm_name_;
    int shm_fd_ = -1; // kept open: the server's lock lives on it; the computer probes it
    bool shm_owner_ = false;
};

} // namespace platform
