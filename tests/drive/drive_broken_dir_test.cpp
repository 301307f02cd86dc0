// Small directories outside the layout that the import writes, each with its asserted result
// (tests/fixtures/drive/broken): the export reads files by user, name and type in extent order,
// and a file whose entries do not fit together, or whose name gives no host file of its own,
// is not written and leaves its host file alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "drive/drive_support.h"

using namespace drivetest;

namespace {

// The fixture folder; each instance of the test reads one file from it.
const std::filesystem::path kFixtures =
    std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/fixtures/drive/broken";

// Block b's pattern, so that every record of the drive can be told apart.
std::string block_pattern(uint16_t block) {
    // A byte depends on the block number, its position and its record (i / 128). For block 5, byte
    // 0 is 185 and byte 128 is (185 + 1408 + 1) & 0xFF = 58.
    std::string data(static_cast<size_t>(kBlockBytes), '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((block * 37 + i * 11 + i / 128) & 0xFF);
    }
    return data;
}

// A quoted text with \xNN escapes.
std::string read_text(std::istream& in) {
    std::string raw;
    in >> std::quoted(raw, '"', '^');
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Requires both hex digits to be present; i += 3 together with the loop's ++i skips all
        // four characters, so "\x20" becomes the single byte 0x20.
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            text.push_back(static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            text.push_back(raw[i]);
        }
    }
    return text;
}

// Reads one word: a comma-separated list of block numbers, or "-" for none.
std::vector<uint16_t> read_blocks(std::istream& in) {
    std::string list;
    in >> list;
    std::vector<uint16_t> blocks;
    if (list == "-") {
        return blocks;
    }
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        blocks.push_back(static_cast<uint16_t>(std::stoi(item)));
    }
    return blocks;
}

// at() throws on a name that is not in the map, so a misspelt fault in a fixture fails the test.
T_DIR_Fehler fault_named(const std::string& name) {
    static const std::map<std::string, T_DIR_Fehler> names = {
        {"KEINER", T_DIR_Fehler::KEINER},
        {"EXTENT_FEHLT", T_DIR_Fehler::EXTENT_FEHLT},
        {"BLOCK_AUSSERHALB", T_DIR_Fehler::BLOCK_AUSSERHALB},
        {"BLOCK_DOPPELT", T_DIR_Fehler::BLOCK_DOPPELT},
        {"LUECKE", T_DIR_Fehler::LUECKE},
        {"RECORDS_ZU_GROSS", T_DIR_Fehler::RECORDS_ZU_GROSS},
    };
    return names.at(name);
}

// The parameter is the fixture file name.
class BrokenDirectory : public DriveTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BrokenDirectory, ExportGivesTheAssertedResult) {
    std::ifstream fixture(kFixtures / GetParam());
    ASSERT_TRUE(fixture) << GetParam();

    auto drive = blank_drive();
    // Fills blocks 4 to 2047 with their patterns and leaves blocks 0 to 3 as blank_drive made
    // them, so that exported contents can be traced back to their blocks.
    for (uint16_t b = 4; b < 2048; ++b) {
        std::copy_n(block_pattern(b).begin(), kBlockBytes, drive->IMG_FILE->Memory() + b * kBlockBytes);
    }
    // slot is the next directory entry position; "entry" writes there and "free" skips one,
    // leaving it as blank_drive made it.
    int32_t slot = 0;
    std::map<std::string, std::string> expected_host;
    std::vector<std::string> expected_list;
    std::vector<std::pair<size_t, T_DIR_Fehler>> expected_faults;
    for (std::string line; std::getline(fixture, line);) {
        std::istringstream in(line);
        std::string word;
        // Blank lines and lines starting with # are skipped.
        if (!(in >> word) || word.starts_with('#')) {
            continue;
        }
        if (word == "entry") {
            int user = 0, ex = 0, s2 = 0, rc = 0;
            in >> user;
            const std::string name = read_text(in);
            const std::string type = read_text(in);
            in >> ex >> s2 >> rc;
            const std::vector<uint16_t> blocks = read_blocks(in);
            // Rejects a fixture line that is malformed or has a name other than 8 characters, a
            // type other than 3, or more than 8 blocks.
            ASSERT_TRUE(in && name.size() == 8 && type.size() == 3 && blocks.size() <= 8) << line;
            TCpmDirEntry entry;
            entry.USER = static_cast<uint8_t>(user);
            std::copy_n(name.begin(), 8, entry.NAME);
            std::copy_n(type.begin(), 3, entry.TYPE);
            entry.SET_EXTENT(static_cast<uint8_t>(ex), static_cast<uint8_t>(s2), static_cast<uint8_t>(rc));
            for (uint32_t k = 0; k < blocks.size(); ++k) {
                entry.SET_BLOCK(k, blocks[k]);
            }
            put_entry(*drive, slot++, entry);
        } else if (word == "free") {
            ++slot;
        } else if (word == "host") {
            // A host file the drive was built from: the export may replace it.
            const std::string name = read_text(in);
            host_file(name, "host file " + name);
            // Only names in KNOWN_HOST_FILES may be replaced by the export.
            drive->KNOWN_HOST_FILES.insert(name);
            expected_host[name] = "host file " + name;
        } else if (word == "listed") {
            // Reads every quoted name to the end of the line, in the order the drive is expected
            // to list them.
            while (in >> std::ws && !in.eof()) {
                expected_list.push_back(read_text(in));
            }
        } else if (word == "fault") {
            size_t index = 0;
            std::string fault;
            in >> index >> fault;
            // The index refers to DIR_ENTRY_LIST, the export's grouping of files.
            expected_faults.emplace_back(index, fault_named(fault));
        } else if (word == "export") {
            const std::string name = read_text(in);
            int64_t records = 0;
            in >> records;
            std::string content;
            for (uint16_t block : read_blocks(in)) {
                // Each block gives at most 32 records: 40 records over blocks 7 and 8 take all of
                // block 7 and the first 8 records of block 8.
                const int64_t take = std::min<int64_t>(records, 32);
                content += block_pattern(block).substr(0, static_cast<size_t>(take * kRecordBytes));
                records -= take;
            }
            // Too few blocks for the record count would leave records over.
            ASSERT_EQ(records, 0) << line;
            // Replaces any "host" expectation for the same name with the exported content.
            expected_host[name] = content;
        } else {
            FAIL() << "unknown line: " << line;
        }
    }

    // The return value counts the files that were not written.
    const int32_t not_saved = drive->EXPORT_FILES_FROM_IMAGE();
    EXPECT_EQ(drive->CPM_DIR_LIST, expected_list);
    // Every file of user area 0 that is not written is counted: no host write fails here.
    const auto user_0_files = std::count_if(drive->DIR_ENTRY_LIST.begin(), drive->DIR_ENTRY_LIST.end(),
                                            [](const T_DIR_Set& set) { return set.USER == 0; });
    // Expects every user-0 file to be either listed or not saved.
    EXPECT_EQ(not_saved, user_0_files - static_cast<int32_t>(expected_list.size()));
    EXPECT_EQ(drive->NICHT_GESPEICHERT_LIST.size(), static_cast<size_t>(not_saved));
    for (const auto& [index, fault] : expected_faults) {
        ASSERT_LT(index, drive->DIR_ENTRY_LIST.size());
        EXPECT_EQ(static_cast<int>(drive->DIR_ENTRY_LIST[index].FEHLER), static_cast<int>(fault))
            << "file " << index << " " << drive->DIR_ENTRY_LIST[index].NAME;
    }
    // Host files that were not exported must still hold their "host file" text, and no other file
    // may appear.
    EXPECT_EQ(host_files(), expected_host);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BrokenDirectory,
                         ::testing::Values("interleaved.dir", "extent_missing.dir", "extent_doubled.dir",
                                           "entry_not_full.dir", "empty_word_first.dir", "block_outside.dir",
                                           "block_twice.dir", "record_count.dir", "names.dir",
                                           "users_adjacent.dir", "trailing_entries.dir", "cpm_names.dir"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Names each case after its file up to the first dot:
                             // "extent_missing.dir" becomes "extent_missing".
                             return info.param.substr(0, info.param.find('.'));
                         });

} // namespace
