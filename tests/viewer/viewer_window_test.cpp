// The program with its window on a virtual X server: the window shows the framebuffer,
// scaled to fit with its aspect kept; keys typed into it (through the X server, with xdotool)
// reach the computer's console input; F1 saves a screenshot; closing the window ends the
// program with status 0. The computer is played over the shared pin bank.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture/image_magick.h"
#include "platform/board.h"
#include "platform/display.h"
#include "platform/gpio.h"
#include "platform/link_peer.h"
#include "platform/viewer.h"
#include "support/test_board.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerous = 30s;
constexpr uint32_t kScreenWidthPx = 1280;
constexpr uint32_t kScreenHeightPx = 1024;
constexpr uint32_t kFbWidthPx = 1024;
constexpr uint32_t kFbHeightPx = 768;

const fs::path kVantrel = fs::path(VANTREL_BINARY_DIR) / "platform" / "vantrel";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

// The part of the screen where a hot key's label was drawn and blanked again: the screenshot
// holds the label, the window afterwards the blanks.
struct Rect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool contains(uint32_t px, uint32_t py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
};
constexpr Rect kLabel{0, 0, 14 * platform::kConsoleFontWidth + 8, platform::kConsoleFontHeight + 4};

// Text with colours for the screen: a line of text, coloured blocks, and rows in 256 colours.
std::string sample_screen() {
    std::string text = "\x1b[2J\x1b[H";
    text += "Vantrel in a window: the quick brown fox jumps over the lazy dog.\r\n";
    text +=
        "\x1b[41m  red  \x1b[42m  green  \x1b[44m  blue  \x1b[0m  \x1b[30;43m black on yellow \x1b[0m\r\n";
    for (int row = 0; row < 16; ++row) {
        text += "\x1b[38;5;" + std::to_string(16 + row * 13) + "m";
        text += "Row " + std::to_string(row + 10) +
                ": ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 abcdefghijklmnopqrstuvwxyz\r\n";
    }
    text += "\x1b[0m";
    return text;
}

uint32_t channel(uint32_t pixel, int shift) {
    return (pixel >> shift) & 0xFF;
}

bool near(uint32_t a, uint32_t b, uint32_t tolerance) {
    for (int shift : {0, 8, 16}) {
        const int difference = static_cast<int>(channel(a, shift)) - static_cast<int>(channel(b, shift));
        if (std::abs(difference) > static_cast<int>(tolerance)) {
            return false;
        }
    }
    return true;
}

// The window's picture against the framebuffer at the same size: how many pixels differ,
// outside the label.
size_t differing_pixels(const test::DecodedPicture& window, const test::DecodedPicture& fb) {
    size_t differing = 0;
    for (uint32_t y = 0; y < fb.height_px; ++y) {
        for (uint32_t x = 0; x < fb.width_px; ++x) {
            const size_t at = static_cast<size_t>(y) * fb.width_px + x;
            if (!kLabel.contains(x, y) && !near(window.pixels[at], fb.pixels[at], 2)) {
                ++differing;
            }
        }
    }
    return differing;
}

// The mean colour of a rectangle of a picture, per channel, from corners in real numbers.
struct Mean {
    double red = 0;
    double green = 0;
    double blue = 0;
};

Mean mean_colour(const test::DecodedPicture& picture, double x0, double y0, double x1, double y1) {
    const uint32_t left = static_cast<uint32_t>(std::lround(x0));
    const uint32_t top = static_cast<uint32_t>(std::lround(y0));
    const uint32_t right = std::max(left + 1, static_cast<uint32_t>(std::lround(x1)));
    const uint32_t bottom = std::max(top + 1, static_cast<uint32_t>(std::lround(y1)));
    Mean mean;
    double count = 0;
    for (uint32_t y = top; y < bottom && y < picture.height_px; ++y) {
        for (uint32_t x = left; x < right && x < picture.width_px; ++x) {
            const uint32_t pixel = picture.pixels[static_cast<size_t>(y) * picture.width_px + x];
            mean.red += channel(pixel, 16);
            mean.green += channel(pixel, 8);
            mean.blue += channel(pixel, 0);
            ++count;
        }
    }
    if (count > 0) {
        mean.red /= count;
        mean.green /= count;
        mean.blue /= count;
    }
    return mean;
}

// How a window of any size shows the framebuffer: where the scaled picture lies, whether the
// rest is black, and how closely blocks of the picture match the framebuffer's blocks.
struct ScaledMatch {
    Rect picture;
    size_t bright_border_pixels = 0; // pixels outside the picture that are not black
    size_t blocks = 0;
    size_t blocks_off = 0;      // blocks whose mean colour is off by more than 40
    double mean_difference = 0; // over all blocks and channels
    size_t dark_blocks = 0;     // blocks of the framebuffer with text or colour in them
};

ScaledMatch match_scaled(const test::DecodedPicture& window, const test::DecodedPicture& fb) {
    ScaledMatch match;
    const double scale = std::min(static_cast<double>(window.width_px) / fb.width_px,
                                  static_cast<double>(window.height_px) / fb.height_px);
    match.picture.width = static_cast<uint32_t>(std::lround(fb.width_px * scale));
    match.picture.height = static_cast<uint32_t>(std::lround(fb.height_px * scale));
    match.picture.x = (window.width_px - match.picture.width) / 2;
    match.picture.y = (window.height_px - match.picture.height) / 2;
    const Rect inner{match.picture.x > 0 ? match.picture.x - 1 : 0,
                     match.picture.y > 0 ? match.picture.y - 1 : 0, match.picture.width + 2,
                     match.picture.height + 2};
    for (uint32_t y = 0; y < window.height_px; ++y) {
        for (uint32_t x = 0; x < window.width_px; ++x) {
            const uint32_t pixel = window.pixels[static_cast<size_t>(y) * window.width_px + x];
            if (!inner.contains(x, y) && !near(pixel, 0xFF000000, 8)) {
                ++match.bright_border_pixels;
            }
        }
    }
    // Blocks of 16 x 16 framebuffer pixels; the label's blocks are left out.
    constexpr uint32_t kBlockPx = 16;
    double total = 0;
    for (uint32_t by = 0; by + kBlockPx <= fb.height_px; by += kBlockPx) {
        for (uint32_t bx = 0; bx + kBlockPx <= fb.width_px; bx += kBlockPx) {
            if (bx < kLabel.x + kLabel.width && by < kLabel.y + kLabel.height) {
                continue;
            }
            const Mean want = mean_colour(fb, bx, by, bx + kBlockPx, by + kBlockPx);
            const Mean got = mean_colour(window, match.picture.x + bx * scale, match.picture.y + by * scale,
                                         match.picture.x + (bx + kBlockPx) * scale,
                                         match.picture.y + (by + kBlockPx) * scale);
            const double difference =
                std::max({std::abs(want.red - got.red), std::abs(want.green - got.green),
                          std::abs(want.blue - got.blue)});
            total += (std::abs(want.red - got.red) + std::abs(want.green - got.green) +
                      std::abs(want.blue - got.blue)) /
                     3;
            ++match.blocks;
            if (difference > 40) {
                ++match.blocks_off;
            }
            if (want.red + want.green + want.blue < 3 * 235) {
                ++match.dark_blocks;
            }
        }
    }
    match.mean_difference = match.blocks > 0 ? total / match.blocks : 255;
    return match;
}

// The pin bank the program makes under the shared-memory name, once it is there; empty when
// the program ended first or made none in time.
std::unique_ptr<platform::PinBank> wait_for_pin_bank(const std::string& shm, test::x::Child& program) {
    std::unique_ptr<platform::PinBank> pins;
    test::x::poll_until(
        [&] {
            try {
                pins = platform::PinBank::open_shared(shm, false);
                return true;
            } catch (const platform::Error&) {
                return !program.running();
            }
        },
        kGenerous);
    return pins;
}

// A key typed in the window, as xdotool names it, and the bytes console input gives for it.
struct TypedKey {
    const char* name;
    std::vector<uint8_t> console_input;
};

class ViewerWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work_ = test::make_temp_dir("vantrel-viewer");
        display_ =
            std::make_unique<test::x::VirtualDisplay>(work_ / "xvfb.log", kScreenWidthPx, kScreenHeightPx);
        // A US layout that also holds the Latin-1 letters (AltGr with q gives a-umlaut), so that
        // xdotool types them with a key of the layout. For a letter the layout lacks it maps a
        // spare key just for the moment, and a busy program may read that key only after the
        // mapping is gone, which loses the letter.
        if (!display_->name().empty()) {
            test::x::run_shell("DISPLAY=" + display_->name() +
                               " setxkbmap -layout us -variant altgr-intl 2>&1");
        }
    }
    static void TearDownTestSuite() {
        display_.reset();
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    void SetUp() override {
        if (!platform::viewer_available()) {
            GTEST_SKIP() << "this build has no SDL2 viewer (libsdl2-dev was missing when it was configured)";
        }
        if (display_->name().empty()) {
            GTEST_SKIP() << "no X server for the window: " << display_->problem();
        }
        for (const char* tool : {"xdotool", "xwd", "convert", "identify", "timeout"}) {
            ASSERT_FALSE(test::x::find_program(tool).empty())
                << tool << " is not installed (scripts/deps installs xdotool, x11-apps and imagemagick)";
        }
        ASSERT_TRUE(fs::exists(kVantrel)) << "the program " << kVantrel << " is not built";
    }

    void TearDown() override {
        peer_.reset();
        pins_.reset();
        if (vantrel_) {
            vantrel_->kill();
        }
        vantrel_.reset();
        if (!shm_.empty()) {
            ::shm_unlink(("/" + shm_).c_str()); // left behind only when the program was killed
        }
        std::error_code ignored;
        if (!sd_.empty()) {
            fs::remove_all(sd_, ignored);
        }
    }

    // Starts the program with its window and a fresh drive C:, waits until its link answers
    // and its window is there, and gives the window the keyboard.
    void start(const std::vector<std::string>& more_args = {}) {
        static int counter = 0;
        sd_ = test::make_temp_dir("vantrel-viewer-sd");
        fs::copy_file(VANTREL_FONT_FILE, sd_ / "DejaVuSansMono.ttf");
        fs::create_directories(sd_ / "DRIVE");
        shm_ = "vantrel-viewer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        log_ = work_ / (shm_ + ".log");
        std::vector<std::string> args = {kVantrel.string(), "--window", "--gpio-shm", shm_, "--sd",
                                         sd_.string()};
        args.insert(args.end(), more_args.begin(), more_args.end());
        std::vector<std::string> env = {"DISPLAY=" + display_->name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
        if (kUnderSanitizer) {
            // The window's libraries (X11, D-Bus) keep memory to the end and are unloaded
            // before the leak check runs, so their leaks cannot even be told apart from the
            // program's. The program's own memory is checked by the tests that run it in
            // process.
            env.push_back("LSAN_OPTIONS=detect_leaks=0");
        }
        vantrel_ = std::make_unique<test::x::Child>(args, env, log_);
        ASSERT_TRUE(vantrel_->started()) << vantrel_->error();

        pins_ = wait_for_pin_bank(shm_, *vantrel_);
        ASSERT_TRUE(pins_) << "the program made no pin bank: " << vantrel_->how_it_ended() << "\n" << log();
        peer_ = std::make_unique<platform::LinkPeer>(*pins_, kGenerous);
        ASSERT_EQ(peer_->who_am_i(), 200);

        ASSERT_TRUE(test::x::poll_until(
            [&] {
                const auto found = xdotool("search --name '^Vantrel$'");
                window_ = found.status == 0 ? std::stoul(found.output) : 0;
                return window_ != 0 || !vantrel_->running();
            },
            kGenerous));
        ASSERT_NE(window_, 0u) << "no window: " << vantrel_->how_it_ended() << "\n" << log();
        const auto focus = xdotool("windowfocus --sync " + std::to_string(window_));
        ASSERT_EQ(focus.status, 0) << focus.output;
    }

    test::x::CommandResult xdotool(const std::string& arguments) const {
        return test::x::run_shell("DISPLAY=" + display_->name() + " timeout 30 xdotool " + arguments +
                                  " 2>&1");
    }

    void keys(const std::string& names) const {
        const auto typed = xdotool("key --delay 20 " + names);
        ASSERT_EQ(typed.status, 0) << typed.output;
    }

    // What the window shows now, as the X server has it.
    std::optional<test::DecodedPicture> grab() const {
        const fs::path file = work_ / (shm_ + ".xwd");
        const auto taken = test::x::run_shell("DISPLAY=" + display_->name() + " timeout 30 xwd -silent -id " +
                                              std::to_string(window_) + " -out '" + file.string() + "' 2>&1");
        if (taken.status != 0) {
            return std::nullopt;
        }
        return test::decode_with_image_magick(file);
    }

    // Closes the window as its close button does and waits for the program's exit status.
    std::optional<int> close_window() {
        EXPECT_TRUE(test::x::request_window_close(display_->name(), window_));
        return vantrel_->wait_exit(kGenerous);
    }

    // Reads console input once per expected byte.
    std::vector<uint8_t> console_input(size_t count) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count; ++i) {
            bytes.push_back(peer_->console_input());
        }
        return bytes;
    }

    // Types the keys in the window one after another; console input then gives exactly the
    // bytes of the table in order, and nothing came twice: no key is left over.
    void type_and_expect(const std::vector<TypedKey>& table) {
        std::string names;
        std::vector<uint8_t> expected;
        for (const TypedKey& key : table) {
            names += std::string(" ") + key.name;
            expected.insert(expected.end(), key.console_input.begin(), key.console_input.end());
        }
        ASSERT_NO_FATAL_FAILURE(keys(names));
        EXPECT_EQ(console_input(expected.size()), expected);
        EXPECT_EQ(peer_->console_status(), 0x00);
    }

    std::string log() const { return test::read_file(log_); }

    static inline fs::path work_;
    static inline std::unique_ptr<test::x::VirtualDisplay> display_;
    fs::path sd_;
    fs::path log_;
    std::string shm_;
    std::unique_ptr<test::x::Child> vantrel_;
    std::unique_ptr<platform::PinBank> pins_;
    std::unique_ptr<platform::LinkPeer> peer_;
    unsigned long window_ = 0;
};

TEST_F(ViewerWindow, ShowsTheScreenScaledToFitSavesItOnF1AndEndsWhenClosed) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string text = sample_screen();
    peer_->conout(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));

    // F1 typed into the window: console input answers 3 once the screenshot is written.
    ASSERT_NO_FATAL_FAILURE(keys("F1"));
    EXPECT_EQ(peer_->console_input(), 3);
    const fs::path shot = sd_ / "ScreenShot_1.BMP";
    ASSERT_TRUE(fs::exists(shot)) << "no screenshot in " << sd_;
    const auto fb = test::decode_with_image_magick(shot);
    ASSERT_TRUE(fb);
    ASSERT_EQ(fb->width_px, kFbWidthPx);
    ASSERT_EQ(fb->height_px, kFbHeightPx);

    // The framebuffer fits the screen: the window has its size and shows it pixel for pixel
    // (up to the cursor, which blinks).
    std::optional<test::DecodedPicture> window;
    size_t differing = 0;
    const bool same = test::x::poll_until(
        [&] {
            window = grab();
            if (!window || window->width_px != kFbWidthPx || window->height_px != kFbHeightPx) {
                return false;
            }
            differing = differing_pixels(*window, *fb);
            return differing < 600;
        },
        kGenerous);
    ASSERT_TRUE(window) << "no picture of the window";
    EXPECT_EQ(window->width_px, kFbWidthPx);
    EXPECT_EQ(window->height_px, kFbHeightPx);
    EXPECT_TRUE(same) << differing << " pixels differ from the framebuffer";

    // Made square, the window shows the whole framebuffer scaled down with its aspect kept,
    // centred between black bars.
    ASSERT_EQ(xdotool("windowsize " + std::to_string(window_) + " 800 800").status, 0);
    ScaledMatch match;
    const bool scaled = test::x::poll_until(
        [&] {
            window = grab();
            if (!window || window->width_px != 800 || window->height_px != 800) {
                return false;
            }
            match = match_scaled(*window, *fb);
            return match.bright_border_pixels == 0 && match.blocks_off <= 4 && match.mean_difference < 4;
        },
        kGenerous);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width_px, 800u);
    EXPECT_EQ(window->height_px, 800u);
    EXPECT_TRUE(scaled) << "bright pixels in the bars: " << match.bright_border_pixels << ", blocks off "
                        << match.blocks_off << " of " << match.blocks << ", mean difference "
                        << match.mean_difference;
    EXPECT_EQ(match.picture.x, 0u);
    EXPECT_EQ(match.picture.y, 100u);
    EXPECT_EQ(match.picture.width, 800u);
    EXPECT_EQ(match.picture.height, 600u);
    EXPECT_GT(match.dark_blocks, 200u) << "the sample screen should fill many blocks with text and colour";

    EXPECT_EQ(close_window(), 0) << vantrel_->how_it_ended() << "\n" << log();
}

TEST_F(ViewerWindow, TypedKeysReachConsoleInputOnceEach) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<TypedKey> table = {
        {"a", {'a'}},         {"shift+a", {'A'}},
        {"space", {' '}},     {"asciitilde", {'~'}},
        {"at", {'@'}},        {"adiaeresis", {0xE4}}, // Latin-1 from the text input
        {"EuroSign", {}},                             // beyond Latin-1: dropped
        {"ctrl+a", {1}},      {"ctrl+z", {26}},
        {"ctrl+alt+q", {17}}, // no German layout asked for: Ctrl with the letter
        {"ctrl+h", {127}},    // 8, which console input turns into 127
        {"BackSpace", {127}}, {"Tab", {9}},
        {"Return", {13}},     {"KP_Enter", {13}},
        {"Escape", {27}},     {"Up", {5}},
        {"Down", {24}},       {"Left", {19}},
        {"Right", {4}},       {"Home", {1}},
        {"End", {6}},         {"Prior", {18}},
        {"Next", {3}},        {"Insert", {22}},
        {"Delete", {7}},      {"KP_Up", {5}}, // the keypad without Num Lock
        {"KP_Home", {1}},     {"F3", {61}},
        {"F9", {67}},         {"F10", {3}}, // its label only
        {"F11", {133}},       {"F12", {134}},
        {"z", {'z'}},
    };
    ASSERT_NO_FATAL_FAILURE(type_and_expect(table));

    EXPECT_EQ(close_window(), 0) << vantrel_->how_it_ended() << "\n" << log();
}

TEST_F(ViewerWindow, GermanKeymapForKeysThatGiveNoText) {
    ASSERT_NO_FATAL_FAILURE(start({"--keymap", "de"}));
    const std::vector<TypedKey> table = {
        {"ctrl+z", {25}}, // Y and Z trade places on a German keyboard
        {"ctrl+y", {26}},
        {"ctrl+a", {1}},
        {"ctrl+alt+q", {'@'}}, // Ctrl and Alt together stand for AltGr
        {"ctrl+alt+7", {'{'}},
        {"ctrl+alt+8", {'['}},
        {"ctrl+alt+9", {']'}},
        {"ctrl+alt+0", {'}'}},
        {"ctrl+alt+minus", {'\\'}},
        {"ctrl+alt+bracketright", {'~'}},
        {"ctrl+alt+m", {0xB5}},
        {"ctrl+alt+e", {}}, // the euro sign is beyond Latin-1
        {"z", {'z'}},       // a key that gives text gives the host layout's text
        {"Up", {5}},
    };
    ASSERT_NO_FATAL_FAILURE(type_and_expect(table));

    EXPECT_EQ(close_window(), 0) << vantrel_->how_it_ended() << "\n" << log();
}

// With no display to open the window on, the program says so and runs headless; it still
// serves the link and ends cleanly on SIGTERM.
TEST(ViewerHeadless, WindowWithoutADisplayRunsHeadless) {
    ASSERT_TRUE(fs::exists(kVantrel)) << "the program " << kVantrel << " is not built";
    const fs::path sd = test::make_temp_dir("vantrel-viewer-sd");
    fs::copy_file(VANTREL_FONT_FILE, sd / "DejaVuSansMono.ttf");
    const std::string shm = "vantrel-viewer-headless-" + std::to_string(::getpid());
    const fs::path log = sd.parent_path() / (shm + ".log");
    {
        test::x::Child vantrel({kVantrel.string(), "--window", "--gpio-shm", shm, "--sd", sd.string()},
                               {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}, log);
        ASSERT_TRUE(vantrel.started()) << vantrel.error();
        const std::unique_ptr<platform::PinBank> pins = wait_for_pin_bank(shm, vantrel);
        ASSERT_TRUE(pins) << vantrel.how_it_ended() << "\n" << test::read_file(log);
        platform::LinkPeer peer(*pins, kGenerous);
        EXPECT_EQ(peer.who_am_i(), 200);
        EXPECT_NE(test::read_file(log).find("running headless"), std::string::npos) << test::read_file(log);

        vantrel.signal(SIGTERM);
        EXPECT_EQ(vantrel.wait_exit(kGenerous), 0) << vantrel.how_it_ended() << "\n" << test::read_file(log);
    }
    ::shm_unlink(("/" + shm).c_str());
    std::error_code ignored;
    fs::remove_all(sd, ignored);
    fs::remove(log, ignored);
}

} // namespace
