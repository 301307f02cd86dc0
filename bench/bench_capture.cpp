// Screen capture at 1920 x 1080: captures per second, and the allocations of one capture.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "capture/RGraphics.h"
#include "capture/screenshot.h"
#include "platform/display.h"
#include "support/system_under_test.h"

namespace {

// Allocation counts of the running capture (only while counting is switched on).
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> large_allocations{0}; // 1 MB and more: the pixel store and the file buffer
std::atomic<uint64_t> allocated_bytes{0};

constexpr size_t kLarge = 1 << 20;

void* counted_allocation(size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        allocated_bytes.fetch_add(size, std::memory_order_relaxed);
        if (size >= kLarge) {
            large_allocations.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t size) {
    return counted_allocation(size);
}
void* operator new[](size_t size) {
    return counted_allocation(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
    std::free(block);
}

namespace {

test::TestBoardOptions full_hd() {
    auto options = test::default_options();
    options.with_font = false;
    options.board.fb_width_px = 1920;
    options.board.fb_height_px = 1080;
    return options;
}

// The whole F1 capture: window read, BMP assembly and the save to the card.
void BM_ScreenshotFullHd(benchmark::State& state) {
    test::SystemUnderTest board(full_hd()); // the numbering starts anew when it goes
    const TWindowHandle window = GraphicsWindowCreate(ConsoleDeviceGetDefault(), CONSOLE_POSITION_FULLSCREEN);
    GraphicsWindowDrawBlock(window, 0, 0, 959, 539, 0xFFFF0000);
    GraphicsWindowDrawBlock(window, 960, 540, 1919, 1079, 0xFF0000FF);

    uint64_t captures = 0;
    for (auto _ : state) {
        SCREENSHOT_INIT(); // one file, rewritten each time
        allocations = 0;
        large_allocations = 0;
        allocated_bytes = 0;
        counting = true;
        MAKE_SCREENSHOT(window);
        counting = false;
        ++captures;
    }
    state.counters["captures_per_s"] =
        benchmark::Counter(static_cast<double>(captures), benchmark::Counter::kIsRate);
    state.counters["allocs_per_capture"] = static_cast<double>(allocations.load());
    state.counters["large_allocs_per_capture"] = static_cast<double>(large_allocations.load());
    state.counters["MB_allocated_per_capture"] = static_cast<double>(allocated_bytes.load()) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(captures) * 6220854);
}
BENCHMARK(BM_ScreenshotFullHd)->Unit(benchmark::kMillisecond);

// The BMP writer alone, into memory and onto the card, without the window read.
void BM_BitmapSaveFullHd(benchmark::State& state) {
    test::TestBoard board(full_hd());
    TBitmap bitmap;
    bitmap.SETWIDTH(1920);
    bitmap.SETHEIGHT(1080);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bitmap.SAVETOFILE("C:\\BENCH.BMP"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 6220854);
}
BENCHMARK(BM_BitmapSaveFullHd)->Unit(benchmark::kMillisecond);

} // namespace
