// Any sequence of commands with any payloads from the computer against the whole system,
// started by its entry point on the board's main thread. The computer plays its part of each
// command exactly (it knows how many bytes each command takes and answers); before a console
// input it puts one key into the keyboard, an extended key when the key byte is 0. After at
// most kMaxCommands commands: WHO_AM_I still answers 200 and the console status 0, so the link
// never lost step; fixed answers stay fixed all along. The files that hot keys write (the
// screenshots and the export) are removed after each input.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>

#include "fuzz/harness.h"
#include "link/Vantrel.h"
#include "platform/link_peer.h"
#include "support/system_under_test.h"
#include "support/test_board.h"

namespace fuzzing {

class LinkHarness {
  public:
    static constexpr size_t kMaxCommands = 64;

    LinkHarness() : board_(options()), peer_(board_.board().pins(), std::chrono::milliseconds(10000)) {
        board_.board().run_main([] { Vantrel::main(); });
    }
    ~LinkHarness() {
        board_.shut_down();
        test::reset_system_globals();
    }
    LinkHarness(const LinkHarness&) = delete;
    LinkHarness& operator=(const LinkHarness&) = delete;

    platform::Board& board() { return board_.board(); }

    std::optional<std::string> run(std::span<const uint8_t> data) {
        auto finding = guarded([&] { run_checked(data); });
        board().clear_records();
        remove_written_files();
        return finding;
    }

  private:
    static test::TestBoardOptions options() {
        test::TestBoardOptions options = test::default_options();
        options.with_drive_folder = true;
        return options;
    }

    void remove_written_files() {
        for (const auto& entry : std::filesystem::directory_iterator(board_.sd())) {
            if (entry.path().filename().string().starts_with("ScreenShot_")) {
                std::filesystem::remove(entry.path());
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator(board_.sd() / "DRIVE")) {
            std::filesystem::remove_all(entry.path());
        }
    }

    void run_checked(std::span<const uint8_t> data) {
        check(!board().main_failure().has_value(),
              "the system ended: " + board().main_failure().value_or(""));
        InputReader input(data);
        for (size_t n = 0; n < kMaxCommands && !input.done(); ++n) {
            const uint8_t command = input.byte();
            switch (command) {
            case platform::LinkPeer::WHO_AM_I:
                check(peer_.who_am_i() == 200, "WHO_AM_I answered other than 200");
                break;
            case platform::LinkPeer::OS_MARKER:
                check(peer_.os_marker() == 1, "OS_MARKER answered other than 1");
                break;
            case platform::LinkPeer::CONOUT:
                peer_.conout(input.byte());
                break;
            case platform::LinkPeer::CONST:
                check(peer_.console_status() == 0x00, "console status without a key waiting is not 0");
                break;
            case platform::LinkPeer::CONIN: {
                const uint8_t key = input.byte();
                if (key == 0) {
                    board().inject_extended_key(input.byte());
                } else {
                    board().inject_key(key);
                }
                check(peer_.console_input() != 0, "console input answered 0");
                break;
            }
            case platform::LinkPeer::STD: {
                const uint8_t sector = input.byte();
                const uint8_t track_low = input.byte();
                const uint8_t track_high = input.byte();
                peer_.select(sector, static_cast<uint16_t>(track_high << 8 | track_low), input.byte());
                break;
            }
            case platform::LinkPeer::RD_SEC:
                peer_.read_sector();
                break;
            case platform::LinkPeer::WR_SEC: {
                std::array<uint8_t, 128> sector{};
                const auto payload = input.take(sector.size());
                std::copy(payload.begin(), payload.end(), sector.begin());
                peer_.write_sector(sector);
                break;
            }
            default: // a code without a command: the Pi takes the byte and answers nothing
                peer_.send_byte(command);
                break;
            }
        }
        check(peer_.who_am_i() == 200, "WHO_AM_I after the commands answered other than 200");
        check(peer_.console_status() == 0x00, "a key was left in the keyboard or taken twice");
        check(!board().main_failure().has_value(),
              "the system ended: " + board().main_failure().value_or(""));
    }

    test::TestBoard board_;
    platform::LinkPeer peer_;
};

} // namespace fuzzing
