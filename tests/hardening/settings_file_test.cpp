// Settings files that the fuzzers found faults with, each kept as a plain case.
#include <gtest/gtest.h>

#include "link/Vantrel.h"
#include "platform/settings.h"
#include "support/system_under_test.h"
#include "support/test_board.h"

namespace {

test::TestBoardOptions no_font() {
    test::TestBoardOptions options = test::default_options();
    options.with_font = false;
    return options;
}

// A line that opens a section and never closes it, with keys after it: the file written back
// at one start is the file written back at the next, and the device setting is normalised.
TEST(SettingsFile, UnclosedSectionLineDoesNotGrowTheFileAtEveryStart) {
    test::TestBoard board(no_font());
    const auto file = board.sd() / "Osmeda.ini";
    test::write_file(file, "[Osmeda]\r\nDEVICE_VECTOR=1x1x0000\r\n[Osm\r\nkey=1\r\n[Other\rX=2\r\n");
    std::vector<std::string> written;
    for (int start = 0; start < 3; ++start) {
        Vantrel::DEVICE_VECTOR_NORMALISIEREN();
        written.push_back(test::read_file(file));
    }
    EXPECT_EQ(written[1], written[0]);
    EXPECT_EQ(written[2], written[0]);
    EXPECT_EQ(Vantrel::DEVICE_VECTOR_STRING2, "11110000");
    TMemIniFile ini("C:\\Osmeda.ini");
    EXPECT_EQ(ini.ReadString("Osmeda", "DEVICE_VECTOR", ""), "11110000");
    board.shut_down();
    test::reset_system_globals();
}

} // namespace
