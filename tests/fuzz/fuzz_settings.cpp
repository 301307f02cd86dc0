// Fuzz target: any content of the two settings files through start-up's reading of them.
#include "fuzz/settings_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One system per process: made at the first input, stopped when the process ends.
    static fuzzing::SettingsHarness harness;
    fuzzing::abort_on(harness.run(std::span<const uint8_t>(data, size)));
    return 0;
}
