// A fresh simulated board for a test: a temporary C: folder (with the terminal font unless
// asked otherwise), records of its sleeps and drawn texts, sleeps that cost no wall time,
// saves whose flushes to the card are counted but not made, and started threads held.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "platform/board.h"
#include "platform/gpio.h"

namespace test {

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    auto dir =
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(counter++) + "-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test board keeps its records (the program's board keeps none).
inline platform::BoardOptions recording_board_options() {
    platform::BoardOptions options;
    options.keep_records = true;
    return options;
}

struct TestBoardOptions {
    bool with_font = true;                                    // copy DejaVuSansMono.ttf into C:
    bool with_drive_folder = false;                           // create C:\DRIVE
    platform::BoardOptions board = recording_board_options(); // sd_dir is replaced by the temporary folder
};

inline TestBoardOptions default_options() {
    TestBoardOptions options;
    options.board.sleep_scale = 0.0;
    options.board.hold_threads = true;
    options.board.flush_to_card = false; // counted by the board; the cards tests flush for real
    return options;
}

class TestBoard {
  public:
    explicit TestBoard(TestBoardOptions options = default_options()) : sd_(make_temp_dir("vantrel-sd")) {
        if (options.with_font) {
            std::filesystem::copy_file(VANTREL_FONT_FILE, sd_ / "DejaVuSansMono.ttf");
        }
        if (options.with_drive_folder) {
            std::filesystem::create_directories(sd_ / "DRIVE");
        }
        options.board.sd_dir = sd_;
        board_ = std::make_unique<platform::Board>(options.board);
    }
    ~TestBoard() {
        board_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(sd_, ignored);
    }
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    platform::Board& board() { return *board_; }
    const std::filesystem::path& sd() const { return sd_; }
    // Stops and destroys the board early (joins its threads), keeping the C: folder.
    void shut_down() { board_.reset(); }

  private:
    std::filesystem::path sd_;
    std::unique_ptr<platform::Board> board_;
};

// The Pi's side of one link byte, written with the platform's GPIO calls in the order the
// link uses (for tests and benchmarks of the computer's side; the system has its own).
namespace pi {

constexpr uint32_t kDataPins[4] = {2, 3, 4, 17};
constexpr uint32_t kStrobePin = 22;
constexpr uint32_t kHandshakePin = 27;

inline uint8_t receive_nibble() {
    while (GPIOInputGet(kStrobePin) == GPIO_LEVEL_HIGH) {
    }
    uint8_t nibble = 0;
    for (uint32_t bit = 0; bit < 4; ++bit) {
        if (GPIOInputGet(kDataPins[bit]) == GPIO_LEVEL_HIGH) {
            nibble |= static_cast<uint8_t>(1u << bit);
        }
    }
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_LOW);
    while (GPIOInputGet(kStrobePin) == GPIO_LEVEL_LOW) {
    }
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_HIGH);
    return nibble;
}

inline uint8_t receive_byte() {
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_HIGH);
    GPIOFunctionSelect(kHandshakePin, GPIO_FUNCTION_OUT);
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_HIGH);
    const uint8_t low = receive_nibble();
    const uint8_t high = receive_nibble();
    GPIOFunctionSelect(kHandshakePin, GPIO_FUNCTION_IN);
    return static_cast<uint8_t>(high << 4 | low);
}

inline void send_nibble(uint8_t nibble) {
    for (uint32_t bit = 0; bit < 4; ++bit) {
        GPIOOutputSet(kDataPins[bit], (nibble >> bit) & 1);
    }
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_LOW);
    while (GPIOInputGet(kStrobePin) == GPIO_LEVEL_LOW) {
    }
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_HIGH);
}

inline void send_byte(uint8_t value) {
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_HIGH);
    GPIOFunctionSelect(kHandshakePin, GPIO_FUNCTION_OUT);
    GPIOOutputSet(kHandshakePin, GPIO_LEVEL_HIGH);
    while (GPIOInputGet(kStrobePin) == GPIO_LEVEL_HIGH) {
    }
    for (uint32_t pin : kDataPins) {
        GPIOFunctionSelect(pin, GPIO_FUNCTION_OUT);
    }
    send_nibble(value & 0x0F);
    while (GPIOInputGet(kStrobePin) == GPIO_LEVEL_HIGH) {
    }
    send_nibble(value >> 4);
    GPIOFunctionSelect(kHandshakePin, GPIO_FUNCTION_IN);
    for (uint32_t pin : kDataPins) {
        GPIOFunctionSelect(pin, GPIO_FUNCTION_IN);
    }
}

// Answers every byte with the same byte, until the board stops.
inline void echo_forever() {
    for (;;) {
        send_byte(receive_byte());
    }
}

} // namespace pi

} // namespace test
