// The vantrel-peer program against the system's polling loop on a board whose pin bank is
// a shared-memory object, as with `vantrel --gpio-shm NAME`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/modul_image.h"
#include "link/link_support.h"
#include "link/modul_quarn.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"
#include "viewer/x_session.h"

using namespace linktest;

namespace {

const std::filesystem::path kTool = std::filesystem::path(VANTREL_BINARY_DIR) / "tools" / "vantrel-peer";

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

constexpr std::chrono::seconds kGenerous{60};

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
        test_board_->board().run_main(pi());
    }
    // What the Pi's main thread does: the system's polling loop.
    virtual std::function<void()> pi() {
        return [] { mod_quarn->QUARN_ABFRAGE_SCHLEIFE(); };
    }

    // The tool as a child process of its own, to be signalled; stdout and stderr go to one file.
    std::unique_ptr<test::x::Child> start(const std::string& args) {
        std::vector<std::string> argv = {kTool.string(), "--shm", shm_};
        size_t at = 0;
        while (at < args.size()) {
            const size_t end = std::min(args.find(' ', at), args.size());
            argv.push_back(args.substr(at, end - at));
            at = end + 1;
        }
        return std::make_unique<test::x::Child>(argv, std::vector<std::string>{}, output_file());
    }
    std::filesystem::path output_file() const { return test_board_->sd().string() + ".out"; }
    std::string output() const { return test::read_file(output_file()); }
    bool wait_for_output(const std::string& text) const {
        return test::x::poll_until([&] { return output().find(text) != std::string::npos; }, kGenerous);
    }

    bool computer_waits_for_a_key() {
        return linktest::computer_waits_for_a_key(test_board_->board().pins().layout());
    }
    void TearDown() override {
        if (test_board_) {
            std::error_code ignored;
            std::filesystem::remove(output_file(), ignored);
        }
        test_board_.reset();
    }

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

    // The tool with its standard output on out_fd, or closed when out_fd is -1 (stderr to a
    // file), to the end.
    ToolResult run_with_output(const std::vector<std::string>& args, int out_fd) {
        const std::filesystem::path err_file = test_board_->sd().string() + ".err";
        std::vector<std::string> words = {kTool.string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (out_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ToolResult result;
        pid_t child = -1;
        const int error = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            ADD_FAILURE() << "cannot run " << kTool << ": " << std::strerror(error);
            return result;
        }
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
        result.err = test::read_file(err_file);
        std::filesystem::remove(err_file);
        return result;
    }

    // Bytes of console output the system has written to its screen so far: each one lights
    // the console lamp.
    size_t console_bytes_shown() const {
        const std::vector<PinOp> ops = pin_ops_on(test_board_->board(), LED_CONOUT);
        return static_cast<size_t>(std::count(ops.begin(), ops.end(), SET(LED_CONOUT, HIGH)));
    }

    // Keys in the shared key ring that the system has not taken.
    uint32_t keys_in_ring() {
        const platform::PinBankLayout& ring = test_board_->board().pins().layout();
        return ring.key_write_count.load() - ring.key_read_count.load();
    }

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
    // S stands for the running system's pin bank, and for a name nobody serves: a wrong
    // command line is told apart before the tool looks for the pin bank.
    const Case cases[] = {
        {"who-am-i", 2, "--shm NAME is missing"},
        {"--shm vantrel-peer-test-none who-am-i", 1, "cannot attach to the pin bank"},
        {"--shm S frobnicate", 2, "unknown command"},
        {"--shm S select 256 0", 2, "out of range"},
        {"--shm S read 1", 2, "give both SECTOR and TRACK"},
        {"--shm S write --hex 00", 2, "a sector is 128"},
        {"--shm S text '\\q'", 2, "unknown escape"},
        {"--shm S key F13", 2, "unknown key name"},
        {"--shm S conin 1", 2, "wrong number of arguments"},
        {"--shm S --timeout", 2, "needs a value"},
        {"--shm S send-file /", 1, "/ is a folder; give the path of a file"},
        {"--shm S send-file /nonexistent/file", 1,
         "cannot open /nonexistent/file: No such file or directory"},
        {"--shm S -t 5 who-am-i", 2, "unknown option -t"},
        {"--shm S who-am-i --frob", 2, "unknown option --frob"},
        {"--shm S write 1 2 --hex", 2, "--hex needs a value"},
        {"--shm S save-image /", 2, "save-image: / is a folder; give the path of the image file"},
        {"--shm '' who-am-i", 2, "--shm was given an empty name"},
        {"--gpio-shm a/b who-am-i", 2, "--gpio-shm wants a name without '/', not \"a/b\""},
    };
    for (const std::string& bank : {shm_, std::string("vantrel-peer-test-none")}) {
        for (const Case& c : cases) {
            std::string args = c.args;
            if (const size_t at = args.find("--shm S "); at != std::string::npos) {
                args.replace(at, 8, "--shm " + bank + " ");
            }
            const ToolResult result = run(args);
            EXPECT_EQ(result.status, c.status) << args;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << args << ": " << result.err;
        }
    }
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n"); // the link is still in step
}

TEST_F(PeerTool, SaveImageRefusesATargetItCannotWriteBeforeReadingASector) {
    const std::string sd = test_board_->sd().string();
    test::write_file(sd + "-file", "not a folder");
    const struct {
        std::string target;
        std::string message;
    } cases[] = {
        {"''", "vantrel-peer: save-image was given an empty path; give the path of the image file\n"},
        {sd, "vantrel-peer: save-image: " + sd + " is a folder; give the path of the image file\n"},
        {sd + "-missing/drive.img", "vantrel-peer: save-image: the folder " + sd + "-missing of " + sd +
                                        "-missing/drive.img cannot be used: No such file or directory\n"},
        {sd + "-file/drive.img",
         "vantrel-peer: save-image: " + sd + "-file in " + sd + "-file/drive.img is not a folder\n"},
    };
    for (const auto& c : cases) {
        const ToolResult result = run(shm() + " save-image " + c.target);
        EXPECT_EQ(result.status, 2) << c.target;
        EXPECT_EQ(result.err, c.message + "Try 'vantrel-peer --help'.\n") << c.target;
        EXPECT_EQ(result.out, "");
    }
    test_board_->shut_down();
    EXPECT_EQ(mod_image->DATEI_ZEIGER, 0); // no sector was selected
}

TEST_F(PeerTool, SaveImageEndsWhenItsOutputPipeIsClosedAndRemovesItsFile) {
    // What `save-image x 2>&1 | head -1` leaves once head has ended: a pipe nobody reads.
    const std::filesystem::path image = test_board_->sd().string() + "-piped.img";
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const std::vector<std::string> words = {kTool.string(), "--shm", shm_, "save-image", image.string()};
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    pid_t child = -1;
    const int error = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    ASSERT_EQ(error, 0) << std::strerror(error);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 141);
    EXPECT_TRUE(linktest::part_files(image).empty());
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n"); // the link is in step
}

TEST_F(PeerTool, HelpIsShownWithoutASystem) {
    for (const char* option : {"-h", "--help"}) {
        const ToolResult result = run(option);
        EXPECT_EQ(result.status, 0) << option;
        EXPECT_NE(result.out.find("Usage: vantrel-peer --shm NAME"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("130 ended by SIGINT"), std::string::npos) << result.out;
    }
}

TEST_F(PeerTool, AWaitingConinEndsAtOnceOnAnInterruptAndTheNextConinTakesItsKeyOver) {
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        // A limit for every handshake step long enough for a busy (or sanitized) system; the wait
        // for the key has none.
        const auto tool = start("--timeout 60000 conin");
        ASSERT_TRUE(tool->started()) << tool->error();
        ASSERT_TRUE(test::x::poll_until([&] { return computer_waits_for_a_key(); }, kGenerous)) << output();
        // Sent again until it ends: under ThreadSanitizer a signal was seen never to reach the
        // program's handler.
        test::x::poll_until(
            [&] {
                tool->signal(c.signal);
                return !tool->running();
            },
            kGenerous);
        EXPECT_EQ(tool->wait_exit(kGenerous), c.status) << tool->how_it_ended() << "\n" << output();
        EXPECT_NE(output().find("interrupted while console input waited for its key. The console input is "
                                "left on the link: the next vantrel-peer conin takes it over"),
                  std::string::npos)
            << output();

        // A key typed now is answered to the console input that was left; no other command
        // gets it as its answer.
        test_board_->board().pins().key_push('x');
        const std::string left_by = "process " + std::to_string(tool->pid());
        const ToolResult read = run(shm() + " read 0 0");
        EXPECT_EQ(read.status, 1) << read.err;
        EXPECT_EQ(read.out, "");
        EXPECT_NE(read.err.find("a console input that " + left_by + " left waits for its key"),
                  std::string::npos)
            << read.err;
        const ToolResult conin = run(shm() + " conin");
        EXPECT_EQ(conin.status, 0) << conin.err;
        EXPECT_EQ(conin.out, "120\n");
        EXPECT_EQ(conin.err, "vantrel-peer: took over the console input that " + left_by +
                                 " left waiting for its key\n");
        EXPECT_EQ(run(shm() + " who-am-i").out, "200\n"); // the link is in step
        std::filesystem::remove(output_file());
    }
}

TEST_F(PeerTool, AConinStoppedByCtrlZLetsOthersSeeItAndTakesItsKeyWhenContinued) {
    const auto tool = start("--timeout 60000 conin");
    ASSERT_TRUE(tool->started()) << tool->error();
    ASSERT_TRUE(test::x::poll_until([&] { return computer_waits_for_a_key(); }, kGenerous)) << output();
    ASSERT_TRUE(test::x::poll_until(
        [&] {
            tool->signal(SIGTSTP);
            return stopped(tool->pid());
        },
        kGenerous));
    // It holds no link while stopped: another peer is told at once what waits there.
    const ToolResult who = run(shm() + " who-am-i");
    EXPECT_EQ(who.status, 1);
    EXPECT_NE(who.err.find("a console input that process " + std::to_string(tool->pid()) +
                           " left waits for its key (that peer ended, was interrupted or is stopped)"),
              std::string::npos)
        << who.err;

    tool->signal(SIGCONT);
    test_board_->board().pins().key_push('y');
    // Continued again should a stop request sent above reach it late.
    test::x::poll_until(
        [&] {
            if (linktest::stopped(tool->pid())) {
                tool->signal(SIGCONT);
            }
            return !tool->running();
        },
        kGenerous);
    EXPECT_EQ(tool->wait_exit(kGenerous), 0) << tool->how_it_ended() << "\n" << output();
    EXPECT_EQ(output(), "121\n");
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n");
}

TEST_F(PeerTool, APeerWaitingForTheLinkSaysWhichProcessHoldsIt) {
    const auto conin = start("--timeout 60000 conin");
    ASSERT_TRUE(conin->started()) << conin->error();
    ASSERT_TRUE(test::x::poll_until([&] { return computer_waits_for_a_key(); }, kGenerous)) << output();
    const auto who = start("--timeout 60000 who-am-i");
    ASSERT_TRUE(who->started()) << who->error();
    EXPECT_TRUE(wait_for_output("vantrel-peer: waiting for the link: process " +
                                std::to_string(conin->pid()) +
                                " (console input, waiting for its key) holds the link\n"))
        << output();
    test_board_->board().pins().key_push('z');
    EXPECT_EQ(conin->wait_exit(kGenerous), 0) << output();
    EXPECT_EQ(who->wait_exit(kGenerous), 0) << output();
    EXPECT_NE(output().find("200\n"), std::string::npos) << output();
}

TEST_F(PeerTool, SendFileStreamsAFileThatNeverEndsInBoundedMemory) {
    // Resident memory of the peer in kB.
    const auto resident_kb = [](pid_t pid) -> long {
        const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
    };
    constexpr long kBoundKb = 256 * 1024;
    const auto tool = start("--timeout 60000 send-file /dev/zero");
    ASSERT_TRUE(tool->started()) << tool->error();
    const platform::PinBankLayout& bank = test_board_->board().pins().layout();
    // Sending, before it could have read much of the file: a peer that reads the whole file
    // first grows past the bound instead (and is killed).
    bool sending = false;
    ASSERT_TRUE(test::x::poll_until(
        [&] {
            sending = bank.command.load() == platform::LinkPeer::CONOUT &&
                      bank.link_holder.load() == static_cast<uint32_t>(tool->pid());
            return sending || resident_kb(tool->pid()) > kBoundKb || !tool->running();
        },
        kGenerous));
    const long resident = resident_kb(tool->pid());
    EXPECT_TRUE(sending) << resident << " kB resident\n" << output();
    EXPECT_LT(resident, kBoundKb);
    // Once: a second interrupt would end it inside a console output.
    tool->signal(SIGINT);
    EXPECT_EQ(tool->wait_exit(kGenerous), 130) << tool->how_it_ended() << "\n" << output();
    EXPECT_NE(output().find("interrupted between two commands; the link is in step"), std::string::npos)
        << output();
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n");
}

TEST_F(PeerTool, TypeSaysHowManyKeysWentInWhenTheRingStaysFull) {
    // Nobody asks the system for console input, so it takes no key from the ring.
    const ToolResult result = run("--shm " + shm_ + " --timeout 300 type " + std::string(300, 'k'));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vantrel-peer: the key ring (256 keys) stayed full for 300 ms, as the system took "
                          "no key: 256 of 300 keys went in, the other 44 were not sent\n");
}

// A pipe whose reading end is closed, as `vantrel-peer read 0 0 | (exec 0<&-; sleep 1)`
// leaves it; the writing end is given back.
int closed_pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    ::close(ends[0]);
    return ends[1];
}

TEST_F(PeerTool, AnOutputThatCannotBeWrittenEndsWithItsStatusAndSaysSo) {
    const int closed = closed_pipe();
    ASSERT_GE(closed, 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::string bank = shm_;
    const struct {
        std::vector<std::string> args;
        int out; // -1: closed
        int status;
        std::string reason; // of "cannot write to standard output", empty for no message
    } cases[] = {
        {{"--shm", bank, "read", "0", "0"}, closed, 141, "Broken pipe"},
        {{"--shm", bank, "who-am-i"}, closed, 141, "Broken pipe"},
        {{"--shm", bank, "status"}, full, 1, "No space left on device"},
        {{"--help"}, closed, 141, "Broken pipe"},
        // The pin bank, opened next, must not take the closed descriptor and the output with it.
        {{"--shm", bank, "read", "0", "0"}, -1, 1, "Bad file descriptor"},
        {{"--shm", bank, "text", "x"}, -1, 0, ""},
    };
    for (const auto& c : cases) {
        const ToolResult result = run_with_output(c.args, c.out);
        EXPECT_EQ(result.status, c.status) << c.args.back() << " " << c.out;
        EXPECT_EQ(result.err,
                  c.reason.empty() ? "" : "vantrel-peer: cannot write to standard output: " + c.reason + "\n")
            << c.args.back() << " " << c.out;
    }
    ::close(closed);
    ::close(full);
    EXPECT_EQ(run(shm() + " who-am-i").out, "200\n"); // the link is in step
}

TEST_F(PeerTool, AConinThatCannotPrintItsKeySaysWhichKeyWasLost) {
    const int closed = closed_pipe();
    ASSERT_GE(closed, 0);
    test_board_->board().pins().key_push('A');
    const ToolResult result = run_with_output({"--shm", shm_, "conin"}, closed);
    ::close(closed);
    EXPECT_EQ(result.status, 141);
    EXPECT_EQ(result.err, "vantrel-peer: key 0x41 ('A') was taken but could not be printed: Broken pipe\n");
    EXPECT_EQ(run(shm() + " status").out, "0x00\n"); // the system gave the key away
}

TEST_F(PeerTool, SendFileFromAPipeSendsWhatCameAndLeavesTheLinkWhileItWaitsForMore) {
    ASSERT_EQ(run(shm() + " who-am-i").out, "200\n"); // the system serves the link
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        int ends[2] = {-1, -1};
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const auto tool = std::make_unique<test::x::Child>(
            std::vector<std::string>{kTool.string(), "--shm", shm_, "--timeout", "60000", "send-file",
                                     "/dev/fd/3"},
            std::vector<std::string>{}, output_file(), ends[0]);
        ::close(ends[0]);
        ASSERT_TRUE(tool->started()) << tool->error();
        const auto send = [&](const std::string& text) {
            const size_t shown = console_bytes_shown();
            EXPECT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
            // Shown while the pipe stays open: nothing waits for a buffer to fill.
            return test::x::poll_until(
                [&] {
                    if (linktest::stopped(tool->pid())) {
                        tool->signal(SIGCONT); // a stop request sent below that came late
                    }
                    return console_bytes_shown() >= shown + text.size();
                },
                kGenerous);
        };
        ASSERT_TRUE(send("hi\r\n")) << output();
        // Another peer has the link while send-file waits for more input.
        const ToolResult who = run(shm() + " who-am-i");
        EXPECT_EQ(who.out, "200\n") << who.err;
        // Ctrl-Z stops it there, and it goes on once continued.
        ASSERT_TRUE(test::x::poll_until(
            [&] {
                tool->signal(SIGTSTP);
                return linktest::stopped(tool->pid());
            },
            kGenerous));
        tool->signal(SIGCONT);
        ASSERT_TRUE(send("ok\r\n")) << output();
        ASSERT_TRUE(tool->running()) << tool->how_it_ended() << "\n" << output();
        // Sent again until it ends, as a signal was seen to miss the handler under ThreadSanitizer.
        test::x::poll_until(
            [&] {
                if (linktest::stopped(tool->pid())) {
                    tool->signal(SIGCONT);
                }
                tool->signal(c.signal);
                return !tool->running();
            },
            kGenerous);
        EXPECT_EQ(tool->wait_exit(kGenerous), c.status) << tool->how_it_ended() << "\n" << output();
        EXPECT_NE(output().find("interrupted between two commands; the link is in step"), std::string::npos)
            << output();
        ::close(ends[1]);
        std::filesystem::remove(output_file());
    }
    test_board_->shut_down();
    for (uint32_t row = 1; row <= 5; row += 2) {
        EXPECT_EQ(mod_conout->CELL(1, row).CH, 'h') << row;
        EXPECT_EQ(mod_conout->CELL(2, row).CH, 'i') << row;
        EXPECT_EQ(mod_conout->CELL(1, row + 1).CH, 'o') << row;
        EXPECT_EQ(mod_conout->CELL(2, row + 1).CH, 'k') << row;
    }
}

// Enter and 128 times F3: 257 key bytes for a ring of 256.
std::string enter_and_128_f3() {
    std::string keys = "key Enter";
    for (int i = 0; i < 128; ++i) {
        keys += " F3";
    }
    return keys;
}

// Takes the key bytes out of the ring as the system would, all but the last `leave`.
std::vector<uint8_t> take_keys(platform::PinBank& ring, uint32_t leave = 0) {
    const platform::PinBankLayout& layout = ring.layout();
    std::vector<uint8_t> keys;
    uint8_t key = 0;
    while (layout.key_write_count.load() - layout.key_read_count.load() > leave && ring.key_pop(key)) {
        keys.push_back(key);
    }
    return keys;
}

TEST_F(PeerTool, AKeyCallThatGivesUpLeavesNoHalfOfAKeyInTheRing) {
    // Nobody asks the system for console input, so it takes no key from the ring.
    const ToolResult result = run("--shm " + shm_ + " --timeout 300 " + enter_and_128_f3());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vantrel-peer: the key ring (256 keys) stayed full for 300 ms, as the system took "
                          "no key: 128 of 129 keys went in, the other 1 was not sent\n");
    ASSERT_EQ(keys_in_ring(), 255u);
    // Enter and 126 F3 taken here; the system reads the last F3 whole, and the next key as itself.
    const std::vector<uint8_t> keys = take_keys(test_board_->board().pins(), 2);
    ASSERT_EQ(keys.size(), 253u);
    EXPECT_EQ(keys.front(), 13);
    EXPECT_EQ(run(shm() + " conin").out, "61\n");
    ASSERT_EQ(run(shm() + " type H").status, 0);
    EXPECT_EQ(run(shm() + " conin").out, "72\n"); // not Ctrl-E (0 and H)
}

TEST_F(PeerTool, AKeyCallEndedWhileItWaitsForRoomLeavesNoHalfOfAKeyInTheRing) {
    const struct {
        int signal;
        const char* message; // nullptr: killed, nothing said
    } cases[] = {
        {SIGINT,
         "vantrel-peer: interrupted while waiting for room in the key ring: 128 of 129 keys went in, the "
         "other 1 was not sent\n"},
        {SIGKILL, nullptr},
    };
    for (const auto& c : cases) {
        const auto tool = start("--timeout 60000 " + enter_and_128_f3());
        ASSERT_TRUE(tool->started()) << tool->error();
        ASSERT_TRUE(test::x::poll_until([&] { return keys_in_ring() >= 255; }, kGenerous)) << output();
        tool->signal(c.signal);
        const std::optional<int> status = tool->wait_exit(kGenerous);
        if (c.message != nullptr) {
            EXPECT_EQ(status, 130) << tool->how_it_ended();
            EXPECT_EQ(output(), c.message);
        } else {
            EXPECT_EQ(tool->how_it_ended(), "killed by signal 9");
        }
        const std::vector<uint8_t> keys = take_keys(test_board_->board().pins());
        ASSERT_EQ(keys.size(), 255u) << c.signal;
        EXPECT_EQ(keys[253], 0);
        EXPECT_EQ(keys[254], 61);
        std::filesystem::remove(output_file());
    }
}

TEST_F(PeerTool, AnInterruptedSaveImageEndsBetweenSectorsAndLeavesNoFile) {
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        const std::filesystem::path image =
            test_board_->sd().string() + "-" + std::to_string(c.signal) + ".img";
        const auto tool = start("save-image " + image.string());
        ASSERT_TRUE(tool->started()) << tool->error();
        ASSERT_TRUE(test::x::poll_until(
            [&] {
                const auto parts = linktest::part_files(image);
                return parts.size() == 1 && linktest::size_now(parts[0]) > 0;
            },
            kGenerous))
            << output();
        const std::filesystem::path part = linktest::part_files(image)[0];
        EXPECT_EQ(part.string(), image.string() + ".part-" + std::to_string(tool->pid()));
        tool->signal(c.signal);
        EXPECT_EQ(tool->wait_exit(kGenerous), c.status) << tool->how_it_ended() << "\n" << output();
        EXPECT_NE(output().find("interrupted between two commands; the link is in step"), std::string::npos)
            << output();
        EXPECT_FALSE(std::filesystem::exists(part));
        EXPECT_FALSE(std::filesystem::exists(image));
        EXPECT_EQ(run(shm() + " who-am-i").out, "200\n") << c.signal;
        std::filesystem::remove(output_file());
    }
}

TEST_F(PeerTool, ABankThatNobodyServesIsReported) {
    // What a vantrel that was killed leaves behind: the pin bank without its server.
    const std::string name = "/" + shm_ + "-left";
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(platform::PinBankLayout)), 0);
    const char header[5] = {'P', 'I', 'N', 'S', 1};
    ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    ::close(fd);
    const ToolResult result = run("--shm " + name.substr(1) + " who-am-i");
    ::shm_unlink(name.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("no vantrel serves the pin bank"), std::string::npos) << result.err;
}

TEST_F(PeerTool, GivesUpWhenThePiDoesNotAnswer) {
    test_board_->board().stop(); // the loop ends; nobody serves the link
    test_board_->board().join_main();
    const ToolResult result = run("--shm " + shm_ + " --timeout 50 who-am-i");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("no answer from the Pi in time"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("now out of step"), std::string::npos) << result.err;
}

// A Pi that answers every command byte with one byte, as a Pi that reads the computer's
// bytes out of step may answer WHO_AM_I.
class PeerToolWithAPiOutOfStep : public PeerTool {
  protected:
    std::function<void()> pi() override {
        return [] {
            for (;;) {
                test::pi::receive_byte();
                test::pi::send_byte(94);
            }
        };
    }
};

TEST_F(PeerToolWithAPiOutOfStep, WhoAmISaysThatTheLinkIsOutOfStep) {
    const ToolResult result = run(shm() + " who-am-i");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "vantrel-peer: the Pi answered WHO_AM_I with 94 instead of 200: the link is out of "
              "step (the Pi reads the computer's bytes from the middle of one). Restarting vantrel "
              "puts the link back in step.\n");
}

// A Pi that takes the command byte and then stops answering, in the middle of the command.
class PeerToolWithAPiThatStops : public PeerTool {
  protected:
    std::function<void()> pi() override {
        return [] {
            test::pi::receive_byte();
            ThreadHalt(0);
        };
    }
};

TEST_F(PeerToolWithAPiThatStops, ATimeOutInsideACommandLeavesItForTheNextPeer) {
    // Long enough for the Pi's thread to take the command byte on a busy machine.
    const ToolResult result = run("--shm " + shm_ + " --timeout 1000 who-am-i");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the Pi stopped answering in the middle of a command"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("The command is left on the link: the next vantrel-peer finishes it first, "
                              "once the Pi answers again. If vantrel does not answer any more, restart it."),
              std::string::npos)
        << result.err;
}

} // namespace
