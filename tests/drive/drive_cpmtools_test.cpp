// The drive's format checked against an independent implementation of the CP/M file system,
// Debian's cpmtools, with the diskdef in tests/fixtures/drive/diskdefs. The image travels over
// the link in both directions, sector by sector, as the CP/M computer would move it: the
// sectors that hold something go over the link, and the blank rest is checked in the drive's
// memory, which the link serves byte for byte (so the tests stay short on a busy machine).
//
// cpmtools 2.23 with libdsk probes an image's geometry as a boot sector unless told the driver;
// "-T raw,pcw180" makes the diskdef's geometry apply. mkfs.cpm takes no -T, so it runs on an
// image already filled with 0xE5 to its full size. cpmtools keeps the byte count of a file's
// last record in byte 13 (S1), which CP/M 2.2 and the export ignore: contents compare as whole
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drive/drive_support.h"
#include "platform/link_peer.h"

using namespace drivetest;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kDiskdefDir = std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/fixtures/drive";
const std::string kFormat = "-f vantrel-8mb";
const std::string kDriver = "-T raw,pcw180";

struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs a command in the folder that holds the diskdefs, with its standard error joined to its
// output.
ToolRun run(const std::string& command) {
    const std::string line = "cd '" + kDiskdefDir.string() + "' && " + command + " 2>&1";
    ToolRun result;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        result.output.append(buffer.data(), n);
    }
    result.status = ::pclose(pipe);
    return result;
}

bool cpmtools_present() {
    for (const char* tool : {"cpmls", "cpmcp", "cpmrm", "mkfs.cpm", "fsck.cpm"}) {
        if (run(std::string("command -v ") + tool).status != 0) {
            return false;
        }
    }
    return true;
}

// The names cpmls lists in one user area.
std::set<std::string> cpmls_names(const std::filesystem::path& image, int user) {
    const ToolRun listing = run("cpmls " + kFormat + " " + kDriver + " '" + image.string() + "'");
    EXPECT_EQ(listing.status, 0) << listing.output;
    std::set<std::string> names;
    std::istringstream lines(listing.output);
    bool in_user = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(':')) {
            in_user = line == std::to_string(user) + ":";
        } else if (in_user && !line.empty()) {
            names.insert(UPPER_TEXT(line));
        }
    }
    return names;
}

// A file's content as cpmcp gives it.
std::string cpmcp_out(const std::filesystem::path& image, int user, const std::string& name,
                      const std::filesystem::path& scratch) {
    const std::filesystem::path out = scratch / "cpmcp.out";
    std::filesystem::remove(out);
    const ToolRun copy = run("cpmcp " + kFormat + " " + kDriver + " '" + image.string() + "' " +
                             std::to_string(user) + ":" + name + " '" + out.string() + "'");
    EXPECT_EQ(copy.status, 0) << copy.output;
    return test::read_file(out);
}

int64_t whole_records(int64_t bytes) {
    return (bytes + 127) / 128 * 128;
}

// The CP/M computer's side: the Pi serves commands on the board's main thread.
class CpmTools : public DriveTest {
  protected:
    CpmTools() : scratch_(test::make_temp_dir("vantrel-cpmtools")) {}
    ~CpmTools() override {
        test_board_.shut_down();
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    void SetUp() override {
        if (!cpmtools_present()) {
            GTEST_SKIP() << "cpmtools (cpmls, cpmcp, cpmrm, mkfs.cpm, fsck.cpm) is not installed";
        }
    }

    void start_system() {
        mod_image = std::make_unique<Tmod_image>();
        mod_quarn = std::make_unique<Tmod_quarn>();
        peer_ = std::make_unique<platform::LinkPeer>(board().pins(), 5000ms);
        board().run_main([] {
            for (;;) {
                mod_quarn->QUARN_SERVER_ABFRAGE();
            }
        });
    }

    std::filesystem::path scratch_;
    // Reads one block over the link, as the computer reads it: 32 sectors of 128 bytes.
    std::string read_block_over_link(int64_t block) {
        constexpr int64_t kSectorsPerTrack = 128;
        constexpr int64_t kSectorsPerBlock = kBlockBytes / kRecordBytes;
        std::string data;
        data.reserve(static_cast<size_t>(kBlockBytes));
        for (int64_t s = block * kSectorsPerBlock; s < (block + 1) * kSectorsPerBlock; ++s) {
            peer_->select(static_cast<uint8_t>(s % kSectorsPerTrack),
                          static_cast<uint16_t>(s / kSectorsPerTrack));
            const std::array<uint8_t, 128> sector = peer_->read_sector();
            data.append(sector.begin(), sector.end());
        }
        return data;
    }

    // The drive as the computer reads it: the directory's blocks and every block that a used
    // directory entry names come over the link; every other block must be blank in the drive's
    // memory, which the link serves as it stands.
    std::string read_drive_over_link() {
        constexpr int64_t kDirectoryBlocks = 4;
        constexpr int64_t kBlocks = kImageBytes / kBlockBytes;
        std::string directory;
        for (int64_t block = 0; block < kDirectoryBlocks; ++block) {
            directory += read_block_over_link(block);
        }
        std::set<int64_t> used_blocks;
        for (size_t entry = 0; entry < directory.size(); entry += 32) {
            if (static_cast<uint8_t>(directory[entry]) == 0xE5) {
                continue;
            }
            for (size_t word = 16; word < 32; word += 2) {
                const int64_t block = static_cast<uint8_t>(directory[entry + word]) |
                                      (static_cast<uint8_t>(directory[entry + word + 1]) << 8);
                if (block != 0) {
                    EXPECT_TRUE(block >= kDirectoryBlocks && block < kBlocks) << "entry " << entry / 32;
                    used_blocks.insert(block);
                }
            }
        }
        const uint8_t* memory = GETHIX_DRIVE->IMG_FILE->Memory();
        std::string image(reinterpret_cast<const char*>(memory), static_cast<size_t>(kImageBytes));
        image.replace(0, directory.size(), directory);
        for (int64_t block = kDirectoryBlocks; block < kBlocks; ++block) {
            const auto at = static_cast<size_t>(block * kBlockBytes);
            if (used_blocks.contains(block)) {
                image.replace(at, static_cast<size_t>(kBlockBytes), read_block_over_link(block));
            } else {
                EXPECT_TRUE(std::all_of(image.begin() + static_cast<ptrdiff_t>(at),
                                        image.begin() + static_cast<ptrdiff_t>(at + kBlockBytes),
                                        [](char b) { return static_cast<uint8_t>(b) == 0xE5; }))
                    << "block " << block << " is named by no entry but not blank";
            }
        }
        EXPECT_EQ(image.compare(0, std::string::npos, reinterpret_cast<const char*>(memory),
                                static_cast<size_t>(kImageBytes)),
                  0)
            << "the link served other bytes than the drive holds";
        return image;
    }

    std::unique_ptr<platform::LinkPeer> peer_;
};

TEST_F(CpmTools, ImportedDriveReadOverTheLinkIsSoundForCpmtools) {
    const std::map<std::string, std::string> files = {
        {"hello.txt", "Hello, CP/M!\r\n"},
        {"README", pattern_content(100, 1)},
        {"big.bin", pattern_content(40000, 2)},
        {"EMPTY.DAT", ""},
        {"verylongname.c", "int main(void) { return 0; }\n"},
        {"R5000.BIN", pattern_content(640000, 3)},
        {"copy.com", pattern_content(4096, 4)},
    };
    for (const auto& [name, content] : files) {
        host_file(name, content);
    }
    start_system();

    const std::string image = read_drive_over_link();
    const std::filesystem::path image_path = scratch_ / "imported.img";
    test::write_file(image_path, image);

    const ToolRun check = run("fsck.cpm " + kFormat + " " + kDriver + " -n '" + image_path.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("Error"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("Warning"), std::string::npos) << check.output;

    const std::map<std::string, std::string> cpm_names = {
        {"HELLO.TXT", "hello.txt"},       {"README", "README"},
        {"BIG.BIN", "big.bin"},           {"EMPTY.DAT", "EMPTY.DAT"},
        {"VERYLONG.C", "verylongname.c"}, {"R5000.BIN", "R5000.BIN"},
        {"COPY.COM", "copy.com"},
    };
    std::set<std::string> expected_names;
    for (const auto& [cpm_name, host_name] : cpm_names) {
        expected_names.insert(cpm_name);
    }
    EXPECT_EQ(cpmls_names(image_path, 0), expected_names);
    for (const auto& [cpm_name, host_name] : cpm_names) {
        EXPECT_EQ(cpmcp_out(image_path, 0, cpm_name, scratch_), padded(files.at(host_name))) << cpm_name;
    }
}

TEST_F(CpmTools, DriveWrittenByCpmtoolsIsExportedAsCpmlsListsIt) {
    // An image made by mkfs.cpm and cpmcp: a file erased and a larger one written after it,
    // so that its entries and blocks stand apart, and a file in user area 3.
    const std::filesystem::path image_path = scratch_ / "cpmtools.img";
    test::write_file(image_path, std::string(static_cast<size_t>(kImageBytes), '\xE5'));
    const ToolRun mkfs = run("mkfs.cpm " + kFormat + " '" + image_path.string() + "'");
    ASSERT_EQ(mkfs.status, 0) << mkfs.output;
    const std::map<std::string, std::string> sources = {
        {"small.txt", "small file\r\n"},     {"keep.bin", pattern_content(70000, 5)},
        {"user3.txt", "user three\r\n"},     {"large.bin", pattern_content(300000, 6)},
        {"notype", pattern_content(300, 7)},
    };
    for (const auto& [name, content] : sources) {
        test::write_file(scratch_ / name, content);
    }
    const auto cp = [&](const std::string& source, const std::string& target) {
        const ToolRun copy = run("cpmcp " + kFormat + " " + kDriver + " '" + image_path.string() + "' '" +
                                 (scratch_ / source).string() + "' " + target);
        ASSERT_EQ(copy.status, 0) << copy.output;
    };
    cp("small.txt", "0:small.txt");
    cp("keep.bin", "0:keep.bin");
    cp("user3.txt", "3:user3.txt");
    const ToolRun erase =
        run("cpmrm " + kFormat + " " + kDriver + " '" + image_path.string() + "' 0:small.txt");
    ASSERT_EQ(erase.status, 0) << erase.output;
    cp("large.bin", "0:large.bin");
    cp("notype", "0:notype");
    const std::string image = test::read_file(image_path);
    ASSERT_EQ(static_cast<int64_t>(image.size()), kImageBytes);

    // The computer writes the drive over the link: every sector that is not blank (the drive
    // it writes to starts empty), then F2 exports it.
    start_system();
    int sectors_written = 0;
    for (uint16_t track = 0; track < 512; ++track) {
        for (uint8_t sector = 0; sector < 128; ++sector) {
            std::array<uint8_t, 128> data{};
            std::memcpy(data.data(), image.data() + (int64_t{track} * 128 + sector) * 128, 128);
            if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xE5; })) {
                continue;
            }
            peer_->select(sector, track);
            peer_->write_sector(data);
            ++sectors_written;
        }
    }
    EXPECT_EQ(peer_->who_am_i(), 200); // the Pi is done with the last sector
    EXPECT_GT(sectors_written, 3000);
    EXPECT_EQ(GETHIX_DRIVE->IMG_FILE->Size(), kImageBytes);
    EXPECT_EQ(std::memcmp(GETHIX_DRIVE->IMG_FILE->Memory(), image.data(), image.size()), 0);
    board().inject_extended_key(60); // F2
    EXPECT_EQ(peer_->console_input(), 3);

    const std::set<std::string> listed = cpmls_names(image_path, 0);
    EXPECT_EQ(listed, (std::set<std::string>{"KEEP.BIN", "LARGE.BIN", "NOTYPE"}));
    std::set<std::string> exported;
    for (const auto& [name, content] : host_files()) {
        exported.insert(name);
    }
    EXPECT_EQ(exported, listed);
    for (const std::string& name : listed) {
        const std::string expected = cpmcp_out(image_path, 0, name, scratch_);
        const std::string content = host_content(name);
        EXPECT_EQ(static_cast<int64_t>(content.size()), whole_records(static_cast<int64_t>(expected.size())))
            << name;
        EXPECT_EQ(content.substr(0, expected.size()), expected) << name;
    }
}

} // namespace
