// Bytes per second across the simulated link: the computer's side (LinkPeer) against a Pi
// that echoes every byte, written with the platform's GPIO calls as the board's main thread.
#include <benchmark/benchmark.h>

#include "platform/link_peer.h"
#include "support/test_board.h"

namespace {

void BM_LinkEcho(benchmark::State& state) {
    test::TestBoard tb;
    platform::LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(10000));
    tb.board().run_main(test::pi::echo_forever);
    uint8_t value = 0;
    for (auto _ : state) {
        peer.send_byte(value);
        benchmark::DoNotOptimize(peer.receive_byte());
        ++value;
    }
    tb.board().stop();
    tb.board().join_main();
    // Each iteration carries one byte each way.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_LinkEcho)->UseRealTime();

void BM_LinkSectorRead(benchmark::State& state) {
    test::TestBoard tb;
    platform::LinkPeer peer(tb.board().pins(), std::chrono::milliseconds(10000));
    // A Pi that answers every byte it receives with 128 bytes, like a sector read.
    tb.board().run_main([] {
        for (;;) {
            test::pi::receive_byte();
            for (int i = 0; i < 128; ++i) {
                test::pi::send_byte(static_cast<uint8_t>(i));
            }
        }
    });
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer.read_sector());
    }
    tb.board().stop();
    tb.board().join_main();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 129);
}
BENCHMARK(BM_LinkSectorRead)->UseRealTime();

} // namespace
