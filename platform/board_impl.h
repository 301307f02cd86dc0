// The inside of a simulated board: the state behind Board and the platform's free functions.
// Only platform/*.cpp include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/board.h"
#include "platform/console_font.h"
#include "platform/display.h"
#include "platform/gpio.h"

namespace platform {

// The window's lock. The drawing thread takes it for every call and almost never finds it
// held (only by the viewer's copy, a few times a second), so taking it is one atomic exchange
// and giving it back one plain store, which lets the pixels just written reach memory while
// the next glyph is rendered. A thread that finds it held yields until it is free: the holder
// keeps it for one drawing call or one copy of the screen.
class WindowLock {
  public:
    void lock() noexcept {
        while (held_.exchange(true, std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

// The framebuffer and its one full-screen graphics window.
class Display {
  public:
    Display(uint32_t width_px, uint32_t height_px);

    uint32_t width_px() const { return width_px_; }
    uint32_t height_px() const { return height_px_; }
    bool has_framebuffer() const { return width_px_ > 0 && height_px_ > 0; }

    // The window's handle, or INVALID_HANDLE_VALUE when there is no framebuffer or the
    // full-screen window exists already.
    TWindowHandle create_window();
    bool valid(TWindowHandle handle) const;

    uint32_t draw_block(TWindowHandle handle, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2,
                        uint32_t colour);
    uint32_t draw_image(TWindowHandle handle, uint32_t x, uint32_t y, const uint32_t* image, uint32_t width,
                        uint32_t height);
    uint32_t move_image(TWindowHandle handle, uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y,
                        uint32_t width, uint32_t height, uint32_t fill_colour);
    uint32_t get_image(TWindowHandle handle, uint32_t x, uint32_t y, uint32_t* buffer, uint32_t width,
                       uint32_t height);
    // drew: set when at least the start of the line was drawn.
    uint32_t draw_text(TWindowHandle handle, const std::string& text, uint32_t x, uint32_t y, bool& drew);
    uint32_t set_backcolor(TWindowHandle handle, uint32_t colour);
    uint32_t clear(TWindowHandle handle);

    uint32_t back_colour() const;
    uint32_t fore_colour() const;

    uint32_t pixel(uint32_t x, uint32_t y) const;
    // The whole framebuffer, width_px x height_px, top row first.
    std::vector<uint32_t> copy() const;
    // Copies the pixels into out under the window's lock when the change count differs from
    // seen, and sets seen to the count the copy shows. False (and no lock taken) when nothing
    // was drawn since.
    bool copy_if_changed(std::vector<uint32_t>& out, uint64_t& seen) const;

    static constexpr TWindowHandle kWindowHandle = 1;
    static constexpr uint32_t kDefaultBackColour = 0xFFFFFFFF;
    static constexpr uint32_t kDefaultForeColour = 0xFF595959;

  private:
    // Row y of the screen. Rows are kept apart in the store: row_slot_[y] says which slot of
    // pitch_ pixels holds row y, so that a move of whole rows up or down can hand the rows on
    // instead of copying their pixels.
    uint32_t* row(uint32_t y) { return store_.data() + static_cast<size_t>(row_slot_[y]) * pitch_; }
    const uint32_t* row(uint32_t y) const {
        return store_.data() + static_cast<size_t>(row_slot_[y]) * pitch_;
    }
    // Where the rows lie, read once per operation: a pixel store may alias the row table, so
    // the compiler would load the members again after every store.
    struct Rows {
        uint32_t* store;
        const uint32_t* slots;
        size_t pitch;
        uint64_t* fills;
        uint32_t* operator()(uint64_t y) const { return store + static_cast<size_t>(slots[y]) * pitch; }
        // What slot_fill_ knows of row y's slot.
        uint64_t& fill(uint64_t y) const { return fills[slots[y]]; }
    };
    Rows row_table() { return Rows{store_.data(), row_slot_.data(), pitch_, slot_fill_.data()}; }
    // Marks rows [top, bottom) as drawn on in part.
    void mark_mixed(uint64_t top, uint64_t bottom);
    void copy_rows_into(uint32_t* out) const;
    void fill_all(uint32_t colour);
    void fill_rows(uint64_t top, uint64_t bottom, uint64_t x, uint64_t columns, uint32_t colour);
    void fill_uncovered(uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y, uint32_t columns,
                        uint32_t rows, uint32_t colour);
    void copy_rows(uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y, uint32_t columns,
                   uint32_t rows);
    bool hand_on_rows(uint32_t x, uint32_t src_y, uint32_t dst_y, uint32_t columns, uint32_t rows,
                      uint32_t fill_colour);
    // Called under lock_ by every operation that changed pixels (so only one thread at a time
    // writes the count): the count lets the viewer skip its copy while nothing was drawn.
    void changed() {
        changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    const uint32_t width_px_;
    const uint32_t height_px_;
    const uint32_t pitch_; // pixels from one slot of the store to the next
    mutable WindowLock lock_;
    std::vector<uint32_t> store_;
    std::vector<uint32_t> row_slot_;
    std::vector<uint32_t> beside_; // the pixels left and right of a move, kept while its rows are handed on
    // For each slot, the colour every pixel of it has, or kMixed. A long fill that finds its row
    // all of its colour already writes nothing: a scroll's fills meet such rows again and again.
    static constexpr uint64_t kMixed = ~uint64_t{0};
    std::vector<uint64_t> slot_fill_;
    bool window_created_ = false;
    uint32_t back_colour_ = kDefaultBackColour;
    uint32_t fore_colour_ = kDefaultForeColour;
    std::atomic<uint64_t> changes_{0};
};

// The console's key queue; the shared pin bank's key ring is a further source.
class KeyQueue {
  public:
    explicit KeyQueue(PinBank* ring) : ring_(ring) {}
    void push(uint8_t key);
    bool pressed();
    // Blocks until a key is there; throws Shutdown once the board is stopped.
    uint8_t read(const Board& board);
    // Wakes every waiting reader (the board stops).
    void wake();

  private:
    void drain_ring_locked();
    PinBank* const ring_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<uint8_t> keys_;
};

// Drive C: on a host folder.
class Drive {
  public:
    explicit Drive(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

struct Board::Impl {
    explicit Impl(const BoardOptions& options);

    // Board time since the board was made.
    int64_t board_time_ns() const;
    uint64_t next_seq() { return seq.fetch_add(1, std::memory_order_relaxed); }

    // The handler for errors that nobody caught: stderr, the failure kept, the board stopped.
    void unhandled(Board& board, const std::string& what);

    // Runs fn as a thread of the board: Shutdown ends it quietly, any other error goes to
    // the handler.
    void run_guarded(Board& board, const std::function<void()>& fn);

    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<uint64_t> seq{0};
    std::atomic<int64_t> clock_offset{0}; // 100-ns units added to the running count

    std::unique_ptr<PinBank> pins;
    std::unique_ptr<Display> display;
    std::unique_ptr<KeyQueue> keys;
    std::unique_ptr<Drive> drive;

    // Stop signalling for sleeps and halts.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;

    // Records: sleeps and drawn texts only while BoardOptions::keep_records is set, pin
    // events only while BoardOptions::log_pins is set, held threads only while
    // BoardOptions::hold_threads is set; the program's board sets none of them.
    mutable std::mutex records_mutex;
    std::vector<SleepRecord> sleeps;
    std::vector<PinEvent> pin_events;
    std::vector<DrawnText> drawn_texts;
    std::vector<HeldThread> held_threads;
    std::function<void(uint32_t)> sleep_hook;
    std::optional<std::string> failure;

    // Threads.
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    std::thread main_thread;
    std::atomic<bool> main_running{false};
    std::atomic<uint32_t> next_thread_id{1};

    // File fault injection.
    std::mutex faults_mutex;
    FileFaults faults;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t creates = 0;
    uint64_t bytes_written = 0;
    uint64_t folder_flushes = 0;
    uint64_t file_syncs = 0;   // files flushed to the card (fsync), counted since the start
    uint64_t folder_syncs = 0; // folders flushed to the card
    uint64_t card_syncs = 0;   // whole cards flushed at once for a batch of saves (syncfs)
};

// The current board (one at a time).
extern std::atomic<Board*> g_current_board;

inline Board& board_for_call() {
    return Board::current();
}

} // namespace platform
