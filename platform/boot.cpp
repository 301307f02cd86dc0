// The program vantrel: makes the simulated board from the command line and runs the system
// on it until it is stopped (SIGINT, SIGTERM, the viewer closed) or fails.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>

#include "link/Vantrel.h"
#include "platform/board.h"
#include "platform/notices.h"
#include "platform/viewer.h"

namespace {

// The exit status for a bad command line. A board that refuses its options also exits with it.
constexpr int kExitUsage = 2;
constexpr uint32_t kMaxSidePx = 16384;

void print_usage(std::ostream& out) {
    out << "usage: vantrel [options]\n"
           "  --sd DIR          the folder that is drive C: (default ./sd)\n"
           "  --fb WxH|none     the framebuffer's size in pixels (default 1024x768), or none\n"
           "  --gpio-shm NAME   put the pin bank in the POSIX shared-memory object NAME\n"
           "  --window          show the screen in a window and take keys from it\n"
           "  --keymap NAME     the window's keyboard layout: us (default) or de\n"
           "  -h, --help        show this text\n";
}

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "vantrel: " << message << "\n";
    print_usage(std::cerr);
    std::exit(kExitUsage);
}

// Accepts only a whole decimal number from 1 to 16384. For example, "768" gives 768, while "768px"
// is refused because parsing stops before the end. "", "0", "-5" and any value above kMaxSidePx
// give nullopt.
std::optional<uint32_t> parse_side(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > kMaxSidePx) {
        return std::nullopt;
    }
    return value;
}

// A missing SD folder is a card not mounted yet, which start-up waits for; a file in its
// place never becomes one.
void refuse_sd_that_is_no_folder(const std::filesystem::path& sd) {
    // The error_code overload keeps status from throwing. A path that is missing or cannot be read
    // makes exists false, so only an existing path that is not a directory is refused.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(sd, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        usage_error("the SD folder " + sd.string() + " (--sd) is not a folder");
    }
}

struct Options {
    // Starts from the program's defaults, and each option given overrides one field.
    platform::BoardOptions board = platform::program_board_options();
    bool window = false;
    // Empty means the us layout. Only "de" is stored, and "us" clears it again, so the last
    // --keymap given wins.
    std::string keymap;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as this option's value and advances i past it, so the value is
        // never read as an option. An option given last, with nothing after it, is a usage error.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error("the option " + std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            print_usage(std::cout);
            std::exit(0);
        } else if (arg == "--sd") {
            options.board.sd_dir = value();
            if (options.board.sd_dir.empty()) {
                usage_error("--sd was given an empty name");
            }
        } else if (arg == "--fb") {
            const std::string size = value();
            // "none" zeroes both sides, meaning no framebuffer. The continue skips the WxH
            // parsing.
            if (size == "none") {
                options.board.fb_width_px = 0;
                options.board.fb_height_px = 0;
                continue;
            }
            // Splits at the first 'x': "1024x768" gives "1024" and "768". "1024x768x2" fails,
            // because its height text "768x2" is not wholly a number.
            const size_t x = size.find('x');
            const auto width =
                x == std::string::npos ? std::nullopt : parse_side(std::string_view(size).substr(0, x));
            const auto height =
                x == std::string::npos ? std::nullopt : parse_side(std::string_view(size).substr(x + 1));
            if (!width || !height) {
                usage_error("--fb wants WIDTHxHEIGHT (1 to 16384 pixels each) or none, not \"" + size + "\"");
            }
            options.board.fb_width_px = *width;
            options.board.fb_height_px = *height;
        } else if (arg == "--gpio-shm") {
            options.board.gpio_shm = value();
            if (options.board.gpio_shm.empty()) {
                usage_error("--gpio-shm was given an empty name");
            }
            // The search starts at index 1, so a leading '/' is allowed but any later one is
            // refused. For example, "/bank" passes and "a/b" does not.
            if (options.board.gpio_shm.find('/', 1) != std::string::npos) {
                usage_error("--gpio-shm wants a name without '/', not \"" + options.board.gpio_shm + "\"");
            }
        } else if (arg == "--window") {
            options.window = true;
        } else if (arg == "--keymap") {
            const std::string keymap = value();
            if (keymap == "de") {
                options.keymap = keymap;
            } else if (keymap == "us") {
                options.keymap.clear();
            } else {
                usage_error("unknown keymap \"" + keymap + "\" (us or de)");
            }
        } else {
            usage_error("unknown option " + std::string(arg));
        }
    }
    // Checked once, after every option, so it tests the last --sd given, or the default.
    refuse_sd_that_is_no_folder(options.board.sd_dir);
    return options;
}

// The board's own voice on stderr, beside the system's start-up log: what the program is
// doing at the moments a person at the keyboard would otherwise wonder about.
void tell_what_the_board_does(const platform::BoardOptions& board) {
    std::error_code ignored;
    // The path in the messages is made absolute and normalized; a failure of absolute() is
    // ignored.
    const std::string sd = std::filesystem::absolute(board.sd_dir, ignored).lexically_normal().string();
    const std::string bank =
        board.gpio_shm.empty()
            ? "the in-process pin bank (no other process reaches it; --gpio-shm NAME shares it)"
            : "the shared pin bank \"" + board.gpio_shm + "\" (vantrel-peer --shm " + board.gpio_shm +
                  " plays the computer)";
    // Shared by every copy of the listener. exchange() lets only the first DriveMissing notice
    // print, however often or from however many threads it arrives.
    auto drive_missing_told = std::make_shared<std::atomic<bool>>(false);
    // The listener takes sd and bank by value, so it stays valid after this function returns.
    platform::set_notice_listener([sd, bank, drive_missing_told](platform::Notice notice) {
        switch (notice) {
        case platform::Notice::DriveMissing:
            if (!drive_missing_told->exchange(true)) {
                std::cerr << "vantrel: the SD folder " + sd +
                                 " (drive C:) does not exist; waiting until it does, as the system "
                                 "waits for its card\n"
                          << std::flush;
            }
            break;
        case platform::Notice::ComputerResetDone:
            std::cerr << "vantrel: serving the link on " + bank + "; drive C: is " + sd + "\n" << std::flush;
            break;
        case platform::Notice::MainThreadHalted:
            std::cerr << "vantrel: the system has halted (its start-up log says why) and the program stays "
                         "halted as the system does; Ctrl-C ends it\n"
                      << std::flush;
            break;
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    // --window without a viewer in the build falls back to running headless instead of failing.
    const bool show_window = options.window && platform::viewer_available();
    if (options.window && !show_window) {
        std::cerr << "vantrel: this build has no SDL2 viewer; running headless\n";
    }

    // SIGINT and SIGTERM are taken by a thread of their own, which stops the board.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked here, before the Board or any thread exists, so every thread started later inherits
    // the mask. SIGINT and SIGTERM then reach only the sigwait below, not a default handler.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Set before the Board is built, so notices sent during its construction are heard too.
    tell_what_the_board_does(options.board);
    try {
        platform::Board board(options.board);
        std::thread signal_thread([&board, signals] {
            int signal = 0;
            // Returns on the first SIGINT or SIGTERM, and either one stops the board.
            sigwait(&signals, &signal);
            board.stop();
        });
        // The board must outlive the signal thread, which may be stopping it at this moment:
        // before the board goes, the thread is woken (when no signal came) and joined.
        struct SignalThreadJoin {
            std::thread& thread;
            ~SignalThreadJoin() {
                // SIGTERM is in the set sigwait waits on, so it wakes the thread when no real
                // signal came. The join then finishes before the std::thread and the Board, which
                // were declared earlier, are destroyed.
                pthread_kill(thread.native_handle(), SIGTERM);
                thread.join();
            }
        } signal_thread_join{signal_thread};

        // Runs the system's entry point as the board's main thread.
        board.run_main([] { Vantrel::main(); });
        if (show_window) {
            platform::run_viewer(board, options.keymap);
        }
        // Waits for the system's main thread to end. The exit status is 1 if it failed and 0
        // otherwise.
        board.join_main();
        const auto failure = board.main_failure();
        return failure ? 1 : 0;
    } catch (const platform::Refused& refused) {
        std::cerr << "vantrel: " << refused.what() << "\n";
        return kExitUsage;
    } catch (const std::exception& error) {
        std::cerr << "vantrel: " << error.what() << "\n";
        return 1;
    }
}
