// Helpers for the link's tests: a board with the pin log, the computer's side of the link,
// and the order of pin operations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/gpio.h"
#include "platform/link_peer.h"
#include "support/test_board.h"

namespace linktest {

using Kind = platform::PinEvent::Kind;

// One pin operation without its time: function select or output set, pin, value.
struct PinOp {
    Kind kind;
    uint32_t pin;
    uint32_t value;
    bool operator==(const PinOp&) const = default;
};

inline PinOp SEL(uint32_t pin, uint32_t function) {
    return {Kind::FunctionSelect, pin, function};
}
inline PinOp SET(uint32_t pin, uint32_t level) {
    return {Kind::OutputSet, pin, level};
}

inline std::ostream& operator<<(std::ostream& out, const PinOp& op) {
    return out << (op.kind == Kind::FunctionSelect ? "select(" : "set(") << op.pin << ", " << op.value << ")";
}

// True while the computer waits for the Pi's answer to a console input: its strobe low, the
// data lines released, and the Pi not yet driving the handshake line.
inline bool computer_waits_for_a_key(const platform::PinBankLayout& pins) {
    const platform::PinCell& strobe = pins.pins[platform::LinkPeer::kStrobePin];
    bool data_released = true;
    for (uint32_t pin : platform::LinkPeer::kDataPins) {
        data_released = data_released && pins.pins[pin].peer_drives.load() == 0;
    }
    return strobe.peer_drives.load() == 1 && strobe.peer_level.load() == GPIO_LEVEL_LOW && data_released &&
           pins.pins[platform::LinkPeer::kHandshakePin].function.load() == GPIO_FUNCTION_IN;
}

// The temporary files of save-image runs to the image: IMAGE.part-PID, oldest name first.
inline std::vector<std::filesystem::path> part_files(const std::filesystem::path& image) {
    std::vector<std::filesystem::path> parts;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(image.parent_path(), error)) {
        if (entry.path().filename().string().starts_with(image.filename().string() + ".part-")) {
            parts.push_back(entry.path());
        }
    }
    std::sort(parts.begin(), parts.end());
    return parts;
}

// The size of a file now, 0 when it is missing.
inline uintmax_t size_now(const std::filesystem::path& file) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

// Whether the process is stopped (state T in /proc/PID/stat).
inline bool stopped(pid_t pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

inline std::vector<PinOp> pin_ops(const platform::Board& board) {
    std::vector<PinOp> ops;
    for (const platform::PinEvent& event : board.pin_events()) {
        ops.push_back({event.kind, event.pin, event.value});
    }
    return ops;
}

// The pin operations on one pin only.
inline std::vector<PinOp> pin_ops_on(const platform::Board& board, uint32_t pin) {
    std::vector<PinOp> ops;
    for (const PinOp& op : pin_ops(board)) {
        if (op.pin == pin) {
            ops.push_back(op);
        }
    }
    return ops;
}

inline std::vector<uint32_t> sleeps_ms(const platform::Board& board) {
    std::vector<uint32_t> delays;
    for (const platform::SleepRecord& sleep : board.sleeps()) {
        delays.push_back(sleep.delay_ms);
    }
    return delays;
}

// A test board (sleeps scaled to 0, threads held) that logs the pin operations.
inline test::TestBoardOptions board_options(bool with_font = true) {
    test::TestBoardOptions options = test::default_options();
    options.with_font = with_font;
    options.with_drive_folder = true;
    options.board.log_pins = true;
    return options;
}

// The link pins and the lamp pins.
constexpr uint32_t D0 = 2, D1 = 3, D2 = 4, D3 = 17, STROBE = 22, HANDSHAKE = 27, RESET = 23;
constexpr uint32_t LED_READ = 5, LED_IDLE = 6, LED_WRITE = 13, LED_CONOUT = 19;
constexpr uint32_t IN = GPIO_FUNCTION_IN, OUT = GPIO_FUNCTION_OUT, LOW = GPIO_LEVEL_LOW,
                   HIGH = GPIO_LEVEL_HIGH;

// The levels the Pi drives on the four lamps (read, idle, write, console).
struct Lamps {
    uint32_t read, idle, write, conout;
    bool operator==(const Lamps&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Lamps& l) {
    return out << "read " << l.read << " idle " << l.idle << " write " << l.write << " conout " << l.conout;
}
inline Lamps lamps(platform::Board& board) {
    platform::PinBank& pins = board.pins();
    return {pins.pi_latch(LED_READ), pins.pi_latch(LED_IDLE), pins.pi_latch(LED_WRITE),
            pins.pi_latch(LED_CONOUT)};
}

} // namespace linktest
