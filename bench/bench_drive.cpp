// The CP/M drive: the import of a host folder that fills the whole data area, the export of a
// full drive (all files new, and all files equal), and sector reads and writes through the
// sector service over the simulated link.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "drive/gethix.h"
#include "drive/modul_image.h"
#include "link/modul_quarn.h"
#include "platform/link_peer.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace {

constexpr int64_t kBlockBytes = 4096;
constexpr int64_t kDataBytes = 2044 * kBlockBytes; // the whole data area

test::TestBoardOptions board_options() {
    test::TestBoardOptions options = test::default_options();
    options.with_font = false;
    options.with_drive_folder = true;
    return options;
}

// Four host files of 511 blocks each: together exactly the data area.
void fill_host_folder(const std::filesystem::path& folder) {
    for (int i = 0; i < 4; ++i) {
        std::string content(static_cast<size_t>(kDataBytes / 4), '\0');
        for (size_t k = 0; k < content.size(); ++k) {
            content[k] = static_cast<char>((k * 7 + i) & 0xFF);
        }
        test::write_file(folder / ("FILE" + std::to_string(i) + ".BIN"), content);
    }
}

std::unique_ptr<Tgethix> imported_drive() {
    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMPORT_FILES_TO_IMAGE();
    return drive;
}

void BM_DriveImportFullDataArea(benchmark::State& state) {
    test::SystemUnderTest board(board_options());
    fill_host_folder(board.sd() / "DRIVE");
    for (auto _ : state) {
        auto drive = imported_drive();
        benchmark::DoNotOptimize(drive->IMG_FILE->Memory());
    }
    state.SetBytesProcessed(state.iterations() * kDataBytes);
}
BENCHMARK(BM_DriveImportFullDataArea)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every file is new: the export assembles and saves 8 MB.
void BM_DriveExportFullDriveAllNew(benchmark::State& state) {
    test::SystemUnderTest board(board_options());
    const std::filesystem::path folder = board.sd() / "DRIVE";
    fill_host_folder(folder);
    auto drive = imported_drive();
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& item : std::filesystem::directory_iterator(folder)) {
            std::filesystem::remove(item.path());
        }
        state.ResumeTiming();
        drive->EXPORT_FILES_FROM_IMAGE();
    }
    int64_t written = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        written += static_cast<int64_t>(item.file_size());
    }
    if (written != kDataBytes) {
        state.SkipWithError("the export did not write the whole drive");
    }
    state.SetBytesProcessed(state.iterations() * kDataBytes);
}
BENCHMARK(BM_DriveExportFullDriveAllNew)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every file is equal to its host file: the export assembles, loads and compares 8 MB.
void BM_DriveExportFullDriveAllEqual(benchmark::State& state) {
    test::SystemUnderTest board(board_options());
    fill_host_folder(board.sd() / "DRIVE");
    auto drive = imported_drive();
    for (auto _ : state) {
        drive->EXPORT_FILES_FROM_IMAGE();
    }
    state.SetBytesProcessed(state.iterations() * kDataBytes);
}
BENCHMARK(BM_DriveExportFullDriveAllEqual)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sector service on the running command server; the benchmark plays the computer.
class ServedDrive {
  public:
    ServedDrive() : board_(board_options()) {
        GRAPHICS_CREATE();
        mod_image = std::make_unique<Tmod_image>();
        mod_quarn = std::make_unique<Tmod_quarn>();
        peer_ = std::make_unique<platform::LinkPeer>(board_.board().pins(), std::chrono::milliseconds(10000));
        board_.board().run_main([] {
            for (;;) {
                mod_quarn->QUARN_SERVER_ABFRAGE();
            }
        });
    }
    ~ServedDrive() { peer_.reset(); }
    platform::LinkPeer& peer() { return *peer_; }

  private:
    test::SystemUnderTest board_; // puts the system's globals back when it goes
    std::unique_ptr<platform::LinkPeer> peer_;
};

// STD and RD_SEC for each sector in turn.
void BM_DriveSectorReadsOverTheLink(benchmark::State& state) {
    ServedDrive served;
    uint32_t record = 0;
    for (auto _ : state) {
        served.peer().select(static_cast<uint8_t>(record % 128), static_cast<uint16_t>(record / 128));
        benchmark::DoNotOptimize(served.peer().read_sector());
        record = (record + 1) % 65536;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 128);
}
BENCHMARK(BM_DriveSectorReadsOverTheLink)->UseRealTime();

// STD and WR_SEC for each sector in turn.
void BM_DriveSectorWritesOverTheLink(benchmark::State& state) {
    ServedDrive served;
    std::array<uint8_t, 128> data{};
    data.fill(0x5A);
    uint32_t record = 0;
    for (auto _ : state) {
        served.peer().select(static_cast<uint8_t>(record % 128), static_cast<uint16_t>(record / 128));
        served.peer().write_sector(data);
        record = (record + 1) % 65536;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 128);
}
BENCHMARK(BM_DriveSectorWritesOverTheLink)->UseRealTime();

} // namespace
