// Bytes per second through the terminal's character writer, headless (viewer:0) and while
// the viewer copies the framebuffer 60 times a second on a thread of its own (viewer:1), as
// the window does, without SDL. The stream is a scrolling listing: 78 characters and CR LF
// per row, so that every row also moves the whole text area up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "link/modul_quarn.h"
#include "platform/viewer.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace {

std::string listing_stream() {
    std::string out;
    for (uint32_t row = 0; row < 48; ++row) {
        for (uint32_t column = 0; column < 78; ++column) {
            out += static_cast<char>(' ' + 1 + (row * 7 + column) % 94);
        }
        out += "\r\n";
    }
    return out;
}

// The viewer's side: a copy of the framebuffer at every tick of 60 Hz when something was
// drawn since the last one.
class ViewerCopies {
  public:
    explicit ViewerCopies(platform::Board& board) : frame_(board), thread_([this] { run(); }) {}
    ~ViewerCopies() {
        stop_ = true;
        thread_.join();
    }
    ViewerCopies(const ViewerCopies&) = delete;
    ViewerCopies& operator=(const ViewerCopies&) = delete;

    uint64_t copies() const { return copies_.load(); }

  private:
    void run() {
        const auto tick = std::chrono::microseconds(1000000 / 60);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            next += tick;
            std::this_thread::sleep_until(next);
            if (frame_.refresh()) {
                copies_.fetch_add(1);
            }
        }
    }

    platform::FrameCopy frame_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> copies_{0};
    std::thread thread_;
};

void BM_WriteCharWithViewer(benchmark::State& state) {
    test::TerminalUnderTest system; // puts the system's globals back when it goes
    if (!system.font_open()) {
        state.SkipWithError("font file missing");
        return;
    }
    const std::string stream = listing_stream();
    std::unique_ptr<ViewerCopies> viewer;
    if (state.range(0) != 0) {
        viewer = std::make_unique<ViewerCopies>(system.board());
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (char ch : stream) {
            mod_conout->WRITE_CHAR(static_cast<uint8_t>(ch));
        }
        benchmark::DoNotOptimize(mod_conout->FORE_COLOR);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    if (viewer) {
        state.counters["copies_per_s"] = static_cast<double>(viewer->copies()) / seconds;
        viewer.reset();
    }
}
BENCHMARK(BM_WriteCharWithViewer)
    ->ArgName("viewer")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

} // namespace
