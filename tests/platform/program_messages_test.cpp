// What the program says on stderr in its own voice (lines beginning "vantrel: "), beside the
// system's start-up log: the wait for a missing SD folder, the link it serves, the halt, an
// SD folder it cannot read, a pin bank that another vantrel serves, no usable display.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/gpio.h"
#include "platform/link_peer.h"
#include "platform/viewer.h"
#include "support/test_board.h"
#include "viewer/x_session.h"

namespace {

namespace fs = std::filesystem;

// Every test starts this built binary; SetUp skips the whole test when it is absent, so an unbuilt
// tree shows skips instead of failures.
const fs::path kProgram = fs::path(VANTREL_BINARY_DIR) / "platform" / "vantrel";
// A ceiling on each wait, not an expected duration: the polls return as soon as the text appears
// or the child ends, so only a hung program costs the full minute.
constexpr std::chrono::seconds kGenerous{60};

// The search resumes one byte after each hit, so overlapping hits count: "aa" in "aaa" counts 2.
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A folder for the program's SD folder and its output, removed afterwards.
class ProgramMessages : public ::testing::Test {
  protected:
    // The static counter gives each test in a process its own bank name, so a bank left by one
    // test never meets the next.
    void SetUp() override {
        if (!fs::exists(kProgram)) {
            GTEST_SKIP() << "the program is not built";
        }
        work_ = test::make_temp_dir("vantrel-messages");
        static int counter = 0;
        // No leading slash: the program is handed the bare name and adds it itself, as its
        // messages show "/" + shm_, while TearDown and bank_exists add the slash or the /dev/shm
        // prefix.
        shm_ = "vantrel-messages-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    void TearDown() override {
        // The children go first, so none still holds the bank or the folder when both are removed.
        programs_.clear();
        ::shm_unlink(("/" + shm_).c_str());
        std::error_code ignored;
        // Restores the rights that the unreadable-folder test took away; without them remove_all
        // could not enter the folder and would leave it behind.
        fs::permissions(work_ / "sd", fs::perms::owner_all, ignored);
        fs::remove_all(work_, ignored);
    }

    fs::path sd() const { return work_ / "sd"; }
    // Without the font the system halts its main thread during start-up; tests pass false to reach
    // that halt.
    void make_sd(bool with_font = true) {
        fs::create_directories(sd());
        if (with_font) {
            fs::copy_file(VANTREL_FONT_FILE, sd() / "DejaVuSansMono.ttf");
        }
    }

    // Starts the program; its stdout and stderr go to a file of their own.
    test::x::Child& start(std::vector<std::string> arguments, const std::vector<std::string>& env = {},
                          std::vector<std::string> prefix = {}) {
        // The log's number is the program's index in programs_, so output(n) reads the n-th
        // program started in this test.
        const fs::path log = work_ / ("out-" + std::to_string(programs_.size()));
        prefix.push_back(kProgram.string());
        // The prefix goes in front of the program path, giving for example setpriv and its
        // options, "--", then vantrel and its own arguments.
        arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
        // Each Child sits behind a unique_ptr so the reference returned below stays valid when
        // later starts grow the vector; tests hold two programs at once this way.
        programs_.push_back({std::make_unique<test::x::Child>(arguments, env, log), log});
        // EXPECT, not ASSERT: a failed start is reported, and the test still gets the child to
        // read its output and exit status.
        EXPECT_TRUE(programs_.back().child->started()) << programs_.back().child->error();
        return *programs_.back().child;
    }
    // at() throws for an index that was never started instead of reading past the vector.
    std::string output(size_t program = 0) const { return test::read_file(programs_.at(program).log); }
    // Waits until the program's output holds text, or the program ended.
    bool wait_for(const std::string& text, size_t program = 0) {
        test::x::Child& child = *programs_.at(program).child;
        // The poll's own result is ignored; the search after it decides, so a child that ended
        // without printing the text gives false.
        test::x::poll_until(
            [&] { return output(program).find(text) != std::string::npos || !child.running(); }, kGenerous);
        return output(program).find(text) != std::string::npos;
    }
    // Attaches afresh as the computer side on each call, so it works after the serving program was
    // replaced; a serving vantrel answers 200.
    uint8_t who_am_i() {
        const auto pins = platform::PinBank::open_shared(shm_, false);
        platform::LinkPeer peer(*pins, kGenerous);
        const uint8_t answer = peer.who_am_i();
        // The peer's strobe is released before the attachment goes out of scope, leaving no line
        // driven by a computer that is gone.
        pins->peer_release(platform::LinkPeer::kStrobePin);
        return answer;
    }
    // Looks for the shared-memory object through its file under /dev/shm, where POSIX shared
    // memory lives on Linux.
    bool bank_exists() const { return fs::exists("/dev/shm/" + shm_); }

    fs::path work_;
    std::string shm_;

  private:
    struct Program {
        std::unique_ptr<test::x::Child> child;
        fs::path log;
    };
    std::vector<Program> programs_;
};

TEST_F(ProgramMessages, SaysOnceThatItWaitsForTheSdFolderThenWhichLinkItServes) {
    // Started before the SD folder exists, so the program must wait for it and say so.
    test::x::Child& program = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
    ASSERT_TRUE(wait_for("vantrel: the SD folder " + sd().string() + " (drive C:) does not exist; waiting"))
        << output();
    make_sd();
    ASSERT_TRUE(wait_for("vantrel: serving the link")) << output();
    // The wait message appears once however long the program waits.
    EXPECT_EQ(count_of(output(), "does not exist"), 1u) << output();
    EXPECT_NE(output().find("vantrel: serving the link on the shared pin bank \"" + shm_ +
                            "\" (vantrel-peer --shm " + shm_ + " plays the computer); drive C: is " +
                            sd().string() + "\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(who_am_i(), 200);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kGenerous), 0) << program.how_it_ended();
}

TEST_F(ProgramMessages, NamesTheInProcessPinBank) {
    make_sd();
    // Without --gpio-shm the program serves the in-process bank, and SIGINT ends it with status 0
    // as SIGTERM does.
    test::x::Child& program = start({"--sd", sd().string(), "--fb", "none"});
    ASSERT_TRUE(wait_for("vantrel: serving the link on the in-process pin bank")) << output();
    EXPECT_EQ(output().find("does not exist"), std::string::npos) << output();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_exit(kGenerous), 0) << program.how_it_ended();
}

TEST_F(ProgramMessages, AHaltedSystemKeepsTheProgramHaltedUntilCtrlC) {
    make_sd(false); // no font: the system halts its main thread for good
    // No --fb none here: the halt must be reached with the screen's start-up path too.
    test::x::Child& program = start({"--sd", sd().string(), "--gpio-shm", shm_});
    ASSERT_TRUE(wait_for("vantrel: the system has halted (its start-up log says why) and the program stays "
                         "halted as the system does; Ctrl-C ends it\n"))
        << output();
    EXPECT_TRUE(program.running());
    // A halted system never gets to serve the link.
    EXPECT_EQ(output().find("serving the link"), std::string::npos) << output();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_exit(kGenerous), 0) << program.how_it_ended();
}

TEST_F(ProgramMessages, ASecondVantrelOnTheSamePinBankIsRefusedAndRemovesNothing) {
    make_sd();
    test::x::Child& first = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
    ASSERT_TRUE(wait_for("vantrel: serving the link")) << output();

    // The pid that the second program must name is read from the bank's own header.
    const pid_t first_pid = platform::PinBank::open_shared(shm_, false)->server_pid();
    ASSERT_GT(first_pid, 0);

    test::x::Child& second = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
    // The refused second program exits with status 1; its output is output(1).
    EXPECT_EQ(second.wait_exit(kGenerous), 1) << second.how_it_ended() << "\n" << output(1);
    EXPECT_NE(output(1).find("vantrel: the pin bank /" + shm_ + " is served by another vantrel (process " +
                             std::to_string(first_pid) + ")"),
              std::string::npos)
        << output(1);

    EXPECT_TRUE(bank_exists());
    EXPECT_EQ(who_am_i(), 200); // the first serves on, alone
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(kGenerous), 0) << first.how_it_ended();
    // Only the first server's orderly end removes the bank's name.
    EXPECT_FALSE(bank_exists());
}

TEST_F(ProgramMessages, APinBankLeftByAKilledVantrelIsTakenOver) {
    make_sd();
    test::x::Child& killed = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
    ASSERT_TRUE(wait_for("vantrel: serving the link")) << output();
    // A killed program runs no clean-up, so the bank stays under its name for the next one to take
    // over.
    killed.kill();
    ASSERT_TRUE(bank_exists()); // nothing removed it

    test::x::Child& next = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
    ASSERT_TRUE(wait_for("vantrel: serving the link", 1)) << output(1);
    EXPECT_EQ(who_am_i(), 200);
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(kGenerous), 0) << next.how_it_ended();
}

// A shared-memory object of that name that is no pin bank belongs to another program: the
// program refuses it with exit status 2 and leaves it exactly as it was.
TEST_F(ProgramMessages, ASharedObjectThatIsNoPinBankIsRefusedAndLeftAsItWas) {
    make_sd();
    const fs::path object = "/dev/shm/" + shm_;
    // Each case writes 100 fill bytes and then resizes; beyond those 100 the file reads as zeros,
    // and 64u << 20 is 67108864 bytes, the count the message must give.
    const struct {
        const char* name;
        uintmax_t size;
        char fill;
        const char* message;
    } cases[] = {
        {"100 bytes of another program", 100, 'x',
         "is not a pin bank of layout version 1 (100 bytes of other data)"},
        {"a page of other data", 4096, 'y',
         "is not a pin bank of layout version 1 (4096 bytes of other data)"},
        {"a large object", 64u << 20, 'z', "(67108864 bytes of other data)"},
    };
    // No program starts before this loop, so the i-th case's program is output(i).
    for (size_t i = 0; i < std::size(cases); ++i) {
        {
            std::ofstream out(object, std::ios::binary | std::ios::trunc);
            out << std::string(100, cases[i].fill);
        }
        fs::resize_file(object, cases[i].size);
        // The whole object is read before and after, so any byte the program wrote is caught.
        const std::string before = test::read_file(object);
        test::x::Child& program = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
        EXPECT_EQ(program.wait_exit(kGenerous), 2) << cases[i].name << ": " << program.how_it_ended();
        EXPECT_NE(output(i).find("vantrel: the shared-memory object /" + shm_ + " is not a pin bank"),
                  std::string::npos)
            << cases[i].name << ":\n"
            << output(i);
        EXPECT_NE(output(i).find(cases[i].message), std::string::npos) << cases[i].name << ":\n" << output(i);
        ASSERT_TRUE(fs::exists(object)) << cases[i].name;
        EXPECT_EQ(test::read_file(object) == before, true) << cases[i].name << ": the object was changed";
    }
}

TEST_F(ProgramMessages, AFifoInPlaceOfThePinBankIsRefusedWithItsCause) {
    make_sd();
    const fs::path object = "/dev/shm/" + shm_;
    // A FIFO in the bank's place must be named as such, exit with status 2 and still be a FIFO
    // afterwards.
    ASSERT_EQ(::mkfifo(object.c_str(), 0600), 0);
    test::x::Child& program = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
    EXPECT_EQ(program.wait_exit(kGenerous), 2) << program.how_it_ended();
    EXPECT_NE(output().find("vantrel: the shared-memory object /" + shm_ + " is not a pin bank (a FIFO)"),
              std::string::npos)
        << output();
    EXPECT_TRUE(fs::is_fifo(object));
}

// An object that holds nothing yet (made by a vantrel that ended before it laid the bank out)
// is taken over like a bank left by a killed one.
TEST_F(ProgramMessages, AnEmptyOrBlankObjectIsTakenOver) {
    make_sd();
    const fs::path object = "/dev/shm/" + shm_;
    // An object of 0 bytes and one of 4096 zero bytes both hold no bank header, and both are taken
    // over.
    for (const uintmax_t size : {uintmax_t{0}, uintmax_t{4096}}) {
        { std::ofstream out(object, std::ios::binary | std::ios::trunc); }
        fs::resize_file(object, size);
        // Index 0 for the first size, 1 for the second, matching the order in which programs start
        // in the loop.
        const size_t index = size == 0 ? 0 : 1;
        test::x::Child& program = start({"--sd", sd().string(), "--gpio-shm", shm_, "--fb", "none"});
        ASSERT_TRUE(wait_for("vantrel: serving the link", index)) << size << " bytes:\n" << output(index);
        EXPECT_EQ(who_am_i(), 200);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(kGenerous), 0) << program.how_it_ended();
    }
}

TEST_F(ProgramMessages, AnEmptySdNameIsRefused) {
    // An empty --sd ends with status 2 and the program's own line, not a message of the filesystem
    // library.
    test::x::Child& program = start({"--sd", "", "--fb", "none"});
    EXPECT_EQ(program.wait_exit(kGenerous), 2) << program.how_it_ended();
    EXPECT_NE(output().find("vantrel: --sd was given an empty name\n"), std::string::npos) << output();
    EXPECT_EQ(output().find("filesystem error"), std::string::npos) << output();
}

TEST_F(ProgramMessages, AnSdFolderThatCannotBeReadIsReportedWithItsCause) {
    make_sd();
    fs::permissions(sd(), fs::perms::none);
    // Root reads every folder: the program then runs as the user nobody.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        const std::string setpriv = test::x::find_program("setpriv");
        if (setpriv.empty()) {
            GTEST_SKIP() << "running as root without setpriv (util-linux) to run the program as another user";
        }
        // The program runs with uid and gid 65534 and no extra groups, so the folder's missing
        // rights apply to it.
        prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    test::x::Child& program = start({"--sd", sd().string(), "--fb", "none"}, {}, prefix);
    EXPECT_EQ(program.wait_exit(kGenerous), 1) << program.how_it_ended() << "\n" << output();
    // Exit status 1 and a line naming the cause, "Permission denied", rather than other wording.
    EXPECT_NE(output().find("vantrel: unhandled error: cannot "), std::string::npos) << output();
    EXPECT_NE(output().find(": Permission denied\n"), std::string::npos) << output();
    EXPECT_EQ(output().find("not allowed"), std::string::npos) << output();
}

TEST_F(ProgramMessages, HelpWithTheShortOption) {
    test::x::Child& program = start({"-h"});
    // -h prints the usage on its output and exits with status 0.
    EXPECT_EQ(program.wait_exit(kGenerous), 0) << program.how_it_ended();
    EXPECT_NE(output().find("usage: vantrel"), std::string::npos) << output();
    EXPECT_NE(output().find("-h, --help"), std::string::npos) << output();
}

TEST_F(ProgramMessages, NoUsableDisplayGivesOneLineAndNoneOfSdlsOwn) {
    // Without a viewer in this build, --window has nothing to fail at, so the test cannot run.
    if (!platform::viewer_available()) {
        GTEST_SKIP() << "this build has no SDL2 viewer";
    }
    make_sd();
    const struct {
        const char* name;
        std::vector<std::string> env;
        const char* message;
    } cases[] = {
        {"no display",
         {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"},
         "vantrel: no display to open the window on"},
        // SDL's libraries (D-Bus) keep memory to the end, which a leak check under the
        // sanitizers would report as the program's; the program's own memory is checked by
        // the tests that run it in process.
        {"a display that is not there",
         {"DISPLAY=:4093", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "XDG_RUNTIME_DIR",
          "LSAN_OPTIONS=detect_leaks=0"},
         "vantrel: cannot open the window"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A missing or unreachable display must not stop the program: it still serves the link and
        // ends with status 0 on SIGTERM.
        test::x::Child& program = start({"--window", "--sd", sd().string(), "--fb", "none"}, cases[i].env);
        ASSERT_TRUE(wait_for("vantrel: serving the link", i)) << cases[i].name << ":\n" << output(i);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(kGenerous), 0) << program.how_it_ended();
        EXPECT_NE(output(i).find(cases[i].message), std::string::npos) << cases[i].name << ":\n" << output(i);
        // Every line is the program's own or the system's start-up log.
        for (const char* noise : {"XDG_RUNTIME_DIR", "error:", "Xlib", "wayland"}) {
            // Each word listed here would come from SDL or the display libraries, not from the
            // program or the start-up log.
            EXPECT_EQ(output(i).find(noise), std::string::npos) << cases[i].name << ":\n" << output(i);
        }
    }
}

} // namespace
