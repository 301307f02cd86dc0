// The folder index on its own, beside the folder itself: swaps of two names, and a flood of
// notices while a folder is listed.
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/folder_index.h"
#include "support/test_board.h"

namespace fs = std::filesystem;

namespace {

// renameat2 with RENAME_EXCHANGE: the two names trade their entries in one step. False when
// the file system cannot do it.
bool swap_names(const fs::path& a, const fs::path& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// What a fresh listing of folder answers for component: the exact name, else the first in
// byte order that matches without regard to ASCII case.
std::optional<std::string> listed_match(const fs::path& folder, const std::string& component) {
    std::optional<std::string> match;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == component) {
            return name;
        }
        if (platform::folded(name) == platform::folded(component) && (!match || name < *match)) {
            match = name;
        }
    }
    return match;
}

class FolderIndex : public ::testing::Test {
  protected:
    FolderIndex() : folder_(test::make_temp_dir("vantrel-index")) {}
    ~FolderIndex() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The index's answer for component in folder.
    static platform::FolderMatch look(platform::FolderIndexes& indexes, const fs::path& folder,
                                      const std::string& component) {
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << folder;
        struct stat info {};
        EXPECT_EQ(::fstat(fd, &info), 0);
        platform::FolderMatch match;
        {
            platform::FolderIndexes::Lookup lookup(indexes);
            match = lookup.find(fd, info, component);
        }
        ::close(fd);
        return match;
    }

    // Every name in every case beside what the folder itself says.
    static void expect_as_listed(platform::FolderIndexes& indexes, const fs::path& folder,
                                 const std::vector<std::string>& names, const std::string& when) {
        for (const std::string& name : names) {
            std::string upper = name;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            for (const std::string& asked : {name, upper, platform::folded(name)}) {
                const platform::FolderMatch match = look(indexes, folder, asked);
                EXPECT_TRUE(match.listed) << when << ": " << asked;
                EXPECT_EQ(match.entry, listed_match(folder, asked)) << when << ": " << asked;
            }
        }
    }

    fs::path folder_;
};

TEST_F(FolderIndex, ASwapOfTwoNamesKeepsBoth) {
    platform::FolderIndexes indexes;
    test::write_file(folder_ / "one.txt", "1");
    test::write_file(folder_ / "Two.txt", "2");
    fs::create_directories(folder_ / "Dir1");
    fs::create_directories(folder_ / "dir2");
    test::write_file(folder_ / "readme", "r");
    test::write_file(folder_ / "README", "R");
    const std::vector<std::string> names = {"one.txt", "Two.txt", "Dir1", "dir2", "readme", "README"};
    expect_as_listed(indexes, folder_, names, "indexed");
    struct Swap {
        const char* a;
        const char* b;
    };
    const Swap swaps[] = {
        {"one.txt", "Two.txt"}, {"Dir1", "dir2"}, {"one.txt", "Dir1"}, {"readme", "README"}};
    for (const Swap& swap : swaps) {
        if (!swap_names(folder_ / swap.a, folder_ / swap.b)) {
            GTEST_SKIP() << "the file system of " << folder_ << " cannot swap two names";
        }
        expect_as_listed(indexes, folder_, names, std::string(swap.a) + " <-> " + swap.b);
        EXPECT_EQ(look(indexes, folder_, swap.a).entry, swap.a);
        EXPECT_EQ(look(indexes, folder_, swap.b).entry, swap.b);
    }
}

// More notices than the kernel queues arrive while a folder is listed, among them a real change
// whose notice is lost: the lookup that lists the folder still finds every name without regard
// to case, and so does every lookup after it.
TEST_F(FolderIndex, AFloodOfNoticesWhileAFolderIsListedLosesNoName) {
    int64_t most_queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> most_queued;
    for (const char* name : {"Alpha", "beta", "Gamma", "Delta.TXT", "delta.txt"}) {
        test::write_file(folder_ / name, name);
    }
    bool flooded = false;
    platform::FolderIndexes indexes([&] {
        if (flooded) {
            return;
        }
        flooded = true;
        fs::rename(folder_ / "Gamma", folder_ / "Epsilon");
        const fs::path flood = folder_ / "flood";
        for (int64_t i = 0; i <= most_queued / 2 + 64; ++i) { // two notices each
            const int fd = ::open(flood.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
            ASSERT_EQ(::unlink(flood.c_str()), 0);
        }
    });
    const platform::FolderMatch first = look(indexes, folder_, "ALPHA");
    ASSERT_TRUE(flooded);
    EXPECT_GE(indexes.overflows(), 1u) << "the flood did not overflow the notice queue";
    EXPECT_TRUE(first.listed);
    EXPECT_EQ(first.entry, "Alpha");
    const std::vector<std::string> names = {"Alpha",     "beta",      "Gamma", "Epsilon",
                                            "Delta.TXT", "delta.txt", "flood"};
    expect_as_listed(indexes, folder_, names, "after the flood");
    // Changes after the flood are seen again.
    fs::rename(folder_ / "beta", folder_ / "Zeta");
    test::write_file(folder_ / "GAMMA", "back");
    fs::remove(folder_ / "Delta.TXT");
    expect_as_listed(indexes, folder_, {"beta", "Zeta", "Gamma", "delta.txt"}, "changes after the flood");
}

// A flood between two lookups: the folder is listed afresh at the next one.
TEST_F(FolderIndex, AFloodBetweenLookupsListsTheFolderAfresh) {
    int64_t most_queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> most_queued;
    platform::FolderIndexes indexes;
    test::write_file(folder_ / "Keep", "k");
    test::write_file(folder_ / "Gone", "g");
    expect_as_listed(indexes, folder_, {"Keep", "Gone"}, "indexed");
    fs::remove(folder_ / "Gone");
    for (int64_t i = 0; i <= most_queued / 2 + 64; ++i) {
        test::write_file(folder_ / "flood", "");
        fs::remove(folder_ / "flood");
    }
    test::write_file(folder_ / "new", "n");
    expect_as_listed(indexes, folder_, {"Keep", "Gone", "new", "flood"}, "after the flood");
    EXPECT_GE(indexes.overflows(), 1u);
}

// A forked child that looks names up must not take the notices of its parent's queue: the
// parent would miss the change they tell of.
TEST_F(FolderIndex, AForkedChildLeavesItsParentsNoticesAlone) {
    platform::FolderIndexes indexes;
    test::write_file(folder_ / "old", "o");
    expect_as_listed(indexes, folder_, {"old"}, "indexed");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child makes a change and looks it up: both see the same notice queue.
        const int fd = ::open((folder_ / "New.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(fd);
        const platform::FolderMatch match = look(indexes, folder_, "NEW.TXT");
        ::_exit(match.entry == std::optional<std::string>("New.txt") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_as_listed(indexes, folder_, {"old", "New.txt"}, "after the child's change");
}

} // namespace
