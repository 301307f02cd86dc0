// The settings file held in memory, and the memory stream.
#include <cstring>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/settings.h"
#include "platform/stream.h"
#include "support/test_board.h"

namespace {

// These tests need the board's SD folder but no font, so only the font is turned off.
test::TestBoardOptions no_font() {
    auto options = test::default_options();
    options.with_font = false;
    return options;
}

TEST(Settings, NewFileIsWrittenWithCrLfAndNoBlanks) {
    test::TestBoard tb(no_font());
    {
        // The "C:\" path lands in the board's SD folder, as the later read from tb.sd() shows.
        TMemIniFile ini("C:\\Vantrel.ini");
        EXPECT_EQ(ini.ReadInteger("Switches", "EmuMode", 0), 0);
        ini.WriteInteger("Switches", "EmuMode", 0);
        // The inner block ends before the file is read, so the check sees what UpdateFile left and
        // what the object's end left.
        ini.UpdateFile();
    }
    const std::string content = test::read_file(tb.sd() / "Vantrel.ini");
    EXPECT_EQ(content, "[Switches]\r\nEmuMode=0\r\n");
    // There are 23 bytes: "[Switches]" is 10 plus CR LF is 12, and "EmuMode=9"-length "EmuMode=0"
    // is 9 plus CR LF is 11.
    EXPECT_EQ(content.size(), 23u);
}

TEST(Settings, UpdateCreatesTheFileEvenWhenEmptyAndKeepsOtherSections) {
    test::TestBoard tb(no_font());
    test::write_file(tb.sd() / "Osmeda.ini",
                     "[Other]\r\nkeep=this value\r\n[osmeda]\r\ndevice_vector=1x00100\r\nExtra = 5\r\n");
    {
        TMemIniFile ini("C:\\OSMEDA.INI");
        // Section and key names match without regard to case ("osmeda", "Osmeda", "OSMEDA"), and
        // the spaces around "=" in "Extra = 5" are dropped before the value is parsed.
        EXPECT_EQ(ini.ReadString("Osmeda", "DEVICE_VECTOR", "11001000"), "1x00100");
        EXPECT_EQ(ini.ReadInteger("OSMEDA", "extra", -1), 5);
        ini.WriteString("Osmeda", "DEVICE_VECTOR", "10000100");
        ini.UpdateFile();
    }
    TMemIniFile again("C:\\Osmeda.ini");
    EXPECT_EQ(again.ReadString("Other", "keep", ""), "this value");
    EXPECT_EQ(again.ReadString("Osmeda", "DEVICE_VECTOR", ""), "10000100");
    EXPECT_EQ(again.ReadInteger("Osmeda", "Extra", -1), 5);
    const std::string content = test::read_file(tb.sd() / "OSMEDA.INI");
    // A rewritten key is followed directly by "=", with no space before it.
    EXPECT_EQ(content.find("DEVICE_VECTOR "), std::string::npos);
    EXPECT_EQ(content.find("\n\n"), std::string::npos); // every line ends in CR LF
    // Every LF must have a CR before it. A file that began with an LF would fail the ASSERT at
    // index 0.
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n') {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(content[i - 1], '\r');
        }
    }

    // A file that does not exist reads as empty, returns defaults, and is still created by
    // UpdateFile.
    TMemIniFile empty("C:\\Empty.ini");
    EXPECT_EQ(empty.ReadString("A", "B", "def"), "def");
    empty.UpdateFile();
    EXPECT_TRUE(FileExists("C:\\Empty.ini"));
}

// A key that stands twice reads as its last line; writing it leaves one line where the
// first stood, and the key lines around it stay as they were.
TEST(Settings, AKeyThatStandsTwiceReadsAsItsLastLineAndIsWrittenOnce) {
    test::TestBoard tb(no_font());
    // "emumode" is the same key as "EmuMode", so EmuMode appears twice and Other appears twice.
    test::write_file(tb.sd() / "Vantrel.ini",
                     "[Switches]\r\nEmuMode=1\r\nOther=x\r\nemumode=2\r\nOther=y\r\n");
    TMemIniFile ini("C:\\Vantrel.ini");
    EXPECT_EQ(ini.ReadInteger("Switches", "EmuMode", 0), 2);
    EXPECT_EQ(ini.ReadString("SWITCHES", "other", ""), "y");
    ini.WriteInteger("Switches", "EmuMode", 0);
    EXPECT_EQ(ini.ReadInteger("Switches", "EmuMode", 9), 0);
    ini.UpdateFile();
    // The later "emumode=2" line is gone, the first EmuMode line carries the new value, and both
    // Other lines stay in their places.
    EXPECT_EQ(test::read_file(tb.sd() / "Vantrel.ini"), "[Switches]\r\nEmuMode=0\r\nOther=x\r\nOther=y\r\n");
}

TEST(Settings, IntegerTextThatIsNoIntegerGivesTheDefault) {
    test::TestBoard tb(no_font());
    struct Case {
        const char* text;
        int32_t expected;
    };
    // Only decimal text inside the int32 range parses, with an optional single sign and
    // surrounding spaces. Anything else gives the default 99; for example, "2147483648" is one
    // past the maximum.
    const Case cases[] = {
        {"0", 0},
        {"2", 2},
        {"-7", -7},
        {"+3", 3},
        {"  1  ", 1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 99},
        {"-2147483649", 99},
        {"", 99},
        {"abc", 99},
        {"1x", 99},
        {"x1", 99},
        {"1 2", 99},
        {"0x10", 99},
        {"1.5", 99},
        {"+", 99},
        {"-", 99},
        {"+-1", 99},
        {"99999999999999999999", 99},
    };
    // There is one key per case, named by its index (k0, k1, …), and a failure prints the case's
    // text.
    std::string file = "[S]\r\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        file += "k" + std::to_string(i) + "=" + cases[i].text + "\r\n";
    }
    test::write_file(tb.sd() / "t.ini", file);
    TMemIniFile ini("C:\\t.ini");
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ini.ReadInteger("S", "k" + std::to_string(i), 99), cases[i].expected)
            << '"' << cases[i].text << '"';
    }
    // A missing key and a missing section both give the default.
    EXPECT_EQ(ini.ReadInteger("S", "missing", 42), 42);
    EXPECT_EQ(ini.ReadInteger("Missing", "k0", 42), 42);
}

TEST(Settings, MalformedFilesDoNotCrash) {
    test::TestBoard tb(no_font());
    // The cases are an unclosed header, a key before any section, embedded NULs (the explicit
    // length 11 keeps them in the string), empty names, 100000 opening brackets, a leading
    // byte-order mark, and a value opened with <<<EOF that never ends.
    const std::string files[] = {
        "[unclosed\r\nkey=1\r\n",          "no section=3\r\n[S]\r\nk=4", std::string("\0\0\0[S]\0k=1\n", 11),
        "=\r\n[]\r\n=x\r\n[S\r\n]]]]\r\n", std::string(100000, '['),     "\xEF\xBB\xBF[S]\r\nk=5\r\n",
        "[S]\r\nk=<<<EOF\r\nnever ended",
    };
    for (const auto& content : files) {
        test::write_file(tb.sd() / "bad.ini", content);
        TMemIniFile ini("C:\\bad.ini");
        ini.ReadString("S", "k", "");
        ini.ReadInteger("S", "k", 0);
        // Whatever was parsed, writing k in S and reading it back through a new object must give
        // 1, so every malformed file still round-trips one key.
        ini.WriteInteger("S", "k", 1);
        ini.UpdateFile();
        TMemIniFile again("C:\\bad.ini");
        EXPECT_EQ(again.ReadInteger("S", "k", 0), 1);
    }
}

TEST(Settings, AFailedUpdateLeavesTheOldFile) {
    test::TestBoard tb(no_font());
    test::write_file(tb.sd() / "Vantrel.ini", "[Switches]\r\nEmuMode=2\r\n");
    TMemIniFile ini("C:\\Vantrel.ini");
    ini.WriteInteger("Switches", "EmuMode", 1);
    platform::FileFaults faults;
    // The first write made during the update fails, so UpdateFile must throw and the file on disk
    // must keep its earlier content.
    faults.fail_nth_write = 1;
    tb.board().set_file_faults(faults);
    EXPECT_THROW(ini.UpdateFile(), platform::Error);
    EXPECT_EQ(test::read_file(tb.sd() / "Vantrel.ini"), "[Switches]\r\nEmuMode=2\r\n");
}

TEST(MemoryStream, ReadsCopyUpToTheEndAndAdvance) {
    TMemoryStream stream;
    const char text[] = "abcdef";
    // Write moves the position to the end, so a Read right after it gets nothing.
    EXPECT_EQ(stream.Write(text, 6), 6);
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(stream.Position(), 6);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 0); // at the end
    stream.SetPosition(4);
    EXPECT_EQ(stream.Read(buffer, 8), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_EQ(stream.Position(), 6);
    // A position past the end or before the start is kept as set. Reads there return 0 and leave
    // the position unchanged.
    stream.SetPosition(100);
    EXPECT_EQ(stream.Read(buffer, 8), 0);
    EXPECT_EQ(stream.Position(), 100);
    stream.SetPosition(-1);
    EXPECT_EQ(stream.Read(buffer, 8), 0);
    EXPECT_EQ(stream.Position(), -1);
    // At position -1 a write stores nothing, so the size stays 6.
    EXPECT_EQ(stream.Write(text, 1), 0); // nothing is written before the start
    EXPECT_EQ(stream.Size(), 6);
    stream.SetPosition(0);
    EXPECT_EQ(stream.Read(buffer, 0), 0);
    // A zero or negative count reads nothing.
    EXPECT_EQ(stream.Read(buffer, -5), 0);
}

TEST(MemoryStream, WritesGrowTheBlock) {
    TMemoryStream stream;
    // Writing at position 4 of an empty stream grows it to 6 and fills the gap before it with
    // zeros.
    stream.SetPosition(4);
    EXPECT_EQ(stream.Write("xy", 2), 2);
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(std::memcmp(stream.Memory(), "\0\0\0\0xy", 6), 0);
    // This write overwrites "y" and runs 2 bytes past the end, so the size becomes 8.
    stream.SetPosition(5);
    stream.Write("zzz", 3);
    EXPECT_EQ(stream.Size(), 8);
    EXPECT_EQ(std::memcmp(stream.Memory(), "\0\0\0\0xzzz", 8), 0);
    // Shrinking does not clamp the position, which stays at 8 beyond the new size of 2.
    stream.SetSize(2);
    EXPECT_EQ(stream.Size(), 2);
    EXPECT_EQ(stream.Position(), 8); // kept
    stream.SetSize(4);
    EXPECT_EQ(std::memcmp(stream.Memory(), "\0\0\0\0", 4), 0);
    stream.Clear();
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
}

TEST(MemoryStream, LoadAndSaveWholeFiles) {
    test::TestBoard tb(no_font());
    test::write_file(tb.sd() / "DRIVE" / "Data.bin", std::string("\x01\x02\x03", 3));
    TMemoryStream stream;
    stream.SetPosition(2);
    // The name matches the file without regard to case ("DATA.BIN" for "Data.bin"), and the load
    // leaves the position at 2.
    stream.LoadFromFile("C:\\DRIVE\\DATA.BIN");
    EXPECT_EQ(stream.Size(), 3);
    EXPECT_EQ(stream.Position(), 2); // the load keeps the position
    EXPECT_EQ(stream.Memory()[2], 3);

    // Writing at position 3 appends, so the saved file has 4 bytes.
    stream.SetPosition(3);
    stream.Write("\x04", 1);
    stream.SaveToFile("C:\\DRIVE\\Data.bin");
    EXPECT_EQ(test::read_file(tb.sd() / "DRIVE" / "Data.bin"), std::string("\x01\x02\x03\x04", 4));

    // A missing file, a missing folder, and a name containing "?" each throw platform::Error.
    EXPECT_THROW(stream.LoadFromFile("C:\\DRIVE\\missing"), platform::Error);
    EXPECT_THROW(stream.SaveToFile("C:\\NOFOLDER\\x.bin"), platform::Error);
    EXPECT_THROW(stream.SaveToFile("C:\\bad?name"), platform::Error);
}

// Bytes that a stream gains by its size read as zero until they are written, also where the
// block held other bytes before it shrank.
TEST(MemoryStream, SizedBytesReadAsZeroUntilWritten) {
    TMemoryStream stream;
    // SetSize on an empty stream gives ten zero bytes. The read buffer is filled with 1s so that
    // the zeros read are seen to come from the stream.
    stream.SetSize(10);
    char read[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    stream.SetPosition(2);
    EXPECT_EQ(stream.Read(read, 3), 3);
    EXPECT_EQ(std::memcmp(read, "\0\0\0", 3), 0);
    stream.SetPosition(6);
    stream.Write("ab", 2);
    EXPECT_EQ(std::memcmp(stream.Memory(), "\0\0\0\0\0\0ab\0\0", 10), 0);

    stream.SetPosition(0);
    stream.Write("xyz12345", 8);
    // Shrinking to 3 and growing to 8 must zero bytes 3 to 7, even though "12345" stood there. The
    // write at 8 then makes 9 bytes.
    stream.SetSize(3);
    stream.SetSize(8);
    stream.SetPosition(8);
    stream.Write("!", 1);
    EXPECT_EQ(std::memcmp(stream.Memory(), "xyz\0\0\0\0\0!", 9), 0);
}

TEST(MemoryStream, RoomMadeAheadKeepsTheBlockInPlace) {
    TMemoryStream stream;
    // SetCapacity reserves room without changing the size.
    stream.SetCapacity(4096);
    EXPECT_EQ(stream.Size(), 0);
    stream.Write("a", 1);
    const uint8_t* block = stream.Memory();
    // The 4096 one-byte writes fill the reserved room exactly, so Memory() must keep its address.
    for (int i = 1; i < 4096; ++i) {
        stream.Write("b", 1);
    }
    EXPECT_EQ(stream.Size(), 4096);
    EXPECT_EQ(stream.Memory(), block);
}

// A load replaces the whole content; a file that cannot be opened leaves the stream as it was.
TEST(MemoryStream, LoadReplacesTheContentOrLeavesItWhenTheFileCannotBeOpened) {
    test::TestBoard tb(no_font());
    test::write_file(tb.sd() / "small.bin", "abc");
    TMemoryStream stream;
    // 100 bytes go in first, so that loading a 3-byte file shows the load replaces the content
    // rather than overwriting its start.
    stream.Write(std::string(100, 'x').data(), 100);
    stream.LoadFromFile("C:\\small.bin");
    EXPECT_EQ(stream.Size(), 3);
    EXPECT_EQ(std::memcmp(stream.Memory(), "abc", 3), 0);
    // The failed load leaves the size and the bytes from the earlier load.
    EXPECT_THROW(stream.LoadFromFile("C:\\missing.bin"), platform::Error);
    EXPECT_EQ(stream.Size(), 3);
    EXPECT_EQ(std::memcmp(stream.Memory(), "abc", 3), 0);
}

} // namespace
