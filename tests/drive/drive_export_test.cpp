// The export of new and changed files of user area 0 to the host folder, and what it does when
// the host side fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drive/drive_support.h"

using namespace drivetest;

namespace {

class ExportTest : public DriveTest {
  protected:
    // Gives a host file an old modification time, so that a test can tell whether the export
    // touched it.
    void age(const std::string& name) { std::filesystem::last_write_time(host_dir() / name, kOldTime); }
    bool untouched(const std::string& name) const {
        return std::filesystem::last_write_time(host_dir() / name) == kOldTime;
    }
    void change_image(Tgethix& drive, int64_t position, const std::string& bytes) {
        std::copy(bytes.begin(), bytes.end(), drive.IMG_FILE->Memory() + position);
    }

    const std::filesystem::file_time_type kOldTime =
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
};

TEST_F(ExportTest, EmptyDirectoryWritesNothing) {
    auto drive = blank_drive();
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_TRUE(drive->DIR_ENTRY_LIST.empty());
    EXPECT_TRUE(drive->CPM_DIR_LIST.empty());
    EXPECT_TRUE(host_files().empty());
}

TEST_F(ExportTest, UnchangedFileOfWholeRecordsIsLeftAlone) {
    host_file("TEST.COM", pattern_content(256));
    auto drive = imported_drive();
    age("TEST.COM");
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(drive->CPM_DIR_LIST, (std::vector<std::string>{"TEST.COM"}));
    EXPECT_TRUE(untouched("TEST.COM"));
    EXPECT_EQ(host_content("TEST.COM"), pattern_content(256));
}

TEST_F(ExportTest, FileWithoutTypeIsPaddedToWholeRecordsOnceThenLeftAlone) {
    const std::string content = pattern_content(100);
    host_file("README", content);
    auto drive = imported_drive();
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(drive->CPM_DIR_LIST, (std::vector<std::string>{"README"}));
    EXPECT_EQ(host_files(),
              (std::map<std::string, std::string>{{"README", content + std::string(28, '\x1A')}}));
    age("README");
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_TRUE(untouched("README"));
}

TEST_F(ExportTest, ChangedFileIsWrittenAnewUnderItsCpmName) {
    host_file("hello.txt", std::string(128, 'h'));
    auto drive = imported_drive();
    change_image(*drive, 4 * kBlockBytes, "HELLO from CP/M");
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{
                                {"HELLO.TXT", "HELLO from CP/M" + std::string(128 - 15, 'h')}}));
}

TEST_F(ExportTest, FileOfAnotherUserAreaIsNotWritten) {
    auto drive = blank_drive();
    Slot slot = cpm_write(*drive, {}, 3, "OTHER   ", "TXT", "user three");
    cpm_write(*drive, slot, 0, "MINE    ", "TXT", "user zero");
    host_file("OTHER.TXT", "host copy");
    age("OTHER.TXT");
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(drive->CPM_DIR_LIST, (std::vector<std::string>{"MINE.TXT"}));
    EXPECT_TRUE(untouched("OTHER.TXT"));
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"OTHER.TXT", "host copy"},
                                                                {"MINE.TXT", padded("user zero")}}));
}

TEST_F(ExportTest, ErasedFileKeepsItsHostFileAndANewFileBecomesOne) {
    host_file("OLD.TXT", "old file");
    auto drive = imported_drive();
    // CP/M erases OLD.TXT and writes NEW.TXT into the entry and the block after it.
    drive->IMG_FILE->Memory()[0] = 0xE5;
    cpm_write(*drive, {1, 5}, 0, "NEW     ", "TXT", "new file");
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(host_files(),
              (std::map<std::string, std::string>{{"OLD.TXT", "old file"}, {"NEW.TXT", padded("new file")}}));
}

TEST_F(ExportTest, EmptyFileBecomesAnEmptyHostFileAndAnExistingOneIsLeftAlone) {
    auto drive = blank_drive();
    Slot slot = cpm_write(*drive, {}, 0, "EMPTY   ", "TXT", "");
    cpm_write(*drive, slot, 0, "EMPTY2  ", "   ", "");
    host_file("EMPTY2", "");
    age("EMPTY2");
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"EMPTY.TXT", ""}, {"EMPTY2", ""}}));
    EXPECT_TRUE(untouched("EMPTY2"));
}

TEST_F(ExportTest, LargeFilesAreAssembledFromAllTheirEntries) {
    struct Case {
        std::string name;
        int64_t records;
    };
    for (const Case& c : {Case{"R300.BIN", 300}, Case{"R5000.BIN", 5000}, Case{"R4096.BIN", 4096}}) {
        host_file(c.name, pattern_content(c.records * kRecordBytes, static_cast<uint32_t>(c.records)));
    }
    auto drive = imported_drive();
    for (const Case& c : {Case{"R300.BIN", 300}, Case{"R5000.BIN", 5000}, Case{"R4096.BIN", 4096}}) {
        std::filesystem::remove(host_dir() / c.name);
    }
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(host_content("R300.BIN").size(), 38400u);
    EXPECT_EQ(host_content("R5000.BIN").size(), 640000u);
    EXPECT_EQ(host_content("R4096.BIN").size(), 524288u);
    for (const Case& c : {Case{"R300.BIN", 300}, Case{"R5000.BIN", 5000}, Case{"R4096.BIN", 4096}}) {
        EXPECT_EQ(host_content(c.name),
                  pattern_content(c.records * kRecordBytes, static_cast<uint32_t>(c.records)))
            << c.name;
    }
}

TEST_F(ExportTest, LongHostNameComesBackUnderItsEightDotThreeName) {
    host_file("verylongname.c", "int main;");
    auto drive = imported_drive();
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"verylongname.c", "int main;"},
                                                                {"VERYLONG.C", padded("int main;")}}));
}

TEST_F(ExportTest, DirectoryIsReadIntoFilesWithTheirAttributesRecordsAndBlocks) {
    auto drive = blank_drive();
    Slot slot = cpm_write(*drive, {}, 0, "TEST    ", "COM", pattern_content(40000));
    cpm_write(*drive, slot, 5, "OTHER   ", "   ", "x");
    // Attribute bits on a name byte and on the first and third type bytes.
    TCpmDirEntry first = entry_at(*drive, 0);
    first.NAME[1] |= 0x80;
    first.TYPE[0] |= 0x80;
    first.TYPE[2] |= 0x80;
    put_entry(*drive, 0, first);
    TCpmDirEntry second = entry_at(*drive, 1);
    second.TYPE[0] |= 0x80;
    put_entry(*drive, 1, second);

    drive->EXPORT_FILES_FROM_IMAGE();
    ASSERT_EQ(drive->DIR_ENTRY_LIST.size(), 2u);
    const T_DIR_Set& test_com = drive->DIR_ENTRY_LIST[0];
    EXPECT_EQ(test_com.USER, 0);
    EXPECT_EQ(test_com.NAME, "TEST    ");
    EXPECT_EQ(test_com.EXT, "COM");
    EXPECT_EQ(test_com.ATTRIBUTE, (std::array<bool, 11>{false, true, false, false, false, false, false, false,
                                                        true, false, true}));
    EXPECT_EQ(test_com.RECORDS, 313);
    std::vector<uint16_t> blocks;
    for (const T_BlockEntry& block : test_com.BLOCKS) {
        blocks.push_back(block.BLOCK);
        EXPECT_EQ(block.RECORDS, 0);
    }
    EXPECT_EQ(blocks, (std::vector<uint16_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(test_com.FEHLER, T_DIR_Fehler::KEINER);
    EXPECT_EQ(drive->DIR_ENTRY_LIST[1].USER, 5);
    EXPECT_EQ(drive->DIR_ENTRY_LIST[1].NAME, "OTHER   ");
    EXPECT_EQ(drive->DIR_ENTRY_LIST[1].RECORDS, 1);

    EXPECT_EQ(drive->CPM_DIR_LIST, (std::vector<std::string>{"TEST.COM"}));
    EXPECT_EQ(host_files(),
              (std::map<std::string, std::string>{{"TEST.COM", padded(pattern_content(40000))}}));
}

TEST_F(ExportTest, StreamsCompareBySizeThenByEveryByte) {
    TMemoryStream a;
    TMemoryStream b;
    EXPECT_FALSE(Tgethix::DATEIEN_SIND_UNGLEICH(a, b));
    a.Write("abc", 3);
    b.Write("abc", 3);
    EXPECT_FALSE(Tgethix::DATEIEN_SIND_UNGLEICH(a, b));
    b.SetPosition(2);
    b.Write("d", 1);
    EXPECT_TRUE(Tgethix::DATEIEN_SIND_UNGLEICH(a, b));
    b.Write("e", 1);
    EXPECT_TRUE(Tgethix::DATEIEN_SIND_UNGLEICH(a, b));
}

// ---------------------------------------------------------------------------------------------
// Host-side failures: the file is skipped, its host file stays as it was, the export goes on.

class ExportFailures : public ExportTest {
  protected:
    // Two imported files that CP/M then changes; returns the drive.
    std::unique_ptr<Tgethix> two_changed_files() {
        host_file("A.TXT", std::string(128, 'a'));
        host_file("B.TXT", std::string(128, 'b'));
        auto drive = imported_drive();
        change_image(*drive, 4 * kBlockBytes, "changed");
        change_image(*drive, 5 * kBlockBytes, "changed");
        return drive;
    }
    static std::string changed(char c) { return "changed" + std::string(121, c); }
};

TEST_F(ExportFailures, SaveThatFailsLeavesTheOldFileAndTheNextIsStillWritten) {
    auto drive = two_changed_files();
    drive->EXPORT_FILES_FROM_IMAGE();
    ASSERT_EQ(drive->CPM_DIR_LIST.size(), 2u);
    const std::string first = drive->CPM_DIR_LIST[0];
    const std::string second = drive->CPM_DIR_LIST[1];
    // Back to the imported contents, then the first save fails.
    host_file("A.TXT", std::string(128, 'a'));
    host_file("B.TXT", std::string(128, 'b'));
    platform::FileFaults faults;
    faults.fail_nth_write = 1;
    board().set_file_faults(faults);
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(host_content(first), std::string(128, first[0] == 'A' ? 'a' : 'b'));
    EXPECT_EQ(host_content(second), changed(second[0] == 'A' ? 'a' : 'b'));
    EXPECT_EQ(host_files().size(), 2u); // no temporary file left behind
}

TEST_F(ExportFailures, FullCardLosesNoHostFile) {
    auto drive = two_changed_files();
    platform::FileFaults faults;
    faults.card_full_after_bytes = 200; // room for one file of 128 bytes, not for two
    board().set_file_faults(faults);
    drive->EXPORT_FILES_FROM_IMAGE();
    const std::string first = drive->CPM_DIR_LIST[0];
    const std::string second = drive->CPM_DIR_LIST[1];
    EXPECT_EQ(host_content(first), changed(first[0] == 'A' ? 'a' : 'b'));
    EXPECT_EQ(host_content(second), std::string(128, second[0] == 'A' ? 'a' : 'b'));
    EXPECT_EQ(host_files().size(), 2u);
}

TEST_F(ExportFailures, HostFileThatCannotBeReadIsSkipped) {
    auto drive = two_changed_files();
    platform::FileFaults faults;
    faults.fail_nth_read = 1; // the first comparison's load
    board().set_file_faults(faults);
    drive->EXPORT_FILES_FROM_IMAGE();
    const std::string first = drive->CPM_DIR_LIST[0];
    const std::string second = drive->CPM_DIR_LIST[1];
    EXPECT_EQ(host_content(first), std::string(128, first[0] == 'A' ? 'a' : 'b'));
    EXPECT_EQ(host_content(second), changed(second[0] == 'A' ? 'a' : 'b'));
}

TEST_F(ExportFailures, ExportNameOfAHostFolderLeavesTheFolderAlone) {
    std::filesystem::create_directories(host_dir() / "SUB");
    host_file("SUB/INSIDE.TXT", "inside");
    auto drive = blank_drive();
    Slot slot = cpm_write(*drive, {}, 0, "SUB     ", "   ", "cpm file");
    cpm_write(*drive, slot, 0, "NEXT    ", "TXT", "next");
    drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(host_files(),
              (std::map<std::string, std::string>{{"SUB", "<dir>"}, {"NEXT.TXT", padded("next")}}));
    EXPECT_EQ(host_content("SUB/INSIDE.TXT"), "inside");
}

} // namespace
