// The bitmap store: a picture of 32-bit pixels (0xAARRGGBB, top row first) in memory, and
// its writer to an uncompressed 24-bit BMP file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream.h"

// The BMP info header, laid out exactly as bytes 14 to 53 of the file.
#pragma pack(push, 1)
struct TBitmapInfoHeader {
    uint32_t HEADER_SIZE = 0;
    uint32_t WIDTH = 0;
    uint32_t HEIGHT = 0;
    uint16_t PLANES = 0;
    uint16_t BITS_PER_PIXEL = 0;
    uint32_t COMPRESSION = 0;
    uint32_t IMAGE_SIZE = 0;
    uint32_t X_PELS_PER_METER = 0;
    uint32_t Y_PELS_PER_METER = 0;
    uint32_t COLORS_USED = 0;
    uint32_t COLORS_IMPORTANT = 0;
};
#pragma pack(pop)
static_assert(sizeof(TBitmapInfoHeader) == 40);

constexpr uint32_t BMP_FILE_HEADER_SIZE = 14;
constexpr uint32_t BMP_HEADERS_SIZE = BMP_FILE_HEADER_SIZE + sizeof(TBitmapInfoHeader); // 54

class TBitmap {
  public:
    TBitmap();  // CREATE: 0 x 0 with an empty pixel store
    ~TBitmap(); // DESTROY: releases the pixel store
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    // Set one side and resize the store to WIDTH x HEIGHT x 4 bytes (not cleared).
    void SETWIDTH(uint32_t value);
    void SETHEIGHT(uint32_t value);
    uint32_t GETWIDTH() const { return WIDTH; }
    uint32_t GETHEIGHT() const { return HEIGHT; }
    // SIZE := value and the store's length becomes value bytes.
    void SETSIZE(uint32_t value);
    // Writes the picture as a 24-bit BMP, assembled whole in memory and saved in one piece.
    // False when it was not written: a picture too large for the format, a store that does
    // not hold every pixel, no memory for the file, or a card that refuses the file;
    // SAVE_FEHLER then tells which. A picture that took its name but whose folder could not be
    // flushed after is saved: true, and SAVE_WARNUNG says so.
    bool SAVETOFILE(const std::string& file_name);

    // The file's size for a picture of width x height pixels: 54 header bytes and the rows,
    // each padded to a multiple of 4 bytes. Computed wide, so it never wraps.
    static uint64_t BMP_FILE_SIZE(uint32_t width, uint32_t height);

    uint32_t WIDTH = 0;
    uint32_t HEIGHT = 0;
    uint32_t SIZE = 0; // length of the pixel store in bytes
    const std::unique_ptr<TMemoryStream> PIXELS;
    TBitmapInfoHeader INFO_HEADER{};
    std::string SAVE_FEHLER;  // why the last SAVETOFILE wrote nothing; empty after a save
    std::string SAVE_WARNUNG; // what went wrong after the last SAVETOFILE's file took its name

  private:
    // Keeps the low three bytes of 0xAARRGGBB (blue, green, red); alpha is dropped.
    static uint32_t COLOR_32ABGR_TO_COLOR24RGB(uint32_t color) { return color & 0x00FFFFFF; }
    void RESIZE_STORE();
};
