// The drive's peak heap use: a start with one 7 MiB host file (the sector service builds the
// drive and imports C:\DRIVE) and an F2 after it (the export finds the file equal, so it holds
// the assembled file and the loaded host file at once). Its limit is the 8 MB image plus twice
// the file. This program replaces the global operator new and delete to count the bytes in
// use; the peak is taken above what was in use when the start began, and printed with what
// the drive still holds after F2 beside its image (the drive object with its block map, and the
// lists the export keeps until the next one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "drive/gethix.h"
#include "drive/modul_image.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace {

std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

// Each block carries its size and the address malloc gave in the 16 bytes before it.
struct Header {
    size_t size;
    void* raw;
};
constexpr size_t kHeaderBytes = 16;
static_assert(sizeof(Header) <= kHeaderBytes);

void* counted_new(size_t size, size_t alignment) {
    const size_t offset = alignment > kHeaderBytes ? alignment : kHeaderBytes;
    void* raw = alignment > kHeaderBytes
                    ? std::aligned_alloc(alignment, (size + offset + alignment - 1) / alignment * alignment)
                    : std::malloc(size + offset);
    if (raw == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(raw) + offset;
    *reinterpret_cast<Header*>(block - kHeaderBytes) = Header{size, raw};
    const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void counted_delete(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    const Header header = *reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeaderBytes);
    g_in_use.fetch_sub(static_cast<int64_t>(header.size));
    std::free(header.raw);
}

void* counted_new_or_throw(size_t size, size_t alignment) {
    void* block = counted_new(size, alignment);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

void* operator new(size_t size) {
    return counted_new_or_throw(size, 0);
}
void* operator new[](size_t size) {
    return counted_new_or_throw(size, 0);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return counted_new_or_throw(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return counted_new_or_throw(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return counted_new(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return counted_new(size, 0);
}
void operator delete(void* block) noexcept {
    counted_delete(block);
}
void operator delete[](void* block) noexcept {
    counted_delete(block);
}
void operator delete(void* block, size_t) noexcept {
    counted_delete(block);
}
void operator delete[](void* block, size_t) noexcept {
    counted_delete(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    counted_delete(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    counted_delete(block);
}
void operator delete(void* block, size_t, std::align_val_t) noexcept {
    counted_delete(block);
}
void operator delete[](void* block, size_t, std::align_val_t) noexcept {
    counted_delete(block);
}

namespace {

constexpr int64_t kImageBytes = 8388608;
constexpr int64_t kFileBytes = 7 * 1024 * 1024;

void BM_DrivePeakHeapStartAndF2With7MiBFile(benchmark::State& state) {
    test::TestBoardOptions options = test::default_options();
    options.with_font = false;
    options.with_drive_folder = true;
    int64_t peak_above_start = 0;
    int64_t held_after_f2 = 0; // what the drive keeps from then on: the image, its object and lists
    for (auto _ : state) {
        state.PauseTiming();
        test::SystemUnderTest board(options);
        {
            std::string content(static_cast<size_t>(kFileBytes), '\0');
            for (size_t k = 0; k < content.size(); ++k) {
                content[k] = static_cast<char>((k * 7 + k / 128 * 13) & 0xFF);
            }
            std::ofstream(board.sd() / "DRIVE" / "big.bin", std::ios::binary) << content;
        }
        GRAPHICS_CREATE();
        state.ResumeTiming();

        const int64_t at_start = g_in_use.load();
        g_peak.store(at_start);
        mod_image = std::make_unique<Tmod_image>(); // start: the drive and its import
        mod_image->SAVE_FILES();                    // F2
        peak_above_start = std::max(peak_above_start, g_peak.load() - at_start);
        held_after_f2 = g_in_use.load() - at_start;

        state.PauseTiming();
        if (GETHIX_DRIVE == nullptr || GETHIX_DRIVE->CPM_DIR_LIST.size() != 1 ||
            std::filesystem::file_size(board.sd() / "DRIVE" / "big.bin") !=
                static_cast<uintmax_t>(kFileBytes)) {
            state.SkipWithError("the drive did not import and export the file");
        }
        state.ResumeTiming();
    }
    const int64_t limit = kImageBytes + 2 * kFileBytes;
    state.counters["peak_bytes"] = static_cast<double>(peak_above_start);
    state.counters["limit_bytes"] = static_cast<double>(limit);
    state.counters["peak_per_limit"] = static_cast<double>(peak_above_start) / static_cast<double>(limit);
    state.counters["held_after_f2_bytes"] = static_cast<double>(held_after_f2);
    // The drive object (with its block map) and the lists the export keeps after F2 are the
    // part of what the drive holds beyond its image.
    state.SetLabel("peak " + std::to_string(peak_above_start) + " bytes, limit " + std::to_string(limit) +
                   " bytes (image + 2 x file); the drive holds " +
                   std::to_string(held_after_f2 - kImageBytes) + " bytes beside its image after F2");
}
BENCHMARK(BM_DrivePeakHeapStartAndF2With7MiBFile)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
