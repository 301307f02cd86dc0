// The glyph renderer: opens one TrueType face through FreeType, derives the cell width from
// the letter M, and draws each character cell as a background block plus the glyph blended
// between the cell's background and foreground colours.
#include "terminal/RFreeType.h"

#include <array>
#include <cstring>

#include "platform/board.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/threads.h"

FT_Library FTLIB = nullptr;
int32_t RES = 0;

namespace {

constexpr FT_Int32 kLoadRender = 4; // FT_LOAD_RENDER: 8-bit grey bitmap, normal mode, default hinting
constexpr uint32_t kOpaque = 0xFF000000;

// A coordinate as the window calls take it: a negative value wraps to a point far outside
// the window, which the platform then refuses or cuts, as it would on the Pi.
uint32_t window_coordinate(int64_t value) {
    return static_cast<uint32_t>(value);
}

// True when the last component of a file name (after the last '\', '/' or ':') holds a dot.
bool has_extension(const std::string& name) {
    const auto last_separator = name.find_last_of("\\/:");
    const auto start = last_separator == std::string::npos ? 0 : last_separator + 1;
    return name.find('.', start) != std::string::npos;
}

// The top row of a rendered bitmap; row i lies i pitches from it. A negative pitch means the
// rows are stored bottom row first, so the top row is the last one in the buffer.
const uint8_t* top_row(const FT_Bitmap& bitmap) {
    if (bitmap.pitch >= 0 || bitmap.rows == 0) {
        return bitmap.buffer;
    }
    return bitmap.buffer + static_cast<int64_t>(bitmap.rows - 1) * -static_cast<int64_t>(bitmap.pitch);
}

// Blends sixteen pixels of 8-bit grey coverage into out: for red, green and blue
// ((255 - v) x back + v x fore) div 255, each channel in a 16-bit lane a pixel, where x <= 65025
// cannot overflow and x div 255 = (x + 1 + x div 256) div 256 (true for every x below 65535).
[[gnu::always_inline]] inline void blend_sixteen(const uint8_t* coverage, uint32_t fore, uint32_t back,
                                                 uint32_t* out) {
    using Coverages = uint8_t __attribute__((vector_size(16)));
    using ChannelLanes = uint16_t __attribute__((vector_size(32)));
    using PixelLanes = uint32_t __attribute__((vector_size(64)));
    Coverages coverages;
    std::memcpy(&coverages, coverage, sizeof coverages);
    const ChannelLanes v = __builtin_convertvector(coverages, ChannelLanes);
    const ChannelLanes inverse = 255 - v;
    PixelLanes pixels = PixelLanes{} + kOpaque;
    for (uint32_t shift = 0; shift <= 16; shift += 8) {
        const auto back_channel = static_cast<uint16_t>((back >> shift) & 0xFFu);
        const auto fore_channel = static_cast<uint16_t>((fore >> shift) & 0xFFu);
        const ChannelLanes x = inverse * back_channel + v * fore_channel;
        const ChannelLanes quotient = (x + 1 + (x >> 8)) >> 8;
        pixels |= __builtin_convertvector(quotient, PixelLanes) << shift;
    }
    std::memcpy(out, &pixels, sizeof pixels);
}

// Blends count pixels of grey coverage into out, sixteen at a time. The last pixels, fewer than
// sixteen, are blended from a copy padded with zeros, of which only they are stored.
[[gnu::always_inline]] inline void blend_grey_pixels(const uint8_t* coverage, uint32_t count, uint32_t fore,
                                                     uint32_t back, uint32_t* out) {
    constexpr uint32_t kLanes = 16;
    uint32_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        blend_sixteen(coverage + j, fore, back, out + j);
    }
    if (j < count) {
        std::array<uint8_t, kLanes> padded{};
        std::array<uint32_t, kLanes> pixels{};
        std::memcpy(padded.data(), coverage + j, count - j);
        blend_sixteen(padded.data(), fore, back, pixels.data());
        std::memcpy(out + j, pixels.data(), (count - j) * sizeof(uint32_t));
    }
}

void blend_grey_generic(const uint8_t* coverage, uint32_t count, uint32_t fore, uint32_t back,
                        uint32_t* out) {
    blend_grey_pixels(coverage, count, fore, back, out);
}

#if defined(__x86_64__)
// The same loop for processors with 256-bit vectors, chosen at the first blend.
[[gnu::target("avx2")]] void blend_grey_avx2(const uint8_t* coverage, uint32_t count, uint32_t fore,
                                             uint32_t back, uint32_t* out) {
    blend_grey_pixels(coverage, count, fore, back, out);
}
#endif

void blend_grey_run(const uint8_t* coverage, uint32_t count, uint32_t fore, uint32_t back, uint32_t* out) {
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) {
        blend_grey_avx2(coverage, count, fore, back, out);
        return;
    }
#endif
    blend_grey_generic(coverage, count, fore, back, out);
}

// Blends one row of a 1-bit bitmap (a set bit is coverage 255, a clear one 0), width pixels,
// into out: the blend gives exactly the foreground and the background there.
void blend_mono_row(const uint8_t* row, uint32_t width, uint32_t fore, uint32_t back, uint32_t* out) {
    for (uint32_t j = 0; j < width; ++j) {
        out[j] = (row[j / 8] & (0x80u >> (j % 8))) != 0 ? kOpaque | fore : kOpaque | back;
    }
}

// The bitmap modes the blend understands; any other mode draws the background only.
bool drawable(const FT_Bitmap& bitmap) {
    return bitmap.buffer != nullptr &&
           (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY || bitmap.pixel_mode == FT_PIXEL_MODE_MONO);
}

} // namespace

TRFonts::TRFonts() {
    FTLIB = nullptr;
    RES = FT_Init_FreeType(&FTLIB);
    if (RES != 0) {
        FTLIB = nullptr;
    }
    LIBRARY = FTLIB;
}

TRFonts::~TRFonts() {
    if (LIBRARY != nullptr) {
        FT_Done_FreeType(LIBRARY); // also releases the face
        if (FTLIB == LIBRARY) {
            FTLIB = nullptr;
        }
    }
}

void TRFonts::WAITFORSDDRIVE() {
    while (!DirectoryExists("C:\\")) {
        Sleep(500);
    }
}

int32_t TRFonts::OPEN_FONT(int32_t Window, const std::string& FontName, int32_t Size) {
    if (LIBRARY == nullptr) {
        return FT_Err_Invalid_Library_Handle;
    }
    FACE = nullptr;
    WINDOW = Window;
    FONT_SIZE = Size;
    LINE_HEIGHT = Size;

    WAITFORSDDRIVE();

    const std::string name = has_extension(FontName) ? FontName : FontName + ".ttf";
    FT_Error error = FT_Err_Cannot_Open_Resource;
    std::string host_name;
    bool name_usable = true;
    try {
        host_name = platform::host_path(name).string();
    } catch (const platform::Error&) {
        name_usable = false; // a name the card's file system refuses opens nothing
    }
    if (name_usable) {
        error = FT_New_Face(LIBRARY, host_name.c_str(), 0, &FACE);
    }
    if (error != 0) {
        FACE = nullptr;
        return error;
    }

    error = FT_Set_Char_Size(FACE, 0, static_cast<FT_F26Dot6>(Size) * 64, 72, 0);
    CALCULATE_FONT_WIDTH();

    // The glyph buffer: twice the pixels of the rendered M, plus 125; made once.
    const FT_Bitmap& m = FACE->glyph->bitmap;
    GLYPH_BUFFER_SIZE = m.rows * m.width * 8 + 500;
    if (GLYPH_BUFFER_SIZE != 0) {
        GLYPH_BUFFER = std::make_unique<uint32_t[]>(GLYPH_BUFFER_SIZE / 4);
    }
    return error;
}

void TRFonts::CALCULATE_FONT_WIDTH() {
    if (WINDOW == INVALID_HANDLE_VALUE) {
        return;
    }
    const FT_UInt index = FT_Get_Char_Index(FACE, 0x4D);
    FT_Load_Glyph(FACE, index, kLoadRender);
    CHAR_WIDTH = static_cast<int32_t>(FACE->glyph->advance.x / 64);
}

void TRFonts::FT_DRAWCHAR(uint8_t Ch, uint32_t Col, uint32_t Row, uint32_t Fore, uint32_t Back) {
    const int64_t x = static_cast<int64_t>(X_ORIGIN) + static_cast<int64_t>(Col) * CHAR_WIDTH;
    const int64_t y =
        static_cast<int64_t>(ASCENT()) + Y_OFFSET + Y_ORIGIN + static_cast<int64_t>(Row) * LINE_HEIGHT;
    if (Ch == 0x20) {
        DRAWSPACECHAR(Ch, static_cast<int32_t>(x), static_cast<int32_t>(y), Fore, Back);
    } else {
        DRAWCHAR(Ch, static_cast<int32_t>(x), static_cast<int32_t>(y), Fore, Back);
    }
}

void TRFonts::DRAWSPACECHAR(uint8_t, int32_t X, int32_t Y, uint32_t, uint32_t Back) {
    const int64_t top = static_cast<int64_t>(Y) - ASCENT();
    GraphicsWindowDrawBlock(WINDOW, window_coordinate(X), window_coordinate(top),
                            window_coordinate(static_cast<int64_t>(X) + CHAR_WIDTH),
                            window_coordinate(top + LINE_HEIGHT), Back | kOpaque);
}

void TRFonts::DRAWCHAR(uint8_t Ch, int32_t X, int32_t Y, uint32_t Fore, uint32_t Back) {
    if (WINDOW == INVALID_HANDLE_VALUE || FACE == nullptr) {
        return;
    }
    const FT_UInt index = FT_Get_Char_Index(FACE, Ch);
    const FT_GlyphSlot slot = FACE->glyph;
    // A glyph that does not load shows the cell background only.
    const FT_Bitmap bitmap = FT_Load_Glyph(FACE, index, kLoadRender) == 0 ? slot->bitmap : FT_Bitmap{};
    const int64_t gx = static_cast<int64_t>(X) + slot->bitmap_left;
    const int64_t gy = static_cast<int64_t>(Y) - slot->bitmap_top;
    DRAW_BMP_CHAR(bitmap, static_cast<int32_t>(gx), static_cast<int32_t>(gy), X, Y, Fore, Back);
}

void TRFonts::DRAW_BMP_CHAR(const FT_Bitmap& bitmap, int32_t gx, int32_t gy, int32_t X, int32_t Y,
                            uint32_t Fore, uint32_t Back) {
    if (GLYPH_BUFFER_SIZE == 0 || GLYPH_BUFFER == nullptr) {
        return;
    }
    const uint32_t width = bitmap.width;
    uint32_t rows = drawable(bitmap) ? bitmap.rows : 0;
    // Never past the buffer: only the top rows that fit are blended and drawn.
    if (width != 0 && static_cast<uint64_t>(rows) * width > GLYPH_BUFFER_PIXELS()) {
        rows = GLYPH_BUFFER_PIXELS() / width;
    }
    const uint8_t* top = top_row(bitmap);
    const bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
    uint32_t* out = GLYPH_BUFFER.get();
    // Rows stored directly behind one another, as in the image, are blended in one run.
    const bool one_run = !mono && bitmap.pitch >= 0 && static_cast<uint32_t>(bitmap.pitch) == width;
    if (one_run) {
        blend_grey_run(top, rows * width, Fore, Back, out);
    }
    for (uint32_t i = 0; !one_run && i < rows; ++i) {
        const uint8_t* row = top + static_cast<int64_t>(i) * bitmap.pitch;
        if (mono) {
            blend_mono_row(row, width, Fore, Back, out);
        } else {
            blend_grey_run(row, width, Fore, Back, out);
        }
        out += width;
    }

    DRAWSPACECHAR(0x20, X, Y, Fore, Back); // the cell block, as for a blank
    GraphicsWindowDrawImage(WINDOW, window_coordinate(gx), window_coordinate(gy), GLYPH_BUFFER.get(), width,
                            rows, COLOR_FORMAT_ARGB32);
}

void TRFonts::FT_CLEAR_SCREEN() {
    GraphicsWindowSetBackcolor(WINDOW, 0xFFFFFFFF);
    GraphicsWindowClear(WINDOW);
}
