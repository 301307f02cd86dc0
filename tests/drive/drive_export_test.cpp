// The export of new and changed files of user area 0 to the host folder, and what it does when
// the host side fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "drive/drive_support.h"
#include "support/file_rights.h"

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
    drive->KNOWN_HOST_FILES.insert("EMPTY2"); // as if the drive had imported it
    age("EMPTY2");
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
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
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    ASSERT_EQ(drive->NICHT_GESPEICHERT_LIST.size(), 1u);
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST[0].NAME, "SUB");
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST[0].GRUND,
              "\"SUB\" in the host folder is a folder, so it is kept");
    EXPECT_EQ(host_files(),
              (std::map<std::string, std::string>{{"SUB", "<dir>"}, {"NEXT.TXT", padded("next")}}));
    EXPECT_EQ(host_content("SUB/INSIDE.TXT"), "inside");
}

// ---------------------------------------------------------------------------------------------
// Every file of user area 0 that the export does not write is counted and named with its reason.

TEST_F(ExportFailures, EachFaultCountsTheFilesItKeptFromTheCard) {
    struct Case {
        const char* fault;
        platform::FileFaults faults;
        int32_t not_saved;
        std::string reason; // the start of each reason
    };
    platform::FileFaults full;
    full.card_full_after_bytes = 0;
    platform::FileFaults refused; // as a write-protected card: the file cannot be created
    refused.fail_nth_create = 1;
    platform::FileFaults unreadable;
    unreadable.fail_nth_read = 2;
    for (const Case& c : {Case{"none", {}, 0, ""}, Case{"card full", full, 2, "cannot write"},
                          Case{"create refused", refused, 1, "cannot create"},
                          Case{"host file unreadable", unreadable, 1, "cannot read"}}) {
        SCOPED_TRACE(c.fault);
        auto drive = two_changed_files();
        board().set_file_faults(c.faults);
        EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), c.not_saved);
        board().clear_file_faults();
        ASSERT_EQ(drive->NICHT_GESPEICHERT_LIST.size(), static_cast<size_t>(c.not_saved));
        for (const T_NICHT_GESPEICHERT& file : drive->NICHT_GESPEICHERT_LIST) {
            EXPECT_TRUE(file.GRUND.starts_with(c.reason)) << file.GRUND;
            // The file named is the one whose host file kept its old content.
            EXPECT_EQ(host_content(file.NAME), std::string(128, file.NAME[0] == 'A' ? 'a' : 'b'));
        }
    }
}

TEST_F(ExportTest, FilesTheExportRefusesAreCountedAndNamed) {
    auto drive = blank_drive();
    Slot slot = cpm_write(*drive, {}, 0, "GOOD    ", "TXT", "good");
    slot = cpm_write(*drive, slot, 3, "OTHER   ", "TXT", "user three is not exported");
    slot = cpm_write(*drive, slot, 0, "A       ", " B ", "type begins with a blank");
    slot = cpm_write(*drive, slot, 0, "CT\x01L    ", "TXT", "control character");
    slot = cpm_write(*drive, slot, 0, "abc     ", "txt", "lower-case twin");
    slot = cpm_write(*drive, slot, 0, "ABC     ", "TXT", "upper-case twin");
    // An empty block number before a filled one.
    TCpmDirEntry gap;
    gap.USER = 0;
    std::copy_n("GAP     DAT", 8, gap.NAME);
    std::copy_n("DAT", 3, gap.TYPE);
    gap.SET_EXTENT(0, 0, 40);
    gap.SET_BLOCK(1, 100);
    gap.SET_BLOCK(2, 101);
    put_entry(*drive, slot.entry, gap);

    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 5);
    std::map<std::string, std::string> reasons;
    for (const T_NICHT_GESPEICHERT& file : drive->NICHT_GESPEICHERT_LIST) {
        reasons[file.NAME] = file.GRUND;
    }
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {"A.B", "its name cannot be a host file name"},
                           {"CT\\x01L.TXT", "its name cannot be a host file name"},
                           {"abc.txt", "another file's name differs from it only in case"},
                           {"ABC.TXT", "another file's name differs from it only in case"},
                           {"GAP.DAT", "its directory entries do not fit together (an empty block number "
                                       "before a filled one)"}}));
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"GOOD.TXT", padded("good")}}));
}

// ---------------------------------------------------------------------------------------------
// A host file that the import left out is never written over by a CP/M file of its name: the
// drive never held it. Files that were imported are written as before.

struct LeftOutCase {
    const char* title;
    int files_before;     // small files F000.TXT ... listed before the host file
    std::string host;     // the host file that is left out
    std::string content;  // its content
    bool unreadable;      // its load fails
    std::string log_line; // empty: left out without a log line
    std::string cpm_name; // the new CP/M file: 8 name and 3 type characters
    std::string exported; // its export name
    std::string reason;   // why F2 keeps the host file
};
// Names the case in test listings.
inline void PrintTo(const LeftOutCase& c, std::ostream* out) {
    *out << c.title;
}

class LeftOutHostFile : public ExportTest, public ::testing::WithParamInterface<LeftOutCase> {};

TEST_P(LeftOutHostFile, CpmFileOfItsNameIsNotSavedAndTheHostFileKept) {
    const LeftOutCase& c = GetParam();
    for (int i = 0; i < c.files_before; ++i) {
        host_file("F" + std::to_string(1000 + i) + ".TXT", "f");
    }
    host_file("KEEP.TXT", std::string(128, 'k'));
    host_file(c.host, c.content);
    if (c.unreadable) {
        platform::FileFaults faults;
        faults.fail_nth_read = static_cast<uint64_t>(c.files_before) + 2; // after KEEP.TXT
        board().set_file_faults(faults);
    }
    auto drive = imported_drive();
    board().clear_file_faults();
    EXPECT_EQ(log_lines(),
              c.log_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log_line});
    age(c.host);

    // CP/M erases every file but KEEP.TXT, changes KEEP.TXT, and writes the new file into a
    // free entry and a block that KEEP.TXT does not hold.
    int32_t keep_entry = -1;
    for (int32_t n = 0; n <= drive->DRM; ++n) {
        const TCpmDirEntry entry = entry_at(*drive, n);
        if (entry.is_free()) {
            continue;
        }
        if (std::string(entry.NAME, entry.NAME + 8) == "KEEP    ") {
            keep_entry = n;
        } else {
            drive->IMG_FILE->Memory()[32 * n] = 0xE5;
        }
    }
    ASSERT_GE(keep_entry, 0);
    const uint16_t keep_block = entry_at(*drive, keep_entry).BLOCK(0);
    change_image(*drive, keep_block * kBlockBytes, "changed");
    cpm_write(*drive, {keep_entry == 0 ? 1 : 0, static_cast<uint16_t>(keep_block == 4 ? 5 : 4)}, 0,
              c.cpm_name.substr(0, 8), c.cpm_name.substr(8), "written by CP/M");

    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    ASSERT_EQ(drive->NICHT_GESPEICHERT_LIST.size(), 1u);
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST[0].NAME, c.exported);
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST[0].GRUND, c.reason);
    EXPECT_TRUE(untouched(c.host));
    EXPECT_EQ(host_content(c.host), c.content);
    EXPECT_EQ(host_content("KEEP.TXT"), "changed" + std::string(121, 'k'));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LeftOutHostFile,
    ::testing::Values(
        LeftOutCase{"DirectoryFull", 511, "one.txt", "the host's own one.txt", false,
                    "Datei nicht importiert (Verzeichnis voll): one.txt", "ONE     TXT", "ONE.TXT",
                    "the host file \"one.txt\" was left out at start (Verzeichnis voll), so it is kept"},
        LeftOutCase{"TooLarge", 0, "ONE.TXT",
                    std::string(static_cast<size_t>(kDataBlocks* kBlockBytes + 1), 'o'), false,
                    "Datei nicht importiert (zu gross): ONE.TXT", "one     txt", "one.txt",
                    "the host file \"ONE.TXT\" was left out at start (zu gross), so it is kept"},
        LeftOutCase{"Unreadable", 0, "one.txt", "unreadable", true,
                    "Datei nicht importiert (nicht lesbar): one.txt", "ONE     TXT", "ONE.TXT",
                    "the host file \"one.txt\" was left out at start (nicht lesbar), so it is kept"},
        LeftOutCase{"DotName", 0, ".pro", "a dot file", false, "", "        PRO", ".PRO",
                    "the host file \".pro\" was left out at start (Name beginnt mit Punkt), so it is kept"}),
    [](const auto& info) { return std::string(info.param.title); });

// The drive full: BIG.BIN and KEEP.TXT fill every block, so one.txt, listed after them, finds none.
class LeftOutOnAFullDrive : public ExportTest {};

TEST_F(LeftOutOnAFullDrive, NewOneTxtFromCpmLeavesTheHostsOneTxtAlone) {
    host_file("BIG.BIN", pattern_content((kDataBlocks - 1) * kBlockBytes));
    host_file("KEEP.TXT", std::string(kBlockBytes, 'k'));
    host_file("one.txt", "the host's own one.txt");
    auto drive = imported_drive();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Datei nicht importiert (Laufwerk voll): one.txt"}));
    EXPECT_EQ(left_out_names(*drive), (std::vector<std::string>{"one.txt"}));
    age("one.txt");

    // CP/M erases BIG.BIN (entries 0 to 255), writes ONE.TXT into the freed room and changes
    // KEEP.TXT (entry 256, the last block).
    for (int32_t n = 0; n < 256; ++n) {
        drive->IMG_FILE->Memory()[32 * n] = 0xE5;
    }
    const TCpmDirEntry keep = entry_at(*drive, 256);
    ASSERT_EQ(std::string(keep.NAME, keep.NAME + 8), "KEEP    ");
    change_image(*drive, 2047 * kBlockBytes, "changed");
    cpm_write(*drive, {0, 4}, 0, "ONE     ", "TXT", "new ONE.TXT from CP/M");

    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    ASSERT_EQ(drive->NICHT_GESPEICHERT_LIST.size(), 1u);
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST[0].NAME, "ONE.TXT");
    EXPECT_TRUE(untouched("one.txt"));
    EXPECT_EQ(host_content("one.txt"), "the host's own one.txt");
    EXPECT_EQ(host_content("KEEP.TXT"), "changed" + std::string(kBlockBytes - 7, 'k'));
    EXPECT_EQ(host_files().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// F2 saves its files in batches: each file is written whole under a temporary name, the card is
// flushed once for the batch, and only then does each file take its name.

class ExportBatches : public ExportFailures {
  protected:
    // Three imported files that CP/M then changes; returns the drive.
    std::unique_ptr<Tgethix> three_changed_files() {
        for (const char c : {'a', 'b', 'c'}) {
            host_file(std::string(1, static_cast<char>(c - 'a' + 'A')) + ".TXT", std::string(128, c));
        }
        auto drive = imported_drive();
        for (int64_t block = 4; block <= 6; ++block) {
            change_image(*drive, block * kBlockBytes, "changed");
        }
        return drive;
    }
    static char own_char(const std::string& name) { return static_cast<char>(name[0] - 'A' + 'a'); }
    size_t temporary_files() const {
        size_t count = 0;
        for (const auto& item : std::filesystem::directory_iterator(host_dir())) {
            count += item.path().filename().string().starts_with(".vantrel-save-") ? 1 : 0;
        }
        return count;
    }
};

// 130 new files go in three batches (64, 64, 2). Every file takes its name only after the card
// was flushed for its batch, no file is flushed one by one, the folder is flushed once after
// each batch, and no more than a batch of temporary files stands in the folder at a time.
TEST_F(ExportBatches, EachBatchIsOnTheCardBeforeAnyOfItsFilesTakesItsName) {
    constexpr size_t kFiles = 2 * platform::SaveBatch::kMostWaiting + 2;
    auto drive = blank_drive();
    Slot slot;
    for (size_t i = 0; i < kFiles; ++i) {
        char name8[9];
        std::snprintf(name8, sizeof name8, "F%03zu    ", i);
        slot = cpm_write(*drive, slot, 0, name8, "TXT", "file " + std::to_string(i));
    }
    const platform::FileSyncs before = board().file_syncs();
    std::vector<platform::FileSyncs> when_placed;
    size_t most_temporary = 0;
    platform::FileFaults faults;
    faults.after_save_placed = [&] {
        when_placed.push_back(board().file_syncs());
        most_temporary = std::max(most_temporary, temporary_files());
    };
    board().set_file_faults(faults);
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    board().clear_file_faults();

    ASSERT_EQ(when_placed.size(), kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        const uint64_t batch = i / platform::SaveBatch::kMostWaiting;
        EXPECT_EQ(when_placed[i],
                  (platform::FileSyncs{before.files, before.folders + batch, before.cards + batch + 1}))
            << "file " << i;
    }
    EXPECT_EQ(board().file_syncs(),
              (platform::FileSyncs{before.files, before.folders + 3, before.cards + 3}));
    EXPECT_LE(most_temporary, platform::SaveBatch::kMostWaiting);
    const auto files = host_files();
    ASSERT_EQ(files.size(), kFiles);
    EXPECT_EQ(files.at("F129.TXT"), padded("file 129"));
    EXPECT_EQ(drive->KNOWN_HOST_FILES.size(), kFiles);
    EXPECT_TRUE(drive->KNOWN_HOST_FILES.contains("F000.TXT"));
}

// The second of three saves fails as it is written: F2 names it, keeps its old host file, and
// saves the other two; and the file that cannot take its name when the batch is placed (a
// folder put there meanwhile) is named the same way. A later F2 saves each again.
TEST_F(ExportBatches, AFileOfTheBatchThatFailsIsNamedAndTheOthersAreSaved) {
    auto drive = three_changed_files();
    platform::FileFaults faults;
    faults.fail_nth_write = 2;
    board().set_file_faults(faults);
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    board().clear_file_faults();
    ASSERT_EQ(drive->CPM_DIR_LIST.size(), 3u);
    const std::string second = drive->CPM_DIR_LIST[1];
    ASSERT_EQ(drive->NICHT_GESPEICHERT_LIST.size(), 1u);
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST[0].NAME, second);
    EXPECT_TRUE(drive->NICHT_GESPEICHERT_LIST[0].GRUND.starts_with("cannot write"))
        << drive->NICHT_GESPEICHERT_LIST[0].GRUND;
    for (const std::string& name : drive->CPM_DIR_LIST) {
        EXPECT_EQ(host_content(name),
                  name == second ? std::string(128, own_char(name)) : changed(own_char(name)))
            << name;
    }
    EXPECT_EQ(host_files().size(), 3u); // no temporary file left behind

    // The third cannot take its name: a folder stands there when the batch is placed.
    const std::string third = drive->CPM_DIR_LIST[2];
    for (const std::string& name : drive->CPM_DIR_LIST) {
        host_file(name, std::string(128, own_char(name))); // changed on the host: saved again
    }
    faults = {};
    faults.after_save_placed = [&] {
        if (std::filesystem::is_regular_file(host_dir() / third)) {
            std::filesystem::remove(host_dir() / third);
            std::filesystem::create_directories(host_dir() / third / "SUB");
        }
    };
    board().set_file_faults(faults);
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    board().clear_file_faults();
    ASSERT_EQ(drive->NICHT_GESPEICHERT_LIST.size(), 1u);
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST[0].NAME, third);
    EXPECT_TRUE(drive->NICHT_GESPEICHERT_LIST[0].GRUND.starts_with("cannot write"))
        << drive->NICHT_GESPEICHERT_LIST[0].GRUND;
    EXPECT_EQ(host_content(second), changed(own_char(second)));
    EXPECT_EQ(host_content(drive->CPM_DIR_LIST[0]), changed(own_char(drive->CPM_DIR_LIST[0])));
    EXPECT_EQ(host_files().size(), 3u); // the two files and the folder, nothing more
}

// F2 rewrites three private files of a user (mode 0600; one with an ACL for another user and a
// user attribute, where the test folder keeps them). While they wait in their batch under
// temporary names, each is the user's with the old mode already, and a stranger can open none
// of them; afterwards each keeps its owner, mode, ACL and attribute.
TEST_F(ExportBatches, FilesWaitingInABatchAreTheirOwnersOnlyAndKeepTheirAcl) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of another owner and another user's view need root";
    }
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    auto drive = three_changed_files();
    const std::vector<std::string> names = {"A.TXT", "B.TXT", "C.TXT"};
    for (const std::string& name : names) {
        ASSERT_EQ(::chown((host_dir() / name).c_str(), nobody, nogroup), 0);
        ASSERT_EQ(::chmod((host_dir() / name).c_str(), 0600), 0);
    }
    const std::filesystem::path with_acl = host_dir() / "B.TXT";
    const bool acl_kept_here =
        test::acl_tools_missing().empty() &&
        test::set_acl(with_acl, "u:" + std::to_string(test::kStranger + 1) + ":r").empty() &&
        ::setxattr(with_acl.c_str(), "user.origin", "camera", 6, 0) == 0;
    const std::string acl_before = acl_kept_here ? test::acl_of(with_acl) : std::string();

    std::vector<std::string> exposed;
    size_t looked_at = 0;
    platform::FileFaults faults;
    faults.after_save_written = [&](int fd) {
        struct stat written {};
        ::fstat(fd, &written);
        if (written.st_uid != nobody || written.st_gid != nogroup || (written.st_mode & 0777 & ~0640u) != 0) {
            exposed.push_back("a file written with owner " + std::to_string(written.st_uid) + " and mode " +
                              std::to_string(written.st_mode & 07777));
        }
        for (const auto& item : std::filesystem::directory_iterator(host_dir())) {
            if (item.path().filename().string().starts_with(".vantrel-save-")) {
                ++looked_at;
                if (const int error = test::open_as_stranger(item.path()); error != EACCES) {
                    exposed.push_back(item.path().filename().string() + ": " + std::to_string(error));
                }
            }
        }
    };
    board().set_file_faults(faults);
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    board().clear_file_faults();
    EXPECT_TRUE(exposed.empty()) << ::testing::PrintToString(exposed);
    EXPECT_EQ(looked_at, 1u + 2u + 3u); // each file waits beside those written before it

    for (const std::string& name : names) {
        struct stat after {};
        ASSERT_EQ(::stat((host_dir() / name).c_str(), &after), 0) << name;
        EXPECT_EQ(after.st_uid, nobody) << name;
        EXPECT_EQ(after.st_gid, nogroup) << name;
        // The ACL's mask (read for the named user) shows as the group bits.
        EXPECT_EQ(after.st_mode & 07777, name == "B.TXT" && acl_kept_here ? 0640u : 0600u) << name;
        EXPECT_EQ(host_content(name), changed(own_char(name))) << name;
    }
    if (acl_kept_here) {
        EXPECT_EQ(test::acl_of(with_acl), acl_before);
        char value[16] = {};
        EXPECT_EQ(::getxattr(with_acl.c_str(), "user.origin", value, sizeof value), 6);
        EXPECT_STREQ(value, "camera");
    }
}

// A save that finds no room places the files that wait and is tried once more; a card that
// never frees room (the board's full-card fault) names each file that does not fit once, and
// the export ends. A write error of another kind places nothing early: one flush per batch.
TEST_F(ExportBatches, AFileWithNoRoomIsTriedAgainOnceAfterTheBatchIsPlaced) {
    struct Case {
        const char* fault;
        platform::FileFaults faults;
        std::vector<size_t> not_saved; // indexes into CPM_DIR_LIST
        uint64_t card_flushes;
    };
    platform::FileFaults room_for_one; // the second file finds no room part-way
    room_for_one.card_full_after_bytes = 200;
    platform::FileFaults room_for_two;
    room_for_two.card_full_after_bytes = 300;
    platform::FileFaults no_room;
    no_room.card_full_after_bytes = 0;
    platform::FileFaults write_error;
    write_error.fail_nth_write = 2;
    for (const Case& c :
         {Case{"room for one file", room_for_one, {1, 2}, 1},
          Case{"room for two files", room_for_two, {2}, 1}, Case{"no room at all", no_room, {0, 1, 2}, 0},
          Case{"a write error", write_error, {1}, 1}}) {
        SCOPED_TRACE(c.fault);
        for (const auto& item : std::filesystem::directory_iterator(host_dir())) {
            std::filesystem::remove(item.path());
        }
        auto drive = three_changed_files();
        const platform::FileSyncs before = board().file_syncs();
        board().set_file_faults(c.faults);
        EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), static_cast<int32_t>(c.not_saved.size()));
        board().clear_file_faults();
        EXPECT_EQ(board().file_syncs().cards - before.cards, c.card_flushes);
        ASSERT_EQ(drive->CPM_DIR_LIST.size(), 3u);
        std::vector<std::string> named;
        for (const T_NICHT_GESPEICHERT& file : drive->NICHT_GESPEICHERT_LIST) {
            named.push_back(file.NAME);
            EXPECT_TRUE(file.GRUND.starts_with("cannot write C:\\DRIVE\\" + file.NAME + ": ")) << file.GRUND;
        }
        std::vector<std::string> expected;
        for (const size_t i : c.not_saved) {
            expected.push_back(drive->CPM_DIR_LIST[i]);
        }
        EXPECT_EQ(named, expected); // each once, in the export's order
        for (const std::string& name : drive->CPM_DIR_LIST) {
            const bool kept = std::find(expected.begin(), expected.end(), name) != expected.end();
            EXPECT_EQ(host_content(name), kept ? std::string(128, own_char(name)) : changed(own_char(name)))
                << name;
        }
        EXPECT_EQ(host_files().size(), 3u); // no temporary file left behind
    }
}

// The folder cannot be flushed once the batch's files took their names: each file is saved all
// the same, recorded as written, and named with that warning, not as not saved. The next F2
// replaces the new file when CP/M changes it again.
TEST_F(ExportBatches, AFileThatTookItsNameIsSavedWhenItsFolderCannotBeFlushed) {
    host_file("OLD.TXT", std::string(128, 'o'));
    auto drive = imported_drive();
    change_image(*drive, 4 * kBlockBytes, "changed");
    cpm_write(*drive, {1, 5}, 0, "NEW     ", "TXT", "new file");
    platform::FileFaults faults;
    faults.fail_nth_folder_flush = 1;
    board().set_file_faults(faults);
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    board().clear_file_faults();
    EXPECT_TRUE(drive->NICHT_GESPEICHERT_LIST.empty());
    ASSERT_EQ(drive->WARNUNG_LIST.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(drive->WARNUNG_LIST[i].NAME, i == 0 ? "OLD.TXT" : "NEW.TXT");
        EXPECT_EQ(drive->WARNUNG_LIST[i].GRUND,
                  "its folder could not be flushed to the card: Input/output error");
    }
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"OLD.TXT", changed('o')},
                                                                {"NEW.TXT", padded("new file")}}));

    change_image(*drive, 4 * kBlockBytes, "CHANGED");
    cpm_write(*drive, {1, 5}, 0, "NEW     ", "TXT", "new again");
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    EXPECT_TRUE(drive->NICHT_GESPEICHERT_LIST.empty()) << drive->NICHT_GESPEICHERT_LIST[0].GRUND;
    EXPECT_TRUE(drive->WARNUNG_LIST.empty());
    EXPECT_EQ(host_files(),
              (std::map<std::string, std::string>{{"OLD.TXT", "CHANGED" + std::string(121, 'o')},
                                                  {"NEW.TXT", padded("new again")}}));
}

// An exception cuts F2 off while its batch is placed: the file that took its name is whole, the
// others keep their old host files, and no temporary file is left behind.
TEST_F(ExportBatches, AnExportCutOffWhileItsBatchIsPlacedLeavesNoTemporaryFile) {
    auto drive = three_changed_files();
    platform::FileFaults faults;
    faults.after_save_placed = [] { throw std::runtime_error("cut off"); };
    board().set_file_faults(faults);
    EXPECT_THROW(drive->EXPORT_FILES_FROM_IMAGE(), std::runtime_error);
    board().clear_file_faults();
    ASSERT_EQ(drive->CPM_DIR_LIST.size(), 3u);
    const std::string first = drive->CPM_DIR_LIST[0];
    for (const std::string& name : drive->CPM_DIR_LIST) {
        EXPECT_EQ(host_content(name),
                  name == first ? changed(own_char(name)) : std::string(128, own_char(name)))
            << name;
    }
    EXPECT_EQ(host_files().size(), 3u);
    // The next F2 saves the other two.
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    for (const std::string& name : drive->CPM_DIR_LIST) {
        EXPECT_EQ(host_content(name), changed(own_char(name))) << name;
    }
}

} // namespace
