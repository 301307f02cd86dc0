// The device settings file written back at start: what it held stays, byte for byte where
// it can; and files that the fuzzers found faults with, each kept as a plain case.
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

// The settings file took its name, but the card's folder could not be flushed after: the
// write-back at start counts it as written and goes on, and stderr says what went wrong.
TEST(SettingsFile, AWriteBackWhoseFolderCannotBeFlushedIsSavedAndTheStartGoesOn) {
    test::TestBoard board(no_font());
    const auto file = board.sd() / "Osmeda.ini";
    test::write_file(file, "[Osmeda]\r\nDEVICE_VECTOR=1\r\n");
    platform::FileFaults faults;
    faults.fail_nth_folder_flush = 1;
    board.board().set_file_faults(faults);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Vantrel::DEVICE_VECTOR_NORMALISIEREN());
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    board.board().clear_file_faults();
    EXPECT_EQ(stderr_text, "C:\\Osmeda.ini is saved, but its folder could not be flushed to the card: "
                           "Input/output error\n");
    EXPECT_EQ(test::read_file(file), "[Osmeda]\r\nDEVICE_VECTOR=11111000\r\n");
    board.shut_down();
    test::reset_system_globals();
}

// One start's normalisation of the device setting on the file as it stands.
std::string written_after_one_start(const std::filesystem::path& file) {
    Vantrel::DEVICE_VECTOR_NORMALISIEREN();
    return test::read_file(file);
}

struct WriteBackCase {
    const char* name;
    std::string held;    // the file before the start
    std::string written; // the file after one start, and again after a second
    const char* device_setting;
};

// Every key line of the other sections stays in its place, a key that stands twice with
// both its lines; no blank line is added; the second start writes the first start's bytes.
TEST(SettingsFile, WriteBackKeepsEveryKeyLineAndAddsNoBlankLines) {
    const WriteBackCase cases[] = {
        {"nothing_to_change", "[Osmeda]\r\nDEVICE_VECTOR=10101010\r\n[Net]\r\nHost=a\r\nPort=1\r\n",
         "[Osmeda]\r\nDEVICE_VECTOR=10101010\r\n[Net]\r\nHost=a\r\nPort=1\r\n", "10101010"},
        {"key_twice_and_apart",
         "[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n[Net]\r\nHost=a\r\nHost=b\r\nPort=1\r\nhost=c\r\n",
         "[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n[Net]\r\nHost=a\r\nHost=b\r\nPort=1\r\nhost=c\r\n",
         "11001000"},
        {"same_line_twice", "[Net]\r\nA=1\r\nA=1\r\n[Osmeda]\r\nDEVICE_VECTOR=00000001\r\n",
         "[Net]\r\nA=1\r\nA=1\r\n[Osmeda]\r\nDEVICE_VECTOR=00000001\r\n", "00000001"},
        {"section_added_at_the_end", "[Net]\r\nA=1\r\nA=2\r\n",
         "[Net]\r\nA=1\r\nA=2\r\n[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n", "11001000"},
        {"key_added_at_the_end_of_its_section", "[osmeda]\r\nOther=x\r\n[Net]\r\nA=1\r\n",
         "[osmeda]\r\nOther=x\r\nDEVICE_VECTOR=11001000\r\n[Net]\r\nA=1\r\n", "11001000"},
        {"lf_line_ends_and_blanks_around_the_equals_sign",
         "[Net]\nHost = a\nhost=b \n[Osmeda]\nDEVICE_VECTOR = 1x\n",
         "[Net]\r\nHost=a\r\nhost=b\r\n[Osmeda]\r\nDEVICE_VECTOR=11111000\r\n", "11111000"},
        {"keys_before_any_section", "top=1\r\ntop=2\r\n[Osmeda]\r\nDEVICE_VECTOR=01000000\r\n",
         "top=1\r\ntop=2\r\n[Osmeda]\r\nDEVICE_VECTOR=01000000\r\n", "01000000"},
        {"empty_value_and_empty_section", "[Empty]\r\n[Net]\r\nA=\r\n[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n",
         "[Empty]\r\n[Net]\r\nA=\r\n[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n", "11001000"},
        {"comments_stay_above_their_lines",
         "; header\r\n[Osmeda]\r\n; the device\r\nDEVICE_VECTOR=10000001\r\n[Net]\r\n# one\r\n# "
         "two\r\nA=1\r\n",
         "; header\r\n[Osmeda]\r\n; the device\r\nDEVICE_VECTOR=10000001\r\n[Net]\r\n# one\r\n# "
         "two\r\nA=1\r\n",
         "10000001"},
        // What held nothing goes at the first start: blank lines, a UTF-8 signature.
        {"blank_lines_go", "\r\n[Net]\r\n\r\nA=1\r\n\r\n\r\n[Osmeda]\r\nDEVICE_VECTOR=10000000\r\n\r\n",
         "[Net]\r\nA=1\r\n[Osmeda]\r\nDEVICE_VECTOR=10000000\r\n", "10000000"},
        {"utf8_signature_goes", "\xEF\xBB\xBF[Osmeda]\r\nDEVICE_VECTOR=00000011\r\n",
         "[Osmeda]\r\nDEVICE_VECTOR=00000011\r\n", "00000011"},
        // A section that stands twice is written once, with the key lines of both.
        {"section_twice", "[Net]\r\nA=1\r\n[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n[net]\r\nA=2\r\nB=3\r\n",
         "[Net]\r\nA=1\r\nA=2\r\nB=3\r\n[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n", "11001000"},
        // The device setting twice: its last line is read; one line with the normalised
        // value takes the place of the first.
        {"device_setting_twice",
         "[Osmeda]\r\nDEVICE_VECTOR=00000001\r\nOther=x\r\ndevice_vector=0000 010\r\n",
         "[Osmeda]\r\nDEVICE_VECTOR=00001010\r\nOther=x\r\n", "00001010"},
    };
    for (const WriteBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestBoard board(no_font());
        const auto file = board.sd() / "Osmeda.ini";
        test::write_file(file, c.held);
        EXPECT_EQ(written_after_one_start(file), c.written);
        EXPECT_EQ(Vantrel::DEVICE_VECTOR_STRING2, c.device_setting);
        EXPECT_EQ(written_after_one_start(file), c.written);
        board.shut_down();
        test::reset_system_globals();
    }
}

} // namespace
