// vantrel-peer: plays the CP/M computer on the link of a running `vantrel --gpio-shm NAME`.
// It attaches to the pin bank in the shared-memory object, speaks the computer's half of
// the nibble handshake and sends one command (or a run of them) per call.
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/board.h"
#include "platform/gpio.h"
#include "platform/link_peer.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 5000;
constexpr uint32_t kSectorBytes = 128;
constexpr uint32_t kTracks = 512;
constexpr uint32_t kSectorsPerTrack = 128;
constexpr uint8_t kWhoAmIAnswer = 200;

const char* const kUsage = R"(Usage: vantrel-peer --shm NAME [--timeout MS] COMMAND [ARGUMENTS]

Plays the CP/M computer on the 4-bit link of a running `vantrel --gpio-shm NAME`:
attaches to the pin bank in the shared-memory object NAME and sends commands.

Options:
  --shm NAME, --gpio-shm NAME
                        the shared-memory object the system was started with (required)
  --timeout MS          give up when the Pi does not answer a handshake step, or another
                        vantrel-peer keeps the link, or the key ring stays full, within
                        MS milliseconds (default 5000; 0 waits for ever); conin's wait
                        for a key has no limit
  -h, --help            show this help

Commands:
  who-am-i              WHO_AM_I (1); prints the answer, 200 from this system (any
                        other answer: the link is out of step, exit status 1)
  os-marker             OS_MARKER (2); prints the answer, 1 from this system
  conout BYTE...        console output (3) of each byte; BYTE is decimal or 0x hex
  text TEXT             console output of TEXT; escapes: \e ESC, \r, \n, \t, \b, \a,
                        \\ and \xNN (two hex digits)
  send-file PATH        console output of every byte of the file PATH, read while it
                        is sent (a file that never ends is sent until interrupted); what
                        a pipe or terminal has given is sent at once, and the link is
                        free for other peers while it waits for more
  status                console status (4); prints 0xFF when a key waits, else 0x00
  conin                 console input (5); waits for a key as long as it takes (the
                        computer's blocking read) and prints its byte; answer it with
                        type or key from another shell
  type TEXT             puts TEXT (same escapes as text) into the system's key ring,
                        waiting for room while the system takes keys; touches no link
                        line, so it works while conin waits
  key NAME...           puts named keys into the key ring:
                        F1..F12, Home, End, Up, Down, Left, Right, PgUp, PgDn, Ins, Del
                        (each sent as 0 and its extended code), Enter, Esc, Tab,
                        Backspace, Space and Ctrl-A..Ctrl-Z; each key goes in whole or
                        not at all
  select SECTOR TRACK [FOURTH]
                        STD (6): selects the sector (0-255) of the track (0-65535)
  read [SECTOR TRACK]   RD_SEC (7), after STD when a position is given; hex dump
  write [SECTOR TRACK] (--file PATH | --hex HEX)
                        WR_SEC (8), after STD when a position is given; the data must
                        be exactly 128 bytes (HEX: 256 hex digits, blanks allowed)
  save-image PATH       reads tracks 0-511, sectors 0-127 (65,536 sector reads) into
                        PATH.part-PID next to PATH and then renames it to PATH

The Pi's side of the link has no time-outs and no error replies: a computer that stops in
the middle of a command leaves the Pi in the middle of it. So the pin bank records which
process holds the link, its command and how far it got, and the next peer settles what
was left: it finishes the command (dropping its answer) or makes the Pi drop its code; a
conin left waiting for its key is taken over by the next conin, which prints that key, and
other commands are refused until then; a sector write cut off inside its data cannot be
finished, and every later peer refuses the link and says so until vantrel starts again.
A record that no peer of this start of vantrel can have left as it stands is refused
(exit status 1), never finished; a peer that finds the bank laid out anew under it (vantrel
started again while the peer was stopped) ends with exit status 1 and acts on it no more.

An interrupt (Ctrl-C, SIGTERM, SIGHUP) ends the program between two commands (save-image:
between two sectors, removing its temporary file), while it waits for its turn on the link
or for send-file's input, or while conin waits for its key (leaving it for the next conin);
inside another command it ends once that command is done, and a second interrupt ends it at
once. Ctrl-Z (SIGTSTP) stops it only where it holds no link (between commands, between two
sectors or two bytes of console output, or while waiting for the link, input or a key), so
that other peers go on; a stopped conin takes its console input back when continued (or
asks anew when another conin took it over meanwhile). kill -9 cannot wait: the next peer
settles what it left. A peer that waits for the link says after 3 seconds which process
holds it.

Several vantrel-peer programs may share the pin bank: each command waits until the link
is free (conin for as long as another conin waits for its key, the others at most the
time-out) and then holds it alone; select with the read or write after it, a whole text
or file of console output (up to a stop, or a wait for more input), and one sector of
save-image each count as one command. type and key share only the key ring (256 bytes;
an extended key takes two, which go in together or not at all), and the keys of one call
stay together; type sends the argument's bytes as they are (UTF-8 e-acute is 195 169).

Exit status: 0 done, 1 no answer in time, the link busy, left unfinished in a way this
command cannot settle, a command record no peer of this bank left, or out of step, no system
serving the pin bank (or another vantrel took it over, or was started anew under the peer),
keys that did not all go in, a file error, or an output that cannot be written, 2 wrong command line (or a save-image target that cannot be written), 129 ended by
SIGHUP, 130 ended by SIGINT, 141 ended by a closed output pipe (the command itself was done:
a conin names the key it took and could not print), 143 ended by SIGTERM.
)";

// A wrong command line: reported with a hint to --help, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The Pi's answer shows that it reads the link out of step.
struct OutOfStep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint32_t parse_number(const std::string& text, uint32_t max, const std::string& what) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            value = std::stoul(text.substr(2), &used, 16);
            used += 2;
        } else {
            value = std::stoul(text, &used, 10);
        }
    } catch (const std::exception&) {
        throw UsageError(what + " is no number: \"" + text + "\"");
    }
    if (used != text.size() || text[0] == '-' || text[0] == '+') {
        throw UsageError(what + " is no number: \"" + text + "\"");
    }
    if (value > max) {
        throw UsageError(what + " " + text + " is out of range (0-" + std::to_string(max) + ")");
    }
    return static_cast<uint32_t>(value);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Turns the escapes of a text argument into bytes.
std::vector<uint8_t> unescape(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            bytes.push_back(static_cast<uint8_t>(c));
            continue;
        }
        if (++i == text.size()) {
            throw UsageError("the text ends in a lone backslash");
        }
        switch (text[i]) {
        case 'e':
            bytes.push_back(27);
            break;
        case 'r':
            bytes.push_back(13);
            break;
        case 'n':
            bytes.push_back(10);
            break;
        case 't':
            bytes.push_back(9);
            break;
        case 'b':
            bytes.push_back(8);
            break;
        case 'a':
            bytes.push_back(7);
            break;
        case '\\':
            bytes.push_back('\\');
            break;
        case 'x': {
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                throw UsageError("\\x needs two hex digits");
            }
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
            i += 2;
            break;
        }
        default:
            throw UsageError(std::string("unknown escape \\") + text[i]);
        }
    }
    return bytes;
}

std::vector<uint8_t> parse_hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    int pending = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == ':' || c == ',') {
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            throw UsageError(std::string("not a hex digit: '") + c + "'");
        }
        if (pending < 0) {
            pending = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(pending * 16 + digit));
            pending = -1;
        }
    }
    if (pending >= 0) {
        throw UsageError("odd number of hex digits");
    }
    return bytes;
}

// "cannot open PATH: No such file or directory"
std::runtime_error file_error(const std::string& what, const std::string& path, int error) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

// Closes a stdio file at the end of its scope.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// At most limit + 1 bytes, enough to tell a file that is too long.
std::vector<uint8_t> read_file_start(const std::string& path, size_t limit) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw std::runtime_error(path + " is a folder; give the path of a file");
    }
    const File in(std::fopen(path.c_str(), "rb"));
    if (!in) {
        throw file_error("cannot open", path, errno);
    }
    std::vector<uint8_t> bytes(limit + 1);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), in.get());
    if (got < bytes.size() && std::ferror(in.get())) {
        throw file_error("cannot read", path, errno);
    }
    bytes.resize(got);
    return bytes;
}

// The key bytes of a named key: an extended key as 0 and its code.
std::vector<uint8_t> named_key(const std::string& name) {
    std::string lower;
    for (char c : name) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    static const std::map<std::string, uint8_t> extended = {
        {"f1", 59},     {"f2", 60},     {"f3", 61},   {"f4", 62},   {"f5", 63},     {"f6", 64},
        {"f7", 65},     {"f8", 66},     {"f9", 67},   {"f10", 68},  {"f11", 133},   {"f12", 134},
        {"home", 71},   {"up", 72},     {"pgup", 73}, {"left", 75}, {"right", 77},  {"end", 79},
        {"down", 80},   {"pgdn", 81},   {"ins", 82},  {"del", 83},  {"pageup", 73}, {"pagedown", 81},
        {"insert", 82}, {"delete", 83},
    };
    static const std::map<std::string, uint8_t> ordinary = {
        {"enter", 13}, {"esc", 27}, {"tab", 9}, {"backspace", 8}, {"space", 32},
    };
    if (auto it = extended.find(lower); it != extended.end()) {
        return {0, it->second};
    }
    if (auto it = ordinary.find(lower); it != ordinary.end()) {
        return {it->second};
    }
    if (lower.size() == 6 && lower.starts_with("ctrl-") && lower[5] >= 'a' && lower[5] <= 'z') {
        return {static_cast<uint8_t>(lower[5] - 'a' + 1)};
    }
    throw UsageError("unknown key name \"" + name + "\"");
}

std::string hex_dump(std::span<const uint8_t> bytes) {
    std::string text;
    char cell[24];
    for (size_t row = 0; row < bytes.size(); row += 16) {
        std::snprintf(cell, sizeof cell, "%04zx:", row);
        text += cell;
        for (size_t i = row; i < row + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
                text += cell;
            } else {
                text += "   ";
            }
        }
        text += "  ";
        for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
            text += static_cast<char>(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
        }
        text += '\n';
    }
    return text;
}

// A write to standard output that failed. lost: what the command had done and could not
// tell, when that is more than its answer (a key taken from the system).
struct OutputFailed {
    int error;
    std::string lost;
};

// Writes to standard output at once, so that a closed pipe or a full disk is told while the
// program can still say what was lost.
void print_out(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        throw OutputFailed{errno, ""};
    }
}

// A key in messages: "0x41 ('A')", "0x05 (Ctrl-E)".
std::string describe_key(uint8_t key) {
    char text[32];
    if (key >= 0x20 && key < 0x7F) {
        std::snprintf(text, sizeof text, "0x%02X ('%c')", key, key);
    } else if (key >= 1 && key <= 26) {
        std::snprintf(text, sizeof text, "0x%02X (Ctrl-%c)", key, 'A' + key - 1);
    } else {
        std::snprintf(text, sizeof text, "0x%02X", key);
    }
    return text;
}

// Says why the output failed; a closed pipe ends the program as SIGPIPE would (141).
int report_output_failure(const OutputFailed& failed) {
    const char* const reason = std::strerror(failed.error);
    if (failed.lost.empty()) {
        std::fprintf(stderr, "vantrel-peer: cannot write to standard output: %s\n", reason);
    } else {
        std::fprintf(stderr, "vantrel-peer: %s: %s\n", failed.lost.c_str(), reason);
    }
    return failed.error == EPIPE ? 128 + SIGPIPE : 1;
}

// Closes standard output, so that an error the system reports only then (a file on a full
// or remote disk) is told too.
int close_output(int status) {
    if (std::fclose(stdout) != 0 && errno != EBADF && status == 0) {
        return report_output_failure(OutputFailed{errno, ""});
    }
    return status;
}

// "-x" and "--name", but not "-" or a negative number, which are arguments.
bool looks_like_option(const std::string& word) {
    return word.size() > 1 && word[0] == '-' &&
           (word[1] == '-' || std::isalpha(static_cast<unsigned char>(word[1])));
}

struct Options {
    std::string shm;
    std::chrono::milliseconds timeout{kDefaultTimeoutMs};
    std::vector<std::string> words; // the command and its arguments
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            print_out(kUsage);
            std::exit(close_output(0));
        } else if (arg == "--shm" || arg == "--gpio-shm") {
            options.shm = value();
            if (options.shm.empty()) {
                throw UsageError(arg + " was given an empty name (the name given to vantrel --gpio-shm)");
            }
            if (options.shm.find('/', 1) != std::string::npos) {
                throw UsageError(arg + " wants a name without '/', not \"" + options.shm + "\"");
            }
        } else if (arg == "--timeout") {
            const uint32_t ms = parse_number(value(), 86400000, "--timeout");
            // 0: wait for ever (a year is for ever on a handshake).
            options.timeout = ms == 0 ? std::chrono::hours(24 * 365) : std::chrono::milliseconds(ms);
        } else if (looks_like_option(arg) && options.words.empty()) {
            throw UsageError("unknown option " + arg);
        } else {
            options.words.push_back(arg);
        }
    }
    if (options.shm.empty()) {
        throw UsageError("--shm NAME is missing (the name given to vantrel --gpio-shm)");
    }
    if (options.words.empty()) {
        throw UsageError("no command given");
    }
    return options;
}

// SIGINT, SIGTERM and SIGHUP: counted here and acted on between two commands, so that the
// Pi is never left in the middle of a byte. SIGTSTP: a stop wanted, taken where the program
// holds no link, so that other peers go on while it is stopped.
std::atomic<int> g_signal{0};
std::atomic<int> g_signal_count{0};
std::atomic<bool> g_stop_wanted{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void note_signal(int signal) {
    g_signal.store(signal);
    g_signal_count.fetch_add(1);
}

extern "C" void note_stop(int) {
    g_stop_wanted.store(true);
}

void take_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = note_stop;
    sigaction(SIGTSTP, &action, nullptr);
    // A closed output pipe shows as EPIPE on the write, which ends the program between two
    // commands instead of in the middle of one.
    std::signal(SIGPIPE, SIG_IGN);
}

// Stops the program now, as Ctrl-Z would have; it goes on once continued (fg, SIGCONT).
// Stop requests that came before the stop, or while stopped, are handled before kill
// returns and end with this stop.
void stop_now() {
    ::kill(::getpid(), SIGSTOP);
    g_stop_wanted.store(false);
}

// A write to stdout or stderr that found the pipe closed ends the program as a signal does.
void note_closed_pipe() {
    if (errno == EPIPE) {
        note_signal(SIGPIPE);
    }
}

// The exit status of a program ended by the signal: 128 + its number (129, 130, 141, 143).
int interrupted_status() {
    return 128 + g_signal.load();
}

// Thrown between two commands once an interrupt came; note: what was done, when it says more
// than that the link is in step.
struct Interrupted {
    std::string note;
};

// Not every key of a type or key command went into the ring.
struct KeysNotAllIn : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The attached pin bank and the computer's side of the link, for one run of the program.
class Session {
  public:
    Session(platform::PinBank& pins, std::chrono::milliseconds timeout) : pins_(pins), peer_(pins, timeout) {
        // Console input is the computer's blocking read: it waits for the key as long as it takes.
        peer_.set_key_timeout(std::nullopt);
        peer_.set_interrupt_check([this] { return interrupt_check(); });
        peer_.set_pause([] { return g_stop_wanted.load(); }, stop_now);
        peer_.set_notice(
            [](const std::string& text) { std::fprintf(stderr, "vantrel-peer: %s\n", text.c_str()); });
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    platform::PinBank& pins() { return pins_; }
    platform::LinkPeer& peer() { return peer_; }

    // The place where an interrupt ends the program: the link is between two commands. A
    // stop wanted is taken here when the program holds neither the link nor (may_stop
    // false) the key ring.
    void between_commands(bool may_stop = true) const {
        if (g_signal_count.load() > 0) {
            throw Interrupted{};
        }
        if (may_stop && g_stop_wanted.load() && !peer_.holds_link()) {
            stop_now();
            if (g_signal_count.load() > 0) {
                throw Interrupted{};
            }
        }
    }

  private:
    // While it waits for its turn, or console input for its key, the program ends at once.
    // During a wait inside another command: the first interrupt waits for the command to
    // end; a second one leaves at once.
    bool interrupt_check() {
        const int count = g_signal_count.load();
        if (count > 0 && (peer_.waiting_for_turn() || peer_.waiting_for_key())) {
            return true;
        }
        if (count == 1 && !told_) {
            told_ = true;
            std::fputs("vantrel-peer: interrupted; ending once the command in progress is done. Interrupt "
                       "again to end at once, which leaves the command for the next peer to settle.\n",
                       stderr);
        }
        return count >= 2;
    }

    platform::PinBank& pins_;
    platform::LinkPeer peer_;
    bool told_ = false;
};

// Puts keys into the system's key ring, waiting for room while the ring is full (the limit
// counts from the last key that went in). Each key goes in whole or not at all: an extended
// key's two bytes never part, whatever ends the wait. The keys go in as one run: another
// peer's keys come before or after them. No link line is touched, so a console input in
// progress gets its key.
void push_keys(Session& session, const std::vector<std::vector<uint8_t>>& keys,
               std::chrono::milliseconds timeout) {
    const platform::LinkPeer::Turn key_ring = session.peer().take_key_ring();
    size_t put = 0;
    const auto how_many = [&] {
        const size_t left = keys.size() - put;
        return std::to_string(put) + " of " + std::to_string(keys.size()) + " keys went in" +
               (left == 0   ? ""
                : left == 1 ? ", the other 1 was not sent"
                            : ", the other " + std::to_string(left) + " were not sent");
    };
    for (const std::vector<uint8_t>& key : keys) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!session.pins().key_push(key)) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw KeysNotAllIn("the key ring (256 keys) stayed full for " +
                                   std::to_string(timeout.count()) +
                                   " ms, as the system took no key: " + how_many());
            }
            if (g_signal_count.load() > 0) {
                throw Interrupted{"interrupted while waiting for room in the key ring: " + how_many()};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++put;
    }
    session.between_commands(false);
}

void refuse_options(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (looks_like_option(arg)) {
            throw UsageError("unknown option " + arg);
        }
    }
}

void expect_words(const std::vector<std::string>& words, size_t min, size_t max) {
    const size_t args = words.size() - 1;
    if (args < min || args > max) {
        throw UsageError(words[0] + ": wrong number of arguments");
    }
}

// A sector position given on the command line.
struct Position {
    uint8_t sector = 0;
    uint16_t track = 0;
    uint8_t fourth = 0;
};

// Optional leading SECTOR TRACK of read and write.
std::optional<Position> parse_position(const std::vector<std::string>& position) {
    if (position.empty()) {
        return std::nullopt;
    }
    if (position.size() != 2) {
        throw UsageError("give both SECTOR and TRACK, or neither");
    }
    return Position{static_cast<uint8_t>(parse_number(position[0], 255, "SECTOR")),
                    static_cast<uint16_t>(parse_number(position[1], 65535, "TRACK"))};
}

void select_if_given(Session& session, const std::optional<Position>& position) {
    if (position) {
        session.peer().select(position->sector, position->track, position->fourth);
        session.between_commands();
    }
}

// Where the bytes of console output come from.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The bytes that are there now, into the buffer: nullopt when none has come yet, 0 at
    // the end. Does not wait for input.
    virtual std::optional<size_t> read_now(std::span<uint8_t> buffer) = 0;
    // Waits until read_now has bytes or the end to give; false when a signal came first.
    virtual bool wait() = 0;
};

// Console output as it comes: the link is taken only while there are bytes to send, and left
// while the source waits for more (a pipe whose writer pauses), so that other peers go on
// meanwhile and a signal ends the wait. Bytes that come while they are sent go on in the
// same turn, so a file read straight through is one turn, and another peer's output never
// lands inside it (in the middle of an escape sequence, say); a stop (Ctrl-Z) also gives the
// link back between two bytes, and the rest follows in a new turn once the program goes on.
void send_console_output(Session& session, ByteSource& source) {
    std::vector<uint8_t> buffer(65536);
    size_t have = 0;
    size_t at = 0;
    for (;;) {
        session.between_commands();
        if (at == have) {
            if (!source.wait()) {
                continue; // a signal: told by between_commands
            }
            const std::optional<size_t> got = source.read_now(buffer);
            if (!got) {
                continue;
            }
            if (*got == 0) {
                return;
            }
            have = *got;
            at = 0;
        }
        const platform::LinkPeer::Turn turn = session.peer().take_turn();
        while (!g_stop_wanted.load()) {
            if (at == have) {
                const std::optional<size_t> got = source.read_now(buffer);
                if (!got || *got == 0) {
                    break; // waited for (or the end seen) outside the turn
                }
                have = *got;
                at = 0;
            }
            session.between_commands();
            session.peer().conout(buffer[at++]);
        }
    }
}

class BytesSource : public ByteSource {
  public:
    explicit BytesSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::optional<size_t> read_now(std::span<uint8_t> buffer) override {
        const size_t n = std::min(bytes_.size() - given_, buffer.size());
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(given_), n, buffer.begin());
        given_ += n;
        return n;
    }
    bool wait() override { return true; }

  private:
    std::vector<uint8_t> bytes_;
    size_t given_ = 0;
};

// A file read while it is sent, with read(2): what a pipe or terminal has given so far is
// sent at once instead of waiting for a full buffer.
class FileSource : public ByteSource {
  public:
    // Opened before the pin bank is touched.
    explicit FileSource(const std::string& path) : path_(path) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            throw std::runtime_error(path + " is a folder; give the path of a file");
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw file_error("cannot open", path, errno);
        }
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::optional<size_t> read_now(std::span<uint8_t> buffer) override {
        pollfd input{fd_, POLLIN, 0};
        if (::poll(&input, 1, 0) <= 0) {
            return std::nullopt; // nothing there yet (or a signal came): read would wait
        }
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return std::nullopt;
            }
            throw file_error("cannot read", path_, errno);
        }
        return static_cast<size_t>(got);
    }

    // The signals that end or stop the program are held back until ppoll lets them in
    // atomically, so that one that comes right before the wait still ends it.
    bool wait() override {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) {
            sigaddset(&held, signal);
        }
        sigset_t before;
        sigprocmask(SIG_BLOCK, &held, &before);
        bool ready = false;
        if (g_signal_count.load() == 0 && !g_stop_wanted.load()) {
            pollfd input{fd_, POLLIN, 0};
            // Any other failure is left to the read, which says what it is.
            ready = ::ppoll(&input, 1, nullptr, &before) > 0 || errno != EINTR;
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return ready;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The image's file while it is written: PATH.part-PID, made by this run alone (another
// save-image to the same PATH writes its own), removed unless it was put in place.
class PartFile {
  public:
    explicit PartFile(const std::string& target) {
        const std::string stem = target + ".part-" + std::to_string(::getpid());
        for (int attempt = 0;; ++attempt) {
            path_ = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                file_.reset(::fdopen(fd, "wb"));
                if (!file_) {
                    const int error = errno;
                    ::close(fd);
                    ::unlink(path_.c_str());
                    throw file_error("cannot write", path_, error);
                }
                return;
            }
            // A name left by a process of the same number that was killed is not ours.
            if (errno != EEXIST || attempt == 100) {
                throw file_error("cannot create", path_, errno);
            }
        }
    }
    ~PartFile() {
        file_.reset();
        if (!placed_) {
            ::unlink(path_.c_str());
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    const std::string& path() const { return path_; }
    std::FILE* file() const { return file_.get(); }
    void place_as(const std::string& target) {
        const bool written = std::fflush(file_.get()) == 0;
        const int error = errno;
        if (std::fclose(file_.release()) != 0 || !written) {
            throw file_error("cannot write", path_, written ? errno : error);
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            throw std::runtime_error("cannot rename " + path_ + " to " + target + ": " +
                                     std::strerror(errno));
        }
        placed_ = true;
    }

  private:
    std::string path_;
    File file_;
    bool placed_ = false;
};

// One sector, selected and read in one turn, so that another peer's select cannot come
// between the two.
std::array<uint8_t, kSectorBytes> read_sector_at(Session& session, uint8_t sector, uint16_t track) {
    const platform::LinkPeer::Turn turn = session.peer().take_turn();
    session.peer().select(sector, track);
    return session.peer().read_sector();
}

// Refused at once, before the pin bank is touched: a target that this program cannot make
// or replace.
void check_image_target(const std::string& path) {
    if (path.empty()) {
        throw UsageError("save-image was given an empty path; give the path of the image file");
    }
    std::error_code error;
    if (path.back() == '/' || std::filesystem::is_directory(path, error)) {
        throw UsageError("save-image: " + path + " is a folder; give the path of the image file");
    }
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) {
        folder = ".";
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        throw UsageError("save-image: the folder " + folder + " of " + path +
                         " cannot be used: " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw UsageError("save-image: " + folder + " in " + path + " is not a folder");
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw UsageError("save-image: cannot write into the folder " + folder + ": " + std::strerror(errno));
    }
}

// A progress line on stderr; a closed pipe there ends the program between two sectors.
void progress(uint32_t track) {
    if (std::fprintf(stderr, "track %u of %u\n", track, kTracks) < 0) {
        note_closed_pipe();
    }
}

void save_image(Session& session, const std::string& path) {
    check_image_target(path); // it may have changed since the command line was read
    // Made before the first sector is read, so that a place it cannot be written to is told
    // at once.
    PartFile part(path);
    if (std::fprintf(stderr, "reading the drive into %s\n", part.path().c_str()) < 0) {
        note_closed_pipe();
    }
    for (uint32_t track = 0; track < kTracks; ++track) {
        for (uint32_t sector = 0; sector < kSectorsPerTrack; ++sector) {
            session.between_commands();
            const std::array<uint8_t, kSectorBytes> data =
                read_sector_at(session, static_cast<uint8_t>(sector), static_cast<uint16_t>(track));
            if (std::fwrite(data.data(), 1, data.size(), part.file()) != data.size()) {
                throw file_error("cannot write", part.path(), errno);
            }
        }
        if ((track + 1) % 64 == 0) {
            progress(track + 1);
        }
    }
    session.between_commands();
    part.place_as(path);
    print_out(std::to_string(kTracks * kSectorsPerTrack * kSectorBytes) + " bytes written to " + path + "\n");
}

using Action = std::function<void(Session&)>;

// Checks the command and its arguments and reads the files it sends, all before the pin
// bank is touched; gives what the command does on the link.
Action parse_command(const Options& options) {
    const std::vector<std::string>& words = options.words;
    const std::string& command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // Texts may begin with '-'; write has options of its own.
    if (command != "text" && command != "type" && command != "write") {
        refuse_options(args);
    }

    if (command == "who-am-i") {
        expect_words(words, 0, 0);
        return [](Session& session) {
            const uint8_t answer = session.peer().who_am_i();
            if (answer != kWhoAmIAnswer) {
                throw OutOfStep("the Pi answered WHO_AM_I with " + std::to_string(answer) + " instead of " +
                                std::to_string(kWhoAmIAnswer));
            }
            print_out(std::to_string(answer) + "\n");
        };
    }
    if (command == "os-marker") {
        expect_words(words, 0, 0);
        return [](Session& session) { print_out(std::to_string(session.peer().os_marker()) + "\n"); };
    }
    if (command == "conout" || command == "text" || command == "send-file") {
        std::shared_ptr<ByteSource> source;
        if (command == "conout") {
            expect_words(words, 1, SIZE_MAX);
            std::vector<uint8_t> bytes;
            for (const std::string& arg : args) {
                bytes.push_back(static_cast<uint8_t>(parse_number(arg, 255, "BYTE")));
            }
            source = std::make_shared<BytesSource>(std::move(bytes));
        } else if (command == "text") {
            expect_words(words, 1, 1);
            source = std::make_shared<BytesSource>(unescape(args[0]));
        } else {
            expect_words(words, 1, 1);
            source = std::make_shared<FileSource>(args[0]);
        }
        return [source](Session& session) { send_console_output(session, *source); };
    }
    if (command == "status") {
        expect_words(words, 0, 0);
        return [](Session& session) {
            char answer[16];
            std::snprintf(answer, sizeof answer, "0x%02X\n", session.peer().console_status());
            print_out(answer);
        };
    }
    if (command == "conin") {
        expect_words(words, 0, 0);
        return [](Session& session) {
            const uint8_t key = session.peer().console_input();
            try {
                print_out(std::to_string(key) + "\n");
            } catch (const OutputFailed& failed) {
                throw OutputFailed{failed.error,
                                   "key " + describe_key(key) + " was taken but could not be printed"};
            }
        };
    }
    if (command == "type" || command == "key") {
        std::vector<std::vector<uint8_t>> keys;
        if (command == "type") {
            expect_words(words, 1, 1);
            for (uint8_t byte : unescape(args[0])) {
                keys.push_back({byte});
            }
        } else {
            expect_words(words, 1, SIZE_MAX);
            for (const std::string& name : args) {
                keys.push_back(named_key(name));
            }
        }
        return [keys = std::move(keys), timeout = options.timeout](Session& session) {
            push_keys(session, keys, timeout);
        };
    }
    if (command == "select") {
        expect_words(words, 2, 3);
        const Position position{
            static_cast<uint8_t>(parse_number(args[0], 255, "SECTOR")),
            static_cast<uint16_t>(parse_number(args[1], 65535, "TRACK")),
            static_cast<uint8_t>(args.size() == 3 ? parse_number(args[2], 255, "FOURTH") : 0)};
        return [position](Session& session) {
            session.peer().select(position.sector, position.track, position.fourth);
        };
    }
    if (command == "read") {
        expect_words(words, 0, 2);
        const std::optional<Position> position = parse_position(args);
        return [position](Session& session) {
            std::array<uint8_t, kSectorBytes> data{};
            {
                const platform::LinkPeer::Turn turn = session.peer().take_turn();
                select_if_given(session, position);
                data = session.peer().read_sector();
            }
            // Printed once the link is free: a slow reader of the output holds up no other peer.
            print_out(hex_dump(data));
        };
    }
    if (command == "write") {
        std::vector<std::string> position_words;
        std::optional<std::vector<uint8_t>> data;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--file" || args[i] == "--hex") {
                if (i + 1 == args.size()) {
                    throw UsageError(args[i] + " needs a value");
                }
                if (data) {
                    throw UsageError("write: give either --file or --hex, once");
                }
                data =
                    args[i] == "--file" ? read_file_start(args[i + 1], kSectorBytes) : parse_hex(args[i + 1]);
                ++i;
            } else if (looks_like_option(args[i])) {
                throw UsageError("unknown option " + args[i]);
            } else {
                position_words.push_back(args[i]);
            }
        }
        if (!data) {
            throw UsageError("write: --file PATH or --hex HEX is missing");
        }
        if (data->size() != kSectorBytes) {
            throw UsageError(
                "write: the data are " +
                (data->size() > kSectorBytes ? std::string("more than 128") : std::to_string(data->size())) +
                " bytes, a sector is 128");
        }
        const std::optional<Position> position = parse_position(position_words);
        return [position, data = std::move(*data)](Session& session) {
            const platform::LinkPeer::Turn turn = session.peer().take_turn();
            select_if_given(session, position);
            session.peer().write_sector(std::span<const uint8_t, kSectorBytes>(data.data(), kSectorBytes));
        };
    }
    if (command == "save-image") {
        expect_words(words, 1, 1);
        check_image_target(args[0]);
        return [path = args[0]](Session& session) { save_image(session, path); };
    }
    throw UsageError("unknown command \"" + command + "\"");
}

// What the previous holder of the link left and this command cannot settle, said plainly.
int report_left_unfinished(const platform::LinkLeftUnfinished& left) {
    const std::string by =
        left.left_by > 0 ? "process " + std::to_string(left.left_by) : std::string("another peer");
    if (left.left == platform::LeftOnLink::KeyWait) {
        std::fprintf(stderr,
                     "vantrel-peer: a console input that %s left waits for its key (that peer ended, was "
                     "interrupted or is stopped), so the link is kept for it and nothing was sent. Run "
                     "vantrel-peer conin to take it over: it prints that key (answer it with type or key).\n",
                     by.c_str());
    } else {
        std::fprintf(stderr,
                     "vantrel-peer: %s left a sector write after %u of its 128 data bytes: the Pi waits for "
                     "the rest and would read every later command wrongly, so nothing was sent. Restarting "
                     "vantrel puts the link back in step.\n",
                     by.c_str(), left.edges >= 8 ? left.edges / 4 - 1 : 0);
    }
    return 1;
}

// What a wait given up inside a command means for the link, said plainly.
int report_stopped_link(const platform::LinkStopped& stop, const Options& options) {
    const char* const restart = "Restarting vantrel puts the link back in step.";
    if (const auto* left = dynamic_cast<const platform::LinkLeftUnfinished*>(&stop)) {
        return report_left_unfinished(*left);
    }
    if (dynamic_cast<const platform::LinkRecordRefused*>(&stop) != nullptr) {
        std::fprintf(stderr,
                     "vantrel-peer: %s. Finishing it could take a wrong answer for a right one, so nothing "
                     "was sent and the record is left as it is. %s\n",
                     stop.what(), restart);
        return 1;
    }
    const auto* replaced = dynamic_cast<const platform::LinkServerReplaced*>(&stop);
    if (replaced != nullptr && (replaced->serving == replaced->attached || replaced->serving <= 0)) {
        std::fprintf(stderr,
                     "vantrel-peer: vantrel was started anew on the pin bank \"%s\" while this command was "
                     "under way and laid the link out afresh; the command was cut off and nothing more of it "
                     "was sent. Run it again.\n",
                     options.shm.c_str());
        return 1;
    }
    if (replaced != nullptr) {
        std::fprintf(stderr,
                     "vantrel-peer: another vantrel (process %d) has taken the pin bank \"%s\" over from the "
                     "one this command began with (process %d) and set the link back; the command was "
                     "cut off. Run it again.\n",
                     static_cast<int>(replaced->serving), options.shm.c_str(),
                     static_cast<int>(replaced->attached));
        return 1;
    }
    if (dynamic_cast<const platform::LinkBusy*>(&stop) != nullptr) {
        std::fprintf(stderr,
                     "vantrel-peer: gave up after %lld ms: %s. Nothing was sent; the link is in step.\n",
                     static_cast<long long>(options.timeout.count()), stop.what());
        return 1;
    }
    if (dynamic_cast<const platform::LinkServerGone*>(&stop) != nullptr) {
        std::fprintf(stderr,
                     "vantrel-peer: vantrel no longer serves the pin bank \"%s\": its process ended\n",
                     options.shm.c_str());
        return 1;
    }
    const bool interrupted = dynamic_cast<const platform::LinkInterrupted*>(&stop) != nullptr;
    const char* const what_stopped = interrupted ? "interrupted" : "the Pi stopped answering";
    switch (stop.left) {
    case platform::LeftOnLink::KeyWait:
        std::fprintf(stderr,
                     "vantrel-peer: %s while console input waited for its key. The console input is left on "
                     "the link: the next vantrel-peer conin takes it over and prints the key; other commands "
                     "are refused until then.\n",
                     what_stopped);
        break;
    case platform::LeftOnLink::OutOfStep:
        std::fprintf(stderr,
                     "vantrel-peer: %s in the middle of a command (%s).\n"
                     "The link is now out of step: the Pi waits in the middle of a sector write and would "
                     "read every later command wrongly. %s\n",
                     what_stopped, stop.what(), restart);
        break;
    case platform::LeftOnLink::Finishable:
        if (!stop.out_of_step && !interrupted) {
            std::fprintf(stderr,
                         "vantrel-peer: no answer from the Pi in time (%s within %lld ms): vantrel does not "
                         "serve the link now (start-up not done yet, halted, or stopped). The next "
                         "vantrel-peer makes the Pi drop the command begun here.\n",
                         stop.what(), static_cast<long long>(options.timeout.count()));
            break;
        }
        std::fprintf(stderr,
                     "vantrel-peer: %s in the middle of a command (%s).\n"
                     "The command is left on the link: the next vantrel-peer finishes it first%s. If vantrel "
                     "does not answer any more, restart it.\n",
                     what_stopped, stop.what(), interrupted ? "" : ", once the Pi answers again");
        break;
    case platform::LeftOnLink::Nothing:
        if (interrupted) {
            std::fprintf(stderr, "vantrel-peer: interrupted before the Pi took the command (%s)\n",
                         stop.what());
        } else {
            std::fprintf(stderr,
                         "vantrel-peer: no answer from the Pi in time (%s within %lld ms): vantrel does not "
                         "serve the link now (start-up not done yet, halted, or stopped).\n",
                         stop.what(), static_cast<long long>(options.timeout.count()));
        }
        break;
    }
    return interrupted ? interrupted_status() : 1;
}

int run(const Options& options, const Action& action) {
    std::unique_ptr<platform::PinBank> pins;
    try {
        pins = platform::PinBank::open_shared(options.shm, false);
    } catch (const std::exception& error) {
        std::fprintf(stderr,
                     "vantrel-peer: cannot attach to the pin bank \"%s\": %s\n"
                     "Is vantrel running with --gpio-shm %s?\n",
                     options.shm.c_str(), error.what(), options.shm.c_str());
        return 1;
    }
    if (!pins->served()) {
        std::fprintf(stderr,
                     "vantrel-peer: no vantrel serves the pin bank \"%s\" any more (the process that made it "
                     "ended). Start vantrel --gpio-shm %s.\n",
                     options.shm.c_str(), options.shm.c_str());
        return 1;
    }
    try {
        Session session(*pins, options.timeout);
        session.between_commands();
        action(session);
        session.between_commands();
    } catch (const Interrupted& interrupted) {
        std::fflush(stdout);
        if (interrupted.note.empty()) {
            std::fputs("vantrel-peer: interrupted between two commands; the link is in step\n", stderr);
        } else {
            std::fprintf(stderr, "vantrel-peer: %s\n", interrupted.note.c_str());
        }
        return interrupted_status();
    } catch (const KeysNotAllIn& keys) {
        std::fflush(stdout);
        std::fprintf(stderr, "vantrel-peer: %s\n", keys.what());
        return 1;
    } catch (const platform::LinkStopped& stop) {
        std::fflush(stdout);
        return report_stopped_link(stop, options);
    } catch (const OutputFailed& failed) {
        return report_output_failure(failed);
    } catch (const OutOfStep& out_of_step) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "vantrel-peer: %s: the link is out of step (the Pi reads the computer's bytes from the "
                     "middle of one). Restarting vantrel puts the link back in step.\n",
                     out_of_step.what());
        return 1;
    }
    return 0;
}

// A standard descriptor closed at the start would be given to the next file opened, the pin
// bank itself, and what is meant for the output would be written into the bank. Such a
// descriptor is held by /dev/null, opened the other way, so that using it fails as it would
// have.
void hold_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number, which is fd.
            ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    hold_closed_standard_descriptors();
    take_interrupts();
    try {
        const Options options = parse_options(argc, argv);
        const Action action = parse_command(options);
        return close_output(run(options, action));
    } catch (const OutputFailed& failed) {
        return report_output_failure(failed);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "vantrel-peer: %s\nTry 'vantrel-peer --help'.\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantrel-peer: %s\n", error.what());
        return 1;
    }
}
