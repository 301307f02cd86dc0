// Fuzz target: any directory and block contents through the export to the host folder.
#include "fuzz/export_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One system per process: made at the first input, stopped when the process ends.
    static fuzzing::ExportHarness harness;
    fuzzing::abort_on(harness.run(std::span<const uint8_t>(data, size)));
    return 0;
}
