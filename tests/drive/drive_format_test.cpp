// The drive's disk parameters, the blank image, the block map, the directory entry's fields and
// the splitting of host file names into CP/M names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drive/drive_support.h"

using namespace drivetest;

namespace {

// Worked numbers: DSM 2047 gives 2048 blocks of 4096 bytes, which is kImageBytes. DRM 511 gives
// 512 entries of 32 bytes, or 16384 bytes. That is the four blocks DIR_BLOCKS reports and AL0's
// four high bits mark.
TEST(DriveParameters, LoadSetsTheTenParametersAndTheBlockSize) {
    Tgethix drive("C:\\DRIVE");
    EXPECT_EQ(drive.WIN_DIR, "C:\\DRIVE");
    EXPECT_EQ(drive.IMG_FILE, nullptr); // the constructor creates no stream
    drive.LOAD_DPB_FORMATE_8MB();
    EXPECT_EQ(drive.SPT, 128);
    EXPECT_EQ(drive.BSH, 5);
    EXPECT_EQ(drive.BLM, 31);
    EXPECT_EQ(drive.EXM, 1);
    EXPECT_EQ(drive.DSM, 2047);
    EXPECT_EQ(drive.DRM, 511);
    EXPECT_EQ(drive.AL0, 0xF0);
    EXPECT_EQ(drive.AL1, 0);
    EXPECT_EQ(drive.CKS, 0);
    EXPECT_EQ(drive.OFF, 0);
    EXPECT_EQ(drive.BLOCKGROESSE, 4096);
    EXPECT_EQ(drive.DIR_BLOCKS(), 4);
    EXPECT_EQ(drive.IMAGE_SIZE(), kImageBytes);
}

// BLOCKGROESSE is 128 shifted left by BSH, so BSH 5 gives 128 << 5 = 4096. A BSH outside 3 to 7
// leaves the field untouched, which the preset 777 makes visible.
TEST(DriveParameters, BlockSizeFollowsTheBlockShiftAndKeepsItsValueForOthers) {
    struct Case {
        int32_t bsh;
        int32_t expected;
    };
    const std::vector<Case> cases = {{3, 1024},  {4, 2048}, {5, 4096}, {6, 8192},
                                     {7, 16384}, {2, 777},  {8, 777}};
    for (const Case& c : cases) {
        Tgethix drive("C:\\DRIVE");
        drive.BLOCKGROESSE = 777;
        drive.BSH = c.bsh;
        drive.CALCULATE_BLOCKGROESSE();
        EXPECT_EQ(drive.BLOCKGROESSE, c.expected) << "BSH " << c.bsh;
    }
}

// The blank image is written to its end, so the position equals the size, and all-0xE5 bytes leave
// every directory entry free.
TEST(DriveImage, NewImageIsEightMegabytesOfE5WithEveryEntryFree) {
    auto drive = blank_drive();
    ASSERT_EQ(drive->IMG_FILE->Size(), kImageBytes);
    EXPECT_EQ(drive->IMG_FILE->Position(), kImageBytes);
    EXPECT_EQ(drive->BLOCK_COUNT, 2048);
    const uint8_t* bytes = drive->IMG_FILE->Memory();
    EXPECT_TRUE(std::all_of(bytes, bytes + kImageBytes, [](uint8_t b) { return b == 0xE5; }));
    EXPECT_TRUE(used_entries(*drive).empty());
}

// BLOCKLIST marks 'd' for directory, 'f' for free and 'b' for handed out. FIND_NEXT_FREE_BLOCK
// takes the lowest 'f' and turns it into 'b'. Once none is left it keeps returning kNoFreeBlock.
TEST(DriveBlockMap, FreshMapHoldsTheDirectoryAndHandsOutBlocksFromFourUpwards) {
    auto drive = blank_drive();
    drive->FREE_BLOCKLIST();
    for (uint32_t b = 0; b < 2048; ++b) {
        EXPECT_EQ(drive->BLOCKLIST[b], b < 4 ? 'd' : 'f') << "block " << b;
    }
    for (int32_t expected = 4; expected <= 2047; ++expected) {
        ASSERT_EQ(drive->FIND_NEXT_FREE_BLOCK(), expected);
    }
    EXPECT_EQ(drive->FIND_NEXT_FREE_BLOCK(), Tgethix::kNoFreeBlock);
    EXPECT_EQ(drive->FIND_NEXT_FREE_BLOCK(), Tgethix::kNoFreeBlock);
    EXPECT_EQ(std::count(drive->BLOCKLIST.begin(), drive->BLOCKLIST.end(), 'd'), 4);
    EXPECT_EQ(std::count(drive->BLOCKLIST.begin(), drive->BLOCKLIST.end(), 'b'), kDataBlocks);
}

// FREE_BLOCKLIST marks every block from BLOCK_COUNT to the map's end 'x', and those are never
// handed out, so BLOCK_COUNT 10 yields only blocks 4 to 9.
TEST(DriveBlockMap, BlocksBeyondTheDriveAreNeverHandedOut) {
    auto drive = blank_drive();
    drive->BLOCK_COUNT = 10; // a smaller drive
    drive->FREE_BLOCKLIST();
    EXPECT_EQ(drive->BLOCKLIST[9], 'f');
    EXPECT_EQ(drive->BLOCKLIST[10], 'x');
    EXPECT_EQ(drive->BLOCKLIST[2047], 'x');
    std::vector<int32_t> given;
    for (int32_t b = drive->FIND_NEXT_FREE_BLOCK(); b != Tgethix::kNoFreeBlock;
         b = drive->FIND_NEXT_FREE_BLOCK()) {
        given.push_back(b);
    }
    EXPECT_EQ(given, (std::vector<int32_t>{4, 5, 6, 7, 8, 9}));
}

// Layout: byte 0 is the user, 12 EX, 13 S1, 14 S2 and 15 RC. Eight 16-bit block numbers follow
// from byte 16, low byte first, with slot 7 at 30 and 31. EXTENT() is S2 × 32 + EX = 39, and
// FILE_RECORDS() is 128 × 39 + RC = 5000.
TEST(DriveDirectoryEntry, FieldsLieWhereCpmExpectsThem) {
    TCpmDirEntry entry;
    entry.USER = 3;
    entry.SET_EXTENT(7, 1, 8);
    entry.SET_BLOCK(0, 0x0004);
    entry.SET_BLOCK(7, 0x07FF);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[12], 7);
    EXPECT_EQ(bytes[13], 0);
    EXPECT_EQ(bytes[14], 1);
    EXPECT_EQ(bytes[15], 8);
    EXPECT_EQ(bytes[16], 0x04);
    EXPECT_EQ(bytes[17], 0x00);
    EXPECT_EQ(bytes[30], 0xFF);
    EXPECT_EQ(bytes[31], 0x07);
    EXPECT_EQ(entry.EXTENT(), 39u);
    EXPECT_EQ(entry.FILE_RECORDS(), 5000u);
}

// EX() keeps the low 5 bits and S2() the low 6, so 0xE1 gives 1 and 0xC2 gives 2. FILE_RECORDS()
// is then 128 × 65 + 128 = 8448. The text getters drop bit 7 of each byte.
TEST(DriveDirectoryEntry, ReadBackMasksTheExtentBytesAndTheAttributeBits) {
    TCpmDirEntry entry;
    entry.EX_BYTE = 0xE1; // only the low 5 bits count
    entry.S2_BYTE = 0xC2; // only the low 6 bits count
    entry.S1_BYTE = 0x55; // never read
    entry.RC_BYTE = 0x80;
    EXPECT_EQ(entry.EX(), 1);
    EXPECT_EQ(entry.S2(), 2);
    EXPECT_EQ(entry.FILE_RECORDS(), 128u * (2 * 32 + 1) + 128);
    const std::string name = "TEST\xA0   ";
    std::copy(name.begin(), name.end(), entry.NAME);
    entry.TYPE[0] = 'C' | 0x80;
    entry.TYPE[1] = 'O';
    entry.TYPE[2] = 'M' | 0x80;
    EXPECT_EQ(entry.NAME_TEXT(), "TEST    ");
    EXPECT_EQ(entry.TYPE_TEXT(), "COM");
}

// The host name is trimmed, split at its first dot, and each part padded with blanks to 8 and 3.
// Longer parts stay whole, case is kept, and a leading dot leaves the name blank.
TEST(DriveFileNames, HostNamesSplitIntoNameAndType) {
    struct Case {
        std::string file_name;
        std::string name;
        std::string ext;
    };
    const std::vector<Case> cases = {
        {"HELLO.TXT", "HELLO   ", "TXT"},
        {"hello.txt", "hello   ", "txt"},
        {"README", "README  ", "   "},
        {"ARCHIVE.TAR.GZ", "ARCHIVE ", "TAR.GZ"},
        {"VERYLONGNAME.C", "VERYLONGNAME", "C  "},
        {"NAME.", "NAME    ", "   "},
        {"MY FILE.T X", "MY FILE ", "T X"},
        {"  TEST.COM \t", "TEST    ", "COM"},
        {".PROFILE", "        ", "PROFILE"},
        {"", "        ", "   "},
    };
    for (const Case& c : cases) {
        std::string name;
        std::string ext;
        Tgethix::FORMAT_CPM_FILE_NAME(name, ext, c.file_name);
        EXPECT_EQ(name, c.name) << c.file_name;
        EXPECT_EQ(ext, c.ext) << c.file_name;
    }
}

// Trimming touches only the two ends, and upper-casing changes only a to z, so byte 0xE9 passes
// unchanged.
TEST(DriveFileNames, TrimAndUpperCaseTouchOnlyControlsBlanksAndAsciiLetters) {
    EXPECT_EQ(TRIM_TEXT("\x01 a b \x1F"), "a b");
    EXPECT_EQ(TRIM_TEXT("   "), "");
    EXPECT_EQ(UPPER_TEXT("hello.txt \xE9z"), "HELLO.TXT \xE9Z");
}

} // namespace
