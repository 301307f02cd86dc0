// The bitmap store and its 24-bit BMP writer.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "capture/RGraphics.h"
#include "capture/image_magick.h"
#include "platform/board.h"
#include "platform/files.h"
#include "support/test_board.h"

namespace {

// Each byte is cast to uint8_t before shifting, so a char of 0x80 or more is not sign-extended.
// For example, bytes 0x36 0x00 give 54.
uint32_t u16_at(const std::string& bytes, size_t offset) {
    return static_cast<uint8_t>(bytes[offset]) | static_cast<uint8_t>(bytes[offset + 1]) << 8;
}

uint32_t u32_at(const std::string& bytes, size_t offset) {
    // Joins two little-endian halves, low half first: bytes 28 00 00 00 give 40.
    return u16_at(bytes, offset) | u16_at(bytes, offset + 2) << 16;
}

test::TestBoardOptions board_without_font() {
    auto options = test::default_options();
    options.with_font = false;
    return options;
}

// Writes pixel (x, y) of the store as a 32-bit little-endian value.
void put_pixel(TBitmap& bitmap, uint32_t x, uint32_t y, uint32_t color) {
    // The offset is (y * width + x) * 4 in size_t, so it does not wrap at 32 bits. The value goes
    // in low byte first, so 0xFF123456 is stored as 56 34 12 FF.
    uint8_t* at = bitmap.PIXELS->Memory() + (size_t{y} * bitmap.GETWIDTH() + x) * 4;
    at[0] = static_cast<uint8_t>(color);
    at[1] = static_cast<uint8_t>(color >> 8);
    at[2] = static_cast<uint8_t>(color >> 16);
    at[3] = static_cast<uint8_t>(color >> 24);
}

class BitmapFile : public ::testing::Test {
  protected:
    // SAVETOFILE is given "C:\\T.BMP", and the tests read the result back as T.BMP in the board's
    // sd folder.
    std::string file_bytes(const std::string& host_name) { return test::read_file(board_.sd() / host_name); }
    bool host_file_exists(const std::string& host_name) {
        return std::filesystem::exists(board_.sd() / host_name);
    }

    test::TestBoard board_{board_without_font()};
};

// SIZE follows width * height * 4 on each side change: 4 x 0 gives 0, 4 x 3 gives 48, and 5 x 3
// gives 60.
TEST(Bitmap, NewBitmapIsEmptyAndTheStoreFollowsWidthAndHeight) {
    TBitmap bitmap;
    EXPECT_EQ(bitmap.GETWIDTH(), 0u);
    EXPECT_EQ(bitmap.GETHEIGHT(), 0u);
    EXPECT_EQ(bitmap.SIZE, 0u);
    EXPECT_EQ(bitmap.PIXELS->Size(), 0);

    bitmap.SETWIDTH(4);
    EXPECT_EQ(bitmap.GETWIDTH(), 4u);
    EXPECT_EQ(bitmap.SIZE, 0u) << "no height yet: the store stays empty";
    EXPECT_EQ(bitmap.PIXELS->Size(), 0);

    bitmap.SETHEIGHT(3);
    EXPECT_EQ(bitmap.GETHEIGHT(), 3u);
    EXPECT_EQ(bitmap.SIZE, 48u);
    EXPECT_EQ(bitmap.PIXELS->Size(), 48);

    bitmap.SETWIDTH(5);
    EXPECT_EQ(bitmap.SIZE, 60u);
    EXPECT_EQ(bitmap.PIXELS->Size(), 60);
}

// 0x40000001 * 4 is 0x100000004, which is 4 in 32 bits. 65536 * 65536 * 4 is 2^34, which is 0 in
// 32 bits. In both cases the store must be empty.
TEST(Bitmap, APictureTooLargeForThirtyTwoBitsGetsAnEmptyStoreNotAWrappedOne) {
    TBitmap bitmap;
    bitmap.SETWIDTH(0x40000001); // x 4 bytes wraps to 4 in 32 bits
    bitmap.SETHEIGHT(1);
    EXPECT_EQ(bitmap.SIZE, 0u);
    EXPECT_EQ(bitmap.PIXELS->Size(), 0);

    bitmap.SETWIDTH(65536);
    bitmap.SETHEIGHT(65536); // 2^34 bytes wraps to 0
    EXPECT_EQ(bitmap.SIZE, 0u);
    EXPECT_EQ(bitmap.PIXELS->Size(), 0);
}

// row_bytes is width * 3 rounded up to a multiple of 4, image_size is row_bytes * height, and
// file_size is 54 + image_size. For 1366 x 768: 4098 rounds up to 4100, times 768 gives 3148800,
// plus 54 gives 3148854.
struct SizeCase {
    uint32_t width;
    uint32_t height;
    uint32_t row_bytes; // pixel data and padding
    uint32_t image_size;
    uint32_t file_size;
};
// Names the case in test listings.
inline void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.width << " x " << c.height;
}

class BmpSizes : public BitmapFile, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BmpSizes, FileLayoutFollowsTheSides) {
    const SizeCase& c = GetParam();
    TBitmap bitmap;
    bitmap.SETWIDTH(c.width);
    bitmap.SETHEIGHT(c.height);
    ASSERT_EQ(bitmap.SIZE, c.width * c.height * 4);
    ASSERT_EQ(static_cast<uint64_t>(bitmap.PIXELS->Size()), uint64_t{c.width} * c.height * 4);
    if (bitmap.SIZE > 0) {
        // Filling with 0xA5 lets the row check below tell pixel bytes from zero padding.
        std::memset(bitmap.PIXELS->Memory(), 0xA5, bitmap.SIZE); // no pixel byte is 0
    }

    ASSERT_TRUE(bitmap.SAVETOFILE("C:\\T.BMP"));
    const std::string bytes = file_bytes("T.BMP");
    ASSERT_EQ(bytes.size(), c.file_size);

    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    // The header puts the file size at offset 2, the data offset at 10 (14-byte file header +
    // 40-byte info header = 54), and width and height at 18 and 22. It has 1 plane and 24 bits per
    // pixel, compression 0 at 30, and the image size at 34.
    EXPECT_EQ(u32_at(bytes, 2), c.file_size);
    EXPECT_EQ(u32_at(bytes, 10), 54u);
    EXPECT_EQ(u32_at(bytes, 14), 40u);
    EXPECT_EQ(u32_at(bytes, 18), c.width);
    EXPECT_EQ(u32_at(bytes, 22), c.height);
    EXPECT_EQ(u16_at(bytes, 26), 1u);
    EXPECT_EQ(u16_at(bytes, 28), 24u);
    EXPECT_EQ(u32_at(bytes, 30), 0u);
    EXPECT_EQ(u32_at(bytes, 34), c.image_size);
    for (size_t i : {6, 7, 8, 9}) {
        EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
    }
    for (size_t i = 38; i < 54; ++i) {
        EXPECT_EQ(bytes[i], 0) << "resolution or colour count byte " << i;
    }
    EXPECT_EQ(bitmap.INFO_HEADER.HEADER_SIZE, 40u);
    EXPECT_EQ(bitmap.INFO_HEADER.IMAGE_SIZE, c.image_size);

    // Every row: WIDTH x 3 pixel bytes, then zero bytes up to the row length.
    for (uint32_t row = 0; row < c.height && c.width > 0; ++row) {
        // Rows begin right after the 54 header bytes and are row_bytes apart. The loop is skipped
        // for zero width or zero height, where no pixel data is written.
        const size_t start = 54 + size_t{row} * c.row_bytes;
        for (size_t i = 0; i < c.row_bytes; ++i) {
            const bool padding = i >= size_t{c.width} * 3;
            ASSERT_EQ(static_cast<uint8_t>(bytes[start + i]), padding ? 0x00 : 0xA5)
                << "row " << row << " byte " << i;
        }
    }
}

// 3 x 1 needs 9 bytes, padded to 12. 4 x 1 needs exactly 12, so it has no padding. 7 x 0 still has
// a row length of 24, but its image size is 0.
INSTANTIATE_TEST_SUITE_P(Sides, BmpSizes,
                         ::testing::Values(SizeCase{1920, 1080, 5760, 6220800, 6220854},
                                           SizeCase{1366, 768, 4100, 3148800, 3148854},
                                           SizeCase{1, 1, 4, 4, 58}, SizeCase{2, 1, 8, 8, 62},
                                           SizeCase{3, 1, 12, 12, 66}, SizeCase{4, 1, 12, 12, 66},
                                           SizeCase{5, 1, 16, 16, 70}, SizeCase{5, 2, 16, 32, 86},
                                           SizeCase{0, 0, 0, 0, 54}, SizeCase{0, 7, 0, 0, 54},
                                           SizeCase{7, 0, 24, 0, 54}));

TEST_F(BitmapFile, PixelsAreWrittenBlueGreenRedWithTheBottomRowFirst) {
    TBitmap bitmap;
    bitmap.SETWIDTH(3);
    bitmap.SETHEIGHT(2);
    put_pixel(bitmap, 0, 0, 0xFF123456);
    put_pixel(bitmap, 1, 0, 0x00ABCDEF); // alpha is dropped, whatever it holds
    put_pixel(bitmap, 2, 0, 0xFFFF0000);
    put_pixel(bitmap, 0, 1, 0xFF0000FF);
    put_pixel(bitmap, 1, 1, 0xFF00FF00);
    put_pixel(bitmap, 2, 1, 0x80010203);

    ASSERT_TRUE(bitmap.SAVETOFILE("C:\\T.BMP"));
    const std::string bytes = file_bytes("T.BMP");
    ASSERT_EQ(bytes.size(), 54u + 2 * 12);
    const std::vector<uint8_t> rows(bytes.begin() + 54, bytes.end());
    // Row y = 1 comes first. Each pixel gives the bytes B G R of its 0x..RRGGBB value, so
    // 0x80010203 gives 03 02 01. Nine pixel bytes plus three zeros make each 12-byte row.
    const std::vector<uint8_t> expected = {
        0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x03, 0x02, 0x01, 0, 0, 0, // bottom row of the picture
        0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x00, 0x00, 0xFF, 0, 0, 0, // top row
    };
    EXPECT_EQ(rows, expected);

    // The pixels are left as they were; a second save gives the same file.
    EXPECT_EQ(bitmap.PIXELS->Memory()[0], 0x56);
    ASSERT_TRUE(bitmap.SAVETOFILE("C:\\T.BMP"));
    EXPECT_EQ(file_bytes("T.BMP"), bytes);
}

TEST_F(BitmapFile, AnIndependentDecoderSeesTheSamePictureUpright) {
    if (!test::image_magick_available()) {
        GTEST_SKIP() << test::kImageMagickMissing;
    }
    // An odd width, so that every row carries padding.
    constexpr uint32_t kWidth = 7;
    constexpr uint32_t kHeight = 5;
    TBitmap bitmap;
    bitmap.SETWIDTH(kWidth);
    bitmap.SETHEIGHT(kHeight);
    // The fixed seed gives the same picture on every run. The expected value forces the alpha to
    // 0xFF because the decoder reports 0xFFRRGGBB and the file keeps no alpha.
    std::mt19937 random(1234);
    std::vector<uint32_t> expected;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t color = static_cast<uint32_t>(random());
            put_pixel(bitmap, x, y, color);
            expected.push_back(0xFF000000 | (color & 0x00FFFFFF));
        }
    }
    ASSERT_TRUE(bitmap.SAVETOFILE("C:\\T.BMP"));

    // The decoder returns rows top first. It matches `expected`, built from y = 0 upward, only if
    // the writer's bottom-up order is right.
    const auto picture = test::decode_with_image_magick(board_.sd() / "T.BMP");
    ASSERT_TRUE(picture.has_value()) << "ImageMagick could not read the file";
    EXPECT_TRUE(picture->format.starts_with("BMP")) << picture->format;
    EXPECT_EQ(picture->width_px, kWidth);
    EXPECT_EQ(picture->height_px, kHeight);
    EXPECT_EQ(picture->pixels, expected);
}

// The old file has 10000 bytes, but the result must be exactly 54 + 4, so the file was truncated
// rather than appended to.
TEST_F(BitmapFile, AnExistingFileIsReplacedNotAppendedTo) {
    test::write_file(board_.sd() / "T.BMP", std::string(10000, 'x'));
    TBitmap bitmap;
    bitmap.SETWIDTH(1);
    bitmap.SETHEIGHT(1);
    put_pixel(bitmap, 0, 0, 0xFF123456);
    ASSERT_TRUE(bitmap.SAVETOFILE("C:\\T.BMP"));
    const std::string bytes = file_bytes("T.BMP");
    ASSERT_EQ(bytes.size(), 58u);
    EXPECT_EQ(bytes.substr(54), std::string("\x56\x34\x12\x00", 4));
}

TEST_F(BitmapFile, APictureTheFormatOrTheStoreCannotHoldIsNotWritten) {
    TBitmap too_large;
    too_large.SETWIDTH(65536);
    too_large.SETHEIGHT(65536);
    EXPECT_FALSE(too_large.SAVETOFILE("C:\\LARGE.BMP"));
    EXPECT_EQ(too_large.SAVE_FEHLER, "the picture is too large for a BMP file");
    EXPECT_FALSE(host_file_exists("LARGE.BMP"));

    // Sides changed behind the store's back: the store lacks the pixels.
    TBitmap short_store;
    // Setting WIDTH and HEIGHT directly, without SETWIDTH or SETHEIGHT, leaves the store empty
    // while 2 x 2 needs 16 bytes.
    short_store.WIDTH = 2;
    short_store.HEIGHT = 2;
    EXPECT_FALSE(short_store.SAVETOFILE("C:\\SHORT.BMP"));
    EXPECT_EQ(short_store.SAVE_FEHLER, "the picture does not hold every pixel");
    EXPECT_FALSE(host_file_exists("SHORT.BMP"));
}

// Sets only fail_nth_create to 1; the other fault fields keep their default-constructed values.
platform::FileFaults create_fails() {
    platform::FileFaults faults;
    faults.fail_nth_create = 1;
    return faults;
}

platform::FileFaults write_fails() {
    platform::FileFaults faults;
    faults.fail_nth_write = 1;
    return faults;
}

// With a 64-pixel width, 100 bytes ends inside the first 192-byte pixel row, after the 54-byte
// header.
platform::FileFaults card_full_after(uint64_t bytes) {
    platform::FileFaults faults;
    faults.card_full_after_bytes = bytes;
    return faults;
}

struct FaultCase {
    const char* name;
    platform::FileFaults faults;
};
// Names the case in test listings.
inline void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class BmpOnABadCard : public BitmapFile, public ::testing::WithParamInterface<FaultCase> {};

// 64 x 48 gives 192-byte rows with no padding, 9216 pixel bytes, and a file of 9270 bytes.
TEST_P(BmpOnABadCard, TheSaveReportsFalseAndTheNextSaveWorks) {
    TBitmap bitmap;
    bitmap.SETWIDTH(64);
    bitmap.SETHEIGHT(48);
    std::memset(bitmap.PIXELS->Memory(), 0x42, bitmap.SIZE);

    board_.board().set_file_faults(GetParam().faults);
    EXPECT_FALSE(bitmap.SAVETOFILE("C:\\T.BMP"));
    EXPECT_TRUE(bitmap.SAVE_FEHLER.starts_with("cannot ")) << "the card's own words: " << bitmap.SAVE_FEHLER;
    EXPECT_FALSE(host_file_exists("T.BMP")) << "no partial file is left";

    // A file of that name from before stays whole.
    const std::string old_picture = "BM an older picture";
    test::write_file(board_.sd() / "OLD.BMP", old_picture);
    // The faults are set again, so this save meets the same fault whether or not the first save
    // used it up.
    board_.board().set_file_faults(GetParam().faults);
    EXPECT_FALSE(bitmap.SAVETOFILE("C:\\OLD.BMP"));
    EXPECT_TRUE(bitmap.SAVE_FEHLER.starts_with("cannot ")) << bitmap.SAVE_FEHLER;
    EXPECT_EQ(file_bytes("OLD.BMP"), old_picture);
    // OLD.BMP must be the only entry on the card: neither T.BMP nor any other file may remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(board_.sd()),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing beside it is left either";

    board_.board().clear_file_faults();
    ASSERT_TRUE(bitmap.SAVETOFILE("C:\\T.BMP"));
    EXPECT_EQ(bitmap.SAVE_FEHLER, "");
    EXPECT_EQ(file_bytes("T.BMP").size(), 54u + 64 * 48 * 3);
}

// The lambda names each instance by its case name, for example
// Faults/BmpOnABadCard.TheSaveReportsFalseAndTheNextSaveWorks/card_full.
INSTANTIATE_TEST_SUITE_P(Faults, BmpOnABadCard,
                         ::testing::Values(FaultCase{"create_fails", create_fails()},
                                           FaultCase{"write_fails", write_fails()},
                                           FaultCase{"card_full", card_full_after(100)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both the '?' in the name and the missing folder must make SAVETOFILE return false.
TEST_F(BitmapFile, ANameTheCardRefusesIsReportedAsNotWritten) {
    TBitmap bitmap;
    bitmap.SETWIDTH(2);
    bitmap.SETHEIGHT(2);
    EXPECT_FALSE(bitmap.SAVETOFILE("C:\\A?B.BMP"));
    EXPECT_FALSE(bitmap.SAVETOFILE("C:\\NO\\SUCH\\FOLDER.BMP"));
}

} // namespace
