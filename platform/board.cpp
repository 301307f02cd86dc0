// The simulated board: its life, its threads, its records, and the thread and clock
// services of the platform.
#include "platform/board.h"

#include <iostream>
#include <stdexcept>

#include "platform/board_impl.h"
#include "platform/notices.h"
#include "platform/threads.h"

namespace platform {

// The current board, or null when none. The constructor sets it only from null, and the destructor
// clears it only while it still points at that board.
std::atomic<Board*> g_current_board{nullptr};

// An empty gpio_shm gives a pin bank of this process. Otherwise the named shared object is opened,
// and only then does the key queue get that bank as a further key source; with nullptr it holds
// only pushed keys.
Board::Impl::Impl(const BoardOptions& options) {
    if (options.gpio_shm.empty()) {
        pins = PinBank::create_in_process();
    } else {
        pins = PinBank::open_shared(options.gpio_shm, true);
    }
    display = std::make_unique<Display>(options.fb_width_px, options.fb_height_px);
    keys = std::make_unique<KeyQueue>(options.gpio_shm.empty() ? nullptr : pins.get());
    drive = std::make_unique<Drive>(options.sd_dir);
}

// Taken from the steady clock, so it never runs backwards when the host clock is set.
int64_t Board::Impl::board_time_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Only the first failure is kept; later ones reach stderr only. The records lock is given back
// before stop(), which takes stop_mutex and wakes the key readers.
void Board::Impl::unhandled(Board& board, const std::string& what) {
    std::cerr << "vantrel: unhandled error: " << what << std::endl;
    {
        std::lock_guard lock(records_mutex);
        if (!failure) {
            failure = what;
        }
    }
    board.stop();
}

void Board::Impl::run_guarded(Board& board, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Shutdown&) {
        // The board stopped: the thread unwinds quietly.
    } catch (const std::exception& error) {
        unhandled(board, error.what());
    } catch (...) {
        unhandled(board, "unknown error");
    }
}

// options_ is declared before impl_, so it is filled from the moved options before Impl reads it.
// When another board is current, the throw destroys the new impl_ again and leaves g_current_board
// as it was.
Board::Board(BoardOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
    Board* expected = nullptr;
    if (!g_current_board.compare_exchange_strong(expected, this)) {
        throw std::logic_error("another board is still current");
    }
}

// stop() comes first, so that threads blocked in sleeps, halts or key reads throw Shutdown and can
// be joined. The thread list is taken out under the lock and joined outside it, so a thread still
// inside BeginThread is not blocked by the join.
Board::~Board() {
    stop();
    join_main();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->threads_mutex);
        threads.swap(impl_->threads);
    }
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Clears the current board only if it is still this one.
    Board* expected = this;
    g_current_board.compare_exchange_strong(expected, nullptr);
}

Board& Board::current() {
    Board* board = g_current_board.load(std::memory_order_acquire);
    if (board == nullptr) {
        throw std::logic_error("no current board");
    }
    return *board;
}

Board* Board::current_or_null() noexcept {
    return g_current_board.load(std::memory_order_acquire);
}

// After join_main has taken the old thread out, main_thread is no longer joinable, so a new main
// thread may be started. main_running is set before the thread exists, so a caller sees true as
// soon as run_main returns.
void Board::run_main(std::function<void()> fn) {
    std::lock_guard lock(impl_->threads_mutex);
    if (impl_->main_thread.joinable()) {
        throw std::logic_error("the board's main thread was started already");
    }
    impl_->main_running = true;
    impl_->main_thread = std::thread([this, fn = std::move(fn)] {
        impl_->run_guarded(*this, fn);
        impl_->main_running = false;
    });
}

// The thread is swapped out under the lock and joined outside it. A second caller finds nothing
// and returns at once.
void Board::join_main() {
    std::thread main;
    {
        std::lock_guard lock(impl_->threads_mutex);
        main.swap(impl_->main_thread);
    }
    if (main.joinable()) {
        main.join();
    }
}

std::optional<std::string> Board::main_failure() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->failure;
}

bool Board::main_running() const {
    return impl_->main_running.load();
}

// The flag is stored under stop_mutex, so a sleeper between its predicate check and its wait
// cannot miss the notify.
void Board::stop() {
    {
        std::lock_guard lock(impl_->stop_mutex);
        stopped_.store(true);
    }
    impl_->stop_cv.notify_all();
    impl_->keys->wake();
}

// Polls every 1 ms. pred is checked before the deadline, so a timeout of 0 still checks it once.
bool Board::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

PinBank& Board::pins() {
    return *impl_->pins;
}
Display& Board::display() {
    return *impl_->display;
}
KeyQueue& Board::keys() {
    return *impl_->keys;
}
Drive& Board::drive() {
    return *impl_->drive;
}

void Board::inject_key(uint8_t key) {
    impl_->keys->push(key);
}

void Board::inject_keys(std::span<const uint8_t> keys) {
    for (uint8_t key : keys) {
        impl_->keys->push(key);
    }
}

// For example, code 0x3B queues 0x00 and then 0x3B.
void Board::inject_extended_key(uint8_t code) {
    impl_->keys->push(0);
    impl_->keys->push(code);
}

BoardOptions program_board_options() {
    BoardOptions options;
    options.keep_records = false;
    options.log_pins = false;
    options.hold_threads = false;
    options.log_to_stderr = true;
    return options;
}

namespace {
void require_records(const BoardOptions& options) {
    if (!options.keep_records) {
        throw std::logic_error("this board keeps no records (BoardOptions::keep_records)");
    }
}
} // namespace

std::vector<SleepRecord> Board::sleeps() const {
    require_records(options_);
    std::lock_guard lock(impl_->records_mutex);
    return impl_->sleeps;
}

// Unlike sleeps(), this does not throw. It gives an empty list when log_pins is off.
std::vector<PinEvent> Board::pin_events() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->pin_events;
}

void Board::clear_records() {
    std::lock_guard lock(impl_->records_mutex);
    impl_->sleeps.clear();
    impl_->pin_events.clear();
    impl_->drawn_texts.clear();
}

std::vector<HeldThread> Board::held_threads() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->held_threads;
}

std::vector<DrawnText> Board::drawn_texts() const {
    require_records(options_);
    std::lock_guard lock(impl_->records_mutex);
    return impl_->drawn_texts;
}

size_t Board::record_count() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->sleeps.size() + impl_->pin_events.size() + impl_->drawn_texts.size() +
           impl_->held_threads.size();
}

void Board::set_sleep_hook(std::function<void(uint32_t delay_ms)> hook) {
    std::lock_guard lock(impl_->records_mutex);
    impl_->sleep_hook = std::move(hook);
}

uint32_t Board::fb_width_px() const {
    return impl_->display->width_px();
}
uint32_t Board::fb_height_px() const {
    return impl_->display->height_px();
}
uint32_t Board::pixel(uint32_t x, uint32_t y) const {
    return impl_->display->pixel(x, y);
}
std::vector<uint32_t> Board::framebuffer_copy() const {
    return impl_->display->copy();
}

// The operation counters restart, so fail_nth counts from the moment of arming. The flush counts
// are kept, since they count from the board's start.
void Board::set_file_faults(const FileFaults& faults) {
    std::lock_guard lock(impl_->faults_mutex);
    impl_->faults = faults;
    impl_->reads = 0;
    impl_->writes = 0;
    impl_->creates = 0;
    impl_->bytes_written = 0;
    impl_->folder_flushes = 0;
}

void Board::clear_file_faults() {
    set_file_faults(FileFaults{});
}

FileSyncs Board::file_syncs() const {
    std::lock_guard lock(impl_->faults_mutex);
    return FileSyncs{impl_->file_syncs, impl_->folder_syncs, impl_->card_syncs};
}

void check_running() {
    if (Board::current().stopped()) {
        throw Shutdown{};
    }
}

} // namespace platform

using platform::Board;

// An ID is given even to a held thread; IDs run 1, 2, 3 and so on. The thread holds board and impl
// by reference, which the board's destructor keeps valid by joining it first. stack_size is
// ignored.
TThreadID BeginThread(TThreadStart fn, void* parameter, TThreadID& thread_id, uint32_t /*stack_size*/) {
    Board& board = Board::current();
    Board::Impl& impl = board.impl();
    thread_id = impl.next_thread_id.fetch_add(1);
    if (board.options().hold_threads) {
        std::lock_guard lock(impl.records_mutex);
        impl.held_threads.push_back(platform::HeldThread{fn, parameter});
        return thread_id;
    }
    std::lock_guard lock(impl.threads_mutex);
    impl.threads.emplace_back(
        [&board, &impl, fn, parameter] { impl.run_guarded(board, [fn, parameter] { fn(parameter); }); });
    return thread_id;
}

// A sleep on a stopped board throws before it is recorded.
void ThreadSleep(uint32_t delay_ms) {
    Board& board = Board::current();
    Board::Impl& impl = board.impl();
    if (board.stopped()) {
        throw platform::Shutdown{};
    }
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard lock(impl.records_mutex);
        if (board.options().keep_records) {
            impl.sleeps.push_back(
                platform::SleepRecord{std::this_thread::get_id(), delay_ms, impl.next_seq()});
        }
        // The hook is copied under the lock and called outside it, so it may call set_sleep_hook
        // or throw Shutdown without deadlock.
        hook = impl.sleep_hook;
    }
    if (hook) {
        hook(delay_ms);
    }
    // For example, 100 ms at scale 0.5 waits 50 ms, cut short by stop(). With a scale of 0 or a
    // delay of 0 there is no wait, but the stop check below still runs.
    const double scale = board.options().sleep_scale;
    if (scale > 0.0 && delay_ms > 0) {
        const auto duration = std::chrono::duration<double, std::milli>(delay_ms * scale);
        std::unique_lock lock(impl.stop_mutex);
        impl.stop_cv.wait_for(lock, duration, [&board] { return board.stopped(); });
    }
    if (board.stopped()) {
        throw platform::Shutdown{};
    }
}

// The exit code is ignored. The thread waits until the board stops and then unwinds with Shutdown,
// so this never returns.
void ThreadHalt(uint32_t /*exit_code*/) {
    Board& board = Board::current();
    Board::Impl& impl = board.impl();
    platform::notify(platform::Notice::MainThreadHalted);
    {
        std::unique_lock lock(impl.stop_mutex);
        impl.stop_cv.wait(lock, [&board] { return board.stopped(); });
    }
    throw platform::Shutdown{};
}

namespace {
// The board's running count in 100-ns units.
int64_t running_count(const Board::Impl& impl) {
    // For example, 1500 ns gives 15.
    return impl.board_time_ns() / 100;
}
} // namespace

// The offset is kept at 0 or above. Setting 5000 while the running count is 1000 gives an offset
// of 4000, and ClockGetTime then reads 5000 and keeps advancing from there. Setting 500 gives an
// offset of 0, so the clock reads the running count. The rtc flag is ignored and the result is
// always true.
bool ClockSetTime(int64_t time, bool /*rtc*/) {
    Board::Impl& impl = Board::current().impl();
    const int64_t running = running_count(impl);
    impl.clock_offset.store(time < running ? 0 : time - running);
    return true;
}

int64_t ClockGetTime() {
    Board::Impl& impl = Board::current().impl();
    return running_count(impl) + impl.clock_offset.load();
}
