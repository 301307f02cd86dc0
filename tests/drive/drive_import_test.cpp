// The import of the host folder at start: names, records and padding, blocks and directory
// entries with their extent fields, and the files that cannot become files of the drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "drive/drive_support.h"
#include "platform/files.h"

using namespace drivetest;

namespace {

using ImportTest = DriveTest;

// Joins the 8 name bytes and the 3 type bytes with a bar, so padding blanks stay visible when a
// check fails; a host file "README", for example, shows as "README  |   ".
std::string entry_name(const TCpmDirEntry& entry) {
    return std::string(entry.NAME, entry.NAME + 8) + "|" + std::string(entry.TYPE, entry.TYPE + 3);
}

TEST_F(ImportTest, EmptyFolderLeavesTheWholeImageE5) {
    auto drive = imported_drive();
    EXPECT_TRUE(drive->WIN_DIR_LIST.empty());
    ASSERT_EQ(drive->IMG_FILE->Size(), kImageBytes);
    const uint8_t* bytes = drive->IMG_FILE->Memory();
    // Every byte of the image, the directory area included, must stay 0xE5, so an empty folder
    // writes neither entries nor data.
    EXPECT_TRUE(std::all_of(bytes, bytes + kImageBytes, [](uint8_t b) { return b == 0xE5; }));
    // The block map is only built when there is a file to copy.
    EXPECT_EQ(std::count(drive->BLOCKLIST.begin(), drive->BLOCKLIST.end(), 0), 2048);
}

TEST_F(ImportTest, NamesAreUpperCasedAndSplitIntoEightAndThreeCharacters) {
    // ".profile" is imported by neither list below, because a name that starts with a dot is not
    // taken. "archive.tar.gz" keeps only TAR as its type, and "verylongname.c" is cut to eight
    // characters.
    for (const std::string name :
         {"hello.txt", "README", "archive.tar.gz", "verylongname.c", "name.", ".profile", "my file.t x"}) {
        host_file(name, "x");
    }
    auto drive = imported_drive();
    const std::set<std::string> listed(drive->WIN_DIR_LIST.begin(), drive->WIN_DIR_LIST.end());
    // WIN_DIR_LIST keeps the whole upper-cased host name, and "NAME." keeps its dot here; only the
    // directory entries hold the cut 8.3 form.
    EXPECT_EQ(listed, (std::set<std::string>{"HELLO.TXT", "README", "ARCHIVE.TAR.GZ", "VERYLONGNAME.C",
                                             "NAME.", "MY FILE.T X"}));
    std::set<std::string> stored;
    for (const TCpmDirEntry& entry : used_entries(*drive)) {
        // Every imported entry gets user 0.
        EXPECT_EQ(entry.USER, 0);
        stored.insert(entry_name(entry));
    }
    EXPECT_EQ(stored, (std::set<std::string>{"HELLO   |TXT", "README  |   ", "ARCHIVE |TAR", "VERYLONG|C  ",
                                             "NAME    |   ", "MY FILE |T X"}));
}

// Files of a given number of records: entries, extent fields and blocks, and the length read
// back from the last entry.
struct ExtentCase {
    // The fields give the records written to the host file, the directory entries expected, and
    // the extent bytes and block count of the last entry.
    int64_t records;
    size_t entries;
    uint8_t last_ex;
    uint8_t last_s2;
    uint8_t last_rc;
    size_t last_blocks;
};
// Names the case in test listings.
inline void PrintTo(const ExtentCase& c, std::ostream* out) {
    *out << c.records << " records";
}

class ImportExtents : public DriveTest, public ::testing::WithParamInterface<ExtentCase> {};

TEST_P(ImportExtents, EntriesCarryTheExtentOfTheirLastRecord) {
    const ExtentCase c = GetParam();
    // The file holds whole records only, so it needs no Ctrl-Z padding and must read back byte for
    // byte at the end.
    const std::string content = pattern_content(c.records * kRecordBytes);
    host_file("FILE.DAT", content);
    auto drive = imported_drive();

    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), c.entries);
    int64_t total = 0;
    for (size_t j = 0; j < entries.size(); ++j) {
        const TCpmDirEntry& entry = entries[j];
        const std::vector<uint16_t> blocks = blocks_of(entry);
        // Each entry covers 32 records for each block it points to, capped by the records still
        // left. For 300 records, the first entry's 8 blocks give 256 and the second entry's 2
        // blocks give the remaining 44.
        total += std::min<int64_t>(32 * static_cast<int64_t>(blocks.size()), c.records - total);
        // The extent of the entry's last record and the records in that logical extent.
        const int64_t extent = total == 0 ? 0 : (total - 1) / 128;
        // EX holds the extent modulo 32 and S2 holds the number of whole 32s; extent 39 gives EX 7
        // and S2 1.
        EXPECT_EQ(entry.EX_BYTE, extent % 32) << "entry " << j;
        EXPECT_EQ(entry.S2_BYTE, extent / 32) << "entry " << j;
        // RC is the number of records in that last 128-record extent. The second entry of 300
        // records gets 300 - 256 = 44, and a full extent gets 128.
        EXPECT_EQ(entry.RC_BYTE, total - 128 * extent) << "entry " << j;
        EXPECT_EQ(entry.S1_BYTE, 0);
        // Every entry but the last must be full, with 8 blocks.
        if (j + 1 < entries.size()) {
            EXPECT_EQ(blocks.size(), 8u) << "entry " << j;
        }
    }
    const TCpmDirEntry& last = entries.back();
    EXPECT_EQ(last.EX_BYTE, c.last_ex);
    EXPECT_EQ(last.S2_BYTE, c.last_s2);
    EXPECT_EQ(last.RC_BYTE, c.last_rc);
    EXPECT_EQ(blocks_of(last).size(), c.last_blocks);
    // The length read back through FILE_RECORDS must equal the number of records written.
    EXPECT_EQ(last.FILE_RECORDS(), c.records);
    EXPECT_EQ(file_data(*drive, entries), content);
}

// The cases are an empty file, one exact extent, one record over, one full entry, two entries, 16
// and 32 full entries, and 65408 records. For 5000 records there are 20 entries; the last ends at
// record 4999, which is extent 39, so EX is 7, S2 is 1 and RC is 5000 - 4992 = 8, and its 136
// records need 5 blocks.
INSTANTIATE_TEST_SUITE_P(Records, ImportExtents,
                         ::testing::Values(ExtentCase{0, 1, 0, 0, 0, 0}, ExtentCase{128, 1, 0, 0, 128, 4},
                                           ExtentCase{129, 1, 1, 0, 1, 5}, ExtentCase{256, 1, 1, 0, 128, 8},
                                           ExtentCase{300, 2, 2, 0, 44, 2},
                                           ExtentCase{4096, 16, 31, 0, 128, 8},
                                           ExtentCase{5000, 20, 7, 1, 8, 5},
                                           ExtentCase{8192, 32, 31, 1, 128, 8},
                                           ExtentCase{65408, 256, 30, 15, 128, 4}),
                         [](const ::testing::TestParamInfo<ExtentCase>& info) {
                             // Gives test names such as "300_records".
                             return std::to_string(info.param.records) + "_records";
                         });

TEST_F(ImportTest, OneByteFileTakesOneRecordPaddedWithCtrlZ) {
    host_file("ONE.BIN", "A");
    auto drive = imported_drive();
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].RC_BYTE, 1);
    // Block 4 is the first block that any of these tests gives to a file.
    EXPECT_EQ(blocks_of(entries[0]), (std::vector<uint16_t>{4}));
    // The single byte is followed by 127 bytes of 0x1A to fill the 128-byte record; the rest of
    // the block keeps its 0xE5.
    EXPECT_EQ(image_text(*drive, 4 * kBlockBytes, 128), "A" + std::string(127, '\x1A'));
    EXPECT_EQ(image_text(*drive, 4 * kBlockBytes + 128, kBlockBytes - 128),
              std::string(kBlockBytes - 128, '\xE5'));
}

TEST_F(ImportTest, FilesOfWholeRecordsAreNotExtended) {
    host_file("R128.BIN", pattern_content(128));
    host_file("B4096.BIN", pattern_content(4096));
    auto drive = imported_drive();
    for (const TCpmDirEntry& entry : used_entries(*drive)) {
        const bool whole_block = entry_name(entry) == "B4096   |BIN";
        // A 128-byte file is one record, and a 4096-byte file is 32 records that fill exactly one
        // block; neither is given an extra record.
        EXPECT_EQ(entry.RC_BYTE, whole_block ? 32 : 1);
        EXPECT_EQ(blocks_of(entry).size(), 1u);
    }
    // 'b' marks a block in use in BLOCKLIST, and one block per file gives two.
    EXPECT_EQ(std::count(drive->BLOCKLIST.begin(), drive->BLOCKLIST.end(), 'b'), 2);
}

TEST_F(ImportTest, FortyThousandByteFileFillsTwoEntriesAndTenBlocks) {
    const std::string content = pattern_content(40000);
    host_file("big.bin", content);
    auto drive = imported_drive();
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entry_name(entries[0]), "BIG     |BIN");
    // 40000 bytes round up to 313 records. The first entry holds 256 of them in 8 blocks, ending
    // in extent 1.
    EXPECT_EQ(entries[0].EX_BYTE, 1);
    EXPECT_EQ(entries[0].RC_BYTE, 128);
    EXPECT_EQ(blocks_of(entries[0]), (std::vector<uint16_t>{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(entries[1].EX_BYTE, 2);
    EXPECT_EQ(entries[1].S2_BYTE, 0);
    // The second entry holds 313 - 256 = 57 records: 32 in block 12 and 25 in block 13.
    EXPECT_EQ(entries[1].RC_BYTE, 57);
    EXPECT_EQ(blocks_of(entries[1]), (std::vector<uint16_t>{12, 13}));
    EXPECT_EQ(entries[1].FILE_RECORDS(), 313u);
    // The last block holds 25 records; its last record is padded from byte 40,000 to 40,063.
    EXPECT_EQ(file_data(*drive, entries), padded(content));
    // The last record starts at file byte 39,936, which is 312 records of 128 bytes. It holds the
    // final 64 bytes of content and 64 bytes of 0x1A.
    EXPECT_EQ(image_text(*drive, 13 * kBlockBytes + 24 * 128, 128),
              content.substr(39936) + std::string(64, '\x1A'));
    // The seven records of block 13 that the file does not use stay 0xE5.
    EXPECT_EQ(image_text(*drive, 13 * kBlockBytes + 25 * 128, 7 * 128), std::string(7 * 128, '\xE5'));
}

TEST_F(ImportTest, SecondFileStartsAtTheNextBlockAndTheNextEntry) {
    host_file("ONE.TXT", pattern_content(5000, 1));
    host_file("TWO.TXT", pattern_content(300, 2));
    auto drive = imported_drive();
    ASSERT_EQ(drive->WIN_DIR_LIST.size(), 2u);
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), 2u);
    // Whichever the search lists first takes entry 0 and blocks 4 upwards.
    const bool one_first = drive->WIN_DIR_LIST[0] == "ONE.TXT";
    EXPECT_EQ(entry_name(entries[0]), one_first ? "ONE     |TXT" : "TWO     |TXT");
    EXPECT_EQ(blocks_of(entries[0]), one_first ? (std::vector<uint16_t>{4, 5}) : (std::vector<uint16_t>{4}));
    EXPECT_EQ(blocks_of(entries[1]), one_first ? (std::vector<uint16_t>{6}) : (std::vector<uint16_t>{5, 6}));
}

TEST_F(ImportTest, EmptyFileGetsOneEntryAndNoBlock) {
    host_file("EMPTY.TXT", "");
    auto drive = imported_drive();
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), 1u);
    TCpmDirEntry expected;
    expected.USER = 0;
    // Takes the first 8 characters, "EMPTY   ", as the blank-padded name.
    std::copy_n("EMPTY   TXT", 8, expected.NAME);
    std::copy_n("TXT", 3, expected.TYPE);
    // All 32 bytes are compared, so every byte except user, name and type must equal what the
    // default-constructed entry holds.
    EXPECT_EQ(std::memcmp(&entries[0], &expected, 32), 0);
    // No block is marked 'b', so the empty file takes no block at all.
    EXPECT_EQ(std::count(drive->BLOCKLIST.begin(), drive->BLOCKLIST.end(), 'b'), 0);
}

TEST_F(ImportTest, SubdirectoriesAndDotNamesAreNotFilesOfTheDrive) {
    // A subdirectory with a file inside it: neither the folder nor its file may appear.
    std::filesystem::create_directories(host_dir() / "SUBDIR");
    host_file("SUBDIR/INNER.TXT", "inner");
    host_file(".hidden", "dot");
    host_file("A.TXT", "a");
    auto drive = imported_drive();
    // Only A.TXT remains; the dot file and the subdirectory are dropped from WIN_DIR_LIST as well
    // as from the directory.
    EXPECT_EQ(drive->WIN_DIR_LIST, (std::vector<std::string>{"A.TXT"}));
    ASSERT_EQ(used_entries(*drive).size(), 1u);
    EXPECT_EQ(entry_name(used_entries(*drive)[0]), "A       |TXT");
}

class ImportWithoutFolder : public DriveTest {
  protected:
    // The base fixture built with false leaves the host folder absent, as the test's first
    // assertion checks.
    ImportWithoutFolder() : DriveTest(false) {}
};

TEST_F(ImportWithoutFolder, MissingHostFolderIsCreatedAndTheDriveIsEmpty) {
    ASSERT_FALSE(std::filesystem::exists(host_dir()));
    auto drive = imported_drive();
    // The import creates the missing folder and writes no entries.
    EXPECT_TRUE(std::filesystem::is_directory(host_dir()));
    EXPECT_TRUE(used_entries(*drive).empty());
}

TEST_F(ImportWithoutFolder, ImportWaitsForDriveCInHalfSecondSteps) {
    // The card appears during the third wait.
    const std::filesystem::path sd = test_board_.sd();
    // Removing the card's folder makes the import wait for it.
    std::filesystem::remove_all(sd);
    int waits = 0;
    // The hook runs on each sleep and creates the card's folder on the third. The check after that
    // sleep finds the folder, so no fourth sleep follows.
    board().set_sleep_hook([&](uint32_t) {
        if (++waits == 3) {
            std::filesystem::create_directories(sd);
        }
    });
    auto drive = imported_drive();
    std::vector<uint32_t> delays;
    for (const platform::SleepRecord& sleep : board().sleeps()) {
        delays.push_back(sleep.delay_ms);
    }
    // Exactly three sleeps of 500 ms are recorded, and none comes after the card appears.
    EXPECT_EQ(delays, (std::vector<uint32_t>{500, 500, 500}));
    EXPECT_TRUE(std::filesystem::is_directory(host_dir()));
    EXPECT_EQ(drive->IMG_FILE->Size(), kImageBytes);
}

// ---------------------------------------------------------------------------------------------
// Files that cannot become files of the drive are left out whole and named in the log.

TEST_F(ImportTest, SecondFileOfTheSameCpmNameIsLeftOut) {
    host_file("verylongname.c", "first");
    host_file("verylongname2.c", "second");
    auto drive = imported_drive();
    // Both host files stay in WIN_DIR_LIST although only one becomes an entry; a file that is too
    // large is dropped from that list instead.
    ASSERT_EQ(drive->WIN_DIR_LIST.size(), 2u);
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entry_name(entries[0]), "VERYLONG|C  ");
    // The file listed first takes VERYLONG.C, so block 4 holds its content.
    const std::string first = drive->WIN_DIR_LIST[0] == "VERYLONGNAME.C" ? "first" : "second";
    EXPECT_EQ(image_text(*drive, 4 * kBlockBytes, first.size()), first);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Datei nicht importiert (Name doppelt): " +
                                                     drive->WIN_DIR_HOST_NAMES[1]}));
    // The host name logged is the one listed second.
    EXPECT_EQ(drive->WIN_DIR_HOST_NAMES[1], first == "first" ? "verylongname2.c" : "verylongname.c");
}

TEST_F(ImportTest, HostFileOfTheExactCpmNameWinsOverALongerName) {
    // verylongname.c came back from an export as VERYLONG.C: that is the file CP/M changed,
    // and the one the next export writes to.
    host_file("verylongname.c", "old");
    host_file("VERYLONG.C", "exported");
    // Whatever the listing order, the host file whose name already is the 8.3 name takes the
    // entry.
    auto drive = imported_drive();
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entry_name(entries[0]), "VERYLONG|C  ");
    EXPECT_EQ(image_text(*drive, 4 * kBlockBytes, 8), "exported");
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Datei nicht importiert (Name doppelt): verylongname.c"}));
}

TEST_F(ImportTest, FileWhoseCpmNameIsAnotherHostFileIsLeftOutEvenWhenThatOneIsToo) {
    // ARCHIVE.TAR cannot be imported; were archive.tar.gz imported as ARCHIVE.TAR, the export
    // would write it over ARCHIVE.TAR.
    host_file("ARCHIVE.TAR", std::string(static_cast<size_t>(kDataBlocks * kBlockBytes + 1), 't'));
    host_file("archive.tar.gz", "gz");
    auto drive = imported_drive();
    EXPECT_TRUE(used_entries(*drive).empty());
    // The size line is expected before the name line.
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Datei nicht importiert (zu gross): ARCHIVE.TAR",
                                        "Datei nicht importiert (Name doppelt): archive.tar.gz"}));
}

TEST_F(ImportTest, FileThatCannotBeReadIsLeftOutAndTheNextGoesOn) {
    host_file("A.TXT", "aaa");
    host_file("B.TXT", "bbb");
    platform::FileFaults faults;
    // Failing the first read leaves out the file listed first, while the second is still imported.
    faults.fail_nth_read = 1;
    board().set_file_faults(faults);
    auto drive = imported_drive();
    ASSERT_EQ(drive->WIN_DIR_LIST.size(), 2u);
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);
    ASSERT_EQ(entries.size(), 1u);
    const bool a_first = drive->WIN_DIR_LIST[0] == "A.TXT";
    EXPECT_EQ(entry_name(entries[0]), a_first ? "B       |TXT" : "A       |TXT");
    // Block 4 goes to the file that was read, so the failed file keeps no block.
    EXPECT_EQ(blocks_of(entries[0]), (std::vector<uint16_t>{4}));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Datei nicht importiert (nicht lesbar): " + drive->WIN_DIR_LIST[0]}));
}

TEST_F(ImportTest, FileLargerThanTheDataAreaIsLeftOutBeforeItIsLoaded) {
    host_file("HUGE.BIN", std::string(static_cast<size_t>(kDataBlocks * kBlockBytes + 1), 'h'));
    host_file("SMALL.BIN", "s");
    // Were the huge file loaded, this read would fail and name it as unreadable.
    platform::FileFaults faults;
    faults.fail_nth_read = 2;
    board().set_file_faults(faults);
    auto drive = imported_drive();
    // The too-large file is dropped from WIN_DIR_LIST as well as from the directory.
    EXPECT_EQ(drive->WIN_DIR_LIST, (std::vector<std::string>{"SMALL.BIN"}));
    ASSERT_EQ(used_entries(*drive).size(), 1u);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Datei nicht importiert (zu gross): HUGE.BIN"}));
}

TEST_F(ImportTest, FileFindingNoFreeEntryIsLeftOutWithItsBlocksGivenBack) {
    // There are 513 small files, one more than the 512 entries stored below, and each needs one
    // block.
    for (int i = 0; i < 513; ++i) {
        host_file("F" + std::to_string(i) + ".TXT", "file " + std::to_string(i));
    }
    auto drive = imported_drive();
    ASSERT_EQ(drive->WIN_DIR_LIST.size(), 513u);
    EXPECT_EQ(used_entries(*drive).size(), 512u);
    // 512 blocks are in use, one for each stored file.
    EXPECT_EQ(std::count(drive->BLOCKLIST.begin(), drive->BLOCKLIST.end(), 'b'), 512);
    // The left-out file's block holds 0xE5 again.
    EXPECT_EQ(drive->BLOCKLIST[4 + 512], 'f');
    EXPECT_EQ(image_text(*drive, (4 + 512) * kBlockBytes, kBlockBytes), std::string(kBlockBytes, '\xE5'));
    // The file left out is the one listed last.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Datei nicht importiert (Verzeichnis voll): " +
                                                     drive->WIN_DIR_LIST.back()}));
}

TEST_F(ImportTest, FileFindingNoFreeBlockIsLeftOutWholeAndLaterFilesStillFit) {
    // Three files of 700 blocks cannot all fit into 2044; the small one always does.
    const int64_t big_bytes = 700 * kBlockBytes;
    host_file("BIG1.BIN", pattern_content(big_bytes, 1));
    host_file("BIG2.BIN", pattern_content(big_bytes, 2));
    host_file("BIG3.BIN", pattern_content(big_bytes, 3));
    host_file("SMALL.BIN", "small");
    auto drive = imported_drive();
    ASSERT_EQ(drive->WIN_DIR_LIST.size(), 4u);

    std::string third_big; // the big file listed last cannot fit
    for (const std::string& name : drive->WIN_DIR_LIST) {
        if (name.starts_with("BIG")) {
            third_big = name;
        }
    }
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Datei nicht importiert (Laufwerk voll): " + third_big}));
    // The count is 1400 blocks for the two big files plus one for the small file.
    EXPECT_EQ(std::count(drive->BLOCKLIST.begin(), drive->BLOCKLIST.end(), 'b'), 1401);

    // Every file that is on the drive is whole; nothing of the left-out one remains.
    std::map<std::string, std::vector<TCpmDirEntry>> files;
    for (const TCpmDirEntry& entry : used_entries(*drive)) {
        files[entry_name(entry)].push_back(entry);
    }
    ASSERT_EQ(files.size(), 3u);
    // The left-out file would appear as its four-letter name padded to eight, for example "BIG3
    // |BIN".
    EXPECT_FALSE(files.contains(third_big.substr(0, 4) + "    |BIN"));
    for (const auto& [name, entries] : files) {
        // Rebuilds the host name from the entry name: the part before the first blank, plus
        // ".BIN".
        const std::string host = name.substr(0, name.find(' ')) + ".BIN";
        // Each stored file must read back as its host content padded to whole records.
        EXPECT_EQ(file_data(*drive, entries), padded(host_content(host))) << name;
    }
    // Blocks of the drive that no file holds read 0xE5.
    std::set<uint16_t> held;
    for (const auto& [name, entries] : files) {
        for (const TCpmDirEntry& entry : entries) {
            for (uint16_t block : blocks_of(entry)) {
                held.insert(block);
            }
        }
    }
    // Blocks 4 to 2047 form the data area. Any block that no stored entry holds must still read
    // 0xE5, so nothing of the third file's data is left in the image.
    for (uint16_t b = 4; b < 2048; ++b) {
        if (!held.contains(b)) {
            ASSERT_EQ(image_text(*drive, b * kBlockBytes, kBlockBytes), std::string(kBlockBytes, '\xE5'))
                << "block " << b;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Host names: every file the import takes comes back, changed by CP/M, under a name the export
// accepts and that leads back to the same CP/M file; a name the export could never write back
// is left out and named in the log.

struct NameCase {
    // Used as the case's name in test listings.
    const char* title;
    std::string host;     // the host file's name
    std::string reason;   // empty: imported
    std::string exported; // the export name of the imported file
};
// Names the case in test listings.
inline void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.title;
}

class ImportNames : public DriveTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ImportNames, ImportedNameComesBackUnderItsExportNameOrIsLeftOutAndNamed) {
    const NameCase& c = GetParam();
    // The content is exactly one record, so it fills the start of block 4 without padding.
    const std::string content(128, 'h');
    host_file(c.host, content);
    auto drive = imported_drive();
    const std::vector<TCpmDirEntry> entries = used_entries(*drive);

    // For a left-out case: no entry, one log line with the reason and the host name, and the host
    // name kept among the left-out names.
    if (!c.reason.empty()) {
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{"Datei nicht importiert (" + c.reason + "): " + c.host}));
        EXPECT_EQ(left_out_names(*drive), (std::vector<std::string>{c.host}));
        return;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(image_text(*drive, 4 * kBlockBytes, 128), content) << "the host file's own bytes";
    // Checks every name and type byte: no byte taken from a host name may set the high bit, so
    // even "del\x7F" stays below 0x80.
    for (uint8_t byte : std::string(entries[0].NAME, entries[0].NAME + 8) +
                            std::string(entries[0].TYPE, entries[0].TYPE + 3)) {
        EXPECT_LT(byte, 0x80) << "no attribute bit comes from a host name";
    }

    // CP/M changes the file; the export writes it, and only it, under its export name.
    const std::string changed = "changed by CP/M" + content.substr(15);
    // Writes straight into the image memory at block 4, where the file's only record lies.
    std::copy(changed.begin(), changed.end(), drive->IMG_FILE->Memory() + 4 * kBlockBytes);
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    // The export must list exactly one file, under the expected name.
    ASSERT_EQ(drive->CPM_DIR_LIST, (std::vector<std::string>{c.exported}));
    std::string name;
    std::string type;
    // Splitting the export name back into name and type must give the entry's 8.3 name, so a later
    // import finds the same CP/M file.
    Tgethix::FORMAT_CPM_FILE_NAME(name, type, c.exported);
    EXPECT_EQ(name.substr(0, 8) + type.substr(0, 3), std::string(entries[0].NAME, entries[0].NAME + 8) +
                                                         std::string(entries[0].TYPE, entries[0].TYPE + 3))
        << "the export name leads back to the file";
    EXPECT_EQ(host_content(c.exported), changed);
    // When the export name matches the host name apart from case, the export wrote into the host
    // file itself and no second file appeared.
    if (UPPER_TEXT(c.exported) == UPPER_TEXT(c.host)) {
        EXPECT_EQ(host_files().size(), 1u) << "the host file itself holds the change";
    }
}

// The cases cover: names and types cut to 8.3, a trailing dot dropped, blanks at either end
// dropped from the export name, and 0x7F accepted. "x.ab.cd" shows that the type keeps the three
// characters after the first dot, a dot included. A type that starts with a blank is invalid, and
// any byte above 0x7F is left out wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    Names, ImportNames,
    ::testing::Values(
        NameCase{"LowerCase", "hello.txt", "", "HELLO.TXT"}, NameCase{"NoType", "README", "", "README"},
        NameCase{"InnerBlanks", "my file.t x", "", "MY FILE.T X"}, NameCase{"TwoDots", "a.b.c", "", "A.B.C"},
        NameCase{"TypeCutAfterADot", "x.ab.cd", "", "X.AB."}, NameCase{"TrailingDot", "name.", "", "NAME"},
        NameCase{"LongName", "verylongname.c", "", "VERYLONG.C"},
        NameCase{"LongType", "archive.tar.gz", "", "ARCHIVE.TAR"},
        NameCase{"Delete", "del\x7F.txt", "", "DEL\x7F.TXT"},
        // Loaded from the name as listed; back under the 8.3 name, beside the host file.
        NameCase{"BlanksAtBothEnds", " hello.txt ", "", "HELLO.TXT"},
        NameCase{"BlankAtTheEnd", "hello.txt ", "", "HELLO.TXT"},
        NameCase{"BlankAtTheStart", " README", "", "README"},
        NameCase{"TypeBeginsWithABlank", "a. b", "Name ungueltig", ""},
        NameCase{"Utf8", "M\xC3\xBCller.txt", "Name nicht ASCII", ""},
        NameCase{"Utf8InTheType", "notes.t\xC3\xA4g", "Name nicht ASCII", ""},
        NameCase{"Utf8BeyondTheEightCharacters", "verylongn\xC3\xA4me.c", "Name nicht ASCII", ""},
        NameCase{"Latin1", "caf\xE9.txt", "Name nicht ASCII", ""}),
    [](const auto& info) { return std::string(info.param.title); });

// The log names a fixed number of left-out files, then gives the number of the others; every
// one of them is remembered.
TEST_F(ImportTest, LogNamesTwentyLeftOutFilesThenCountsTheRest) {
    struct Case {
        int left_out;
        std::string last_line; // empty: the last line names a file
    };
    // kLeftOutLines left-out files give no count line, and one more gives a count of 1. With 45,
    // the count is 25, the files beyond the named ones.
    for (const Case& c : {Case{Tgethix::kLeftOutLines, ""},
                          Case{Tgethix::kLeftOutLines + 1, "Weitere Dateien nicht importiert: 1"},
                          Case{45, "Weitere Dateien nicht importiert: 25"}}) {
        SCOPED_TRACE(std::to_string(c.left_out) + " files left out");
        // Each round starts from a fresh host folder, so no file from an earlier round remains.
        std::filesystem::remove_all(host_dir());
        // KEPT.TXT is the only file imported in each round.
        host_file("KEPT.TXT", "kept");
        for (int i = 0; i < c.left_out; ++i) {
            // Names that start with bytes above 0x7F are left out as not ASCII; numbering from 100
            // keeps every name distinct.
            host_file("\xC3\xBC" + std::to_string(100 + i) + ".txt", "u");
        }
        // Clearing the board's records makes log_lines see only this round.
        board().clear_records();
        GRAPHICS_POS_Y = 10; // each run's log from the window's top
        auto drive = imported_drive();
        EXPECT_EQ(used_entries(*drive).size(), 1u);
        // Every left-out file is in LEFT_OUT_LIST, whether or not the log names it.
        EXPECT_EQ(drive->LEFT_OUT_LIST.size(), static_cast<size_t>(c.left_out));
        const std::vector<std::string> lines = log_lines();
        // The log holds kLeftOutLines named lines, plus a count line when further files are left
        // out.
        ASSERT_EQ(lines.size(), static_cast<size_t>(Tgethix::kLeftOutLines + (c.last_line.empty() ? 0 : 1)));
        for (int i = 0; i < Tgethix::kLeftOutLines; ++i) {
            EXPECT_EQ(lines[static_cast<size_t>(i)], "Datei nicht importiert (Name nicht ASCII): \xC3\xBC" +
                                                         std::to_string(100 + i) + ".txt");
        }
        if (!c.last_line.empty()) {
            EXPECT_EQ(lines.back(), c.last_line);
        }
    }
}

// The window's log keeps its room; stderr, where the program echoes the log, names every file.
class ImportLoggingToStderr : public DriveTest {
  protected:
    ImportLoggingToStderr() : DriveTest(true, false, true) {}
};

TEST_F(ImportLoggingToStderr, StderrNamesEveryLeftOutFileAndTheWindowTwentyAndTheCount) {
    constexpr int kLeftOut = Tgethix::kLeftOutLines + 5;
    std::string expected;
    for (int i = 0; i < kLeftOut; ++i) {
        const std::string name = "\xC3\xBC" + std::to_string(100 + i) + ".txt";
        host_file(name, "u");
        // Stderr must carry every left-out name, 25 in all, followed by the count of 5.
        expected += "Datei nicht importiert (Name nicht ASCII): " + name + "\n";
    }
    expected += "Weitere Dateien nicht importiert: 5\n";
    ::testing::internal::CaptureStderr();
    auto drive = imported_drive();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    // The window keeps only kLeftOutLines named lines plus the count line.
    EXPECT_EQ(log_lines().size(), static_cast<size_t>(Tgethix::kLeftOutLines + 1));
    EXPECT_EQ(drive->LEFT_OUT_LIST.size(), static_cast<size_t>(kLeftOut));
}

TEST_F(ImportTest, HostNameWithBlanksGivesWayToTheHostFileOfItsEightDotThreeName) {
    // " hello.txt " comes back from an export as HELLO.TXT: that one is the drive's file.
    host_file(" hello.txt ", "old");
    host_file("HELLO.TXT", "exported");
    auto drive = imported_drive();
    ASSERT_EQ(used_entries(*drive).size(), 1u);
    EXPECT_EQ(image_text(*drive, 4 * kBlockBytes, 8), "exported");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Datei nicht importiert (Name doppelt):  hello.txt "}));
    // Only the 8.3 host file is known; the left-out name with blanks is not.
    EXPECT_EQ(drive->KNOWN_HOST_FILES, (std::set<std::string>{"HELLO.TXT"}));
}

TEST_F(ImportTest, LeftOutFilesOfEveryKindAreRemembered) {
    // Too large, a name beyond ASCII, a dot name (not named in the log), an unreadable file,
    // a doubled 8.3 name; directories are not files and are not remembered.
    host_file("BIG.BIN", std::string(static_cast<size_t>(kDataBlocks * kBlockBytes + 1), 'b'));
    // A name with bytes above 0x7F, to be left out as not ASCII.
    host_file("\xC3\xA9t\xC3\xA9.txt", "e");
    host_file(".pro", "dot");
    host_file("GOOD.TXT", "good");
    host_file("verylongname.c", "first");
    host_file("verylongname2.c", "second");
    std::filesystem::create_directories(host_dir() / "SUB");
    platform::FileFaults faults;
    faults.fail_nth_read = 1; // GOOD.TXT, the first file loaded
    board().set_file_faults(faults);
    auto drive = imported_drive();
    const std::vector<std::string> names = left_out_names(*drive);
    const std::set<std::string> left_out(names.begin(), names.end());
    // Five files are left out: the dot name, the oversized file, the non-ASCII name, the
    // unreadable GOOD.TXT and the second doubled name. SUB is not among them.
    EXPECT_EQ(left_out, (std::set<std::string>{".pro", "BIG.BIN", "\xC3\xA9t\xC3\xA9.txt", "GOOD.TXT",
                                               "verylongname2.c"}));
    // There are four log lines, because the dot name is remembered but not logged.
    EXPECT_EQ(log_lines().size(), 4u);
}

} // namespace
