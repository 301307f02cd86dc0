// F2 on a nearly full card: a small tmpfs mounted on the C: folder, as root. A batch of saves
// needs no more room than saving its files one at a time would: every file whose new copy fits
// beside the old files is saved, and only a file that does not fit on its own is named as not
// saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "drive/drive_support.h"

using namespace drivetest;
namespace fs = std::filesystem;

namespace {

// A card of the given size (a tmpfs) mounted on an empty folder for one test, unmounted when it
// goes. Mounting needs root; missing() says so for anyone else, and the test skips with it.
class TmpfsCard {
  public:
    TmpfsCard(const fs::path& mount_point, const std::string& size) : mount_point_(mount_point) {
        if (::geteuid() != 0) {
            missing_ = "mounting a card needs root";
            return;
        }
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            failure_ = "mounting a tmpfs of " + size + " failed: " + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~TmpfsCard() {
        if (mounted_) {
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        }
    }
    TmpfsCard(const TmpfsCard&) = delete;
    TmpfsCard& operator=(const TmpfsCard&) = delete;

    const std::string& missing() const { return missing_; }
    const std::string& failure() const { return failure_; }
    // The bytes the card has free, and the size of its blocks.
    uint64_t free_bytes() const {
        struct statvfs info {};
        return ::statvfs(mount_point_.c_str(), &info) == 0 ? uint64_t{info.f_bavail} * info.f_frsize : 0;
    }
    uint64_t block_bytes() const {
        struct statvfs info {};
        return ::statvfs(mount_point_.c_str(), &info) == 0 ? info.f_frsize : 1;
    }

  private:
    fs::path mount_point_;
    std::string missing_;
    std::string failure_;
    bool mounted_ = false;
};

struct RoomCase {
    const char* title;
    const char* card_size;
    std::vector<std::pair<std::string, int64_t>> files; // the host files of DRIVE: name, length
    std::vector<std::string> not_saved;                 // in the export's order
};
// Names the case in test listings.
inline void PrintTo(const RoomCase& c, std::ostream* out) {
    *out << c.title;
}

class NearlyFullCard : public ::testing::TestWithParam<RoomCase> {
  protected:
    NearlyFullCard() : board_(options()), card_(board_.sd(), GetParam().card_size) {}

    static test::TestBoardOptions options() {
        auto options = test::default_options();
        options.with_font = false;
        options.board.flush_to_card = true; // the card's own flushes, as the program makes them
        return options;
    }

    void SetUp() override {
        if (!card_.missing().empty()) {
            GTEST_SKIP() << card_.missing();
        }
        ASSERT_EQ(card_.failure(), "");
        GRAPHICS_CREATE();
    }

    // The room a file of that many bytes takes on the card.
    uint64_t room_for(size_t bytes) const {
        const uint64_t block = card_.block_bytes();
        return (bytes + block - 1) / block * block;
    }

    test::SystemUnderTest board_;
    TmpfsCard card_; // goes before the board, which then removes the empty mount point
};

// Every file of the host folder has a length that is no multiple of 128, so the first F2
// rewrites each of them. The card has no room for all the new copies beside the old files.
TEST_P(NearlyFullCard, F2SavesEveryFileThatFitsBesideTheOldFilesAndNamesOnlyTheOneThatDoesNot) {
    const RoomCase& c = GetParam();
    const fs::path drive = board_.sd() / "DRIVE";
    std::map<std::string, std::string> contents;
    uint32_t seed = 1;
    for (const auto& [name, length] : c.files) {
        contents[name] = pattern_content(length, seed++);
        test::write_file(drive / name, contents[name]);
    }
    // What the case stands on: each file to be saved fits on the card on its own, the one named
    // does not, and the new copies of all of them do not fit at once.
    const uint64_t free = card_.free_bytes();
    uint64_t all = 0;
    for (const auto& [name, content] : contents) {
        const bool named = std::find(c.not_saved.begin(), c.not_saved.end(), name) != c.not_saved.end();
        ASSERT_EQ(room_for(padded(content).size()) <= free, !named) << name << ", " << free << " bytes free";
        all += room_for(padded(content).size());
    }
    ASSERT_GT(all, free);

    mod_image = std::make_unique<Tmod_image>(); // the import at start
    ::testing::internal::CaptureStderr();
    const int32_t not_saved = mod_image->SAVE_FILES(); // F2
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(not_saved, static_cast<int32_t>(c.not_saved.size())) << stderr_text;
    std::string named;
    for (const std::string& name : c.not_saved) {
        named += "Save Files: " + name + " not saved: cannot write C:\\DRIVE\\" + name +
                 ": No space left on device\n";
    }
    EXPECT_EQ(stderr_text, named);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(drive)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected_names;
    for (const auto& [name, content] : contents) {
        expected_names.push_back(name);
        const bool kept = std::find(c.not_saved.begin(), c.not_saved.end(), name) != c.not_saved.end();
        EXPECT_TRUE(test::read_file(drive / name) == (kept ? content : padded(content)))
            << name << (kept ? " is not kept as it was" : " is not saved with the drive's content");
    }
    EXPECT_EQ(names, expected_names); // no temporary file left behind
}

constexpr int64_t kTwoAndAHalfMb = 2'500'001;

INSTANTIATE_TEST_SUITE_P(
    SmallCards, NearlyFullCard,
    ::testing::Values(
        // 12 MiB: three files of 2.5 MB leave 4.8 MiB, room for one or two new copies, not for
        // three.
        RoomCase{"ThreeFilesThatFitOneAtATime",
                 "12m",
                 {{"A.BIN", kTwoAndAHalfMb}, {"B.BIN", kTwoAndAHalfMb}, {"C.BIN", kTwoAndAHalfMb}},
                 {}},
        // 2.6 MiB free: room for a new A.BIN or C.BIN, not for B.BIN's 3 MB.
        RoomCase{"OneFileTooBigForTheCardOnItsOwn",
                 "10480k",
                 {{"A.BIN", kTwoAndAHalfMb}, {"B.BIN", 3'000'001}, {"C.BIN", kTwoAndAHalfMb}},
                 {"B.BIN"}}),
    [](const auto& info) { return std::string(info.param.title); });

} // namespace
