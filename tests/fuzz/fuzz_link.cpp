// Fuzz target: any sequence of commands and payloads from the computer over the link.
#include "fuzz/link_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One system per process: made at the first input, stopped when the process ends.
    static fuzzing::LinkHarness harness;
    fuzzing::abort_on(harness.run(std::span<const uint8_t>(data, size)));
    return 0;
}
