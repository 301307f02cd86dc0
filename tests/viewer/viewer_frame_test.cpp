// The viewer's pieces that need no window: the copy of the framebuffer it shows, and the key
// bytes it makes of the text the window's text input gives.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/display.h"
#include "platform/viewer.h"
#include "support/test_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(FrameCopy, CopiesOnlyWhenSomethingWasDrawn) {
    test::TestBoard fixture(test::default_options());
    platform::FrameCopy frame(fixture.board());
    EXPECT_EQ(frame.width_px(), 1024u);
    EXPECT_EQ(frame.height_px(), 768u);

    // Given the first copy, which is always taken
    ASSERT_TRUE(frame.refresh());
    ASSERT_EQ(frame.pixels().size(), 1024u * 768u);
    EXPECT_FALSE(frame.refresh()) << "nothing was drawn since the last copy";

    // When the window is made (painted white) and a block drawn
    const TWindowHandle window = GraphicsWindowCreate(ConsoleDeviceGetDefault(), CONSOLE_POSITION_FULLSCREEN);
    ASSERT_NE(window, INVALID_HANDLE_VALUE);
    ASSERT_EQ(GraphicsWindowDrawBlock(window, 10, 20, 19, 29, 0xFF102030), ERROR_SUCCESS);

    // Then the next copy shows both, and the one after is skipped again
    ASSERT_TRUE(frame.refresh());
    EXPECT_EQ(frame.pixels()[20 * 1024 + 10], 0xFF102030u);
    EXPECT_EQ(frame.pixels()[29 * 1024 + 19], 0xFF102030u);
    EXPECT_EQ(frame.pixels()[30 * 1024 + 19], 0xFFFFFFFFu);
    EXPECT_EQ(frame.pixels(), fixture.board().framebuffer_copy());
    EXPECT_FALSE(frame.refresh());

    // A colour change alone draws nothing; a refused block neither
    GraphicsWindowSetBackcolor(window, 0xFF000000);
    EXPECT_NE(GraphicsWindowDrawBlock(window, 0, 0, 1024, 0, 0xFF00FF00), ERROR_SUCCESS);
    EXPECT_FALSE(frame.refresh());

    // Every drawing operation counts
    GraphicsWindowDrawText(window, "Hi", 100, 100);
    EXPECT_TRUE(frame.refresh());
    const uint32_t image[4] = {1, 2, 3, 4};
    GraphicsWindowDrawImage(window, 0, 0, image, 2, 2, COLOR_FORMAT_ARGB32);
    EXPECT_TRUE(frame.refresh());
    EXPECT_EQ(frame.pixels()[1024 + 1], 4u);
    GraphicsWindowMoveImage(window, 0, 0, 500, 500, 2, 2, 0);
    EXPECT_TRUE(frame.refresh());
    EXPECT_EQ(frame.pixels()[501 * 1024 + 501], 4u);
    GraphicsWindowClear(window);
    EXPECT_TRUE(frame.refresh());
    EXPECT_EQ(frame.pixels()[0], 0xFF000000u);
    EXPECT_FALSE(frame.refresh());
}

TEST(FrameCopy, NoFramebufferGivesAnEmptyCopy) {
    test::TestBoardOptions options = test::default_options();
    options.board.fb_width_px = 0;
    options.board.fb_height_px = 0;
    test::TestBoard fixture(options);
    platform::FrameCopy frame(fixture.board());
    EXPECT_EQ(frame.width_px(), 0u);
    EXPECT_EQ(frame.height_px(), 0u);
    frame.refresh();
    EXPECT_TRUE(frame.pixels().empty());
    EXPECT_FALSE(frame.refresh());
}

TEST(TextKeyBytes, KeepsTheLatin1RangeAndDropsTheRest) {
    struct Case {
        std::string utf8;
        Bytes bytes;
        const char* what;
    };
    const std::vector<Case> cases = {
        {"a", {'a'}, "ASCII letter"},
        {"Az~ ", {'A', 'z', '~', ' '}, "several characters"},
        {"\xC3\xA4", {0xE4}, "a with diaeresis"},
        {"\xC3\x9F\xC2\xA7\xC2\xB0", {0xDF, 0xA7, 0xB0}, "sharp s, section, degree"},
        {"\xC2\x80\xC3\xBF", {0x80, 0xFF}, "both ends of the upper half"},
        {"\xE2\x82\xAC", {}, "euro sign: beyond Latin-1"},
        {"x\xE2\x82\xACy", {'x', 'y'}, "euro sign between letters"},
        {"\xC4\x80", {}, "A with macron: first character beyond Latin-1"},
        {"\xF0\x9F\x98\x80!", {'!'}, "four-byte character"},
        {"\xC3", {}, "sequence cut short"},
        {"\xC3z", {'z'}, "lead byte without its continuation"},
        {"\xE2\x82q", {'q'}, "three-byte sequence cut short"},
        {"\xA4\xBFk", {'k'}, "stray continuation bytes"},
        {"\xC0\xA1\xC1\xBFm", {'m'}, "overlong forms"},
        {"\xF8\x88\x80\x80\x80n", {'n'}, "bytes that start no character"},
        {std::string("a\0b", 3), {'a', 'b'}, "a zero byte would start an extended key"},
        {"", {}, "empty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::text_key_bytes(c.utf8), c.bytes) << c.what;
    }
}

} // namespace
