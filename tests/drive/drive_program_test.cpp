// What the program says on stderr about the host folder at start: a folder that is no folder,
// cannot be listed or is a link off the card, every host file left out, and files whose names
// have blanks at either end, which are imported and not called unreadable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_board.h"
#include "viewer/x_session.h"

namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(VANTREL_BINARY_DIR) / "platform" / "vantrel";
constexpr std::chrono::seconds kGenerous{60};
const std::string kDriveCreated = "mod_image - Create ...";

struct ProgramCase {
    const char* name;
    std::function<void(const fs::path& drive)> host_folder; // makes C:\DRIVE
    std::vector<std::string> lines;                         // whole lines stderr shows, in this order
    std::vector<std::string> absent;                        // texts stderr never shows
};

// The lines of text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The start-up log's lines about the drive: those between the terminal's and the drive's
// "Create" lines.
std::vector<std::string> drive_lines(const std::string& text) {
    const std::vector<std::string> lines = lines_of(text);
    const auto first = std::find(lines.begin(), lines.end(), "mod_conout - Create ...");
    const auto last = std::find(lines.begin(), lines.end(), kDriveCreated);
    if (first == lines.end() || last == lines.end() || last < first) {
        return {"(no drive lines in the log)"};
    }
    return {first + 1, last};
}

// One run of the program, as the user nobody when the tests run as root (root reads every
// folder whatever its mode), on a drive C: of its own; stdout is thrown away, stderr kept.
class ProgramRun {
  public:
    explicit ProgramRun(const ProgramCase& c) : work_(test::make_temp_dir("vantrel-drive-program")) {
        const fs::path sd = work_ / "sd";
        fs::create_directories(sd);
        fs::copy_file(VANTREL_FONT_FILE, sd / "DejaVuSansMono.ttf");
        c.host_folder(sd / "DRIVE");
        // The program writes its settings files into C:.
        fs::permissions(work_, fs::perms::all);
        fs::permissions(sd, fs::perms::all);
        std::vector<std::string> argv;
        if (::geteuid() == 0) {
            argv = {test::x::find_program("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                    "--"};
        }
        const std::vector<std::string> program = {
            "sh",   "-c",  "exec \"$0\" \"$@\" >/dev/null", kProgram.string(), "--sd", sd.string(),
            "--fb", "none"};
        argv.insert(argv.end(), program.begin(), program.end());
        program_ = std::make_unique<test::x::Child>(
            argv, std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"}, work_ / "stderr");
    }
    ~ProgramRun() {
        program_.reset();
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(work_, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, ignored);
        }
        fs::remove_all(work_, ignored);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    test::x::Child& program() { return *program_; }
    std::string log() const { return test::read_file(work_ / "stderr"); }

  private:
    fs::path work_;
    std::unique_ptr<test::x::Child> program_;
};

std::vector<std::string> left_out_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back("Datei nicht importiert (Name nicht ASCII): \xC3\xBC" + std::to_string(100 + i) +
                        ".txt");
    }
    return lines;
}

TEST(DriveProgram, StderrSaysWhatTheImportFoundInTheHostFolder) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the program " << kProgram << " is not built";
    if (::geteuid() == 0 && test::x::find_program("setpriv").empty()) {
        GTEST_SKIP() << "running as root without setpriv (util-linux) to run the program as another user";
    }
    const ProgramCase cases[] = {
        {"drive_is_a_file",
         [](const fs::path& drive) { test::write_file(drive, "a file named DRIVE"); },
         {"C:\\DRIVE ist kein Ordner - Laufwerk bleibt leer"},
         {}},
        {"drive_cannot_be_listed",
         [](const fs::path& drive) {
             test::write_file(drive / "HELLO.TXT", "hello");
             fs::permissions(drive, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_write |
                                        fs::perms::others_exec);
         },
         {"Ordner C:\\DRIVE nicht lesbar - Laufwerk bleibt leer"},
         {}},
        {"drive_is_a_link_off_the_card",
         [](const fs::path& drive) {
             const fs::path off_the_card = drive.parent_path().parent_path() / "off-the-card";
             test::write_file(off_the_card / "HELLO.TXT", "hello");
             fs::create_directory_symlink(off_the_card, drive);
         },
         {"C:\\DRIVE ist ein Link aus Laufwerk C: hinaus - wird nicht verfolgt, Laufwerk bleibt leer"},
         {"fehlt"}},
        {"every_left_out_file",
         [](const fs::path& drive) {
             for (int i = 0; i < 25; ++i) {
                 test::write_file(drive / ("\xC3\xBC" + std::to_string(100 + i) + ".txt"), "u");
             }
         },
         [] {
             std::vector<std::string> lines = left_out_lines(25);
             lines.push_back("Weitere Dateien nicht importiert: 5");
             return lines;
         }(),
         {}},
        {"names_with_blanks_are_read",
         [](const fs::path& drive) {
             test::write_file(drive / " hello.txt ", "blanks at both ends");
             test::write_file(drive / "notes.txt ", "a blank at the end");
             test::write_file(drive / " readme", "a blank at the start");
         },
         {},
         {"nicht lesbar"}},
    };
    // All runs at once: each waits through the start-up's own sleeps.
    std::vector<std::unique_ptr<ProgramRun>> runs;
    for (const ProgramCase& c : cases) {
        runs.push_back(std::make_unique<ProgramRun>(c));
        ASSERT_TRUE(runs.back()->program().started()) << c.name << ": " << runs.back()->program().error();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ProgramRun& run = *runs[i];
        const bool started = test::x::poll_until(
            [&] {
                return run.log().find(kDriveCreated + "\n") != std::string::npos || !run.program().running();
            },
            kGenerous);
        EXPECT_TRUE(started) << run.program().how_it_ended() << "\n" << run.log();
        EXPECT_EQ(drive_lines(run.log()), cases[i].lines) << run.log();
        for (const std::string& text : cases[i].absent) {
            EXPECT_EQ(run.log().find(text), std::string::npos) << run.log();
        }
        run.program().signal(SIGTERM);
        EXPECT_EQ(run.program().wait_exit(kGenerous), 0) << run.program().how_it_ended() << "\n" << run.log();
    }
}

} // namespace
