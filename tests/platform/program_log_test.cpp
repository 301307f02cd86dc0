// The program's start-up log on stderr: every line, whether the screen can show it or not.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "support/test_board.h"
#include "viewer/x_session.h"

namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(VANTREL_BINARY_DIR) / "platform" / "vantrel";
constexpr std::chrono::seconds kGenerous{60};

const std::vector<std::string> kLogBeforeTheFont = {
    "Konsole gestartet...",   "lokale Uhrzeit aktualisiert ...", "Prozess fuer den Kursor wurde gestartet ...",
    "mod_conout - Create ...", "mod_image - Create ...",          "mod_quarn - Create ...",
};
const std::vector<std::string> kFontFound = {"Font-Datei:DejaVuSansMono.ttf wurde gefunden ..."};
const std::vector<std::string> kFontMissing = {
    "*** Font-Datei:DejaVuSansMono.ttf wurde nicht gefunden ...",
    "*** Terminal-Programm wird beendet ...",
};

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Whether the expected lines stand in text as whole lines in this order (other lines, such
// as the program's own messages, may stand between them).
bool has_lines_in_order(const std::string& text, const std::vector<std::string>& expected) {
    size_t next = 0;
    size_t start = 0;
    while (next < expected.size() && start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (text.compare(start, end - start, expected[next]) == 0) {
            ++next;
        }
        start = end + 1;
    }
    return next == expected.size();
}

struct LogCase {
    const char* name;
    std::vector<std::string> arguments;
    bool with_font;
    std::vector<std::string> log; // the lines stderr must show, in order
};

// One run of the program on a drive C: of its own, with stdout thrown away and stderr kept.
class ProgramRun {
  public:
    explicit ProgramRun(const LogCase& c) : sd_(test::make_temp_dir("vantrel-log-sd")), stderr_(sd_ / ".stderr") {
        if (c.with_font) {
            fs::copy_file(VANTREL_FONT_FILE, sd_ / "DejaVuSansMono.ttf");
        }
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", kProgram.string(), "--sd",
                                         sd_.string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // No display: --window finds none to open its window on and runs headless.
        program_ =
            std::make_unique<test::x::Child>(argv, std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"}, stderr_);
    }
    ~ProgramRun() {
        program_.reset();
        std::error_code ignored;
        fs::remove_all(sd_, ignored);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    test::x::Child& program() { return *program_; }
    std::string log() const { return test::read_file(stderr_); }

  private:
    fs::path sd_;
    fs::path stderr_;
    std::unique_ptr<test::x::Child> program_;
};

// Every start-up log line reaches stderr: with the screen that shows them, without a
// framebuffer, on a framebuffer too small for all but the first line, and with the window
// asked for; without the font the two failure lines are the last, and the program halts.
TEST(ProgramLog, EveryStartUpLineGoesToStderrWhetherDrawnOrNot) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the program " << kProgram << " is not built";
    const LogCase cases[] = {
        {"headless_with_the_font", {}, true, kLogBeforeTheFont + kFontFound},
        {"no_framebuffer_no_font", {"--fb", "none"}, false, kLogBeforeTheFont + kFontMissing},
        {"tiny_framebuffer_no_font", {"--fb", "160x40"}, false, kLogBeforeTheFont + kFontMissing},
        {"window_no_font", {"--window"}, false, kLogBeforeTheFont + kFontMissing},
    };
    // All runs at once: each waits through the start-up's own sleeps.
    std::vector<std::unique_ptr<ProgramRun>> runs;
    for (const LogCase& c : cases) {
        runs.push_back(std::make_unique<ProgramRun>(c));
        ASSERT_TRUE(runs.back()->program().started()) << c.name << ": " << runs.back()->program().error();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ProgramRun& run = *runs[i];
        const bool complete = test::x::poll_until(
            [&] { return has_lines_in_order(run.log(), cases[i].log) || !run.program().running(); }, kGenerous);
        EXPECT_TRUE(complete && has_lines_in_order(run.log(), cases[i].log))
            << run.program().how_it_ended() << "\n"
            << run.log();
        run.program().signal(SIGTERM);
        EXPECT_EQ(run.program().wait_exit(kGenerous), 0) << run.program().how_it_ended() << "\n" << run.log();
    }
}

} // namespace
