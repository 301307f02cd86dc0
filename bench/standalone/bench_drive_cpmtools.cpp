// The drive beside an independent CP/M file system, Debian's cpmtools: the import of a host
// folder that fills the whole data area, and the export of a full drive (every file new, and
// every file equal), each timed in the same run as cpmcp copying the same files into and out
// of an image with the project's diskdef. Each benchmark's time is the system's own; its
// counters give the median of the system's runs, the median of the cpmcp runs and their ratio.
//
// Two folders, each exactly the data area (2044 blocks): four files of 511 blocks, and 511
// files of 16 KB. Every host name is in lower case, so that each one is found by the
// case-blind match. cpmcp runs as a child process on an image that mkfs.cpm made from a file
// of 0xE5 (the making is not timed), with "-T raw,pcw180" (see the drive's cpmtools tests).
// scripts/bench-cpmtools runs this program and prints the ratios against the goals.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/gethix.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBlockBytes = 4096;
constexpr int64_t kDataBytes = 2044 * kBlockBytes; // the whole data area
constexpr int64_t kImageBytes = 8388608;
constexpr int kCpmcpRuns = 3;

const fs::path kDiskdefDir = fs::path(VANTREL_SOURCE_DIR) / "tests/fixtures/drive";

struct Shape {
    const char* label;
    int files;
};
constexpr Shape kShapes[] = {{"4 files of 2 MB", 4}, {"511 files of 16 KB", 511}};

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Runs a program (found on PATH) with its output discarded; true when it exits with 0. cpmtools
// reads the diskdefs file from its working directory, the program's own (see main below).
bool run_tool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times one cpmcp run; negative when it failed.
double time_cpmcp(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"cpmcp", "-f", "vantrel-8mb", "-T", "raw,pcw180"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Clock::time_point start = Clock::now();
    const bool ok = run_tool(command);
    const double elapsed = milliseconds(Clock::now() - start);
    return ok ? elapsed : -1.0;
}

void write_bytes(const fs::path& path, const std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
}

// A blank image made by mkfs.cpm.
bool make_cpm_image(const fs::path& image) {
    write_bytes(image, std::string(static_cast<size_t>(kImageBytes), '\xE5'));
    return run_tool({"mkfs.cpm", "-f", "vantrel-8mb", image.string()});
}

void clear_folder(const fs::path& folder) {
    for (const auto& item : fs::directory_iterator(folder)) {
        fs::remove_all(item.path());
    }
}

// One board with C:\DRIVE filled in the given shape, a scratch folder for cpmtools, and the
// medians both sides report.
class Bench {
  public:
    explicit Bench(const Shape& shape)
        : board_(options()), scratch_(test::make_temp_dir("vantrel-bench-cpmtools")) {
        GRAPHICS_CREATE();
        const int64_t file_bytes = kDataBytes / shape.files;
        for (int i = 0; i < shape.files; ++i) {
            std::string content(static_cast<size_t>(file_bytes), '\0');
            for (size_t k = 0; k < content.size(); ++k) {
                content[k] = static_cast<char>((k * 7 + k / 128 * 13 + static_cast<size_t>(i) * 31) & 0xFF);
            }
            char name[32];
            std::snprintf(name, sizeof name, shape.files < 10 ? "file%d.bin" : "f%03d.dat", i);
            write_bytes(host_dir() / name, content);
            sources_.push_back((host_dir() / name).string());
        }
        fs::create_directories(out_dir());
    }
    ~Bench() {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    fs::path host_dir() const { return board_.sd() / "DRIVE"; }
    fs::path image() const { return scratch_ / "cpmtools.img"; }
    fs::path out_dir() const { return scratch_ / "out"; }
    const std::vector<std::string>& sources() const { return sources_; }

    static std::unique_ptr<Tgethix> imported_drive() {
        auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
        drive->LOAD_DPB_FORMATE_8MB();
        drive->IMPORT_FILES_TO_IMAGE();
        return drive;
    }

    // cpmcp copying every host file into a blank image: one run, timed.
    double cpmcp_fill_image() {
        if (!make_cpm_image(image())) {
            return -1.0;
        }
        std::vector<std::string> arguments = {image().string()};
        arguments.insert(arguments.end(), sources_.begin(), sources_.end());
        arguments.push_back("0:");
        return time_cpmcp(arguments);
    }

    double cpmcp_import() {
        std::vector<double> runs;
        for (int run = 0; run < kCpmcpRuns; ++run) {
            runs.push_back(cpmcp_fill_image());
            if (runs.back() < 0) {
                return -1.0;
            }
        }
        return median(runs);
    }

    // cpmcp copying every file of the full image out, into an empty folder or over the same
    // files.
    double cpmcp_export(bool into_empty_folder) {
        if (cpmcp_fill_image() < 0) {
            return -1.0;
        }
        const std::vector<std::string> arguments = {image().string(), "0:*", out_dir().string() + "/"};
        clear_folder(out_dir());
        if (!into_empty_folder && time_cpmcp(arguments) < 0) {
            return -1.0; // the files to copy over
        }
        std::vector<double> runs;
        for (int run = 0; run < kCpmcpRuns; ++run) {
            if (into_empty_folder) {
                clear_folder(out_dir());
            }
            runs.push_back(time_cpmcp(arguments));
            if (runs.back() < 0) {
                return -1.0;
            }
        }
        return median(runs);
    }

  private:
    static test::TestBoardOptions options() {
        test::TestBoardOptions o = test::default_options();
        o.board.flush_to_card = true; // the export's whole cost, its flushes to the card included
        o.with_font = false;
        o.with_drive_folder = true;
        return o;
    }

    test::SystemUnderTest board_;
    fs::path scratch_;
    std::vector<std::string> sources_;
};

void report(benchmark::State& state, const std::vector<double>& own_runs, double cpmcp_ms) {
    if (cpmcp_ms < 0) {
        state.SkipWithError("cpmtools (cpmcp, mkfs.cpm) is missing or failed");
        return;
    }
    const double own_ms = median(own_runs);
    state.counters["vantrel_ms"] = own_ms;
    state.counters["cpmcp_ms"] = cpmcp_ms;
    state.counters["ratio"] = own_ms > 0 ? cpmcp_ms / own_ms : 0.0;
    state.SetBytesProcessed(state.iterations() * kDataBytes);
    state.SetLabel(kShapes[state.range(0)].label);
}

void BM_ImportAgainstCpmcp(benchmark::State& state) {
    Bench bench(kShapes[state.range(0)]);
    const double cpmcp_ms = bench.cpmcp_import();
    std::vector<double> own_runs;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        auto drive = Bench::imported_drive();
        const Clock::duration elapsed = Clock::now() - start;
        benchmark::DoNotOptimize(drive->IMG_FILE->Memory());
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        own_runs.push_back(milliseconds(elapsed));
        drive.reset();
    }
    report(state, own_runs, cpmcp_ms);
}
BENCHMARK(BM_ImportAgainstCpmcp)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ExportAllNewAgainstCpmcp(benchmark::State& state) {
    Bench bench(kShapes[state.range(0)]);
    const double cpmcp_ms = bench.cpmcp_export(true);
    auto drive = Bench::imported_drive();
    std::vector<double> own_runs;
    for (auto _ : state) {
        clear_folder(bench.host_dir());
        const Clock::time_point start = Clock::now();
        drive->EXPORT_FILES_FROM_IMAGE();
        const Clock::duration elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        own_runs.push_back(milliseconds(elapsed));
    }
    if (drive->CPM_DIR_LIST.size() != bench.sources().size()) {
        state.SkipWithError("the export did not name every file");
    }
    report(state, own_runs, cpmcp_ms);
}
BENCHMARK(BM_ExportAllNewAgainstCpmcp)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The host folder holds every file as the drive does (under its name in lower case): the
// export loads and compares each and writes none.
void BM_ExportAllEqualAgainstCpmcp(benchmark::State& state) {
    Bench bench(kShapes[state.range(0)]);
    const double cpmcp_ms = bench.cpmcp_export(false);
    auto drive = Bench::imported_drive();
    std::vector<double> own_runs;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        drive->EXPORT_FILES_FROM_IMAGE();
        const Clock::duration elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        own_runs.push_back(milliseconds(elapsed));
    }
    if (static_cast<size_t>(std::distance(fs::directory_iterator(bench.host_dir()),
                                          fs::directory_iterator())) != bench.sources().size()) {
        state.SkipWithError("the export wrote files beside the equal ones");
    }
    report(state, own_runs, cpmcp_ms);
}
BENCHMARK(BM_ExportAllEqualAgainstCpmcp)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    // cpmtools finds the project's diskdef in its working directory.
    if (::chdir(kDiskdefDir.c_str()) != 0) {
        std::perror(kDiskdefDir.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
