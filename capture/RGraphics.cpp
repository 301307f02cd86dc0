#include "capture/RGraphics.h"

#include <cassert>
#include <limits>
#include <new>

#include "platform/board.h"

namespace {

void put_u16(uint8_t*& out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out += 2;
}

void put_u32(uint8_t*& out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
    out += 4;
}

uint32_t get_u32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Zero bytes after each row's pixel data so that every row takes a multiple of 4 bytes.
uint32_t row_padding(uint32_t width) {
    return static_cast<uint32_t>((4 - (uint64_t{width} * 3) % 4) % 4);
}

} // namespace

TBitmap::TBitmap() : PIXELS(std::make_unique<TMemoryStream>()) {}

TBitmap::~TBitmap() = default;

void TBitmap::SETWIDTH(uint32_t value) {
    WIDTH = value;
    RESIZE_STORE();
}

void TBitmap::SETHEIGHT(uint32_t value) {
    HEIGHT = value;
    RESIZE_STORE();
}

// The store holds WIDTH x HEIGHT pixels of 4 bytes. A picture whose store would not fit a
// 32-bit length gets an empty store instead of a wrapped, too small one; SAVETOFILE and the
// capture then see that the store does not hold the picture and leave it alone.
void TBitmap::RESIZE_STORE() {
    const uint64_t bytes = uint64_t{WIDTH} * HEIGHT * 4;
    SETSIZE(bytes <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(bytes) : 0);
}

void TBitmap::SETSIZE(uint32_t value) {
    try {
        PIXELS->SetSize(value);
        SIZE = value;
    } catch (const std::bad_alloc&) {
        // No memory for the store: leave it empty rather than end the system.
        PIXELS->Clear();
        SIZE = 0;
    }
}

uint64_t TBitmap::BMP_FILE_SIZE(uint32_t width, uint32_t height) {
    const uint64_t row_bytes = uint64_t{width} * 3 + row_padding(width);
    return BMP_HEADERS_SIZE + row_bytes * height;
}

bool TBitmap::SAVETOFILE(const std::string& file_name) {
    // The header holds the file size in 32 bits, and every pixel must be in the store.
    SAVE_FEHLER.clear();
    SAVE_WARNUNG.clear();
    const uint64_t file_size = BMP_FILE_SIZE(WIDTH, HEIGHT);
    if (file_size > std::numeric_limits<uint32_t>::max()) {
        SAVE_FEHLER = "the picture is too large for a BMP file";
        return false;
    }
    const uint64_t store_bytes = uint64_t{WIDTH} * HEIGHT * 4;
    if (static_cast<uint64_t>(PIXELS->Size()) < store_bytes) {
        SAVE_FEHLER = "the picture does not hold every pixel";
        return false;
    }
    const uint32_t padding = row_padding(WIDTH);
    const uint32_t image_size = static_cast<uint32_t>(file_size - BMP_HEADERS_SIZE);

    INFO_HEADER.HEADER_SIZE = sizeof(TBitmapInfoHeader);
    INFO_HEADER.WIDTH = WIDTH;
    INFO_HEADER.HEIGHT = HEIGHT;
    INFO_HEADER.PLANES = 1;
    INFO_HEADER.BITS_PER_PIXEL = 24;
    INFO_HEADER.COMPRESSION = 0;
    INFO_HEADER.IMAGE_SIZE = image_size;
    INFO_HEADER.X_PELS_PER_METER = 0;
    INFO_HEADER.Y_PELS_PER_METER = 0;

    try {
        // The whole file is assembled in one buffer of its final length, so it never grows
        // while the rows are converted. The stream is released on every way out.
        TMemoryStream output;
        output.SetSize(static_cast<int64_t>(file_size));
        output.SetPosition(0);
        uint8_t* out = output.Memory();

        // File header.
        *out++ = 0x42; // B
        *out++ = 0x4D; // M
        put_u32(out, static_cast<uint32_t>(file_size));
        put_u32(out, 0);
        put_u32(out, BMP_HEADERS_SIZE);

        // Info header.
        put_u32(out, INFO_HEADER.HEADER_SIZE);
        put_u32(out, INFO_HEADER.WIDTH);
        put_u32(out, INFO_HEADER.HEIGHT);
        put_u16(out, INFO_HEADER.PLANES);
        put_u16(out, INFO_HEADER.BITS_PER_PIXEL);
        put_u32(out, INFO_HEADER.COMPRESSION);
        put_u32(out, INFO_HEADER.IMAGE_SIZE);
        put_u32(out, INFO_HEADER.X_PELS_PER_METER);
        put_u32(out, INFO_HEADER.Y_PELS_PER_METER);
        put_u32(out, INFO_HEADER.COLORS_USED);
        put_u32(out, INFO_HEADER.COLORS_IMPORTANT);

        // Pixel rows, the bottom row of the picture first; 4 bytes read, 3 bytes written.
        const uint64_t row_stride = uint64_t{WIDTH} * 4;
        for (uint32_t y = HEIGHT; y-- > 0;) {
            PIXELS->SetPosition(static_cast<int64_t>(y * row_stride));
            const uint8_t* in = PIXELS->Memory() + PIXELS->Position();
            for (uint32_t x = 0; x < WIDTH; ++x) {
                const uint32_t color = COLOR_32ABGR_TO_COLOR24RGB(get_u32(in));
                in += 4;
                *out++ = static_cast<uint8_t>(color);
                *out++ = static_cast<uint8_t>(color >> 8);
                *out++ = static_cast<uint8_t>(color >> 16);
            }
            for (uint32_t i = 0; i < padding; ++i) {
                *out++ = 0;
            }
            PIXELS->SetPosition(static_cast<int64_t>(y * row_stride + row_stride));
        }
        assert(out == output.Memory() + file_size);

        // The save replaces an old file of that name only once the new one is written whole, so
        // the old file is not deleted first: a failed save leaves it as it was.
        output.SaveToFile(file_name);
    } catch (const platform::FolderNotFlushed& warning) {
        SAVE_WARNUNG = warning.what(); // the picture stands whole under its name
    } catch (const platform::Error& error) {
        // A full or write-protected card, or a name the card refuses: the picture is lost,
        // but the system goes on.
        SAVE_FEHLER = error.what();
        return false;
    } catch (const std::bad_alloc&) {
        SAVE_FEHLER = "no memory for the file";
        return false;
    }
    return true;
}
