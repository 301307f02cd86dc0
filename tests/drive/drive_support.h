// Helpers for the drive's tests: a board with a host folder, a drive object built on it, and
// access to the directory entries and blocks of its image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drive/gethix.h"
#include "drive/modul_image.h"
#include "link/modul_quarn.h"
#include "platform/board.h"
#include "support/system_under_test.h"
#include "terminal/modul_conout.h"

namespace drivetest {

constexpr int64_t kImageBytes = 8388608;
constexpr int64_t kBlockBytes = 4096;
constexpr int64_t kRecordBytes = 128;
constexpr int32_t kDataBlocks = 2044;

inline std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}
inline std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A host file's content of the given length with a pattern that differs from record to record.
inline std::string pattern_content(int64_t length, uint32_t seed = 1) {
    std::string content(static_cast<size_t>(length), '\0');
    for (int64_t i = 0; i < length; ++i) {
        content[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 128 * 13 + seed * 31) & 0xFF);
    }
    return content;
}

// The same padded with 0x1A to whole records, as the drive holds it.
inline std::string padded(std::string content) {
    while (content.size() % kRecordBytes != 0) {
        content.push_back('\x1A');
    }
    return content;
}

// A drive object with the 8 MB parameters and a fresh image of 0xE5, without the import.
inline std::unique_ptr<Tgethix> blank_drive() {
    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMG_FILE = std::make_unique<TMemoryStream>();
    drive->CREATE_IMG_FILE();
    return drive;
}

// The names of the host files that the import left out, as it listed them.
inline std::vector<std::string> left_out_names(const Tgethix& drive) {
    std::vector<std::string> names;
    for (const T_LEFT_OUT& file : drive.LEFT_OUT_LIST) {
        names.push_back(file.NAME);
    }
    return names;
}

inline TCpmDirEntry entry_at(const Tgethix& drive, int32_t n) {
    TCpmDirEntry entry;
    std::memcpy(&entry, drive.IMG_FILE->Memory() + 32 * n, sizeof entry);
    return entry;
}

inline void put_entry(Tgethix& drive, int32_t n, const TCpmDirEntry& entry) {
    std::memcpy(drive.IMG_FILE->Memory() + 32 * n, &entry, sizeof entry);
}

inline std::string image_text(const Tgethix& drive, int64_t position, int64_t count) {
    const uint8_t* start = drive.IMG_FILE->Memory() + position;
    return std::string(start, start + count);
}

// The used directory entries, in directory order.
inline std::vector<TCpmDirEntry> used_entries(const Tgethix& drive) {
    std::vector<TCpmDirEntry> entries;
    for (int32_t n = 0; n <= drive.DRM; ++n) {
        const TCpmDirEntry entry = entry_at(drive, n);
        if (!entry.is_free()) {
            entries.push_back(entry);
        }
    }
    return entries;
}

inline std::vector<uint16_t> blocks_of(const TCpmDirEntry& entry) {
    std::vector<uint16_t> blocks;
    for (uint32_t k = 0; k < TCpmDirEntry::kWords; ++k) {
        if (entry.BLOCK(k) != 0) {
            blocks.push_back(entry.BLOCK(k));
        }
    }
    return blocks;
}

// The data of a file read straight from its entries' blocks (whole records).
inline std::string file_data(const Tgethix& drive, const std::vector<TCpmDirEntry>& entries) {
    std::string data;
    int64_t remaining = entries.empty() ? 0 : entries.back().FILE_RECORDS();
    for (const TCpmDirEntry& entry : entries) {
        for (uint16_t block : blocks_of(entry)) {
            const int64_t records = std::min<int64_t>(remaining, 32);
            data += image_text(drive, block * kBlockBytes, records * kRecordBytes);
            remaining -= records;
        }
    }
    return data;
}

// Where the next file goes when files are written one after another.
struct Slot {
    int32_t entry = 0;
    uint16_t block = 4;
};

// Writes a file into the image as CP/M leaves it when it writes a file from start to end:
// its entries from slot.entry on, its blocks from slot.block on, the content padded with 0x1A
// to whole records. Returns the slot after it.
inline Slot cpm_write(Tgethix& drive, Slot slot, uint8_t user, const std::string& name8,
                      const std::string& type3, const std::string& content) {
    const std::string data = padded(content);
    const int64_t records = static_cast<int64_t>(data.size()) / kRecordBytes;
    int64_t written = 0;
    do {
        TCpmDirEntry entry;
        entry.USER = user;
        std::copy_n(name8.begin(), 8, entry.NAME);
        std::copy_n(type3.begin(), 3, entry.TYPE);
        for (uint32_t k = 0; k < TCpmDirEntry::kWords && written < records; ++k) {
            const int64_t take = std::min<int64_t>(32, records - written);
            std::memcpy(drive.IMG_FILE->Memory() + slot.block * kBlockBytes,
                        data.data() + written * kRecordBytes, static_cast<size_t>(take * kRecordBytes));
            entry.SET_BLOCK(k, slot.block++);
            written += take;
        }
        const int64_t extent = written == 0 ? 0 : (written - 1) / 128;
        entry.SET_EXTENT(static_cast<uint8_t>(extent % 32), static_cast<uint8_t>(extent / 32),
                         static_cast<uint8_t>(written - 128 * extent));
        put_entry(drive, slot.entry++, entry);
    } while (written < records);
    return slot;
}

// A fresh test board with C:\DRIVE and the start-up log window open; the board puts the
// system's globals back when it goes. With log_to_stderr the board echoes the log on stderr,
// as the program's board does.
class DriveTest : public ::testing::Test {
  protected:
    explicit DriveTest(bool with_drive_folder = true, bool log_pins = false, bool log_to_stderr = false)
        : test_board_(options(with_drive_folder, log_pins, log_to_stderr)) {
        GRAPHICS_CREATE();
    }

    static test::TestBoardOptions options(bool with_drive_folder, bool log_pins, bool log_to_stderr) {
        test::TestBoardOptions o = test::default_options();
        o.with_font = false;
        o.with_drive_folder = with_drive_folder;
        o.board.log_pins = log_pins;
        o.board.log_to_stderr = log_to_stderr;
        return o;
    }

    platform::Board& board() { return test_board_.board(); }
    std::filesystem::path host_dir() const { return test_board_.sd() / "DRIVE"; }
    void host_file(const std::string& name, const std::string& content) {
        test::write_file(host_dir() / name, content);
    }
    std::string host_content(const std::string& name) const { return test::read_file(host_dir() / name); }

    // The host folder's entries: name -> content ("<dir>" for a subdirectory).
    std::map<std::string, std::string> host_files() const {
        std::map<std::string, std::string> files;
        for (const auto& item : std::filesystem::directory_iterator(host_dir())) {
            const std::string name = item.path().filename().string();
            files[name] = item.is_directory() ? "<dir>" : test::read_file(item.path());
        }
        return files;
    }

    // The drive as start-up builds it: parameters loaded, host folder imported.
    std::unique_ptr<Tgethix> imported_drive() {
        auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
        drive->LOAD_DPB_FORMATE_8MB();
        drive->IMPORT_FILES_TO_IMAGE();
        return drive;
    }

    // The start-up log lines drawn so far.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        for (const platform::DrawnText& text : board().drawn_texts()) {
            lines.push_back(text.text);
        }
        return lines;
    }

    test::SystemUnderTest test_board_;
};

} // namespace drivetest
