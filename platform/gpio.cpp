// The pin bank (in the process, or in POSIX shared memory for a computer in another process)
// and the platform's GPIO operations.
#include "platform/gpio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/board.h"
#include "platform/board_impl.h"
#include "platform/display.h"
#include "platform/notices.h"

namespace platform {

namespace {

constexpr char kMagic[4] = {'P', 'I', 'N', 'S'};

// Every pin an input with its latch low, nobody driving, no command recorded, the key ring
// empty. Each field is a release store: a peer still attached to a bank laid out before that
// reads any field as set here also sees every store made before it (the new start number).
void reset_layout(PinBankLayout& layout) {
    constexpr auto order = std::memory_order_release;
    layout.link_holder.store(0, order);
    layout.command.store(0, order);
    layout.command_let_go.store(0, order);
    layout.command_edges.store(0, order);
    for (auto& byte : layout.command_data) {
        byte.store(0, order);
    }
    layout.key_ring_holder.store(0, order);
    layout.command_start.store(0, order);
    layout.link_queue_head.store(0, order);
    for (auto& cell : layout.pins) {
        cell.function.store(GPIO_FUNCTION_IN, order);
        cell.latch.store(GPIO_LEVEL_LOW, order);
        cell.peer_drives.store(0, order);
        cell.peer_level.store(GPIO_LEVEL_LOW, order);
    }
    layout.key_write_count.store(0, order);
    layout.key_read_count.store(0, order);
    for (auto& key : layout.keys) {
        key.store(0, order);
    }
    std::memcpy(layout.magic, kMagic, sizeof kMagic);
    // The version last: a reader that sees it sees the rest.
    std::atomic_ref<uint8_t>(layout.version).store(kPinBankVersion, std::memory_order_release);
}

std::string shm_object_name(const std::string& name) {
    return name.starts_with('/') ? name : "/" + name;
}

// The level read by the rule both sides share: the Pi's latch when the pin is an output;
// else the computer's level when it drives the pin; else high.
inline uint32_t read_rule(const PinCell& cell) noexcept {
    if (cell.function.load(std::memory_order_acquire) == GPIO_FUNCTION_OUT) {
        return cell.latch.load(std::memory_order_acquire);
    }
    if (cell.peer_drives.load(std::memory_order_acquire) != 0) {
        return cell.peer_level.load(std::memory_order_acquire);
    }
    return GPIO_LEVEL_HIGH;
}

} // namespace

std::unique_ptr<PinBank> PinBank::create_in_process() {
    std::unique_ptr<PinBank> bank(new PinBank());
    bank->owned_ = std::make_unique<PinBankLayout>();
    bank->layout_ = bank->owned_.get();
    reset_layout(*bank->layout_);
    return bank;
}

namespace {

// Closes a descriptor unless it was handed on.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
};

// Whether fd is still the object that the name stands for (a server that ended may have
// removed the name between our open and our lock, and another may have made it anew).
bool names_this_object(const std::string& object, int fd) {
    const int current = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (current < 0) {
        return false;
    }
    struct stat mine {};
    struct stat named {};
    const bool same = ::fstat(fd, &mine) == 0 && ::fstat(current, &named) == 0 &&
                      mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
    ::close(current);
    return same;
}

// The process id a server wrote into the object behind fd, 0 when none can be read.
pid_t recorded_server(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(PinBankLayout))) {
        return 0;
    }
    void* memory = ::mmap(nullptr, sizeof(PinBankLayout), PROT_READ, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        return 0;
    }
    const auto* layout = static_cast<const PinBankLayout*>(memory);
    const pid_t pid = static_cast<pid_t>(layout->server_pid.load(std::memory_order_acquire));
    ::munmap(memory, sizeof(PinBankLayout));
    return pid;
}

// Refuses an object that this server may not take over: one that is no shared-memory file,
// or that holds data but no pin bank of this layout (another program's object of that name).
// An empty object is one a server made and did not get to lay out before it ended.
void refuse_unless_pin_bank(const std::string& object, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw Error("cannot examine the shared pin bank " + object + ": " + std::strerror(errno));
    }
    const std::string left_alone = "; it is left as it is: give vantrel another name with --gpio-shm";
    if (!S_ISREG(info.st_mode)) {
        throw Refused("the shared-memory object " + object + " is not a pin bank (" +
                      (S_ISFIFO(info.st_mode) ? "a FIFO" : "no ordinary shared-memory object") + ")" +
                      left_alone);
    }
    if (info.st_size == 0) {
        return;
    }
    bool pin_bank = false;
    if (info.st_size == static_cast<off_t>(sizeof(PinBankLayout))) {
        void* memory = ::mmap(nullptr, sizeof(PinBankLayout), PROT_READ, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            throw Error("cannot map the shared pin bank " + object + ": " + std::strerror(errno));
        }
        const auto* layout = static_cast<const PinBankLayout*>(memory);
        const auto* bytes = static_cast<const uint8_t*>(memory);
        // All zero: sized by a server that ended before it laid the bank out.
        pin_bank =
            (std::memcmp(layout->magic, kMagic, sizeof kMagic) == 0 && layout->version == kPinBankVersion) ||
            std::all_of(bytes, bytes + sizeof(PinBankLayout), [](uint8_t byte) { return byte == 0; });
        ::munmap(memory, sizeof(PinBankLayout));
    }
    if (!pin_bank) {
        throw Refused("the shared-memory object " + object + " is not a pin bank of layout version " +
                      std::to_string(kPinBankVersion) + " (" + std::to_string(info.st_size) +
                      " bytes of other data)" + left_alone);
    }
}

// Opens the object as its server: made when missing, locked for this process alone, and
// taken over only when it is empty or a pin bank whose server has ended.
int open_as_server(const std::string& object) {
    for (int attempt = 0;; ++attempt) {
        FdGuard fd{::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
        if (fd.fd < 0) {
            throw Error("cannot open the shared pin bank " + object + ": " + std::strerror(errno));
        }
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                throw Error("cannot lock the shared pin bank " + object + ": " + std::strerror(errno));
            }
            const pid_t other = recorded_server(fd.fd);
            throw Error("the pin bank " + object + " is served by another vantrel" +
                        (other > 0 ? " (process " + std::to_string(other) + ")" : std::string()) +
                        "; end that one first, or give this one another name with --gpio-shm");
        }
        if (names_this_object(object, fd.fd)) {
            refuse_unless_pin_bank(object, fd.fd);
            return fd.release();
        }
        if (attempt == 10) {
            throw Error("the shared pin bank " + object + " keeps being removed and made anew");
        }
    }
}

// The start number after previous, skipping 0 (a bank of a server that writes none).
uint32_t next_start_number(uint32_t previous) {
    return previous + 1 == 0 ? 1 : previous + 1;
}

} // namespace

std::unique_ptr<PinBank> PinBank::open_shared(const std::string& name, bool create) {
    if (name.empty()) {
        throw Error("the shared pin bank needs a name");
    }
    const std::string object = shm_object_name(name);
    FdGuard fd;
    if (create) {
        fd.fd = open_as_server(object);
    } else {
        fd.fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0666);
        if (fd.fd < 0) {
            throw Error("cannot open the shared pin bank " + object + ": " + std::strerror(errno));
        }
    }
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0) {
        throw Error("cannot examine the shared pin bank " + object);
    }
    if (create && info.st_size != static_cast<off_t>(sizeof(PinBankLayout))) {
        if (::ftruncate(fd.fd, sizeof(PinBankLayout)) != 0) {
            throw Error("cannot size the shared pin bank " + object + ": " + std::strerror(errno));
        }
    } else if (!create && info.st_size < static_cast<off_t>(sizeof(PinBankLayout))) {
        throw Error(object + " is not a pin bank");
    }
    void* memory = ::mmap(nullptr, sizeof(PinBankLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (memory == MAP_FAILED) {
        throw Error("cannot map the shared pin bank " + object);
    }
    std::unique_ptr<PinBank> bank(new PinBank());
    bank->shm_name_ = object;
    if (create) {
        // A peer still attached to the bank laid out before sees the new start number before
        // any line or record is set back (each is set with a release store after it), so that
        // it never takes the new layout for an answer; the version stays 0 until the layout is
        // done. The bank is laid out in place, field by field, as such a peer reads it.
        auto* layout = static_cast<PinBankLayout*>(memory);
        const uint32_t start = next_start_number(layout->start_number.load(std::memory_order_acquire));
        layout->start_number.store(start, std::memory_order_seq_cst);
        std::atomic_ref<uint8_t>(layout->version).store(0, std::memory_order_seq_cst);
        layout->server_pid.store(static_cast<uint32_t>(::getpid()), std::memory_order_release);
        bank->layout_ = layout;
        reset_layout(*layout); // its version, written last, publishes the rest
        bank->shm_owner_ = true;
        bank->shm_fd_ = fd.release();
    } else {
        bank->layout_ = static_cast<PinBankLayout*>(memory);
        bank->shm_fd_ = fd.release();
        const uint8_t version =
            std::atomic_ref<uint8_t>(bank->layout_->version).load(std::memory_order_acquire);
        if (version != kPinBankVersion || std::memcmp(bank->layout_->magic, kMagic, sizeof kMagic) != 0) {
            throw Error(object + " is not a pin bank of layout version 1");
        }
    }
    return bank;
}

PinBank::~PinBank() {
    if (!shm_name_.empty() && layout_ != nullptr) {
        ::munmap(layout_, sizeof(PinBankLayout));
        // The name goes while the lock is still held, and only when it still stands for
        // this object.
        if (shm_owner_ && names_this_object(shm_name_, shm_fd_)) {
            ::shm_unlink(shm_name_.c_str());
        }
    }
    if (shm_fd_ >= 0) {
        ::close(shm_fd_);
    }
}

bool PinBank::served() const noexcept {
    if (shm_owner_ || shm_fd_ < 0) {
        return true;
    }
    // A shared lock is refused while the server holds its exclusive one.
    if (::flock(shm_fd_, LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    ::flock(shm_fd_, LOCK_UN);
    return false;
}

namespace {

bool set_record_lock(int fd, PeerLock lock, short type) noexcept {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(lock);
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

} // namespace

bool PinBank::peer_try_lock(PeerLock lock) noexcept {
    return shm_fd_ < 0 || set_record_lock(shm_fd_, lock, F_WRLCK);
}

void PinBank::peer_unlock(PeerLock lock) noexcept {
    if (shm_fd_ >= 0) {
        set_record_lock(shm_fd_, lock, F_UNLCK);
    }
}

pid_t PinBank::server_pid() const noexcept {
    return static_cast<pid_t>(layout_->server_pid.load(std::memory_order_acquire));
}

uint32_t PinBank::start_number() const noexcept {
    return layout_->start_number.load(std::memory_order_acquire);
}

uint32_t PinBank::pi_read(uint32_t pin) const noexcept {
    if (pin >= GPIO_PIN_COUNT) {
        return GPIO_LEVEL_UNKNOWN;
    }
    return read_rule(layout_->pins[pin]);
}

void PinBank::pi_select(uint32_t pin, uint32_t function) noexcept {
    if (pin < GPIO_PIN_COUNT) {
        layout_->pins[pin].function.store(static_cast<uint8_t>(function), std::memory_order_release);
    }
}

void PinBank::pi_set(uint32_t pin, uint32_t level) noexcept {
    if (pin < GPIO_PIN_COUNT) {
        layout_->pins[pin].latch.store(level != 0 ? 1 : 0, std::memory_order_release);
    }
}

uint32_t PinBank::pi_function(uint32_t pin) const noexcept {
    return pin < GPIO_PIN_COUNT ? layout_->pins[pin].function.load(std::memory_order_acquire)
                                : GPIO_LEVEL_UNKNOWN;
}

uint32_t PinBank::pi_latch(uint32_t pin) const noexcept {
    return pin < GPIO_PIN_COUNT ? layout_->pins[pin].latch.load(std::memory_order_acquire)
                                : GPIO_LEVEL_UNKNOWN;
}

uint32_t PinBank::peer_read(uint32_t pin) const noexcept {
    if (pin >= GPIO_PIN_COUNT) {
        return GPIO_LEVEL_UNKNOWN;
    }
    return read_rule(layout_->pins[pin]);
}

void PinBank::peer_drive(uint32_t pin, uint32_t level) noexcept {
    if (pin < GPIO_PIN_COUNT) {
        // The level first, so that the Pi never sees the line driven at a stale level.
        layout_->pins[pin].peer_level.store(level != 0 ? 1 : 0, std::memory_order_release);
        layout_->pins[pin].peer_drives.store(1, std::memory_order_release);
    }
}

void PinBank::peer_release(uint32_t pin) noexcept {
    if (pin < GPIO_PIN_COUNT) {
        layout_->pins[pin].peer_drives.store(0, std::memory_order_release);
    }
}

bool PinBank::key_push(uint8_t key) noexcept {
    return key_push(std::span<const uint8_t>(&key, 1));
}

bool PinBank::key_push(std::span<const uint8_t> key) noexcept {
    const uint32_t written = layout_->key_write_count.load(std::memory_order_relaxed);
    const uint32_t read = layout_->key_read_count.load(std::memory_order_acquire);
    if (key.size() > 256 || written - read > 256 - key.size()) {
        return false;
    }
    for (size_t i = 0; i < key.size(); ++i) {
        layout_->keys[(written + i) % 256].store(key[i], std::memory_order_relaxed);
    }
    layout_->key_write_count.store(written + static_cast<uint32_t>(key.size()), std::memory_order_release);
    return true;
}

bool PinBank::key_pop(uint8_t& key) noexcept {
    const uint32_t read = layout_->key_read_count.load(std::memory_order_relaxed);
    const uint32_t written = layout_->key_write_count.load(std::memory_order_acquire);
    if (read == written) {
        return false;
    }
    key = layout_->keys[read % 256].load(std::memory_order_relaxed);
    layout_->key_read_count.store(read + 1, std::memory_order_release);
    return true;
}

bool PinBank::key_available() const noexcept {
    return layout_->key_read_count.load(std::memory_order_acquire) !=
           layout_->key_write_count.load(std::memory_order_acquire);
}

} // namespace platform

using platform::Board;

namespace {

void log_pin(Board& board, platform::PinEvent::Kind kind, uint32_t pin, uint32_t value) {
    if (!board.options().log_pins) {
        return;
    }
    Board::Impl& impl = board.impl();
    std::lock_guard lock(impl.records_mutex);
    impl.pin_events.push_back(platform::PinEvent{kind, pin, value, impl.next_seq(), impl.board_time_ns()});
}

} // namespace

uint32_t GPIOFunctionSelect(uint32_t pin, uint32_t function) {
    Board& board = Board::current();
    if (pin >= GPIO_PIN_COUNT || (function != GPIO_FUNCTION_IN && function != GPIO_FUNCTION_OUT)) {
        return ERROR_INVALID_PARAMETER;
    }
    platform::PinBank& pins = *board.impl().pins;
    const bool reset_released = pin == platform::kComputerResetPin && function == GPIO_FUNCTION_IN &&
                                pins.pi_function(pin) == GPIO_FUNCTION_OUT;
    pins.pi_select(pin, function);
    log_pin(board, platform::PinEvent::Kind::FunctionSelect, pin, function);
    if (reset_released) {
        platform::notify(platform::Notice::ComputerResetDone);
    }
    return ERROR_SUCCESS;
}

uint32_t GPIOOutputSet(uint32_t pin, uint32_t level) {
    Board& board = Board::current();
    if (pin >= GPIO_PIN_COUNT || (level != GPIO_LEVEL_LOW && level != GPIO_LEVEL_HIGH)) {
        return ERROR_INVALID_PARAMETER;
    }
    board.impl().pins->pi_set(pin, level);
    log_pin(board, platform::PinEvent::Kind::OutputSet, pin, level);
    return ERROR_SUCCESS;
}

uint32_t GPIOInputGet(uint32_t pin) {
    Board* board = platform::g_current_board.load(std::memory_order_acquire);
    if (board == nullptr) {
        throw std::logic_error("no current board");
    }
    if (board->stopped()) {
        throw platform::Shutdown{};
    }
    return board->impl().pins->pi_read(pin);
}
