// The screen capture: numbered files, the window's pixels in the picture, a display without
// a framebuffer, and a card that cannot take the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/image_magick.h"
#include "capture/screenshot.h"
#include "platform/board.h"
#include "platform/display.h"
#include "support/system_under_test.h"

namespace {

// Builds the default test options with the framebuffer set to width_px by height_px and no font;
// start(0, 0) gives the display without a framebuffer that one test needs.
test::TestBoardOptions display_of(uint32_t width_px, uint32_t height_px) {
    auto options = test::default_options();
    options.with_font = false;
    options.board.fb_width_px = width_px;
    options.board.fb_height_px = height_px;
    return options;
}

// Each test calls start() first: board_ and window_ are empty until then, and TearDown only resets
// whatever board_ holds.
class Screenshot : public ::testing::Test {
  protected:
    // The board goes and the numbering starts anew with the system's other globals.
    void TearDown() override { board_.reset(); }

    // The board must exist before the window, because the window is opened on the default console
    // that the board sets up; with a 0 by 0 framebuffer the handle stays INVALID_HANDLE_VALUE.
    void start(uint32_t width_px, uint32_t height_px) {
        board_ = std::make_unique<test::SystemUnderTest>(display_of(width_px, height_px));
        window_ = GraphicsWindowCreate(ConsoleDeviceGetDefault(), CONSOLE_POSITION_FULLSCREEN);
    }

    // Maps a file name to its path under the board's SD folder, where the capture writes "C:\"
    // files.
    std::filesystem::path on_card(const std::string& name) const { return board_->sd() / name; }
    std::string file_bytes(const std::string& name) const { return test::read_file(on_card(name)); }

    std::unique_ptr<test::SystemUnderTest> board_;
    TWindowHandle window_ = INVALID_HANDLE_VALUE;
};

TEST_F(Screenshot, FilesAreNumberedFromOneWithoutLeadingZerosAndAnewAfterARestart) {
    start(16, 8);
    // Fills the whole 16 by 8 window with green, so every capture holds the same picture.
    GraphicsWindowDrawBlock(window_, 0, 0, 15, 7, 0xFF00FF00);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(MAKE_SCREENSHOT(window_)) << "saved";
        EXPECT_EQ(D_BITMAP, nullptr) << "the bitmap is released after each capture";
    }
    for (int n = 1; n <= 10; ++n) {
        EXPECT_TRUE(std::filesystem::exists(on_card("ScreenShot_" + std::to_string(n) + ".BMP"))) << n;
    }
    // Names carry no zero padding, and ten captures stop at 10.
    EXPECT_FALSE(std::filesystem::exists(on_card("ScreenShot_01.BMP")));
    EXPECT_FALSE(std::filesystem::exists(on_card("ScreenShot_11.BMP")));

    // A restart: the first capture replaces the file 1 of the earlier run.
    SCREENSHOT_INIT();
    // Blue now, so the replaced file can be told apart from the green one of the earlier run.
    GraphicsWindowDrawBlock(window_, 0, 0, 15, 7, 0xFF0000FF);
    MAKE_SCREENSHOT(window_);
    const std::string bytes = file_bytes("ScreenShot_1.BMP");
    // 54 header bytes plus 16 pixels times 3 bytes times 8 rows gives 438; a 48-byte row is
    // already a multiple of 4, so no row padding is added.
    ASSERT_EQ(bytes.size(), 54u + 16 * 3 * 8);
    // A BMP pixel is stored as blue, green, red, so blue 0xFF0000FF becomes the bytes FF 00 00.
    EXPECT_EQ(bytes.substr(54, 3), std::string("\xFF\x00\x00", 3)) << "blue, as the window shows now";
    // The restart reused number 1, so the count never reached 11.
    EXPECT_FALSE(std::filesystem::exists(on_card("ScreenShot_11.BMP")));
}

TEST_F(Screenshot, AFullHdDisplayGivesAnUprightPictureWithItsColoursKept) {
    start(1920, 1080);
    GraphicsWindowDrawBlock(window_, 0, 0, 959, 539, 0xFFFF0000);       // red, top left
    GraphicsWindowDrawBlock(window_, 960, 540, 1919, 1079, 0xFF0000FF); // blue, bottom right
    GraphicsWindowDrawBlock(window_, 0, 0, 1919, 0, 0xFF00FF00);        // green, the top row
    GraphicsWindowDrawBlock(window_, 1000, 100, 1000, 100, 0xFF123456); // one odd pixel

    MAKE_SCREENSHOT(window_);
    EXPECT_EQ(D_BITMAP, nullptr);
    // 54 + 1920 × 3 × 1080 = 6220854; each 5760-byte row is a multiple of 4, so there is no
    // padding.
    ASSERT_EQ(std::filesystem::file_size(on_card("ScreenShot_1.BMP")), 6220854u);

    // The size check above runs even without ImageMagick; only the pixel checks are skipped.
    if (!test::image_magick_available()) {
        GTEST_SKIP() << test::kImageMagickMissing;
    }
    const auto picture = test::decode_with_image_magick(on_card("ScreenShot_1.BMP"));
    ASSERT_TRUE(picture.has_value()) << "ImageMagick could not read the screenshot";
    EXPECT_TRUE(picture->format.starts_with("BMP")) << picture->format;
    ASSERT_EQ(picture->width_px, 1920u);
    ASSERT_EQ(picture->height_px, 1080u);
    // Rows are read top first, y × 1920 + x, so row 0 is the top of the screen.
    const auto at = [&](uint32_t x, uint32_t y) { return picture->pixels[size_t{y} * 1920 + x]; };
    // The green row was drawn after the red block and covers its row 0, so green at y = 0 shows
    // the picture is not flipped.
    EXPECT_EQ(at(5, 0), 0xFF00FF00u) << "the top row is at the top";
    EXPECT_EQ(at(10, 10), 0xFFFF0000u) << "red stays red";
    EXPECT_EQ(at(1900, 1070), 0xFF0000FFu) << "blue stays blue";
    EXPECT_EQ(at(1000, 100), 0xFF123456u);
    // (1900, 10) lies in the top-right quarter, which no block covers.
    EXPECT_EQ(at(1900, 10), 0xFFFFFFFFu) << "the window's white background";
    EXPECT_EQ(picture->pixels, board_->board().framebuffer_copy()) << "every pixel as the display shows it";
}

TEST_F(Screenshot, WithoutAFramebufferTheFileHoldsAnEmptyPictureAndTheNumberStillAdvances) {
    start(0, 0);
    EXPECT_EQ(window_, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MAKE_SCREENSHOT(window_)) << "an empty picture is saved";
    EXPECT_TRUE(MAKE_SCREENSHOT(window_));
    for (const char* name : {"ScreenShot_1.BMP", "ScreenShot_2.BMP"}) {
        const std::string bytes = file_bytes(name);
        // Only the 54-byte header is written, and a later capture still takes the next number.
        ASSERT_EQ(bytes.size(), 54u) << name;
        EXPECT_EQ(bytes.substr(0, 2), "BM");
        // Bytes 18 to 25 hold the width and the height as two 32-bit fields, both zero here.
        EXPECT_EQ(bytes.substr(18, 8), std::string(8, '\0')) << "width and height 0";
    }
    EXPECT_EQ(D_BITMAP, nullptr);
}

TEST_F(Screenshot, PixelsTheWindowReadDoesNotReachAreBlack) {
    start(16, 8);
    MAKE_SCREENSHOT(INVALID_HANDLE_VALUE); // no window to read
    const std::string bytes = file_bytes("ScreenShot_1.BMP");
    ASSERT_EQ(bytes.size(), 54u + 16 * 3 * 8);
    // All 384 pixel bytes are zero.
    EXPECT_EQ(bytes.substr(54), std::string(16 * 3 * 8, '\0'));
}

TEST_F(Screenshot, ACardThatCannotTakeTheFileEndsTheCaptureAndSaysSo) {
    start(64, 48);
    platform::FileFaults faults;
    // The 64 by 48 picture needs 54 + 64 × 3 × 48 = 9270 bytes, so the card fills partway through
    // the write.
    faults.card_full_after_bytes = 1000;
    board_->board().set_file_faults(faults);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(MAKE_SCREENSHOT(window_)); // returns to its caller
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(stderr_text.find("ScreenShot: C:\\ScreenShot_1.BMP not saved: cannot write"), std::string::npos)
        << stderr_text;
    EXPECT_EQ(D_BITMAP, nullptr);
    // No partial file is left behind under the name.
    EXPECT_FALSE(std::filesystem::exists(on_card("ScreenShot_1.BMP")));

    board_->board().clear_file_faults();
    EXPECT_TRUE(MAKE_SCREENSHOT(window_));
    // Number 1 was used by the failed capture, so this one is file 2.
    EXPECT_EQ(std::filesystem::file_size(on_card("ScreenShot_2.BMP")), 54u + 64 * 3 * 48)
        << "the number advanced past the lost file";
}

// The picture took its name, but the card's folder could not be flushed after: it is saved (the
// corner clears), and stderr says what went wrong.
TEST_F(Screenshot, APictureWhoseFolderCannotBeFlushedIsSavedAndStderrSaysSo) {
    start(16, 8);
    platform::FileFaults faults;
    // Only the first folder flush fails.
    faults.fail_nth_folder_flush = 1;
    board_->board().set_file_faults(faults);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(MAKE_SCREENSHOT(window_));
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    // Faults are cleared after stderr is read, so the size check below reads the file normally.
    board_->board().clear_file_faults();
    EXPECT_EQ(stderr_text,
              "ScreenShot: C:\\ScreenShot_1.BMP is saved, but its folder could not be flushed to "
              "the card: Input/output error\n");
    EXPECT_EQ(file_bytes("ScreenShot_1.BMP").size(), 54u + 16 * 3 * 8);
}

} // namespace
