// Commands over the simulated link: the system's polling loop runs as the board's main
// thread with the real terminal, drive and link objects; the benchmark's thread plays the
// CP/M computer. Both sides spin on the shared pin bank, so these figures measure the
// handshake and the command server, not a real computer's pace.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "link/modul_quarn.h"
#include "platform/link_peer.h"
#include "support/system_under_test.h"

namespace {

// The system's modules on a fresh board, the polling loop running, and the computer's side.
class RunningLink {
  public:
    RunningLink() : test_board_(options()) {
        test::create_system_modules();
        peer_ = std::make_unique<platform::LinkPeer>(test_board_.board().pins(),
                                                     std::chrono::milliseconds(10000));
        test_board_.board().run_main([] { mod_quarn->QUARN_ABFRAGE_SCHLEIFE(); });
    }
    ~RunningLink() { peer_.reset(); }

    platform::LinkPeer& peer() { return *peer_; }

  private:
    static test::TestBoardOptions options() {
        test::TestBoardOptions options = test::default_options();
        options.with_drive_folder = true;
        return options;
    }
    test::SystemUnderTest test_board_;
    std::unique_ptr<platform::LinkPeer> peer_;
};

void BM_WhoAmIRoundTrip(benchmark::State& state) {
    RunningLink link;
    for (auto _ : state) {
        benchmark::DoNotOptimize(link.peer().who_am_i());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WhoAmIRoundTrip)->UseRealTime();

// RD_SEC of the selected sector: the code and 128 bytes back.
void BM_SectorRead(benchmark::State& state) {
    RunningLink link;
    link.peer().select(5, 258);
    for (auto _ : state) {
        benchmark::DoNotOptimize(link.peer().read_sector());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 128);
}
BENCHMARK(BM_SectorRead)->UseRealTime();

// STD and RD_SEC for each sector in turn, as a computer walks the drive.
void BM_SelectAndReadSector(benchmark::State& state) {
    RunningLink link;
    uint32_t record = 0;
    for (auto _ : state) {
        link.peer().select(static_cast<uint8_t>(record % 128), static_cast<uint16_t>(record / 128));
        benchmark::DoNotOptimize(link.peer().read_sector());
        record = (record + 1) % 65536;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 128);
}
BENCHMARK(BM_SelectAndReadSector)->UseRealTime();

// WR_SEC of the selected sector: the code and 128 bytes to the Pi.
void BM_SectorWrite(benchmark::State& state) {
    RunningLink link;
    link.peer().select(5, 258);
    std::array<uint8_t, 128> data{};
    for (auto _ : state) {
        link.peer().write_sector(data);
        ++data[0];
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 128);
}
BENCHMARK(BM_SectorWrite)->UseRealTime();

} // namespace
