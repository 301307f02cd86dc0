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
                        vantrel-peer keeps the link, within MS milliseconds (default
                        5000; 0 waits for ever); conin's wait for a key has no limit
  -h, --help            show this help

Commands:
  who-am-i              WHO_AM_I (1); prints the answer, 200 from this system (any
                        other answer: the link is out of step, exit status 1)
  os-marker             OS_MARKER (2); prints the answer, 1 from this system
  conout BYTE...        console output (3) of each byte; BYTE is decimal or 0x hex
  text TEXT             console output of TEXT; escapes: \e ESC, \r, \n, \t, \b, \a,
                        \\ and \xNN (two hex digits)
  send-file PATH        console output of every byte of the file PATH
  status                console status (4); prints 0xFF when a key waits, else 0x00
  conin                 console input (5); waits for a key as long as it takes (the
                        computer's blocking read) and prints its byte; answer it with
                        type or key from another shell
  type TEXT             puts TEXT (same escapes as text) into the system's key ring;
                        touches no link line, so it works while conin waits
  key NAME...           puts named keys into the key ring:
                        F1..F12, Home, End, Up, Down, Left, Right, PgUp, PgDn, Ins, Del
                        (each sent as 0 and its extended code), Enter, Esc, Tab,
                        Backspace, Space and Ctrl-A..Ctrl-Z
  select SECTOR TRACK [FOURTH]
                        STD (6): selects the sector (0-255) of the track (0-65535)
  read [SECTOR TRACK]   RD_SEC (7), after STD when a position is given; hex dump
  write [SECTOR TRACK] (--file PATH | --hex HEX)
                        WR_SEC (8), after STD when a position is given; the data must
                        be exactly 128 bytes (HEX: 256 hex digits, blanks allowed)
  save-image PATH       reads tracks 0-511, sectors 0-127 (65,536 sector reads) and
                        writes the whole 8 MB drive to PATH

The link has no time-outs and no error replies on the Pi's side: a computer that stops
in the middle of a command leaves the Pi in the middle of a byte, and every later command
is read out of step until vantrel starts again. So an interrupt (Ctrl-C, SIGTERM) ends
the program only between two commands (save-image: between two sectors, removing
PATH.part) or while it waits for its turn on the link; during conin it ends once the key
came. A second interrupt ends at once and says that the link is now out of step, as does
a time-out inside a command.

Several vantrel-peer programs may share the pin bank: each command waits until the link
is free (conin for as long as another conin waits for its key, the others at most the
time-out) and then holds it alone; select with the read or write after it, a whole text
or file of console output, and one sector of save-image each count as one command. type
and key share only the key ring, and the keys of one call stay together.

Exit status: 0 done, 1 no answer in time, the link busy or out of step, no system serving
the pin bank (or another vantrel took it over), or a file error, 2 wrong command line,
130 ended by SIGINT, 143 ended by SIGTERM.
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

std::vector<uint8_t> read_whole_file(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw std::runtime_error(path + " is a folder; give the path of a file");
    }
    const File in(std::fopen(path.c_str(), "rb"));
    if (!in) {
        throw file_error("cannot open", path, errno);
    }
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 65536> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (std::ferror(in.get())) {
        throw file_error("cannot read", path, errno);
    }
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

void hex_dump(std::span<const uint8_t> bytes) {
    for (size_t row = 0; row < bytes.size(); row += 16) {
        std::printf("%04zx:", row);
        for (size_t i = row; i < row + 16; ++i) {
            if (i < bytes.size()) {
                std::printf(" %02x", bytes[i]);
            } else {
                std::printf("   ");
            }
        }
        std::printf("  ");
        for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
            std::putchar(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
        }
        std::putchar('\n');
    }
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
            std::fputs(kUsage, stdout);
            std::exit(0);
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

// SIGINT and SIGTERM: counted here and acted on between two commands, so that the Pi is
// never left in the middle of a byte.
std::atomic<int> g_signal{0};
std::atomic<int> g_signal_count{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_signal(int signal) {
    g_signal.store(signal);
    g_signal_count.fetch_add(1);
}

void take_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The exit status of a program ended by the signal: 128 + its number (130, 143).
int interrupted_status() {
    return 128 + g_signal.load();
}

// Thrown between two commands once an interrupt came.
struct Interrupted {};

// The attached pin bank and the computer's side of the link, for one run of the program.
class Session {
  public:
    Session(platform::PinBank& pins, std::chrono::milliseconds timeout) : pins_(pins), peer_(pins, timeout) {
        // Console input is the computer's blocking read: it waits for the key as long as it takes.
        peer_.set_key_timeout(std::nullopt);
        peer_.set_interrupt_check([this] { return interrupt_check(); });
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    platform::PinBank& pins() { return pins_; }
    platform::LinkPeer& peer() { return peer_; }

    // The place where an interrupt ends the program: the link is between two commands.
    void between_commands() const {
        if (g_signal_count.load() > 0) {
            throw Interrupted{};
        }
    }

  private:
    // While it waits for its turn the program ends at once. During a wait inside a command:
    // the first interrupt waits for the command to end; a second one leaves at once.
    bool interrupt_check() {
        const int count = g_signal_count.load();
        if (count > 0 && peer_.waiting_for_turn()) {
            return true; // nothing of the command has been sent
        }
        if (count == 1 && !told_) {
            told_ = true;
            std::fputs(
                "vantrel-peer: interrupted; ending once the command in progress is done (conin: once a "
                "key comes). Interrupt again to end at once, which leaves the link out of step.\n",
                stderr);
        }
        return count >= 2;
    }

    platform::PinBank& pins_;
    platform::LinkPeer peer_;
    bool told_ = false;
};

// Puts key bytes into the system's key ring, waiting for room while the ring is full. The
// keys go in as one run: another peer's keys come before or after them. No link line is
// touched, so a console input in progress gets its key.
void push_keys(Session& session, std::span<const uint8_t> keys, std::chrono::milliseconds timeout) {
    const platform::LinkPeer::Turn key_ring = session.peer().take_key_ring();
    for (uint8_t key : keys) {
        session.between_commands();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!session.pins().key_push(key)) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the key ring stays full: the system reads no keys");
            }
            session.between_commands();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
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

// The whole output in one turn, so that another peer's output never lands inside it (in the
// middle of an escape sequence, say).
void send_console_output(Session& session, std::span<const uint8_t> bytes) {
    const platform::LinkPeer::Turn turn = session.peer().take_turn();
    for (uint8_t byte : bytes) {
        session.between_commands();
        session.peer().conout(byte);
    }
}

// A file being written under a temporary name: removed unless it was put in place.
class PartFile {
  public:
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartFile() {
        if (!placed_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void place_as(const std::filesystem::path& target) {
        std::filesystem::rename(path_, target);
        placed_ = true;
    }
    // Not made: there is nothing to remove (and a file of that name is somebody else's).
    void forget() { placed_ = true; }

  private:
    std::filesystem::path path_;
    bool placed_ = false;
};

// One sector, selected and read in one turn, so that another peer's select cannot come
// between the two.
std::array<uint8_t, kSectorBytes> read_sector_at(Session& session, uint8_t sector, uint16_t track) {
    const platform::LinkPeer::Turn turn = session.peer().take_turn();
    session.peer().select(sector, track);
    return session.peer().read_sector();
}

// Refused at once, before the pin bank is touched.
void check_image_target(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw UsageError("save-image: " + path + " is a folder; give the path of the image file");
    }
}

void save_image(Session& session, const std::string& path) {
    check_image_target(path); // it may have become a folder since the command line was read
    PartFile part(path + ".part");
    {
        // Made before the first sector is read, so that a place it cannot be written to is
        // told at once.
        const File out(std::fopen(part.path().c_str(), "wb"));
        if (!out) {
            part.forget(); // nothing was made
            throw file_error("cannot create", part.path().string(), errno);
        }
        for (uint32_t track = 0; track < kTracks; ++track) {
            for (uint32_t sector = 0; sector < kSectorsPerTrack; ++sector) {
                session.between_commands();
                const std::array<uint8_t, kSectorBytes> data =
                    read_sector_at(session, static_cast<uint8_t>(sector), static_cast<uint16_t>(track));
                if (std::fwrite(data.data(), 1, data.size(), out.get()) != data.size()) {
                    throw file_error("cannot write", part.path().string(), errno);
                }
            }
            if ((track + 1) % 64 == 0) {
                std::fprintf(stderr, "track %u of %u\n", track + 1, kTracks);
            }
        }
        if (std::fflush(out.get()) != 0) {
            throw file_error("cannot write", part.path().string(), errno);
        }
    }
    part.place_as(path);
    std::printf("%u bytes written to %s\n", kTracks * kSectorsPerTrack * kSectorBytes, path.c_str());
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
            std::printf("%u\n", answer);
        };
    }
    if (command == "os-marker") {
        expect_words(words, 0, 0);
        return [](Session& session) { std::printf("%u\n", session.peer().os_marker()); };
    }
    if (command == "conout" || command == "text" || command == "send-file") {
        std::vector<uint8_t> bytes;
        if (command == "conout") {
            expect_words(words, 1, SIZE_MAX);
            for (const std::string& arg : args) {
                bytes.push_back(static_cast<uint8_t>(parse_number(arg, 255, "BYTE")));
            }
        } else if (command == "text") {
            expect_words(words, 1, 1);
            bytes = unescape(args[0]);
        } else {
            expect_words(words, 1, 1);
            bytes = read_whole_file(args[0]);
        }
        return [bytes = std::move(bytes)](Session& session) { send_console_output(session, bytes); };
    }
    if (command == "status") {
        expect_words(words, 0, 0);
        return [](Session& session) { std::printf("0x%02X\n", session.peer().console_status()); };
    }
    if (command == "conin") {
        expect_words(words, 0, 0);
        return [](Session& session) { std::printf("%u\n", session.peer().console_input()); };
    }
    if (command == "type" || command == "key") {
        std::vector<uint8_t> keys;
        if (command == "type") {
            expect_words(words, 1, 1);
            keys = unescape(args[0]);
        } else {
            expect_words(words, 1, SIZE_MAX);
            for (const std::string& name : args) {
                for (uint8_t key : named_key(name)) {
                    keys.push_back(key);
                }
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
            const platform::LinkPeer::Turn turn = session.peer().take_turn();
            select_if_given(session, position);
            hex_dump(session.peer().read_sector());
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
                data = args[i] == "--file" ? read_whole_file(args[i + 1]) : parse_hex(args[i + 1]);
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
            throw UsageError("write: the data are " + std::to_string(data->size()) +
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

// What a wait given up inside a command means for the link, said plainly.
int report_stopped_link(const platform::LinkStopped& stop, const Options& options) {
    const char* const restart = "Restarting vantrel puts the link back in step.";
    if (const auto* replaced = dynamic_cast<const platform::LinkServerReplaced*>(&stop)) {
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
    if (stop.out_of_step) {
        std::fprintf(stderr,
                     "vantrel-peer: %s in the middle of a command (%s).\n"
                     "The link is now out of step: the Pi waits in the middle of a byte and would read "
                     "every later command wrongly. %s\n",
                     interrupted ? "interrupted" : "the Pi stopped answering", stop.what(), restart);
    } else if (interrupted) {
        std::fprintf(stderr, "vantrel-peer: interrupted before the Pi took the command (%s)\n", stop.what());
    } else {
        std::fprintf(
            stderr,
            "vantrel-peer: no answer from the Pi in time (%s within %lld ms): vantrel does not serve "
            "the link now (start-up not done yet, halted, or another computer holds it in conin). If it "
            "stays so, the link may be out of step. %s\n",
            stop.what(), static_cast<long long>(options.timeout.count()), restart);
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
    } catch (const Interrupted&) {
        std::fflush(stdout);
        std::fputs("vantrel-peer: interrupted between two commands; the link is in step\n", stderr);
        return interrupted_status();
    } catch (const platform::LinkStopped& stop) {
        std::fflush(stdout);
        return report_stopped_link(stop, options);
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

} // namespace

int main(int argc, char** argv) {
    take_interrupts();
    try {
        const Options options = parse_options(argc, argv);
        const Action action = parse_command(options);
        return run(options, action);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "vantrel-peer: %s\nTry 'vantrel-peer --help'.\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantrel-peer: %s\n", error.what());
        return 1;
    }
}
