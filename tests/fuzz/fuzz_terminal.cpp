// Fuzz target: any byte stream through the terminal's character writer.
#include "fuzz/terminal_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One system per process: made at the first input, stopped when the process ends.
    static fuzzing::TerminalHarness harness;
    fuzzing::abort_on(harness.run(std::span<const uint8_t>(data, size)));
    return 0;
}
