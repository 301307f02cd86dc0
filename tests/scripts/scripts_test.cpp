// The project's scripts and the README's recipes, run as a new user runs them: the build's
// progress in a log shows each tenth as its step ends, and the Xvfb recipe works when pasted
// as one block.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "viewer/x_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = VANTREL_SOURCE_DIR;
const fs::path kBuild = VANTREL_BINARY_DIR;

// A folder of its own for one test, removed afterwards.
class ScriptsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "vantrel-scripts-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        work_ = name;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    static void write_file(const fs::path& path, const std::string& content,
                           fs::perms perms = fs::perms(0644)) {
        std::ofstream(path) << content;
        fs::permissions(path, perms);
    }
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    fs::path work_;
};

// Reads from fd until text has come or timeout passes; what came.
std::string read_until(int fd, const std::string& text, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// scripts/build --progress into a log (no terminal): a build tool that reports its first step
// and then waits must already have its first tenth printed; awk reading the pipe in blocks
// printed nothing until the build had gone on for minutes.
TEST_F(ScriptsTest, BuildProgressInALogShowsEachTenthAsItsStepEnds) {
    const fs::path bin = work_ / "bin";
    const fs::path go_on = work_ / "go-on";
    fs::create_directories(bin);
    fs::create_directories(work_ / "build");
    write_file(work_ / "build" / "build.ninja", "");
    ASSERT_EQ(::mkfifo(go_on.c_str(), 0600), 0);
    // A stand-in for cmake: the build reports one of ten steps, waits for the test, then ends.
    write_file(bin / "cmake",
               "#!/bin/bash\n"
               "echo '[1/10] Building CXX object a.o'\n"
               "read -r _ < '" +
                   go_on.string() +
                   "'\n"
                   "for i in 2 3 4 5 6 7 8 9 10; do echo \"[$i/10] Building CXX object $i.o\"; done\n",
               fs::perms(0755));

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The script's output goes to the pipe's write end, handed to the shell as a descriptor
    // without close-on-exec.
    const int write_end = ::fcntl(out[1], F_DUPFD, 10);
    ::close(out[1]);
    test::x::Child script({"bash", "-c",
                           "PATH='" + bin.string() + ":'\"$PATH\" BUILD_DIR='" + (work_ / "build").string() +
                               "' '" + (kSource / "scripts" / "build").string() + "' --progress >&" +
                               std::to_string(write_end) + " 2>&1"},
                          {}, work_ / "script.log");
    ::close(write_end);

    const std::string first = read_until(out[0], "10% (1 of 10 steps)", 30s);
    EXPECT_NE(first.find("  10% (1 of 10 steps)"), std::string::npos)
        << "before the build went on, the log held:\n"
        << first;
    write_file(go_on, "go\n"); // lets the stand-in finish
    const std::string rest = read_until(out[0], "100% (10 of 10 steps)", 30s);
    ::close(out[0]);
    EXPECT_EQ(script.wait_exit(30s), 0) << script.how_it_ended();
    const std::string all = first + rest;
    for (int tenth = 10; tenth <= 100; tenth += 10) {
        const std::string line =
            "  " + std::to_string(tenth) + "% (" + std::to_string(tenth / 10) + " of 10 steps)";
        EXPECT_NE(all.find(line), std::string::npos) << line << " missing in:\n" << all;
    }
}

// The Xvfb recipe of the README, pasted whole into a shell: the peer's text must reach the
// screen, the picture must be taken and the key typed into the window must reach conin. Only
// its display number, pin bank and log file are made the test's own, so that it disturbs no
// other run.
TEST_F(ScriptsTest, XvfbRecipeWorksPastedAsOneBlock) {
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert"}) {
        if (test::x::find_program(tool).empty()) {
            GTEST_SKIP()
                << tool
                << " is not installed (scripts/deps installs xvfb, xdotool, x11-apps and imagemagick)";
        }
    }
    const std::string readme = read_file(kSource / "README.md");
    const std::regex block_pattern("```sh\n(Xvfb :99[^`]*)```");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(readme, match, block_pattern)) << "the README has no Xvfb recipe";
    std::string block = match[1];

    int display = 0;
    for (display = 200 + ::getpid() % 500; fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
                                           fs::exists("/tmp/.X" + std::to_string(display) + "-lock");
         ++display) {
    }
    const std::string bank = "vantrel-recipe-" + std::to_string(::getpid());
    const std::string log = (work_ / "vantrel.log").string();
    auto replace_all = [&block](const std::string& from, const std::string& to) {
        ASSERT_NE(block.find(from), std::string::npos) << from << " is not in the recipe:\n" << block;
        for (size_t at = block.find(from); at != std::string::npos; at = block.find(from, at + to.size())) {
            block.replace(at, from.size(), to);
        }
    };
    replace_all(":99", ":" + std::to_string(display));
    replace_all("--gpio-shm vantrel", "--gpio-shm " + bank);
    replace_all("--shm vantrel", "--shm " + bank);
    replace_all("/tmp/vantrel.log", log);

    // A checkout of its own whose scripts and build are the project's, so that sd/ and the
    // picture land in the test's folder.
    fs::create_directory_symlink(kSource / "scripts", work_ / "scripts");
    fs::create_directory_symlink(kBuild, work_ / "build");
    fs::copy_file(kSource / "README.md", work_ / "README.md");
    write_file(work_ / "recipe.sh", "cd '" + work_.string() + "'\n" + block);

    test::x::Child recipe({"bash", work_.string() + "/recipe.sh"}, {"DISPLAY", "WAYLAND_DISPLAY"},
                          work_ / "recipe.out");
    const auto status = recipe.wait_exit(240s);
    // The recipe leaves Xvfb and the program running in its process group: end them.
    ::kill(-recipe.pid(), SIGTERM);
    test::x::poll_until([&recipe] { return ::kill(-recipe.pid(), 0) != 0; }, 10s);
    ::kill(-recipe.pid(), SIGKILL);
    ::shm_unlink(("/" + bank).c_str());

    const std::string output = read_file(work_ / "recipe.out");
    EXPECT_EQ(status, 0) << recipe.how_it_ended() << "\n" << output;
    EXPECT_NE(read_file(log).find("vantrel: serving the link"), std::string::npos) << output;
    EXPECT_TRUE(fs::exists(work_ / "screen.png")) << output;
    EXPECT_TRUE(output.ends_with("100\n")) << "conin did not get the key typed into the window:\n" << output;
}

} // namespace
