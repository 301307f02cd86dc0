// Faults of the SD card, searched for systematically: the export with the card filling up after
// every possible number of bytes and with each single read, create or write failing; the whole
// start-up with host files that cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drive/gethix.h"
#include "platform/board.h"
#include "platform/link_peer.h"
#include "support/system_under_test.h"
#include "support/test_board.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBlockBytes = 4096;
constexpr int64_t kRecordBytes = 128;

std::string repeated(char c, size_t count) {
    return std::string(count, c);
}

// The host folder's files (name -> content), folders as "<dir>".
std::map<std::string, std::string> host_files(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[entry.path().filename().string()] =
            entry.is_directory() ? std::string("<dir>") : test::read_file(entry.path());
    }
    return files;
}

// ---------------------------------------------------------------------------------------------
// The export on a card that fails

// A drive whose directory lists four changed files, one unchanged and one new; the host folder
// holds the old contents.
class ExportOnFailingCard : public ::testing::Test {
  protected:
    struct File {
        std::string name;
        std::string old_content; // empty: no host file before the export
        std::string new_content; // what the drive holds, whole records
        bool is_new() const { return old_content.empty(); }
    };

    ExportOnFailingCard() : board_(options()) {
        files_ = {
            {"A.TXT", repeated('a', 128), repeated('A', 128)},
            {"B.DAT", repeated('b', 300), repeated('B', 384)},
            {"C", repeated('c', 256), repeated('C', 256)},
            {"SAME.TXT", repeated('s', 128), repeated('s', 128)},
            {"BIG.BIN", repeated('g', 4096), repeated('G', 8192)},
            {"NEW.TXT", "", repeated('N', 256)},
        };
        drive_ = std::make_unique<Tgethix>("C:\\DRIVE");
        drive_->LOAD_DPB_FORMATE_8MB();
        drive_->IMG_FILE = std::make_unique<TMemoryStream>();
        drive_->CREATE_IMG_FILE();
        uint16_t block = 4;
        for (size_t n = 0; n < files_.size(); ++n) {
            const File& file = files_[n];
            TCpmDirEntry entry;
            std::string name;
            std::string type;
            Tgethix::FORMAT_CPM_FILE_NAME(name, type, file.name);
            entry.USER = 0;
            std::memcpy(entry.NAME, name.data(), 8);
            std::memcpy(entry.TYPE, type.data(), 3);
            const auto records = static_cast<uint8_t>(file.new_content.size() / kRecordBytes);
            entry.SET_EXTENT(0, 0, records);
            for (size_t done = 0, k = 0; done < file.new_content.size(); done += kBlockBytes, ++k) {
                entry.SET_BLOCK(static_cast<uint32_t>(k), block);
                const size_t part = std::min<size_t>(kBlockBytes, file.new_content.size() - done);
                std::memcpy(drive_->IMG_FILE->Memory() + block * kBlockBytes, file.new_content.data() + done,
                            part);
                ++block;
            }
            std::memcpy(drive_->IMG_FILE->Memory() + 32 * n, &entry, sizeof entry);
        }
        test::write_file(board_.sd() / "OUTSIDE.TXT", "outside");
        put_old_contents();
        // The host files the drive was built from, which the export may replace.
        for (const File& file : files_) {
            if (!file.is_new()) {
                drive_->KNOWN_HOST_FILES.insert(file.name);
            }
        }
    }

    static test::TestBoardOptions options() {
        test::TestBoardOptions options = test::default_options();
        options.with_font = false;
        options.with_drive_folder = true;
        return options;
    }

    void put_old_contents() {
        std::filesystem::remove_all(board_.sd() / "DRIVE");
        std::filesystem::create_directories(board_.sd() / "DRIVE");
        for (const File& file : files_) {
            if (!file.is_new()) {
                test::write_file(board_.sd() / "DRIVE" / file.name, file.old_content);
            }
        }
    }

    // Every host file holds its old or its new content whole, nothing else is in the folder,
    // and the file outside it is untouched. Returns how many files hold their new content.
    size_t expect_whole_files(const std::string& fault) {
        size_t written = 0;
        auto found = host_files(board_.sd() / "DRIVE");
        for (const File& file : files_) {
            const auto host = found.find(file.name);
            if (host == found.end()) {
                EXPECT_TRUE(file.is_new()) << file.name << " lost, " << fault;
                continue;
            }
            const bool old_whole = host->second == file.old_content && !file.is_new();
            const bool new_whole = host->second == file.new_content;
            EXPECT_TRUE(old_whole || new_whole) << file.name << " is neither old nor new, " << fault;
            written += new_whole && !old_whole ? 1 : 0;
            found.erase(host);
        }
        EXPECT_TRUE(found.empty()) << found.begin()->first << " left in the folder, " << fault;
        EXPECT_EQ(test::read_file(board_.sd() / "OUTSIDE.TXT"), "outside") << fault;
        return written;
    }

    // The files whose host file the export has to write: new or changed.
    size_t files_to_write() const {
        return static_cast<size_t>(std::count_if(files_.begin(), files_.end(), [](const File& file) {
            return file.old_content != file.new_content;
        }));
    }

    // Exports under the given fault, checks the files, and puts the old contents back. Every
    // file that should have been written and was not is counted as not saved; so, at most, is
    // the one unchanged file whose comparison could not read its host file.
    size_t export_under(const platform::FileFaults& faults, const std::string& fault) {
        board_.board().set_file_faults(faults);
        const int32_t not_saved = drive_->EXPORT_FILES_FROM_IMAGE();
        board_.board().clear_file_faults();
        const size_t written = expect_whole_files(fault);
        const size_t missing = files_to_write() - written;
        EXPECT_GE(not_saved, static_cast<int32_t>(missing)) << "a failure reported as saved, " << fault;
        EXPECT_LE(not_saved, static_cast<int32_t>(missing) + 1) << fault;
        EXPECT_EQ(drive_->NICHT_GESPEICHERT_LIST.size(), static_cast<size_t>(not_saved)) << fault;
        put_old_contents();
        return written;
    }

    ~ExportOnFailingCard() override { board_.shut_down(); }

    test::TestBoard board_;
    std::vector<File> files_;
    std::unique_ptr<Tgethix> drive_;
};

// The room left on the card: every number of bytes up to the first files, and beyond them
// every 97th and the numbers around the end of each file in the export's order.
std::set<size_t> rooms_to_try(const std::vector<size_t>& sizes_in_order) {
    std::set<size_t> rooms;
    size_t total = 0;
    for (size_t size : sizes_in_order) {
        total += size;
        rooms.insert({total - 1, total, total + 1});
    }
    for (size_t room = 0; room <= total; room += room < 1100 ? 1 : 97) {
        rooms.insert(room);
    }
    return rooms;
}

TEST_F(ExportOnFailingCard, CardFullAfterAnyNumberOfBytesKeepsEveryHostFileWhole) {
    std::vector<size_t> sizes;
    for (const File& file : files_) {
        if (file.old_content != file.new_content) {
            sizes.push_back(file.new_content.size());
        }
    }
    size_t written_before = 0;
    for (size_t room : rooms_to_try(sizes)) {
        platform::FileFaults faults;
        faults.card_full_after_bytes = room;
        const size_t written = export_under(faults, "card full after " + std::to_string(room) + " bytes");
        EXPECT_GE(written, written_before) << "more room wrote fewer files, room " << room;
        written_before = written;
        if (HasFailure()) {
            break; // one room that fails shows the fault; the rest would repeat it
        }
    }
    EXPECT_EQ(written_before, sizes.size()) << "with room for all, every changed file is written";
}

TEST_F(ExportOnFailingCard, EachFailingReadCreateOrWriteKeepsEveryHostFileWhole) {
    for (uint64_t n = 1; n <= files_.size() + 1; ++n) {
        platform::FileFaults read;
        read.fail_nth_read = n;
        platform::FileFaults create;
        create.fail_nth_create = n;
        platform::FileFaults write;
        write.fail_nth_write = n;
        // A single failure costs at most the one file it hits.
        EXPECT_GE(export_under(read, "read " + std::to_string(n) + " fails"), files_.size() - 2);
        EXPECT_GE(export_under(create, "create " + std::to_string(n) + " fails"), files_.size() - 2);
        EXPECT_GE(export_under(write, "write " + std::to_string(n) + " fails"), files_.size() - 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up with host files that cannot be read

// The whole system on a board whose host folder holds two ordinary files, a link to nothing and
// a pipe (the last two can never be read), started by its entry point.
class SystemWithUnreadableFiles {
  public:
    explicit SystemWithUnreadableFiles(uint64_t failing_read) : board_(options()) {
        const auto drive = board_.sd() / "DRIVE";
        test::write_file(drive / "GOOD1.TXT", repeated('1', 200));
        test::write_file(drive / "GOOD2.COM", repeated('2', 128));
        std::filesystem::create_symlink("missing-target", drive / "LINK.TXT");
        ::mkfifo((drive / "PIPE.DAT").c_str(), 0600);
        platform::FileFaults faults;
        faults.fail_nth_read = failing_read;
        board().set_file_faults(faults);
        board().run_main([] { Vantrel::main(); });
    }
    ~SystemWithUnreadableFiles() {
        board_.shut_down();
        test::reset_system_globals();
    }

    platform::Board& board() { return board_.board(); }
    platform::LinkPeer& peer() { return peer_; }

    // The 8.3 names of the used directory entries among the first 16, read over the link.
    std::vector<std::string> directory_names() {
        std::vector<std::string> names;
        for (uint8_t sector = 0; sector < 4; ++sector) {
            peer_.select(sector, 0);
            const auto data = peer_.read_sector();
            for (size_t e = 0; e < 4; ++e) {
                if (data[32 * e] != 0xE5) {
                    names.emplace_back(reinterpret_cast<const char*>(data.data() + 32 * e + 1), 11);
                }
            }
        }
        return names;
    }

    // The names that the start-up log shows as left out because they could not be read.
    std::vector<std::string> unreadable_in_log() {
        const std::string prefix = "Datei nicht importiert (nicht lesbar): ";
        std::vector<std::string> names;
        for (const auto& line : board().drawn_texts()) {
            if (line.text.starts_with(prefix)) {
                names.push_back(line.text.substr(prefix.size()));
            }
        }
        return names;
    }

  private:
    static test::TestBoardOptions options() {
        test::TestBoardOptions options = test::default_options();
        options.with_drive_folder = true;
        return options;
    }

    test::TestBoard board_;
    platform::LinkPeer peer_{board_.board().pins(), 10000ms};
};

TEST(StartWithUnreadableFiles, TheSystemStartsWithTheRestWhicheverReadFails) {
    // The reads come in the folder's order: GOOD1.TXT, GOOD2.COM, LINK.TXT, PIPE.DAT; a failure
    // injected on one of the last two changes nothing. 0: no failure injected.
    struct Case {
        uint64_t failing_read;
        std::vector<std::string> imported;
        std::vector<std::string> unreadable;
    };
    const std::vector<Case> cases = {
        {0, {"GOOD1   TXT", "GOOD2   COM"}, {"LINK.TXT", "PIPE.DAT"}},
        {1, {"GOOD2   COM"}, {"GOOD1.TXT", "LINK.TXT", "PIPE.DAT"}},
        {2, {"GOOD1   TXT"}, {"GOOD2.COM", "LINK.TXT", "PIPE.DAT"}},
        {3, {"GOOD1   TXT", "GOOD2   COM"}, {"LINK.TXT", "PIPE.DAT"}},
        {4, {"GOOD1   TXT", "GOOD2   COM"}, {"LINK.TXT", "PIPE.DAT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.failing_read) + " fails");
        SystemWithUnreadableFiles system(c.failing_read);
        ASSERT_EQ(system.peer().who_am_i(), 200);
        EXPECT_EQ(system.directory_names(), c.imported);
        EXPECT_EQ(system.unreadable_in_log(), c.unreadable);
        EXPECT_EQ(system.peer().console_status(), 0x00);
        EXPECT_EQ(system.peer().who_am_i(), 200);
        EXPECT_FALSE(system.board().main_failure().has_value()) << system.board().main_failure().value_or("");
    }
}

} // namespace
