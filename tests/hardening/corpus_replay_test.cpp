// Every input of the fuzzers' corpora (the seeds and each input a fuzzer once found a fault
// with) replayed through the same checks, so that a fault found once stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/export_harness.h"
#include "fuzz/link_harness.h"
#include "fuzz/settings_harness.h"
#include "fuzz/terminal_harness.h"

namespace {

std::vector<std::filesystem::path> corpus(const std::string& target) {
    const std::filesystem::path folder =
        std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/fuzz/corpus" / target;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <typename Harness> void replay(const std::string& target) {
    const auto files = corpus(target);
    ASSERT_FALSE(files.empty()) << "no corpus for " << target;
    Harness harness;
    for (const auto& file : files) {
        const std::vector<uint8_t> input = bytes_of(file);
        EXPECT_EQ(harness.run(input), std::nullopt) << file.filename();
    }
}

TEST(CorpusReplay, Terminal) {
    replay<fuzzing::TerminalHarness>("terminal");
}

TEST(CorpusReplay, Export) {
    replay<fuzzing::ExportHarness>("export");
}

TEST(CorpusReplay, Link) {
    replay<fuzzing::LinkHarness>("link");
}

TEST(CorpusReplay, Settings) {
    replay<fuzzing::SettingsHarness>("settings");
}

} // namespace
