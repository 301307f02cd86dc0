// The program's command line.
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

// The executable is looked for under the build tree's platform folder, and each test skips rather
// than fails when it is not there.
const std::filesystem::path kProgram = std::filesystem::path(VANTREL_BINARY_DIR) / "platform" / "vantrel";

struct RunResult {
    int status = -1;
    std::string output; // stdout and stderr together
};

// Runs the program through the shell with stderr merged into stdout, so that error messages and
// usage text can be searched in one string. The status stays -1 when popen fails or when the child
// does not end by exiting, for example when a signal kills it.
RunResult run(const std::string& arguments) {
    RunResult result;
    const std::string command = kProgram.string() + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[512];
    // fread returns 0 at end of file or on error, which ends the loop.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Program, BadOptionsGiveAMessageTheUsageAndStatus2) {
    if (!std::filesystem::exists(kProgram)) {
        GTEST_SKIP() << "the program is not built";
    }
    struct Case {
        const char* arguments;
        const char* message;
    };
    // Each case pairs bad arguments with a fragment that the output must contain. The malformed
    // --fb sizes are only checked for naming the option, while "--sd" alone must say that a value
    // is needed.
    const Case cases[] = {
        {"--bogus", "unknown option --bogus"},
        {"--fb 0x768", "--fb"},
        {"--fb 1024", "--fb"},
        {"--fb 1024x", "--fb"},
        {"--fb 10x10x10", "--fb"},
        {"--keymap fr", "keymap"},
        {"--sd", "needs a value"},
        {"--gpio-shm a/b", "--gpio-shm"},
    };
    for (const auto& c : cases) {
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.arguments << ": " << result.output;
        EXPECT_NE(result.output.find("usage: vantrel"), std::string::npos) << c.arguments;
    }
}

TEST(Program, HelpShowsTheUsage) {
    if (!std::filesystem::exists(kProgram)) {
        GTEST_SKIP() << "the program is not built";
    }
    const RunResult result = run("--help");
    EXPECT_EQ(result.status, 0);
    // This only checks that each option is named somewhere in the help text.
    for (const char* option : {"--sd", "--fb", "--gpio-shm", "--window", "--keymap"}) {
        EXPECT_NE(result.output.find(option), std::string::npos) << option;
    }
}

} // namespace
