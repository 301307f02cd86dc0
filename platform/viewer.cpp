// The SDL2 viewer: a window on the process's main thread that shows the board's framebuffer,
// scaled to fit with its aspect kept, and puts the keys typed into it into the board's key
// queue. The system itself runs on the board's main thread; the viewer only copies the
// framebuffer under the window's lock and does all its drawing work on that copy.
#include "platform/viewer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/board.h"
#include "platform/board_impl.h"

#if VANTREL_HAVE_SDL2
#include <SDL.h>
#endif

namespace platform {

FrameCopy::FrameCopy(Board& board)
    : board_(board), width_px_(board.fb_width_px()), height_px_(board.fb_height_px()) {}

bool FrameCopy::refresh() {
    return board_.display().copy_if_changed(pixels_, seen_changes_);
}

std::vector<uint8_t> text_key_bytes(std::string_view utf8) {
    std::vector<uint8_t> bytes;
    auto continuation = [&](size_t at) {
        return at < utf8.size() && (static_cast<uint8_t>(utf8[at]) & 0xC0) == 0x80;
    };
    size_t i = 0;
    while (i < utf8.size()) {
        const uint8_t lead = static_cast<uint8_t>(utf8[i]);
        size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        } else {
            ++i; // a stray continuation byte or a byte that never starts a character
            continue;
        }
        size_t have = 1;
        while (have < length && continuation(i + have)) {
            ++have;
        }
        if (have < length) {
            i += have; // a broken sequence is dropped whole
            continue;
        }
        if (length == 1) {
            // 0 would start an extended key in the queue.
            if (lead != 0) {
                bytes.push_back(lead);
            }
        } else if (length == 2 && lead <= 0xC3) {
            // U+0080 to U+00FF: the Latin-1 byte.
            bytes.push_back(
                static_cast<uint8_t>((lead & 0x1F) << 6 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3F)));
        }
        i += length;
    }
    return bytes;
}

namespace {

// Waits until the board stops: no window shows the screen.
void wait_headless(Board& board) {
    while (!board.stopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

#if VANTREL_HAVE_SDL2

namespace {

constexpr int kDefaultRefreshHz = 60;
constexpr uint32_t kNoFramebufferWidthPx = 640;
constexpr uint32_t kNoFramebufferHeightPx = 480;

// What one key press puts into the key queue.
struct KeyBytes {
    std::vector<uint8_t> bytes;
    // A key that gives no text on any layout (function, cursor and editing keys, Enter,
    // Tab, Backspace, Esc) is sent at once. Every other key waits for the text the same
    // press may still give: with yields_to_text the text wins and the key's bytes are
    // dropped; without it the key's bytes win and that text is dropped.
    bool sure = false;
    bool yields_to_text = true;
};

// The extended code of a function, cursor or editing key, or 0.
uint8_t extended_code(SDL_Keycode sym) {
    switch (sym) {
    case SDLK_F1:
        return 59;
    case SDLK_F2:
        return 60;
    case SDLK_F3:
        return 61;
    case SDLK_F4:
        return 62;
    case SDLK_F5:
        return 63;
    case SDLK_F6:
        return 64;
    case SDLK_F7:
        return 65;
    case SDLK_F8:
        return 66;
    case SDLK_F9:
        return 67;
    case SDLK_F10:
        return 68;
    case SDLK_F11:
        return 133;
    case SDLK_F12:
        return 134;
    case SDLK_HOME:
        return 71;
    case SDLK_UP:
        return 72;
    case SDLK_PAGEUP:
        return 73;
    case SDLK_LEFT:
        return 75;
    case SDLK_RIGHT:
        return 77;
    case SDLK_END:
        return 79;
    case SDLK_DOWN:
        return 80;
    case SDLK_PAGEDOWN:
        return 81;
    case SDLK_INSERT:
        return 82;
    case SDLK_DELETE:
        return 83;
    default:
        return 0;
    }
}

// The cursor and editing keys on the keypad while it gives no digits (Num Lock off).
uint8_t keypad_extended_code(SDL_Scancode scancode) {
    switch (scancode) {
    case SDL_SCANCODE_KP_7:
        return 71; // Home
    case SDL_SCANCODE_KP_8:
        return 72; // Up
    case SDL_SCANCODE_KP_9:
        return 73; // Page Up
    case SDL_SCANCODE_KP_4:
        return 75; // Left
    case SDL_SCANCODE_KP_6:
        return 77; // Right
    case SDL_SCANCODE_KP_1:
        return 79; // End
    case SDL_SCANCODE_KP_2:
        return 80; // Down
    case SDL_SCANCODE_KP_3:
        return 81; // Page Down
    case SDL_SCANCODE_KP_0:
        return 82; // Insert
    case SDL_SCANCODE_KP_PERIOD:
        return 83; // Delete
    default:
        return 0;
    }
}

// The ordinary keys that give a control byte and no text.
uint8_t control_key_byte(SDL_Keycode sym) {
    switch (sym) {
    case SDLK_BACKSPACE:
        return 8;
    case SDLK_TAB:
        return 9;
    case SDLK_RETURN:
    case SDLK_RETURN2:
    case SDLK_KP_ENTER:
        return 13;
    case SDLK_ESCAPE:
        return 27;
    default:
        return 0;
    }
}

// The German layout's characters on AltGr, by key position: the character's byte, or no
// byte for the euro sign, which lies beyond Latin-1. nullopt for a key with nothing on AltGr.
std::optional<std::vector<uint8_t>> german_altgr_bytes(SDL_Scancode scancode) {
    switch (scancode) {
    case SDL_SCANCODE_Q:
        return std::vector<uint8_t>{'@'};
    case SDL_SCANCODE_E:
        return std::vector<uint8_t>{}; // the euro sign
    case SDL_SCANCODE_2:
        return std::vector<uint8_t>{0xB2}; // superscript two
    case SDL_SCANCODE_3:
        return std::vector<uint8_t>{0xB3}; // superscript three
    case SDL_SCANCODE_7:
        return std::vector<uint8_t>{'{'};
    case SDL_SCANCODE_8:
        return std::vector<uint8_t>{'['};
    case SDL_SCANCODE_9:
        return std::vector<uint8_t>{']'};
    case SDL_SCANCODE_0:
        return std::vector<uint8_t>{'}'};
    case SDL_SCANCODE_MINUS: // the sharp s key
        return std::vector<uint8_t>{'\\'};
    case SDL_SCANCODE_RIGHTBRACKET: // the plus key
        return std::vector<uint8_t>{'~'};
    case SDL_SCANCODE_NONUSBACKSLASH: // the less-than key
        return std::vector<uint8_t>{'|'};
    case SDL_SCANCODE_M:
        return std::vector<uint8_t>{0xB5}; // micro sign
    default:
        return std::nullopt;
    }
}

// The letter of a key for Ctrl combinations, 'a' to 'z', or 0. The host keymap takes the
// letter the host's layout gives the key; the German one takes the key's place on a German
// keyboard, where Y and Z trade places.
char ctrl_letter(const SDL_Keysym& key, bool german) {
    if (german) {
        if (key.scancode == SDL_SCANCODE_Y) {
            return 'z';
        }
        if (key.scancode == SDL_SCANCODE_Z) {
            return 'y';
        }
        if (key.scancode >= SDL_SCANCODE_A && key.scancode <= SDL_SCANCODE_Z) {
            return static_cast<char>('a' + (key.scancode - SDL_SCANCODE_A));
        }
        return 0;
    }
    if (key.sym >= SDLK_a && key.sym <= SDLK_z) {
        return static_cast<char>(key.sym);
    }
    return 0;
}

// What a key press gives, before any text of the same press is seen.
std::optional<KeyBytes> translate_key(const SDL_Keysym& key, bool german) {
    if (const uint8_t code = extended_code(key.sym); code != 0) {
        return KeyBytes{{0, code}, true, false};
    }
    if (const uint8_t byte = control_key_byte(key.sym); byte != 0) {
        return KeyBytes{{byte}, true, false};
    }
    if (const uint8_t code = keypad_extended_code(key.scancode); code != 0) {
        // With Num Lock on the keypad gives a digit as text, which wins.
        return KeyBytes{{0, code}, false, true};
    }
    const bool ctrl = (key.mod & KMOD_CTRL) != 0;
    const bool alt = (key.mod & KMOD_ALT) != 0;
    const bool altgr = (key.mod & (KMOD_RALT | KMOD_MODE)) != 0 || (ctrl && alt);
    if (german && altgr) {
        // These win over whatever text the host's layout gives the same press.
        if (std::optional<std::vector<uint8_t>> bytes = german_altgr_bytes(key.scancode)) {
            return KeyBytes{std::move(*bytes), false, false};
        }
    }
    if (ctrl) {
        if (const char letter = ctrl_letter(key, german); letter != 0) {
            return KeyBytes{{static_cast<uint8_t>(letter - 'a' + 1)}, false, true};
        }
    }
    return std::nullopt;
}

// Turns the window's key and text events into key bytes for the board, each press once.
// SDL sends a press's key event before the text it gives, in the same batch of events.
class KeyFeed {
  public:
    KeyFeed(Board& board, bool german) : board_(board), german_(german) {}

    void key_down(const SDL_Keysym& key) {
        flush();
        swallow_text_ = false;
        std::optional<KeyBytes> bytes = translate_key(key, german_);
        if (!bytes) {
            return; // its text, if any, is the key
        }
        if (bytes->sure) {
            send(bytes->bytes);
        } else {
            pending_ = std::move(bytes);
        }
    }

    void text(const char* utf8) {
        if (swallow_text_) {
            swallow_text_ = false; // the text of a press whose own bytes were sent
            return;
        }
        if (pending_) {
            const KeyBytes key = std::move(*pending_);
            pending_.reset();
            if (!key.yields_to_text) {
                send(key.bytes);
                return;
            }
        }
        send(text_key_bytes(utf8));
    }

    // No text came with the waiting press (so far): its bytes go out now.
    void flush() {
        if (!pending_) {
            return;
        }
        const KeyBytes key = std::move(*pending_);
        pending_.reset();
        send(key.bytes);
        // A press whose bytes win over its text must not deliver that text later.
        swallow_text_ = !key.yields_to_text;
    }

  private:
    void send(const std::vector<uint8_t>& bytes) {
        if (board_.stopped()) {
            return;
        }
        for (uint8_t byte : bytes) {
            board_.inject_key(byte);
        }
    }

    Board& board_;
    const bool german_;
    std::optional<KeyBytes> pending_;
    bool swallow_text_ = false;
};

// The window's initial size: the framebuffer's, made smaller to fit the desktop.
void initial_size(uint32_t fb_width_px, uint32_t fb_height_px, int& width_px, int& height_px) {
    width_px = static_cast<int>(fb_width_px);
    height_px = static_cast<int>(fb_height_px);
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0 || usable.w <= 0 || usable.h <= 0) {
        return;
    }
    const double scale = std::min(
        {1.0, static_cast<double>(usable.w) / fb_width_px, static_cast<double>(usable.h) / fb_height_px});
    width_px = std::max(1, static_cast<int>(std::floor(fb_width_px * scale)));
    height_px = std::max(1, static_cast<int>(std::floor(fb_height_px * scale)));
}

class Window {
  public:
    Window(Board& board, bool german) : board_(board), frame_(board), keys_(board, german) {}
    ~Window() {
        if (texture_ != nullptr) {
            SDL_DestroyTexture(texture_);
        }
        if (renderer_ != nullptr) {
            SDL_DestroyRenderer(renderer_);
        }
        if (window_ != nullptr) {
            SDL_DestroyWindow(window_);
        }
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool open() {
        const bool has_fb = frame_.width_px() > 0 && frame_.height_px() > 0;
        int width_px = 0;
        int height_px = 0;
        initial_size(has_fb ? frame_.width_px() : kNoFramebufferWidthPx,
                     has_fb ? frame_.height_px() : kNoFramebufferHeightPx, width_px, height_px);
        window_ = SDL_CreateWindow("Vantrel", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width_px,
                                   height_px, SDL_WINDOW_RESIZABLE);
        if (window_ == nullptr) {
            return false;
        }
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
        if (renderer_ == nullptr) {
            return false;
        }
        if (has_fb) {
            texture_ =
                SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  static_cast<int>(frame_.width_px()), static_cast<int>(frame_.height_px()));
            if (texture_ == nullptr) {
                return false;
            }
        }
        SDL_DisplayMode mode{};
        if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window_), &mode) == 0 &&
            mode.refresh_rate >= 30 && mode.refresh_rate <= 240) {
            refresh_hz_ = mode.refresh_rate;
        }
        SDL_StartTextInput();
        return true;
    }

    // Shows the framebuffer and takes keys until the window is closed or the board stops.
    void run() {
        using Clock = std::chrono::steady_clock;
        const auto frame_time =
            std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / refresh_hz_;
        auto next_frame = Clock::now();
        while (!board_.stopped()) {
            const auto now = Clock::now();
            const auto wait_ms =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(next_frame - now, {})).count();
            SDL_Event event{};
            if (SDL_WaitEventTimeout(&event, static_cast<int>(wait_ms)) != 0) {
                do {
                    if (!handle(event)) {
                        return;
                    }
                } while (SDL_PollEvent(&event) != 0);
                keys_.flush();
            }
            if (Clock::now() >= next_frame) {
                if (frame_.refresh() || dirty_) {
                    draw();
                }
                next_frame += frame_time;
                if (next_frame < Clock::now()) {
                    next_frame = Clock::now() + frame_time;
                }
            }
        }
    }

  private:
    // False when the window was closed.
    bool handle(const SDL_Event& event) {
        switch (event.type) {
        case SDL_QUIT:
            return false;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
                return false;
            }
            dirty_ = true; // exposed, resized, shown: draw again
            break;
        case SDL_KEYDOWN:
            keys_.key_down(event.key.keysym);
            break;
        case SDL_KEYUP:
            keys_.flush();
            break;
        case SDL_TEXTINPUT:
            keys_.text(event.text.text);
            break;
        default:
            break;
        }
        return true;
    }

    // Draws the latest copy into the window, scaled to fit with its aspect kept; the rest
    // of the window is black.
    void draw() {
        dirty_ = false;
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        int out_w = 0;
        int out_h = 0;
        if (texture_ != nullptr && !frame_.pixels().empty() &&
            SDL_GetRendererOutputSize(renderer_, &out_w, &out_h) == 0 && out_w > 0 && out_h > 0) {
            const uint32_t fb_w = frame_.width_px();
            const uint32_t fb_h = frame_.height_px();
            SDL_UpdateTexture(texture_, nullptr, frame_.pixels().data(),
                              static_cast<int>(fb_w * sizeof(uint32_t)));
            const double scale =
                std::min(static_cast<double>(out_w) / fb_w, static_cast<double>(out_h) / fb_h);
            SDL_Rect target{};
            target.w = std::max(1, static_cast<int>(std::lround(fb_w * scale)));
            target.h = std::max(1, static_cast<int>(std::lround(fb_h * scale)));
            target.x = (out_w - target.w) / 2;
            target.y = (out_h - target.h) / 2;
            // Whole-number scales keep the pixels sharp; others are smoothed.
            const bool whole = scale >= 1.0 && scale == std::floor(scale);
            SDL_SetTextureScaleMode(texture_, whole ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
            SDL_RenderCopy(renderer_, texture_, nullptr, &target);
        }
        SDL_RenderPresent(renderer_);
    }

    Board& board_;
    FrameCopy frame_;
    KeyFeed keys_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int refresh_hz_ = kDefaultRefreshHz;
    bool dirty_ = true;
};

// Opens the window and serves it until it is closed or the board stops; false when no
// window could be opened.
bool show_window(Board& board, bool german) {
    const bool driver_asked = std::getenv("SDL_VIDEODRIVER") != nullptr;
    const bool x11 = std::getenv("DISPLAY") != nullptr;
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
    if (!driver_asked && !x11 && !wayland) {
        std::cerr
            << "vantrel: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
               "running headless"
            << std::endl;
        return false;
    }
    // Without a Wayland display SDL would still try Wayland first, whose library complains on
    // stderr; our own line says what went wrong, so SDL's log stays quiet as well.
    if (!driver_asked && !wayland) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    }
    SDL_LogSetOutputFunction([](void*, int, SDL_LogPriority, const char*) {}, nullptr);
    // The program takes SIGINT and SIGTERM itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::cerr << "vantrel: cannot open the window (" << SDL_GetError() << "); running headless"
                  << std::endl;
        return false;
    }
    // Without a display SDL may fall back to a video driver that shows nothing; unless one
    // was asked for by name, that is no window to look at.
    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string driver_name = driver != nullptr ? driver : "";
    if (std::getenv("SDL_VIDEODRIVER") == nullptr && (driver_name == "offscreen" || driver_name == "dummy")) {
        SDL_Quit();
        std::cerr << "vantrel: no display to open the window on; running headless" << std::endl;
        return false;
    }
    bool shown = false;
    {
        Window window(board, german);
        if (window.open()) {
            shown = true;
            window.run();
        } else {
            std::cerr << "vantrel: cannot open the window (" << SDL_GetError() << "); running headless"
                      << std::endl;
        }
    }
    SDL_Quit();
    return shown;
}

} // namespace

bool viewer_available() {
    return true;
}

void run_viewer(Board& board, const std::string& keymap) {
    if (!show_window(board, keymap == "de")) {
        wait_headless(board);
    }
    board.stop();
}

#else // no SDL2 in this build

bool viewer_available() {
    return false;
}

void run_viewer(Board& board, const std::string& /*keymap*/) {
    wait_headless(board);
    board.stop();
}

#endif

} // namespace platform
