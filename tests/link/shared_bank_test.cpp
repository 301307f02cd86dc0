// Several vantrel-peer processes on the pin bank of one running vantrel: keys typed while a
// console input waits, link commands that take turns, a save-image among other peers, the
// key ring with two producers, and a bank that another vantrel takes over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/link_support.h"
#include "platform/gpio.h"
#include "platform/link_peer.h"
#include "support/test_board.h"
#include "viewer/x_session.h"

namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(VANTREL_BINARY_DIR) / "platform" / "vantrel";
const fs::path kTool = fs::path(VANTREL_BINARY_DIR) / "tools" / "vantrel-peer";
constexpr std::chrono::seconds kGenerous{120};
// The peers' own limit: long enough for any handshake step of a busy (or sanitized) system.
const std::string kPeerTimeout = "60000";

struct Ended {
    std::optional<int> status;
    std::string output; // stdout and stderr
};

class SharedPinBank : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kProgram) || !fs::exists(kTool)) {
            GTEST_SKIP() << "the programs are not built";
        }
        work_ = test::make_temp_dir("vantrel-shared-bank");
        fs::create_directories(sd() / "DRIVE");
        fs::copy_file(VANTREL_FONT_FILE, sd() / "DejaVuSansMono.ttf");
        static int counter = 0;
        shm_ = "vantrel-shared-bank-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    void TearDown() override {
        children_.clear();
        bank_.reset();
        ::shm_unlink(("/" + shm_).c_str());
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    fs::path sd() const { return work_ / "sd"; }

    // A program with its stdout and stderr in a file of its own.
    test::x::Child& start(std::vector<std::string> argv) {
        const fs::path log = work_ / ("out-" + std::to_string(children_.size()));
        children_.push_back({std::make_unique<test::x::Child>(argv, std::vector<std::string>{}, log), log});
        EXPECT_TRUE(children_.back().child->started()) << children_.back().child->error();
        return *children_.back().child;
    }
    std::string output_of(const test::x::Child& child) const {
        for (const Program& program : children_) {
            if (program.child.get() == &child) {
                return test::read_file(program.log);
            }
        }
        return {};
    }

    // Starts vantrel on the bank and waits until it serves the link.
    test::x::Child& start_vantrel() {
        test::x::Child& vantrel =
            start({kProgram.string(), "--gpio-shm", shm_, "--fb", "none", "--sd", sd().string()});
        const bool serving = test::x::poll_until(
            [&] {
                return output_of(vantrel).find("vantrel: serving the link") != std::string::npos ||
                       !vantrel.running();
            },
            kGenerous);
        EXPECT_TRUE(serving && vantrel.running()) << output_of(vantrel);
        return vantrel;
    }

    test::x::Child& start_peer(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kTool.string(), "--shm", shm_, "--timeout", kPeerTimeout};
        argv.insert(argv.end(), args.begin(), args.end());
        return start(argv);
    }
    Ended finish(test::x::Child& child, std::chrono::milliseconds limit = kGenerous) {
        Ended ended;
        ended.status = child.wait_exit(limit);
        ended.output = output_of(child);
        return ended;
    }
    Ended run_peer(const std::vector<std::string>& args) { return finish(start_peer(args)); }

    // A save-image into work_/drive.img, once it has begun to write its temporary file.
    struct Saving {
        test::x::Child& child;
        fs::path part;
    };
    Saving start_saving_image() {
        const fs::path image = work_ / "drive.img";
        test::x::Child& save = start_peer({"save-image", image.string()});
        fs::path part = image.string() + ".part-" + std::to_string(save.pid());
        EXPECT_TRUE(
            test::x::poll_until([&] { return linktest::size_now(part) > 0 || !save.running(); }, kGenerous))
            << output_of(save);
        return {save, std::move(part)};
    }

    // The test's own view of the bank, as a computer-side process.
    platform::PinBank& bank() {
        if (!bank_) {
            bank_ = platform::PinBank::open_shared(shm_, false);
        }
        return *bank_;
    }

    bool computer_waits_for_a_key() { return linktest::computer_waits_for_a_key(bank().layout()); }

    // Whether the bank's command record shows a command of the peer in progress.
    bool runs_a_command(const test::x::Child& peer) {
        const platform::PinBankLayout& layout = bank().layout();
        return layout.command.load() != 0 && layout.link_holder.load() == static_cast<uint32_t>(peer.pid());
    }

    // Stops the peer with SIGSTOP where the record shows one of its commands in progress.
    // A stop lands a moment after it is sent, perhaps between two commands: the peer is then
    // continued and stopped again. False when the peer ended first.
    bool stop_inside_a_command(test::x::Child& peer) {
        return test::x::poll_until(
                   [&] {
                       if (!peer.running() || !runs_a_command(peer)) {
                           return !peer.running();
                       }
                       peer.signal(SIGSTOP);
                       if (!test::x::poll_until(
                               [&] { return linktest::stopped(peer.pid()) || !peer.running(); }, kGenerous)) {
                           return false;
                       }
                       if (runs_a_command(peer) && locked(platform::PeerLock::Link)) {
                           return true;
                       }
                       peer.signal(SIGCONT);
                       test::x::poll_until([&] { return !linktest::stopped(peer.pid()); }, kGenerous);
                       return false;
                   },
                   kGenerous) &&
               peer.running();
    }

    // Whether some peer holds the record lock on the byte (another open of the object than
    // the test's sees it).
    bool locked(platform::PeerLock lock) {
        const int fd = ::shm_open(("/" + shm_).c_str(), O_RDONLY, 0);
        if (fd < 0) {
            return false;
        }
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = static_cast<off_t>(lock);
        range.l_len = 1;
        const bool held = ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
        ::close(fd);
        return held;
    }

    fs::path work_;
    std::string shm_;

  private:
    struct Program {
        std::unique_ptr<test::x::Child> child;
        fs::path log;
    };
    std::vector<Program> children_;
    std::unique_ptr<platform::PinBank> bank_;
};

TEST_F(SharedPinBank, KeysFromAnotherPeerAnswerAWaitingConsoleInput) {
    start_vantrel();
    const struct {
        std::vector<std::string> keys;
        const char* answer;
    } cases[] = {
        {{"type", "x"}, "120\n"},
        {{"key", "F3"}, "61\n"}, // an extended key: 0 and its code, which console input gives alone
    };
    for (const auto& c : cases) {
        test::x::Child& conin = start_peer({"conin"});
        ASSERT_TRUE(
            test::x::poll_until([&] { return computer_waits_for_a_key() || !conin.running(); }, kGenerous))
            << output_of(conin);
        ASSERT_TRUE(conin.running()) << output_of(conin);

        const Ended typed = run_peer(c.keys);
        EXPECT_EQ(typed.status, 0) << typed.output;
        const Ended answered = finish(conin);
        EXPECT_EQ(answered.status, 0) << answered.output;
        EXPECT_EQ(answered.output, c.answer);
        EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n"); // the link is in step
    }
}

TEST_F(SharedPinBank, ALinkCommandWaitsForTheCommandOfAnotherPeer) {
    start_vantrel();
    test::x::Child& conin = start_peer({"conin"});
    ASSERT_TRUE(
        test::x::poll_until([&] { return computer_waits_for_a_key() || !conin.running(); }, kGenerous))
        << output_of(conin);

    // A short limit: the link stays busy, and nothing is sent.
    const Ended busy = finish(start({kTool.string(), "--shm", shm_, "--timeout", "300", "who-am-i"}));
    EXPECT_EQ(busy.status, 1) << busy.output;
    EXPECT_NE(busy.output.find("vantrel-peer: gave up after 300 ms: process " + std::to_string(conin.pid()) +
                               " (console input, waiting for its key) holds the link. Nothing was sent; "
                               "the link is in step.\n"),
              std::string::npos)
        << busy.output;

    // A long one waits in the queue for the link; an interrupt ends it at once, as nothing
    // was sent yet.
    auto start_waiting_peer = [&]() -> test::x::Child& {
        test::x::Child& who = start_peer({"who-am-i"});
        EXPECT_TRUE(test::x::poll_until(
            [&] { return locked(platform::PeerLock::LinkQueue) || !who.running(); }, kGenerous));
        EXPECT_TRUE(who.running()) << output_of(who);
        return who;
    };
    test::x::Child& interrupted = start_waiting_peer();
    // Sent again until it ends: under ThreadSanitizer a signal to the process was seen never
    // to reach the program's handler. Each one finds the peer still waiting.
    test::x::poll_until(
        [&] {
            interrupted.signal(SIGINT);
            return !interrupted.running();
        },
        kGenerous);
    const Ended left = finish(interrupted);
    EXPECT_EQ(left.status, 130) << left.output;
    EXPECT_EQ(left.output, "vantrel-peer: interrupted before the Pi took the command (interrupted while "
                           "waiting for the link)\n");

    // This one waits until the console input has its key.
    test::x::Child& who = start_waiting_peer();
    EXPECT_TRUE(computer_waits_for_a_key());

    ASSERT_EQ(run_peer({"type", "k"}).status, 0);
    const Ended answered = finish(conin);
    EXPECT_EQ(answered.status, 0) << answered.output;
    EXPECT_EQ(answered.output, "107\n");
    const Ended asked = finish(who);
    EXPECT_EQ(asked.status, 0) << asked.output;
    EXPECT_EQ(asked.output, "200\n");
}

// A sector's 128 bytes, different for every position.
std::string pattern(uint32_t sector, uint32_t track) {
    std::string bytes(128, '\0');
    for (uint32_t i = 0; i < 128; ++i) {
        bytes[i] = static_cast<char>((sector * 7 + track * 13 + i * 31) & 0xFF);
    }
    return bytes;
}

std::string hex(const std::string& bytes) {
    std::string text;
    for (char byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<uint8_t>(byte));
        text += digits;
    }
    return text;
}

// The first line of read's hex dump of these bytes.
std::string first_dump_line(const std::string& bytes) {
    std::string line = "0000:";
    for (int i = 0; i < 16; ++i) {
        char digits[4];
        std::snprintf(digits, sizeof digits, " %02x", static_cast<uint8_t>(bytes[i]));
        line += digits;
    }
    return line;
}

TEST_F(SharedPinBank, ASaveImageAmongPeersThatTypeAndReadReadsTheDriveAsItStands) {
    start_vantrel();
    struct Position {
        uint32_t sector, track;
    };
    // Sectors near the start of the drive, which the save reads while the other peers take
    // their turns; every other sector of the empty drive is blank.
    const Position written[] = {{0, 1}, {5, 2}, {127, 3}, {64, 4}, {3, 5}, {127, 5}};
    constexpr size_t kThroughTrack5 = 6 * 128 * 128;
    for (const Position& at : written) {
        const Ended write = run_peer({"write", std::to_string(at.sector), std::to_string(at.track), "--hex",
                                      hex(pattern(at.sector, at.track))});
        ASSERT_EQ(write.status, 0) << write.output;
    }
    const auto expected_sector = [&](size_t index) {
        for (const Position& at : written) {
            if (at.track * 128 + at.sector == index) {
                return pattern(at.sector, at.track);
            }
        }
        return std::string(128, '\xE5');
    };

    const fs::path image = work_ / "drive.img";
    test::x::Child& save = start_peer({"save-image", image.string()});
    const fs::path part = image.string() + ".part-" + std::to_string(save.pid());
    // While the image is read: keys go into the ring and other peers read sectors, each a
    // command of its own between two of the save's.
    std::string typed;
    size_t rounds_during_the_save = 0;
    for (size_t round = 0; round < 12 && save.running(); ++round) {
        const std::string key(1, static_cast<char>('a' + round));
        const Ended type = run_peer({"type", key});
        ASSERT_EQ(type.status, 0) << type.output;
        typed += key;
        const Position& at = written[round % std::size(written)];
        const Ended read = run_peer({"read", std::to_string(at.sector), std::to_string(at.track)});
        ASSERT_EQ(read.status, 0) << read.output;
        EXPECT_EQ(read.output.substr(0, read.output.find("  ")),
                  first_dump_line(pattern(at.sector, at.track)))
            << read.output;
        rounds_during_the_save += save.running() ? 1 : 0;
    }
    EXPECT_GT(rounds_during_the_save, 0u);

    // What the save has read so far holds the drive as it stands. The rest of its 65,536
    // sectors would only make the test long on a busy machine: an interrupt ends the save
    // between two sectors (a save that is done by then is checked whole).
    std::string drive;
    ASSERT_TRUE(test::x::poll_until(
        [&] {
            drive = save.running() ? test::read_file(part) : test::read_file(image);
            return drive.size() >= kThroughTrack5 || !save.running();
        },
        kGenerous));
    save.signal(SIGINT);
    const Ended saved = finish(save);
    ASSERT_TRUE(saved.status == 130 || saved.status == 0) << saved.output;
    if (saved.status == 0) {
        drive = test::read_file(image);
        EXPECT_EQ(drive.size(), 512u * 128 * 128);
    } else {
        EXPECT_FALSE(fs::exists(part)) << saved.output;
        EXPECT_NE(saved.output.find("interrupted between two commands; the link is in step"),
                  std::string::npos)
            << saved.output;
    }
    ASSERT_GE(drive.size(), kThroughTrack5);
    for (size_t index = 0; index < drive.size() / 128; ++index) {
        ASSERT_EQ(drive.substr(index * 128, 128), expected_sector(index))
            << "sector " << index % 128 << " of track " << index / 128;
    }
    // The keys came in the order typed, and the link is in step.
    std::string read_back;
    for (size_t i = 0; i < typed.size(); ++i) {
        const Ended key = run_peer({"conin"});
        ASSERT_EQ(key.status, 0) << key.output;
        read_back += static_cast<char>(std::stoi(key.output));
    }
    EXPECT_EQ(read_back, typed);
    EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n");
}

TEST_F(SharedPinBank, TheKeysOfTwoTypingPeersStayTogether) {
    start_vantrel();
    // The ring full before the peers start, so that both wait for room; nobody asks the
    // system for console input, and the test takes the keys out itself.
    platform::PinBank& ring = bank();
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(ring.key_push('x'));
    }
    const std::string as(100, 'a');
    const std::string bs(100, 'b');
    test::x::Child& first = start_peer({"type", as});
    test::x::Child& second = start_peer({"type", bs});
    ASSERT_TRUE(test::x::poll_until([&] { return locked(platform::PeerLock::KeyRing) || !first.running(); },
                                    kGenerous));

    std::string keys;
    test::x::poll_until(
        [&] {
            uint8_t key = 0;
            while (ring.key_pop(key)) {
                keys += static_cast<char>(key);
            }
            return keys.size() >= 456 && !first.running() && !second.running();
        },
        kGenerous);
    EXPECT_EQ(finish(first).status, 0) << output_of(first);
    EXPECT_EQ(finish(second).status, 0) << output_of(second);
    ASSERT_EQ(keys.size(), 456u);
    EXPECT_EQ(keys.substr(0, 256), std::string(256, 'x'));
    const std::string typed = keys.substr(256);
    EXPECT_TRUE(typed == as + bs || typed == bs + as) << typed;
}

TEST_F(SharedPinBank, APeerEndsWhenAnotherVantrelTakesTheBankOver) {
    test::x::Child& first = start_vantrel();
    const pid_t first_pid = bank().server_pid();
    test::x::Child& conin = start_peer({"conin"});
    ASSERT_TRUE(
        test::x::poll_until([&] { return computer_waits_for_a_key() || !conin.running(); }, kGenerous))
        << output_of(conin);

    // The peer sleeps through the change of servers, so that it wakes to a bank served by
    // another process (it also ends when it sees the bank unserved in between).
    conin.signal(SIGSTOP);
    first.kill();
    start_vantrel();
    const pid_t second_pid = bank().server_pid();
    ASSERT_NE(second_pid, first_pid);
    conin.signal(SIGCONT);

    const Ended ended = finish(conin);
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_NE(ended.output.find("vantrel-peer: another vantrel (process " + std::to_string(second_pid) +
                                ") has taken the pin bank \"" + shm_ +
                                "\" over from the one this command began "
                                "with (process " +
                                std::to_string(first_pid) +
                                ") and set the link back; the command was cut off. Run it again.\n"),
              std::string::npos)
        << ended.output;
    EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n");
}

// vantrel killed and started again on the same bank while a peer is stopped inside a
// command: continued, the peer finds the bank laid out anew and ends without acting on it,
// so that the new system reads every later command right.
TEST_F(SharedPinBank, APeerContinuedAfterVantrelStartedAnewUnderItEndsAndLeavesTheNewLinkAlone) {
    test::x::Child* vantrel = &start_vantrel();
    const fs::path text = work_ / "text.txt";
    std::string lines;
    for (int i = 0; i < 20000; ++i) {
        lines += "line " + std::to_string(i) + "\r\n";
    }
    test::write_file(text, lines);
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool same_process_id; // the new vantrel has the old one's process id, as may happen
    } cases[] = {
        {"send-file", {"send-file", text.string()}, false},
        {"save-image", {"save-image", (work_ / "drive.img").string()}, false},
        {"send-file, the process id given again", {"send-file", text.string()}, true},
    };
    uint8_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::x::Child& peer = start_peer(c.args);
        ASSERT_TRUE(stop_inside_a_command(peer)) << output_of(peer);
        const uint32_t start_before = bank().start_number();
        const pid_t server_before = bank().server_pid();

        vantrel->kill();
        vantrel = &start_vantrel();
        platform::PinBankLayout& layout = bank().layout();
        if (c.same_process_id) {
            layout.server_pid.store(static_cast<uint32_t>(server_before));
        }
        EXPECT_NE(bank().start_number(), start_before);
        EXPECT_EQ(layout.command.load(), 0);
        peer.signal(SIGCONT);

        const Ended ended = finish(peer);
        EXPECT_EQ(ended.status, 1) << ended.output;
        EXPECT_NE(ended.output.find(c.same_process_id ? "vantrel was started anew on the pin bank"
                                                      : "another vantrel (process " +
                                                            std::to_string(vantrel->pid()) + ") has taken"),
                  std::string::npos)
            << ended.output;
        EXPECT_NE(ended.output.find("the command was cut off"), std::string::npos) << ended.output;
        // The new bank's record stays as the new system laid it out. The one exception: the
        // peer drove the strobe after the new layout and before it could see it, and then
        // the record says so for the next peer to make the Pi drop that nibble.
        const uint8_t left = layout.command.load();
        if (left != 0) {
            EXPECT_EQ(left >> 4, 0xF) << int(left);
            EXPECT_EQ(layout.command_edges.load(), 1);
            EXPECT_EQ(layout.link_holder.load(), static_cast<uint32_t>(peer.pid()));
        } else {
            EXPECT_EQ(layout.link_holder.load(), 0u);
        }

        // Every later command reads right on the new system.
        ++round;
        const std::string written = pattern(round, 9);
        const Ended write = run_peer({"write", "3", "9", "--hex", hex(written)});
        ASSERT_EQ(write.status, 0) << write.output;
        const Ended read = run_peer({"read", "3", "9"});
        EXPECT_EQ(read.status, 0) << read.output;
        EXPECT_NE(read.output.find(first_dump_line(written)), std::string::npos) << read.output;
        const Ended status = run_peer({"status"});
        EXPECT_EQ(status.status, 0) << status.output;
        EXPECT_EQ(status.output, "0x00\n");
        EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n");
    }
}

// Command records that no peer of this bank can have left as they stand, as a buggy
// program could write them: the next peer refuses the link, says why, and answers nothing;
// the record stays as it was found.
TEST_F(SharedPinBank, ACommandRecordNoPeerLeftIsRefusedAndNeverAnswered) {
    start_vantrel();
    ASSERT_EQ(run_peer({"write", "3", "0", "--hex", hex(pattern(3, 0))}).status, 0);
    // A process that has ended: a holder that may have left a command.
    test::x::Child& ended_process = start({"/bin/true"});
    ASSERT_TRUE(finish(ended_process).status.has_value());
    const uint32_t dead = static_cast<uint32_t>(ended_process.pid());
    platform::PinBankLayout& layout = bank().layout();
    const uint32_t start_number = bank().start_number();
    struct Record {
        uint32_t holder;
        uint8_t command;
        uint16_t edges;
        std::array<uint8_t, 4> data;
        uint32_t start;
        bool strobe_driven; // high: driven low, it would reach the Pi as an edge
    };
    const struct {
        const char* name;
        Record record;
        std::vector<std::string> command;
        std::string reason;
    } cases[] = {
        {"a sector read with 10 edges and no strobe driven",
         {dead, platform::LinkPeer::RD_SEC, 10, {}, start_number, false},
         {"read", "3", "0"},
         "nobody drives the strobe line"},
        {"more edges than a sector read has",
         {dead, platform::LinkPeer::RD_SEC, 517, {}, start_number, true},
         {"read", "3", "0"},
         "a sector read has 516 strobe edges"},
        {"a code no peer sends",
         {dead, 0x29, 2, {}, start_number, true},
         {"read", "3", "0"},
         "no peer sends the code 41"},
        {"begun under another start",
         {dead, platform::LinkPeer::RD_SEC, 10, {}, start_number + 1, true},
         {"read", "3", "0"},
         "it was begun under another start of vantrel"},
        {"a holder that runs and never let go",
         {static_cast<uint32_t>(::getpid()), platform::LinkPeer::RD_SEC, 10, {}, start_number, true},
         {"read", "3", "0"},
         "its holder, process " + std::to_string(::getpid()) + ", still runs and never let go of the link"},
        {"no holder",
         {0, platform::LinkPeer::RD_SEC, 10, {}, start_number, true},
         {"read", "3", "0"},
         "it names no process as its holder"},
        {"a console input with an answer before the key was asked for",
         {dead, platform::LinkPeer::CONIN, 4, {0x41, 0, 0, 0}, start_number, true},
         {"conin"},
         "its data byte 24 holds 65"},
        {"a console input with a key but no strobe driven",
         {dead, platform::LinkPeer::CONIN, 8, {0x41, 0, 0, 0}, start_number, false},
         {"conin"},
         "nobody drives the strobe line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Record& r = c.record;
        for (int i = 0; i < 4; ++i) {
            layout.command_data[i].store(r.data[i]);
        }
        layout.link_holder.store(r.holder);
        layout.command_edges.store(r.edges);
        layout.command_start.store(r.start);
        if (r.strobe_driven) {
            bank().peer_drive(platform::LinkPeer::kStrobePin, GPIO_LEVEL_HIGH);
        }
        layout.command.store(r.command);

        const Ended refused = run_peer(c.command);
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_NE(refused.output.find("is not one that a peer of this bank left: " + c.reason),
                  std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find("nothing was sent"), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find("0000:"), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find("65\n"), std::string::npos) << refused.output;
        // Found as it was written.
        EXPECT_EQ(layout.command.load(), r.command);
        EXPECT_EQ(layout.command_edges.load(), r.edges);
        EXPECT_EQ(layout.link_holder.load(), r.holder);
        EXPECT_EQ(layout.command_data[0].load(), r.data[0]);

        // Cleared, the link was in step all along: nothing of the record was sent.
        layout.command.store(0);
        layout.command_edges.store(0);
        layout.link_holder.store(0);
        for (auto& byte : layout.command_data) {
            byte.store(0);
        }
        bank().peer_release(platform::LinkPeer::kStrobePin);
        const Ended read = run_peer({"read", "3", "0"});
        EXPECT_EQ(read.status, 0) << read.output;
        EXPECT_NE(read.output.find(first_dump_line(pattern(3, 0))), std::string::npos) << read.output;
        EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n");
    }
}

// A peer stopped while it waits at the head of the queue for the link holds the queue's
// lock, but the others go on to the link.
TEST_F(SharedPinBank, APeerStoppedWhileItWaitsForTheLinkHoldsNobodyUp) {
    start_vantrel();
    test::x::Child& conin = start_peer({"conin"});
    ASSERT_TRUE(
        test::x::poll_until([&] { return computer_waits_for_a_key() || !conin.running(); }, kGenerous));
    test::x::Child& waiting = start_peer({"who-am-i"});
    ASSERT_TRUE(test::x::poll_until(
        [&] {
            return bank().layout().link_queue_head.load() == static_cast<uint32_t>(waiting.pid()) ||
                   !waiting.running();
        },
        kGenerous));
    waiting.signal(SIGSTOP);
    ASSERT_TRUE(test::x::poll_until([&] { return linktest::stopped(waiting.pid()); }, kGenerous));
    ASSERT_TRUE(locked(platform::PeerLock::LinkQueue));

    ASSERT_EQ(run_peer({"type", "k"}).status, 0);
    EXPECT_EQ(finish(conin).output, "107\n");
    // A limit far below the generous one: the others are not held up by the stopped one.
    for (int peer = 0; peer < 2; ++peer) {
        const Ended who = finish(start({kTool.string(), "--shm", shm_, "--timeout", "10000", "who-am-i"}));
        EXPECT_EQ(who.status, 0) << who.output;
        EXPECT_EQ(who.output, "200\n");
    }
    EXPECT_TRUE(waiting.running());

    waiting.signal(SIGCONT);
    const Ended asked = finish(waiting);
    EXPECT_EQ(asked.status, 0) << asked.output;
    EXPECT_EQ(asked.output, "200\n");
    EXPECT_FALSE(locked(platform::PeerLock::LinkQueue));
}

TEST_F(SharedPinBank, APeerKilledInTheMiddleOfACommandLeavesNoWrongAnswerBehind) {
    start_vantrel();
    ASSERT_EQ(run_peer({"write", "5", "2", "--hex", hex(pattern(5, 2))}).status, 0);
    const fs::path text = work_ / "text.txt";
    std::string lines;
    for (int i = 0; i < 20000; ++i) {
        lines += "line " + std::to_string(i) + "\r\n";
    }
    test::write_file(text, lines);
    const fs::path image = work_ / "drive.img";
    // Killed while it holds the link: in the middle of a command, or between the select and
    // the read of one sector.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::function<bool(test::x::Child&)> under_way;
    } cases[] = {
        {"save-image",
         {"save-image", image.string()},
         [&](test::x::Child& peer) {
             return linktest::size_now(image.string() + ".part-" + std::to_string(peer.pid())) > 0 &&
                    locked(platform::PeerLock::Link);
         }},
        {"send-file",
         {"send-file", text.string()},
         [&](test::x::Child&) { return locked(platform::PeerLock::Link); }},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            test::x::Child& peer = start_peer(c.args);
            ASSERT_TRUE(test::x::poll_until([&] { return c.under_way(peer) || !peer.running(); }, kGenerous));
            ASSERT_TRUE(peer.running()) << output_of(peer);
            peer.kill();
            // Its command is finished by the next peer, whose answer is its own.
            const Ended read = run_peer({"read", "5", "2"});
            EXPECT_EQ(read.status, 0) << read.output;
            EXPECT_NE(read.output.find(first_dump_line(pattern(5, 2))), std::string::npos) << read.output;
            EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n");
        }
    }

    // A console input killed while it waits: the key typed next is not taken for another
    // command's answer, and the next console input gets it.
    test::x::Child& conin = start_peer({"conin"});
    ASSERT_TRUE(test::x::poll_until(
        [&] { return (computer_waits_for_a_key() && locked(platform::PeerLock::Link)) || !conin.running(); },
        kGenerous));
    conin.kill();
    ASSERT_EQ(run_peer({"type", "x"}).status, 0);
    const Ended refused = run_peer({"read", "5", "2"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("vantrel-peer: a console input that process " +
                                  std::to_string(conin.pid()) + " left waits for its key"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("0000:"), std::string::npos) << refused.output;
    const Ended taken_over = run_peer({"conin"});
    EXPECT_EQ(taken_over.status, 0) << taken_over.output;
    EXPECT_NE(taken_over.output.find("120\n"), std::string::npos) << taken_over.output;
    const Ended read = run_peer({"read", "5", "2"});
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_NE(read.output.find(first_dump_line(pattern(5, 2))), std::string::npos) << read.output;
    EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n");
}

TEST_F(SharedPinBank, CtrlZStopsASaveImageBetweenSectorsSoThatOthersGoOn) {
    start_vantrel();
    const auto [save, part] = start_saving_image();
    ASSERT_TRUE(save.running()) << output_of(save);
    // Sent again until it stops: under ThreadSanitizer a signal was seen never to reach the
    // program's handler; more stop requests than one stop nothing more.
    ASSERT_TRUE(test::x::poll_until(
        [&] {
            save.signal(SIGTSTP);
            return linktest::stopped(save.pid()) || !save.running();
        },
        kGenerous));
    EXPECT_FALSE(locked(platform::PeerLock::Link));
    const Ended who = run_peer({"who-am-i"});
    EXPECT_EQ(who.status, 0) << who.output;
    EXPECT_EQ(who.output, "200\n");

    const uintmax_t size_when_stopped = linktest::size_now(part);
    // Continued again should a stop request sent above reach it late.
    const auto keep_going = [&] {
        if (linktest::stopped(save.pid())) {
            save.signal(SIGCONT);
        }
    };
    save.signal(SIGCONT);
    ASSERT_TRUE(test::x::poll_until(
        [&] {
            keep_going();
            return linktest::size_now(part) > size_when_stopped || !save.running();
        },
        kGenerous));
    save.signal(SIGINT);
    test::x::poll_until(
        [&] {
            keep_going();
            return !save.running();
        },
        kGenerous);
    const Ended saved = finish(save);
    EXPECT_EQ(saved.status, 130) << saved.output;
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(SharedPinBank, APeerStoppedInsideACommandIsNamedByTheOneThatWaits) {
    start_vantrel();
    const auto [save, part] = start_saving_image();
    ASSERT_TRUE(save.running()) << output_of(save);
    // SIGSTOP cannot wait for the end of a command: the save holds the link while stopped.
    ASSERT_TRUE(stop_inside_a_command(save)) << output_of(save);
    const Ended who = finish(start({kTool.string(), "--shm", shm_, "--timeout", "1000", "who-am-i"}));
    EXPECT_EQ(who.status, 1) << who.output;
    EXPECT_NE(who.output.find("vantrel-peer: gave up after 1000 ms: process " + std::to_string(save.pid()) +
                              " (sector "),
              std::string::npos)
        << who.output;
    EXPECT_NE(who.output.find("holds the link. Nothing was sent; the link is in step.\n"), std::string::npos)
        << who.output;
    save.signal(SIGCONT);
    save.signal(SIGINT);
    EXPECT_EQ(finish(save).status, 130) << output_of(save);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(run_peer({"who-am-i"}).output, "200\n");
}

TEST_F(SharedPinBank, TwoSaveImagesToOnePathWriteFilesOfTheirOwn) {
    start_vantrel();
    const fs::path image = work_ / "drive.img";
    test::x::Child& first = start_peer({"save-image", image.string()});
    test::x::Child& second = start_peer({"save-image", image.string()});
    const fs::path first_part = image.string() + ".part-" + std::to_string(first.pid());
    const fs::path second_part = image.string() + ".part-" + std::to_string(second.pid());
    // Both read sectors into their own files, turn about.
    ASSERT_TRUE(test::x::poll_until(
        [&] {
            return (linktest::size_now(first_part) > 0 && linktest::size_now(second_part) > 0) ||
                   !first.running() || !second.running();
        },
        kGenerous))
        << output_of(first) << output_of(second);
    std::vector<fs::path> parts = {first_part, second_part};
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(linktest::part_files(image), parts);
    for (test::x::Child* save : {&first, &second}) {
        save->signal(SIGINT);
        const Ended ended = finish(*save);
        EXPECT_EQ(ended.status, 130) << ended.output;
    }
    EXPECT_TRUE(linktest::part_files(image).empty());
    EXPECT_FALSE(fs::exists(image));
}

TEST_F(SharedPinBank, VantrelRefusesAnSdThatIsAFileAndAnEmptyBankName) {
    const fs::path file = work_ / "card";
    test::write_file(file, "not a folder");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // Said at once instead of waiting for the folder, as for a card not mounted yet.
        {{"--sd", file.string(), "--fb", "none"},
         "vantrel: the SD folder " + file.string() + " (--sd) is not a folder\n"},
        {{"--gpio-shm", "", "--fb", "none", "--sd", sd().string()},
         "vantrel: --gpio-shm was given an empty name\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kProgram.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Ended ended = finish(start(argv));
        EXPECT_EQ(ended.status, 2) << ended.output;
        EXPECT_NE(ended.output.find(c.message), std::string::npos) << ended.output;
        EXPECT_EQ(ended.output.find("waiting"), std::string::npos) << ended.output;
    }
}

} // namespace
