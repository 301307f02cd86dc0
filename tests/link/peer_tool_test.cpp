// The vantrel-peer program against the system's polling loop on a board whose pin bank is
// a shared-memory object, as with `vantrel --gpio-shm NAME`.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "drive/modul_image.h"
#include "link/link_support.h"
#include "link/modul_quarn.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

using namespace linktest;

namespace {

const std::filesystem::path kTool = std::filesystem::path(VANTREL_BINARY_DIR) / "tools" / "vantrel-peer";

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

class PeerTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kTool)) {
            GTEST_SKIP() << kTool << " is not built";
        }
        static int counter = 0;
        shm_ = "vantrel-peer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        test::TestBoardOptions options = board_options();
        options.board.gpio_shm = shm_;
        test_board_ = std::make_unique<test::SystemUnderTest>(options);
        ASSERT_TRUE(test::create_system_modules());
        test_board_->board().run_main([] { mod_quarn->QUARN_ABFRAGE_SCHLEIFE(); });
    }
    void TearDown() override { test_board_.reset(); }

    ToolResult run(const std::string& args) {
        const std::filesystem::path err_file = test_board_->sd().string() + ".err";
        const std::string command = kTool.string() + " " + args + " 2>" + err_file.string();
        ToolResult result;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return result;
        }
        std::array<char, 4096> buffer{};
        size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            result.out.append(buffer.data(), n);
        }
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = test::read_file(err_file);
        std::filesystem::remove(err_file);
        return result;
    }
    std::string shm() const { return "--shm " + shm_ + " --timeout 5000"; }

    std::unique_ptr<test::SystemUnderTest> test_board_;
    std::string shm_;
};

TEST_F(PeerTool, AsksWhoAmIAndTheOsMarker) {
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n");
    EXPECT_EQ(run(shm() + " os-marker").out, "1\n");
}

TEST_F(PeerTool, SendsTextWithEscapesAsConsoleOutput) {
    const ToolResult result = run(shm() + " text 'A\\x42\\e[2C!'");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(run(shm() + " conout 0x43 68").status, 0);
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n");
    test_board_->shut_down();
    EXPECT_EQ(mod_conout->CELL(1, 1).CH, 'A');
    EXPECT_EQ(mod_conout->CELL(2, 1).CH, 'B');
    EXPECT_EQ(mod_conout->CELL(5, 1).CH, '!'); // ESC [ 2 C moved the cursor two columns on
    EXPECT_EQ(mod_conout->CELL(6, 1).CH, 'C');
    EXPECT_EQ(mod_conout->CELL(7, 1).CH, 'D');
}

TEST_F(PeerTool, PutsTypedAndNamedKeysIntoTheKeyRing) {
    EXPECT_EQ(run(shm() + " status").out, "0x00\n");
    ASSERT_EQ(run(shm() + " type 'hi'").status, 0);
    ASSERT_EQ(run(shm() + " key Up F3 Ctrl-C").status, 0);
    EXPECT_EQ(run(shm() + " status").out, "0xFF\n");
    std::string keys;
    for (int i = 0; i < 5; ++i) {
        keys += run(shm() + " conin").out;
    }
    EXPECT_EQ(keys, "104\n105\n5\n61\n3\n"); // Up as Ctrl-E, F3 as its code
}

TEST_F(PeerTool, WritesAndReadsASector) {
    const std::string hex = [] {
        std::string text;
        for (int i = 0; i < 128; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02x ", i);
            text += byte;
        }
        return text;
    }();
    ASSERT_EQ(run(shm() + " write 3 100 --hex '" + hex + "'").status, 0);
    const ToolResult read = run(shm() + " read 3 100");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................\n"),
              std::string::npos)
        << read.out;
    EXPECT_NE(read.out.find("0070: 70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f  pqrstuvwxyz{|}~.\n"),
              std::string::npos)
        << read.out;
    test_board_->shut_down();
    EXPECT_EQ(mod_image->DATEI_ZEIGER, (100 * 128 + 3) * 128);
}

TEST_F(PeerTool, ReportsWrongCommandLinesAndAMissingPinBank) {
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"who-am-i", 2, "--shm NAME is missing"},
        {"--shm vantrel-peer-test-none who-am-i", 1, "cannot attach to the pin bank"},
        {"--shm S frobnicate", 2, "unknown command"},
        {"--shm S select 256 0", 2, "out of range"},
        {"--shm S write --hex 00", 2, "a sector is 128"},
        {"--shm S text '\\q'", 2, "unknown escape"},
        {"--shm S key F13", 2, "unknown key name"},
        {"--shm S --timeout", 2, "needs a value"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        if (const size_t at = args.find("--shm S "); at != std::string::npos) {
            args.replace(at, 8, "--shm " + shm_ + " ");
        }
        const ToolResult result = run(args);
        EXPECT_EQ(result.status, c.status) << c.args;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.args << ": " << result.err;
    }
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n"); // the link is still in step
}

TEST_F(PeerTool, GivesUpWhenThePiDoesNotAnswer) {
    test_board_->board().stop(); // the loop ends; nobody serves the link
    test_board_->board().join_main();
    const ToolResult result = run("--shm " + shm_ + " --timeout 50 who-am-i");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("no answer from the Pi in time"), std::string::npos) << result.err;
}

} // namespace
