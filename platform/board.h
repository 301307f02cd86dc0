// The simulated board: one whole machine (pin bank, framebuffer and window, key queue,
// drive C:, clock, threads). The program makes one from its command line; every test makes
// a fresh one. The platform's free functions act on the current board.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace platform {

// Thrown by every blocking or polling platform call once the board is stopped, so that
// the main thread and the blink thread unwind. The system's own code never catches it.
struct Shutdown : std::exception {
    const char* what() const noexcept override { return "board stopped"; }
};

// A platform failure that the caller does not expect to handle (a file that cannot be
// opened, created or written). It ends up in the handler for unhandled errors.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A thing named on the command line that the board will not use as it is (a shared-memory
// object that holds another program's data): the program says so and ends without touching it.
struct Refused : Error {
    using Error::Error;
};

// A save that failed because the card has no room left for the file (ENOSPC, EDQUOT, or the
// board's full-card fault). The old file stands as it was; in a batch of saves, placing the
// files that wait frees the room of their old copies.
struct NoRoom : Error {
    using Error::Error;
};

// A save whose file took its name with its whole content, but whose folder could not be flushed
// to the card after: the file is saved, and only its new name may still be lost if the card loses
// power before it writes the folder by itself.
struct FolderNotFlushed : Error {
    using Error::Error;
};

class PinBank;
class Display;
class KeyQueue;
class Drive;

struct BoardOptions {
    std::filesystem::path sd_dir = "sd"; // drive C:
    uint32_t fb_width_px = 1024;         // 0 x 0: the platform has no framebuffer handler
    uint32_t fb_height_px = 768;
    std::string gpio_shm;           // non-empty: the pin bank lives in this shm object
    double sleep_scale = 1.0;       // 0: every ThreadSleep returns at once
    bool hold_threads = false;      // BeginThread records the thread instead of starting it
    bool keep_records = false;      // record every ThreadSleep and every drawn text (tests)
    bool log_pins = false;          // record every GPIOFunctionSelect / GPIOOutputSet
    bool file_system_driver = true; // false: FileSysDriver() gives nullptr
    // false (tests): a save's flushes to the card (fsync) are counted, not made. Each costs the
    // host file system a journal commit, and the fault tests save thousands of files.
    bool flush_to_card = true;
    // Every text given to GraphicsWindowDrawText goes to stderr as well, drawn or not (a text
    // of blanks only, which erases, has nothing to read and is left out).
    bool log_to_stderr = false;
};

// The options of the program's own board before its command line is read: it runs for
// days, so it keeps no record that would grow while it runs, and its start-up log goes to
// stderr too, whether or not the screen can show it.
BoardOptions program_board_options();

// One recorded ThreadSleep (only while BoardOptions::keep_records is set).
struct SleepRecord {
    std::thread::id thread;
    uint32_t delay_ms = 0;
    uint64_t seq = 0; // position in the board's event order (shared with PinEvent)
};

// One recorded pin operation (only while BoardOptions::log_pins is set).
struct PinEvent {
    enum class Kind { FunctionSelect, OutputSet };
    Kind kind = Kind::OutputSet;
    uint32_t pin = 0;
    uint32_t value = 0; // function (0 input, 1 output) or level (0 low, 1 high)
    uint64_t seq = 0;   // position in the board's event order (shared with SleepRecord)
    int64_t board_time_ns = 0;
};

// One GraphicsWindowDrawText call that drew (only while BoardOptions::keep_records is set;
// tests read the start-up log from these).
struct DrawnText {
    std::string text;
    uint32_t x = 0;
    uint32_t y = 0;
};

// A thread that BeginThread was asked to start while the board holds threads.
struct HeldThread {
    TThreadStart function = nullptr;
    void* parameter = nullptr;
};

// Fault injection for the file layer (tests). Counts start at 1 and are counted from the
// moment the fault is armed; 0 disarms.
struct FileFaults {
    uint64_t fail_nth_read = 0;                    // the Nth file read (load) fails
    uint64_t fail_nth_write = 0;                   // the Nth file write (save) fails after its file is made
    uint64_t fail_nth_create = 0;                  // the Nth file create fails
    std::optional<uint64_t> card_full_after_bytes; // writes fail once this many more bytes were written
    uint64_t fail_nth_folder_flush = 0; // the Nth flush of a folder after saves took their names fails
    // Called in a save right after the new content took the name passed (in a batch of saves:
    // as each takes its name, when the batch is placed), before an old entry
    // under another case of that name is removed and before the folder is flushed (a test makes
    // the old name show the new file, as a card whose names match without case does, or looks
    // at what was flushed by then).
    std::function<void()> after_save_placed;
    // Called in a save right after its content is written, before the file is flushed and takes
    // its name, with the descriptor of the file written (a test looks at the file while no name
    // but a temporary one shows it, or cuts the save off there).
    std::function<void(int)> after_save_written;
};

// How many times the file layer flushed a file's content, and a folder's entries, to the card
// (fsync), and a whole card at once for a batch of saves (syncfs), since the board started.
struct FileSyncs {
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t cards = 0;
    bool operator==(const FileSyncs&) const = default;
};

class Board {
  public:
    explicit Board(BoardOptions options = {});
    ~Board(); // stops the board and joins every thread it started
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The board the platform's free functions act on. Throws std::logic_error when none.
    static Board& current();
    static Board* current_or_null() noexcept;

    const BoardOptions& options() const { return options_; }

    // Runs fn as the board's main thread. Shutdown ends it quietly; any other exception
    // goes to the handler for unhandled errors (stderr, and main_failure() is set).
    void run_main(std::function<void()> fn);
    // Waits until the main thread has ended (returns at once when none runs).
    void join_main();
    std::optional<std::string> main_failure() const;
    bool main_running() const;

    // From now on every blocking or polling call throws Shutdown.
    void stop();
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

    // Polls pred until it is true or timeout passes (tests).
    bool wait_for(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    PinBank& pins();
    Display& display();
    KeyQueue& keys();
    Drive& drive();

    // Keyboard injection: an ordinary key byte, or an extended key as 0 + code.
    void inject_key(uint8_t key);
    void inject_keys(std::span<const uint8_t> keys);
    void inject_extended_key(uint8_t code);

    // Sleeps, pin events and held threads. sleeps() and drawn_texts() throw std::logic_error
    // on a board that keeps no records, so that a test cannot read an empty record as
    // "nothing happened".
    std::vector<SleepRecord> sleeps() const;
    std::vector<PinEvent> pin_events() const;
    void clear_records();
    std::vector<HeldThread> held_threads() const;
    std::vector<DrawnText> drawn_texts() const; // every text line drawn, in order
    // How many records the board holds (sleeps, pin events, drawn texts, held threads).
    size_t record_count() const;
    // Called in the sleeping thread after each ThreadSleep was recorded (may throw Shutdown).
    void set_sleep_hook(std::function<void(uint32_t delay_ms)> hook);

    // Framebuffer (tests and the viewer). Pixels are 0xAARRGGBB, top row first.
    uint32_t fb_width_px() const;
    uint32_t fb_height_px() const;
    uint32_t pixel(uint32_t x, uint32_t y) const;
    std::vector<uint32_t> framebuffer_copy() const;

    // Fault injection for the file layer.
    void set_file_faults(const FileFaults& faults);
    void clear_file_faults();
    FileSyncs file_syncs() const;

    // Internal: used by the free functions.
    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    BoardOptions options_;
    std::atomic<bool> stopped_{false};
    std::unique_ptr<Impl> impl_;
};

// Throws Shutdown when the current board is stopped (a cheap check for polling calls).
void check_running();

} // namespace platform
