// A fresh simulated board for a test: a temporary C: folder (with the terminal font unless
// asked otherwise), sleeps that cost no wall time, and started threads held.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "platform/board.h"

namespace test {

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(random()));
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

struct TestBoardOptions {
    bool with_font = true;      // copy DejaVuSansMono.ttf into C:
    bool with_drive_folder = false; // create C:\DRIVE
    platform::BoardOptions board{};  // sd_dir is replaced by the temporary folder
};

inline TestBoardOptions default_options() {
    TestBoardOptions options;
    options.board.sleep_scale = 0.0;
    options.board.hold_threads = true;
    return options;
}

class TestBoard {
  public:
    explicit TestBoard(TestBoardOptions options = default_options())
        : sd_(make_temp_dir("vantrel-sd")) {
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

} // namespace test
