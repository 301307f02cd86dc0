// Drive C: on a host folder: names, the directory search, file times, and whole-file access
// with atomic saves and fault injection.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "platform/files.h"
#include "platform/stream.h"
#include "support/file_rights.h"
#include "support/fuse_card.h"
#include "support/test_board.h"

namespace fs = std::filesystem;

namespace {

class DriveC : public ::testing::Test {
  protected:
    static test::TestBoardOptions options() {
        auto options = test::default_options();
        options.with_font = false;
        return options;
    }
    DriveC() : tb_(options()) {}

    const fs::path& sd() const { return tb_.sd(); }
    // The names in a host folder, sorted.
    std::vector<std::string> host_names(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void save(const std::string& name, const std::string& content) {
        platform::save_file(name, content.data(), content.size());
    }

    test::TestBoard tb_;
};

TEST_F(DriveC, RootExistsWhileTheFolderExists) {
    EXPECT_TRUE(DirectoryExists("C:\\"));
    EXPECT_TRUE(DirectoryExists("c:\\"));
    fs::remove_all(sd());
    EXPECT_FALSE(DirectoryExists("C:\\"));
    fs::create_directories(sd());
    EXPECT_TRUE(DirectoryExists("C:\\"));
}

TEST_F(DriveC, NamesMatchWithoutCase) {
    test::write_file(sd() / "Drive" / "Hello.Txt", "hi");
    EXPECT_TRUE(DirectoryExists("C:\\DRIVE"));
    EXPECT_TRUE(DirectoryExists("C:\\drive\\"));
    EXPECT_TRUE(FileExists("C:\\DRIVE\\HELLO.TXT"));
    EXPECT_TRUE(FileExists("drive\\hello.txt")); // bare names start at C:\ .
    EXPECT_EQ(platform::load_file("c:\\dRiVe\\hElLo.tXt"), "hi");
    EXPECT_EQ(platform::host_path("C:\\DRIVE\\HELLO.TXT"), sd() / "Drive" / "Hello.Txt");
    EXPECT_FALSE(FileExists("C:\\DRIVE")); // a directory is no file
    EXPECT_FALSE(DirectoryExists("C:\\DRIVE\\HELLO.TXT"));
    EXPECT_FALSE(FileExists("C:\\DRIVE\\HELLO.TX"));
    // Other drives do not exist.
    EXPECT_FALSE(FileExists("D:\\DRIVE\\HELLO.TXT"));
}

TEST_F(DriveC, NewNamesAreStoredExactlyAsPassed) {
    EXPECT_TRUE(CreateDir("C:\\New Folder. "));
    save("C:\\New Folder. \\name. ", "1");
    save("mixed.Case", "2");
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"New Folder. ", "mixed.Case"}));
    EXPECT_EQ(host_names(sd() / "New Folder. "), (std::vector<std::string>{"name. "}));
    EXPECT_EQ(test::read_file(sd() / "New Folder. " / "name. "), "1");
    EXPECT_FALSE(CreateDir("C:\\NEW FOLDER. ")); // exists already, without regard to case
    EXPECT_FALSE(CreateDir("C:\\missing\\sub")); // its parent does not exist
}

TEST_F(DriveC, RefusedCharactersFailAndWriteNothing) {
    test::write_file(sd() / "ok.txt", "ok");
    const std::string refused[] = {"a\"b",
                                   "a*b",
                                   "a/b",
                                   "a:b",
                                   "a<b",
                                   "a>b",
                                   "a?b",
                                   "a|b",
                                   std::string("a\x01"
                                               "b"),
                                   std::string("a\x1f"
                                               "b"),
                                   "a\tb"};
    for (const auto& name : refused) {
        const std::string full = "C:\\" + name;
        EXPECT_FALSE(FileExists(full)) << name;
        EXPECT_FALSE(DirectoryExists(full)) << name;
        EXPECT_FALSE(CreateDir(full)) << name;
        EXPECT_FALSE(DeleteFile(full)) << name;
        EXPECT_THROW(save(full, "x"), platform::Error) << name;
        EXPECT_THROW(platform::load_file(full), platform::Error) << name;
        EXPECT_THROW(platform::host_path(full), platform::Error) << name;
        EXPECT_EQ(FileSysDriver()->FileAgeEx(full), -1) << name;
        TSearchRec rec;
        EXPECT_NE(FindFirst("C:\\" + name + "\\*.*", faAnyFile, rec), 0) << name;
    }
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"ok.txt"}));
}

TEST_F(DriveC, NoWayOutOfTheFolder) {
    const fs::path outside = test::make_temp_dir("vantrel-outside");
    test::write_file(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, sd() / "link");
    fs::create_symlink(outside / "secret.txt", sd() / "secret.lnk");
    test::write_file(sd() / "sub" / "in.txt", "in");
    fs::create_symlink(sd() / "sub" / "in.txt", sd() / "inside.lnk"); // a link within C: is fine

    const std::string names[] = {"C:\\..\\x",
                                 "C:\\sub\\..\\..\\x",
                                 "..\\x",
                                 "C:\\.\\sub\\in.txt",
                                 ".",
                                 "C:\\link\\secret.txt",
                                 "C:\\secret.lnk",
                                 "C:\\LINK\\new.txt",
                                 outside.string() + "/secret.txt",
                                 "C:\\sub\\\\in.txt"};
    for (const auto& name : names) {
        EXPECT_FALSE(FileExists(name)) << name;
        EXPECT_THROW(platform::load_file(name), platform::Error) << name;
        EXPECT_THROW(save(name, "x"), platform::Error) << name;
        EXPECT_FALSE(DeleteFile(name)) << name;
    }
    EXPECT_FALSE(DirectoryExists("C:\\link"));
    EXPECT_FALSE(CreateDir("C:\\link\\made"));
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
    EXPECT_EQ(host_names(outside), (std::vector<std::string>{"secret.txt"}));
    EXPECT_EQ(platform::load_file("C:\\inside.lnk"), "in");

    // The search does not list the links that lead out.
    TSearchRec rec;
    std::vector<std::string> listed;
    for (int32_t result = FindFirst("C:\\*.*", faAnyFile, rec); result == 0; result = FindNext(rec)) {
        listed.push_back(rec.Name);
    }
    FindClose(rec);
    EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "inside.lnk", "sub"}));
    fs::remove_all(outside);
}

TEST_F(DriveC, ANameRefusedBecauseALinkLeadsOffTheCardIsToldFromOneThatIsMissing) {
    const fs::path outside = test::make_temp_dir("vantrel-outside");
    test::write_file(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, sd() / "link");
    fs::create_symlink(outside / "secret.txt", sd() / "secret.lnk");
    test::write_file(sd() / "sub" / "in.txt", "in");
    fs::create_symlink(sd() / "sub" / "in.txt", sd() / "inside.lnk");
    fs::create_symlink(sd() / "gone.txt", sd() / "nowhere.lnk");

    const std::pair<std::string, bool> cases[] = {
        {"C:\\link", true},          {"C:\\LINK\\", true},          {"C:\\link\\secret.txt", true},
        {"C:\\link\\new.txt", true}, {"secret.lnk", true},          {"C:\\inside.lnk", false},
        {"C:\\sub\\in.txt", false},  {"C:\\missing.txt", false},    {"C:\\missing\\x.txt", false},
        {"C:\\nowhere.lnk", false},  {"C:\\..\\secret.txt", false}, {"C:\\", false},
    };
    for (const auto& [name, leads_out] : cases) {
        EXPECT_EQ(platform::leads_out_of_drive(name), leads_out) << name;
    }
    fs::remove_all(outside);
}

// A folder held: the name leads to it while it stands there, also under another case; renamed
// away, it is found under its new name, and another folder put in its place is not it.
void expect_the_held_folder_is_told_from_another(const fs::path& sd) {
    fs::create_directory(sd / "DRIVE");
    const platform::FolderHandle held("C:\\DRIVE");
    ASSERT_TRUE(held.holds_folder());
    EXPECT_TRUE(platform::same_folder(held, "C:\\DRIVE"));
    EXPECT_TRUE(platform::same_folder(held, "c:\\drive\\"));
    EXPECT_FALSE(platform::same_folder(held, "C:\\"));

    fs::rename(sd / "DRIVE", sd / "DRIVE.old");
    EXPECT_FALSE(platform::same_folder(held, "C:\\DRIVE")) << "nothing there";
    EXPECT_TRUE(platform::same_folder(held, "C:\\DRIVE.old"));
    fs::create_directory(sd / "DRIVE");
    EXPECT_FALSE(platform::same_folder(held, "C:\\DRIVE")) << "another folder in its place";
    platform::save_file("C:\\DRIVE\\other.txt", "other", 5);
    EXPECT_EQ(test::read_file(sd / "DRIVE" / "other.txt"), "other") << "saved into the folder in its place";
    EXPECT_FALSE(fs::exists(sd / "DRIVE.old" / "other.txt"));
    fs::rename(sd / "DRIVE", sd / "OTHER");
    fs::rename(sd / "DRIVE.old", sd / "DRIVE");
    EXPECT_TRUE(platform::same_folder(held, "C:\\DRIVE")) << "back in place";
    EXPECT_FALSE(platform::same_folder(held, "C:\\OTHER"));

    // Removed and made anew: another folder, whatever number it has, and the files of the new
    // one are reached.
    platform::save_file("C:\\DRIVE\\old.txt", "old", 3);
    fs::remove_all(sd / "DRIVE");
    fs::create_directory(sd / "DRIVE");
    EXPECT_FALSE(platform::same_folder(held, "C:\\DRIVE")) << "made anew";
    const platform::FolderHandle made_anew("C:\\DRIVE");
    EXPECT_TRUE(platform::same_folder(made_anew, "C:\\DRIVE"));
    EXPECT_FALSE(FileExists("C:\\DRIVE\\old.txt"));
    EXPECT_NO_THROW(platform::save_file("C:\\DRIVE\\new.txt", "new", 3));
    EXPECT_EQ(platform::load_file("C:\\DRIVE\\NEW.TXT"), "new");
    EXPECT_EQ(test::read_file(sd / "DRIVE" / "new.txt"), "new");
}

TEST_F(DriveC, AFolderHeldIsToldFromAnotherPutInItsPlace) {
    expect_the_held_folder_is_told_from_another(sd());

    // A handle of what is no folder holds none, and no name leads to what it holds.
    test::write_file(sd() / "file.txt", "x");
    const fs::path outside = test::make_temp_dir("vantrel-outside");
    fs::create_directory_symlink(outside, sd() / "link");
    for (const char* name : {"C:\\file.txt", "C:\\missing", "C:\\link", "C:\\..\\x"}) {
        const platform::FolderHandle none(name);
        EXPECT_FALSE(none.holds_folder()) << name;
        EXPECT_FALSE(platform::same_folder(none, name)) << name;
    }
    EXPECT_FALSE(platform::same_folder(platform::FolderHandle(), "C:\\"));
    fs::remove_all(outside);
}

// A card of another file system through FUSE, mounted as desktops mount SD cards. The test skips
// only when the machine lacks what the mount needs (root, /dev/fuse, a tool); a tool that fails
// fails the test.
class DriveCOnFuse : public ::testing::TestWithParam<test::CardKind> {
  protected:
    DriveCOnFuse() : card_(GetParam(), mount_point()) {}

    void SetUp() override {
        if (!card_.missing().empty()) {
            GTEST_SKIP() << card_.missing();
        }
        ASSERT_EQ(card_.failure(), "");
        auto options = test::default_options().board;
        options.sd_dir = mount_point();
        board_ = std::make_unique<platform::Board>(options);
    }

    fs::path mount_point() const {
        fs::create_directories(base_.path / "card");
        return base_.path / "card";
    }

    // A folder of its own, removed when it goes.
    struct Folder {
        fs::path path = test::make_temp_dir("vantrel-fuse-card");
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    Folder base_;
    test::FuseCard card_;                    // taken away before base_ goes
    std::unique_ptr<platform::Board> board_; // goes first
};

// On a FUSE card the FUSE daemon gives inode numbers per name (or those of the files behind
// it), and may give a number again once the kernel has let go of the node, or once the folder
// that had it was removed: the folder held is told from another all the same.
TEST_P(DriveCOnFuse, AFolderHeldIsToldFromAnotherPutInItsPlace) {
    expect_the_held_folder_is_told_from_another(mount_point());
}

INSTANTIATE_TEST_SUITE_P(FuseCards, DriveCOnFuse,
                         ::testing::Values(test::CardKind::Exfat, test::CardKind::Fat32,
                                           test::CardKind::VfatRule, test::CardKind::VfatRuleInodesByPath),
                         [](const auto& info) { return std::string(test::card_title(info.param)); });

TEST_F(DriveC, DeleteFileRemovesFilesOnly) {
    test::write_file(sd() / "Dir" / "f.txt", "x");
    EXPECT_FALSE(DeleteFile("C:\\DIR"));
    EXPECT_TRUE(DeleteFile("C:\\DIR\\F.TXT"));
    EXPECT_FALSE(DeleteFile("C:\\DIR\\F.TXT"));
    EXPECT_TRUE(fs::is_directory(sd() / "Dir"));
}

struct Found {
    std::string name;
    int32_t attr;
    int64_t size;
};

std::vector<Found> find_all(const std::string& pattern, int32_t attributes) {
    std::vector<Found> found;
    TSearchRec rec;
    for (int32_t result = FindFirst(pattern, attributes, rec); result == 0; result = FindNext(rec)) {
        found.push_back({rec.Name, rec.Attr, rec.Size});
    }
    FindClose(rec);
    return found;
}

std::vector<std::string> names_of(const std::vector<Found>& found) {
    std::vector<std::string> names;
    for (const auto& f : found) {
        names.push_back(f.name);
    }
    return names;
}

TEST_F(DriveC, FindFirstListsEveryEntryWithMask511) {
    test::write_file(sd() / "DRIVE" / "hello.txt", "hello");
    test::write_file(sd() / "DRIVE" / "README", "");
    test::write_file(sd() / "DRIVE" / ".profile", "p");
    fs::create_directories(sd() / "DRIVE" / "Sub.dir");

    const auto found = find_all("C:\\DRIVE\\*.*", 511);
    EXPECT_EQ(names_of(found),
              (std::vector<std::string>{".", "..", ".profile", "README", "Sub.dir", "hello.txt"}));
    for (const auto& f : found) {
        const bool dir = f.name == "." || f.name == ".." || f.name == "Sub.dir";
        EXPECT_EQ((f.attr & faDirectory) != 0, dir) << f.name;
    }
    EXPECT_EQ(found[5].size, 5);

    // Without faDirectory in the mask, only files.
    EXPECT_EQ(names_of(find_all("C:\\drive\\*.*", 0)),
              (std::vector<std::string>{".profile", "README", "hello.txt"}));
}

TEST_F(DriveC, FindFirstMasks) {
    for (const char* name : {"a.txt", "b.TXT", "c.bin", "noext", "ab.txt"}) {
        test::write_file(sd() / "D" / name, "");
    }
    struct Case {
        const char* mask;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"*.txt", {"a.txt", "ab.txt", "b.TXT"}},
        {"?.txt", {"a.txt", "b.TXT"}},
        {"noext.*", {"noext"}},
        {"*", {".", "..", "a.txt", "ab.txt", "b.TXT", "c.bin", "noext"}},
        {"C.BIN", {"c.bin"}},
        {"x*", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_of(find_all(std::string("C:\\D\\") + c.mask, faAnyFile)), c.names) << c.mask;
    }
    EXPECT_TRUE(find_all("C:\\missing\\*.*", faAnyFile).empty());
    TSearchRec rec;
    EXPECT_NE(FindNext(rec), 0); // no search in progress
}

TEST_F(DriveC, FindFirstTellsAMissingFolderFromAFile) {
    test::write_file(sd() / "DRIVE", "a file, no folder");
    TSearchRec rec;
    EXPECT_EQ(FindFirst("C:\\DRIVE\\*.*", faAnyFile, rec), kErrorPathNotFound);
    EXPECT_EQ(FindFirst("C:\\MISSING\\*.*", faAnyFile, rec), kErrorPathNotFound);
    EXPECT_EQ(FindFirst("C:\\*.none", faAnyFile, rec), kErrorFileNotFound);
}

TEST_F(DriveC, ExistingNameIsTheEntryASaveReplaces) {
    test::write_file(sd() / "DRIVE" / "Hello.txt", "1");
    test::write_file(sd() / "DRIVE" / "a.txt", "2");
    test::write_file(sd() / "DRIVE" / "A.TXT", "3");
    fs::create_directories(sd() / "DRIVE" / "Sub");
    struct Case {
        const char* name;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"C:\\DRIVE\\HELLO.TXT", "Hello.txt"},
        {"C:\\DRIVE\\A.TXT", "A.TXT"},
        {"C:\\DRIVE\\a.txt", "a.txt"},
        {"C:\\DRIVE\\A.txt", "A.TXT"}, // byte order: "A.TXT" < "a.txt"
        {"C:\\drive\\sub", "Sub"},
        {"C:\\DRIVE\\NEW.TXT", std::nullopt},
        {"C:\\DRIVE\\x?.txt", std::nullopt},
        {"C:\\NONE\\A.TXT", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::existing_name(c.name), c.found) << c.name;
    }
    save("C:\\DRIVE\\A.txt", "4");
    EXPECT_EQ(platform::existing_name("C:\\DRIVE\\A.txt"), "A.txt");
}

TEST_F(DriveC, FileAgeExIsTheLastWriteTimeIn100nsUnitsSince1601) {
    test::write_file(sd() / "kernel7.img", "boot");
    // 2021-06-15 12:34:56.789 UTC
    const struct timespec times[2] = {{1623760496, 789'000'000}, {1623760496, 789'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sd() / "kernel7.img").c_str(), times, 0), 0);
    constexpr int64_t kExpected = 1623760496LL * 10'000'000 + 7'890'000 + 116'444'736'000'000'000LL;
    EXPECT_EQ(FileSysDriver()->FileAgeEx("C:\\kernel7.img"), kExpected);
    EXPECT_EQ(FileSysDriver()->FileAgeEx("C:\\KERNEL7.IMG"), kExpected);
    EXPECT_EQ(FileSysDriver()->FileAgeEx("C:\\missing.img"), -1);
    fs::create_directory(sd() / "dir");
    EXPECT_EQ(FileSysDriver()->FileAgeEx("C:\\dir"), -1);

    TSearchRec rec;
    ASSERT_EQ(FindFirst("C:\\KERNEL7.*", faAnyFile, rec), 0);
    EXPECT_EQ(rec.Time, kExpected);
}

TEST_F(DriveC, SaveReplacesTheFileMatchedWithoutCaseUnderTheNamePassed) {
    test::write_file(sd() / "DRIVE" / "HELLO.TXT", "old");
    save("C:\\DRIVE\\hello.txt", "new");
    EXPECT_EQ(host_names(sd() / "DRIVE"), (std::vector<std::string>{"hello.txt"}));
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "hello.txt"), "new");
}

// The old name may be the file just written: the save must not remove it. The board's hook
// makes the old name a second link of the new file right after it took its name: the folder
// lists both names, but they are one file. (A card whose names match without case lists one
// name; the cards tests show that.)
TEST_F(DriveC, SaveKeepsTheOldNameWhenItIsTheFileJustWritten) {
    test::write_file(sd() / "DRIVE" / "HELLO.TXT", "old");
    ::chmod((sd() / "DRIVE" / "HELLO.TXT").c_str(), 0600);
    platform::FileFaults faults;
    faults.after_save_placed = [this] {
        fs::remove(sd() / "DRIVE" / "HELLO.TXT");
        fs::create_hard_link(sd() / "DRIVE" / "hello.txt", sd() / "DRIVE" / "HELLO.TXT");
    };
    tb_.board().set_file_faults(faults);
    save("C:\\DRIVE\\hello.txt", "new");
    tb_.board().clear_file_faults();
    ASSERT_TRUE(fs::exists(sd() / "DRIVE" / "HELLO.TXT"));
    EXPECT_TRUE(fs::equivalent(sd() / "DRIVE" / "HELLO.TXT", sd() / "DRIVE" / "hello.txt"));
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "hello.txt"), "new");
    EXPECT_EQ(fs::status(sd() / "DRIVE" / "hello.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write); // the old file's own mode

    // Another file under the old name still gives way.
    fs::remove(sd() / "DRIVE" / "hello.txt");
    save("C:\\DRIVE\\Hello.Txt", "newer");
    EXPECT_EQ(host_names(sd() / "DRIVE"), (std::vector<std::string>{"Hello.Txt"}));
    EXPECT_EQ(test::read_file(sd() / "DRIVE" / "Hello.Txt"), "newer");
}

// A save flushes the file's content to the card before the file takes its name, and the folder
// once after, whether the name is new (a file without a name, linked to it) or taken (a
// temporary file renamed onto it, here over another case of the name).
TEST_F(DriveC, SaveFlushesTheFileBeforeItTakesItsNameAndTheFolderAfter) {
    test::write_file(sd() / "old.txt", "old");
    test::write_file(sd() / "other.txt", "old");
    for (const std::string name : {"C:\\new.txt", "C:\\old.txt", "C:\\OTHER.TXT"}) {
        const platform::FileSyncs before = tb_.board().file_syncs();
        std::optional<platform::FileSyncs> when_placed;
        platform::FileFaults faults;
        faults.after_save_placed = [&] { when_placed = tb_.board().file_syncs(); };
        tb_.board().set_file_faults(faults);
        save(name, "content");
        tb_.board().clear_file_faults();
        ASSERT_TRUE(when_placed) << name;
        EXPECT_EQ(when_placed->files, before.files + 1) << name;
        EXPECT_EQ(when_placed->folders, before.folders) << name;
        EXPECT_EQ(tb_.board().file_syncs(), (platform::FileSyncs{before.files + 1, before.folders + 1}))
            << name;
    }
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"OTHER.TXT", "new.txt", "old.txt"}));
}

// The names in a host folder that a save in a batch writes its content under while it waits.
std::vector<std::string> temporary_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".vantrel-save-")) {
            names.push_back(name);
        }
    }
    return names;
}

// Saves in a batch wait whole under temporary names; placing them flushes the card once before
// the first takes its name (no file one by one), and each folder once after the last.
TEST_F(DriveC, BatchFlushesTheCardOnceBeforeAnyNameAndEachFolderOnceAfter) {
    test::write_file(sd() / "old.txt", "old");
    test::write_file(sd() / "other.txt", "old");
    fs::create_directory(sd() / "SUB");
    const platform::FileSyncs before = tb_.board().file_syncs();
    std::vector<platform::FileSyncs> when_placed;
    platform::FileFaults faults;
    faults.after_save_placed = [&] { when_placed.push_back(tb_.board().file_syncs()); };
    tb_.board().set_file_faults(faults);
    std::vector<platform::SaveBatch::Outcome> outcomes;
    {
        platform::SaveBatch batch;
        for (const std::string name : {"C:\\new.txt", "C:\\old.txt", "C:\\OTHER.TXT", "C:\\SUB\\in.txt"}) {
            save(name, "content " + name);
        }
        EXPECT_EQ(batch.waiting(), 4u);
        // Nothing has its name yet, and nothing was flushed.
        EXPECT_EQ(test::read_file(sd() / "old.txt"), "old");
        EXPECT_EQ(test::read_file(sd() / "other.txt"), "old");
        EXPECT_FALSE(fs::exists(sd() / "new.txt"));
        EXPECT_EQ(temporary_names(sd()).size(), 3u);
        EXPECT_EQ(tb_.board().file_syncs(), before);
        outcomes = batch.place();
        EXPECT_EQ(batch.waiting(), 0u);
    }
    tb_.board().clear_file_faults();
    ASSERT_EQ(outcomes.size(), 4u);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.placed()) << outcome.name << ": " << outcome.error;
    }
    EXPECT_EQ(outcomes[2].name, "C:\\OTHER.TXT");
    ASSERT_EQ(when_placed.size(), 4u);
    for (const platform::FileSyncs& syncs : when_placed) {
        EXPECT_EQ(syncs, (platform::FileSyncs{before.files, before.folders, before.cards + 1}));
    }
    EXPECT_EQ(tb_.board().file_syncs(),
              (platform::FileSyncs{before.files, before.folders + 2, before.cards + 1}));
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"OTHER.TXT", "SUB", "new.txt", "old.txt"}));
    EXPECT_EQ(test::read_file(sd() / "OTHER.TXT"), "content C:\\OTHER.TXT");
    EXPECT_EQ(test::read_file(sd() / "SUB" / "in.txt"), "content C:\\SUB\\in.txt");
}

// A batch dropped before it is placed (an exception on the way) leaves every old file whole, no
// new name, and no temporary file. A save that fails in a batch throws at once and leaves
// nothing; the others still take their names.
TEST_F(DriveC, BatchDroppedOrFailingLeavesTheOldFilesWholeAndNoTemporaryFile) {
    test::write_file(sd() / "a.txt", "old a");
    test::write_file(sd() / "b.txt", "old b");
    {
        platform::SaveBatch batch;
        save("C:\\a.txt", "new a");
        save("C:\\B.TXT", "new b");
        save("C:\\c.txt", "new c");
        EXPECT_EQ(temporary_names(sd()).size(), 3u);
    }
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(test::read_file(sd() / "a.txt"), "old a");
    EXPECT_EQ(test::read_file(sd() / "b.txt"), "old b");

    platform::FileFaults faults;
    faults.fail_nth_write = 2;
    tb_.board().set_file_faults(faults);
    platform::SaveBatch batch;
    save("C:\\a.txt", "new a");
    EXPECT_THROW(save("C:\\b.txt", "new b"), platform::Error);
    save("C:\\c.txt", "new c");
    EXPECT_EQ(batch.waiting(), 2u);
    const auto outcomes = batch.place();
    tb_.board().clear_file_faults();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].placed() && outcomes[1].placed());
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(test::read_file(sd() / "a.txt"), "new a");
    EXPECT_EQ(test::read_file(sd() / "b.txt"), "old b");
    EXPECT_EQ(test::read_file(sd() / "c.txt"), "new c");
}

// A save that cannot take its name when the batch is placed is told by its outcome, leaves
// nothing behind, and the others still take theirs.
TEST_F(DriveC, BatchTellsTheSaveThatCouldNotTakeItsName) {
    test::write_file(sd() / "a.txt", "old a");
    platform::SaveBatch batch;
    save("C:\\a.txt", "new a");
    save("C:\\b.txt", "new b");
    save("C:\\c.txt", "new c");
    fs::create_directory(sd() / "b.txt"); // put there meanwhile: the file cannot take its place
    test::write_file(sd() / "b.txt" / "inside", "x");
    // A file another program puts under a name that was new when the save began is its own:
    // the save does not replace it.
    test::write_file(sd() / "c.txt", "theirs");
    const auto outcomes = batch.place();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].placed()) << outcomes[0].error;
    EXPECT_FALSE(outcomes[1].placed());
    EXPECT_TRUE(outcomes[1].error.starts_with("cannot write C:\\b.txt: ")) << outcomes[1].error;
    EXPECT_EQ(outcomes[2].error,
              "cannot write C:\\c.txt: another file took that name meanwhile, so it is kept");
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(test::read_file(sd() / "a.txt"), "new a");
    EXPECT_EQ(test::read_file(sd() / "b.txt" / "inside"), "x");
    EXPECT_EQ(test::read_file(sd() / "c.txt"), "theirs");
}

// A save that finds no room is told from other failures (NoRoom, which a batch's owner answers
// by placing what waits and saving the file again), alone or in a batch, and leaves nothing:
// the old file whole and no temporary file.
TEST_F(DriveC, ASaveWithNoRoomIsToldFromOtherFailuresAndLeavesNothing) {
    struct Case {
        const char* fault;
        platform::FileFaults faults;
        bool no_room;
    };
    platform::FileFaults full;
    full.card_full_after_bytes = 10; // the first save of 8 bytes fits, the second does not
    platform::FileFaults broken;
    broken.fail_nth_write = 2;
    for (const Case& c : {Case{"card full", full, true}, Case{"write error", broken, false}}) {
        for (const bool in_batch : {false, true}) {
            SCOPED_TRACE(std::string(c.fault) + (in_batch ? " in a batch" : " alone"));
            fs::remove(sd() / "a.txt");
            test::write_file(sd() / "b.txt", "old b");
            std::optional<platform::SaveBatch> batch;
            if (in_batch) {
                batch.emplace();
            }
            tb_.board().set_file_faults(c.faults);
            save("C:\\a.txt", "new a 8b");
            try {
                save("C:\\b.txt", "new b 8b");
                ADD_FAILURE() << "saved";
            } catch (const platform::NoRoom& error) {
                EXPECT_TRUE(c.no_room) << error.what();
            } catch (const platform::Error& error) {
                EXPECT_FALSE(c.no_room) << error.what();
            }
            EXPECT_EQ(temporary_names(sd()).size(), in_batch ? 1u : 0u); // a.txt's, waiting
            if (batch) {
                const auto outcomes = batch->place();
                ASSERT_EQ(outcomes.size(), 1u);
                EXPECT_TRUE(outcomes[0].placed()) << outcomes[0].error;
                batch.reset();
            }
            tb_.board().clear_file_faults();
            EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"a.txt", "b.txt"}));
            EXPECT_EQ(test::read_file(sd() / "a.txt"), "new a 8b");
            EXPECT_EQ(test::read_file(sd() / "b.txt"), "old b");
        }
    }
}

// A file that took its name is saved even when its folder cannot be flushed after: a save alone
// throws FolderNotFlushed, which names the file and the reason; in a batch each file of that
// folder is placed, with that warning.
TEST_F(DriveC, AFileThatTookItsNameIsSavedWhenItsFolderCannotBeFlushed) {
    test::write_file(sd() / "old.txt", "old");
    platform::FileFaults faults;
    faults.fail_nth_folder_flush = 1;
    for (const std::string name : {"C:\\new.txt", "C:\\old.txt"}) { // a new file, and one replaced
        tb_.board().set_file_faults(faults);
        try {
            save(name, "content " + name);
            ADD_FAILURE() << name << ": no failure";
        } catch (const platform::FolderNotFlushed& warning) {
            EXPECT_EQ(std::string(warning.what()),
                      name +
                          " is saved, but its folder could not be flushed to the card: Input/output error");
        }
    }
    tb_.board().set_file_faults(faults);
    std::vector<platform::SaveBatch::Outcome> outcomes;
    {
        platform::SaveBatch batch;
        save("C:\\new.txt", "newer");
        save("C:\\other.txt", "other");
        outcomes = batch.place();
    }
    tb_.board().clear_file_faults();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.placed()) << outcome.error;
        EXPECT_EQ(outcome.warning, "its folder could not be flushed to the card: Input/output error");
    }
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"new.txt", "old.txt", "other.txt"}));
    EXPECT_EQ(test::read_file(sd() / "new.txt"), "newer");
    EXPECT_EQ(test::read_file(sd() / "old.txt"), "content C:\\old.txt");
    EXPECT_EQ(test::read_file(sd() / "other.txt"), "other");
}

// A save to HELLO.TXT over hello.txt, while another program puts a HELLO.TXT of its own beside
// hello.txt in a folder whose names match exactly: that file is kept, and hello.txt stays as it
// was. With no such file, HELLO.TXT takes the place of hello.txt.
TEST_F(DriveC, BatchKeepsAFileAnotherProgramPutsUnderTheOtherCaseOfAnEntry) {
    test::write_file(sd() / "hello.txt", "old hello");
    test::write_file(sd() / "notes.txt", "old notes");
    platform::SaveBatch batch;
    save("C:\\HELLO.TXT", "new hello");
    save("C:\\NOTES.TXT", "new notes");
    test::write_file(sd() / "HELLO.TXT", "theirs");
    const auto outcomes = batch.place();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].error,
              "cannot write C:\\HELLO.TXT: another file took that name meanwhile, so it is kept");
    EXPECT_TRUE(outcomes[1].placed()) << outcomes[1].error;
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"HELLO.TXT", "NOTES.TXT", "hello.txt"}));
    EXPECT_EQ(test::read_file(sd() / "HELLO.TXT"), "theirs");
    EXPECT_EQ(test::read_file(sd() / "hello.txt"), "old hello");
    EXPECT_EQ(test::read_file(sd() / "NOTES.TXT"), "new notes");
}

// Run as root, a save leaves a user's files the user's: a rewritten file keeps its owner, group
// and mode (a set-user-ID program stays the user's, not root's), and a new file in a user's
// folder becomes the user's.
struct OwnerCase {
    const char* title;
    bool folder_of_user;              // the folder belongs to nobody, else to root
    std::optional<mode_t> old_mode;   // the old file's mode; nullopt: a new name
    bool old_of_user;                 // the old file belongs to nobody, else to root
    bool user_owns_after;             // the file belongs to nobody afterwards, else to root
    std::optional<mode_t> mode_after; // nullopt: not looked at (a new file's mode)
};
inline void PrintTo(const OwnerCase& c, std::ostream* out) {
    *out << c.title;
}

class Owners : public DriveC, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(Owners, ASaveKeepsTheOwnerAndGivesANewFileTheFoldersOwner) {
    const OwnerCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another owner needs root";
    }
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    const fs::path folder = sd() / "DRIVE";
    fs::create_directory(folder);
    if (c.folder_of_user) {
        ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
    }
    if (c.old_mode) {
        test::write_file(folder / "prog", "old");
        ASSERT_EQ(::chown((folder / "prog").c_str(), c.old_of_user ? nobody : 0, c.old_of_user ? nogroup : 0),
                  0);
        ASSERT_EQ(::chmod((folder / "prog").c_str(), *c.old_mode), 0);
    }
    save("C:\\DRIVE\\PROG", "new content");
    EXPECT_EQ(host_names(folder), (std::vector<std::string>{"PROG"}));
    struct stat after {};
    ASSERT_EQ(::stat((folder / host_names(folder)[0]).c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.user_owns_after ? nobody : 0u);
    EXPECT_EQ(after.st_gid, c.user_owns_after ? nogroup : 0u);
    if (c.mode_after) {
        EXPECT_EQ(after.st_mode & 07777, *c.mode_after) << std::oct << (after.st_mode & 07777);
    }
    EXPECT_EQ(test::read_file(folder / host_names(folder)[0]), "new content");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Owners,
    ::testing::Values(OwnerCase{"SetUserIdProgramOfAUser", true, 04755, true, true, 04755},
                      OwnerCase{"PrivateNoteOfAUser", true, 0600, true, true, 0600},
                      OwnerCase{"UsersFileInRootsFolder", false, 02750, true, true, 02750},
                      OwnerCase{"RootsFileInAUsersFolder", true, 04755, false, false, 04755},
                      OwnerCase{"NewFileInAUsersFolder", true, std::nullopt, false, true, std::nullopt},
                      OwnerCase{"NewFileInRootsFolder", false, std::nullopt, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.title); });

// Run as a user, who may not give a file away: the rewritten file of another owner becomes the
// user's, without its set-user-ID and set-group-ID bits; the user's own keeps them. The saves
// run in a child process as nobody.
TEST_F(DriveC, ASaveNeverCarriesSetIdBitsToAnotherOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "saving as another user needs root";
    }
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    const fs::path folder = sd() / "DRIVE";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
    test::write_file(folder / "roots", "old");
    ASSERT_EQ(::chmod((folder / "roots").c_str(), 06755), 0);
    test::write_file(folder / "users", "old");
    ASSERT_EQ(::chown((folder / "users").c_str(), nobody, nogroup), 0);
    ASSERT_EQ(::chmod((folder / "users").c_str(), 06755), 0);

    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(3);
        }
        try {
            save("C:\\DRIVE\\roots", "by the user");
            save("C:\\DRIVE\\users", "by the user");
        } catch (const platform::Error&) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    for (const auto& [name, mode] : {std::pair{"roots", 0755}, std::pair{"users", 06755}}) {
        struct stat after {};
        ASSERT_EQ(::stat((folder / name).c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, nobody) << name;
        EXPECT_EQ(after.st_mode & 07777, static_cast<mode_t>(mode))
            << name << " " << std::oct << after.st_mode;
        EXPECT_EQ(test::read_file(folder / name), "by the user");
    }
}

// A save cut off (kill -9) right after its content is written, before the file takes its
// name: the file written is already the old file's owner's, with no more rights than the file
// it stands for (set-id bits come only with the whole content), and another user cannot open
// what is left behind. A new file has no name until it is whole, or a temporary one that
// grants what a file created there gets. The saves run in a child process that the board's
// hook kills; the old file stays whole.
struct CutOffCase {
    const char* title;
    std::optional<mode_t> old_mode; // the user's old file; nullopt: a new name
    bool in_batch;
    std::optional<mode_t> mode_cut_off; // nullopt: the mode a file created there gets
    bool leaves_a_file;                 // a temporary name stays behind
};
inline void PrintTo(const CutOffCase& c, std::ostream* out) {
    *out << c.title;
}

class CutOff : public DriveC, public ::testing::WithParamInterface<CutOffCase> {};

TEST_P(CutOff, WhatASaveLeavesBehindGrantsNoMoreThanTheFileItStandsFor) {
    const CutOffCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of another owner and another user's view need root";
    }
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    const fs::path folder = sd() / "DRIVE";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
    if (c.old_mode) {
        test::write_file(folder / "note", "old secret");
        ASSERT_EQ(::chown((folder / "note").c_str(), nobody, nogroup), 0);
        ASSERT_EQ(::chmod((folder / "note").c_str(), *c.old_mode), 0);
    }
    mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    const mode_t mode_cut_off = c.mode_cut_off ? *c.mode_cut_off : 0666 & ~umask_now;

    int seen[2];
    ASSERT_EQ(::pipe(seen), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        platform::FileFaults faults;
        faults.after_save_written = [&seen](int fd) {
            struct stat info {};
            ::fstat(fd, &info);
            (void)!::write(seen[1], &info, sizeof info);
            ::kill(::getpid(), SIGKILL);
        };
        tb_.board().set_file_faults(faults);
        try {
            std::optional<platform::SaveBatch> batch;
            if (c.in_batch) {
                batch.emplace();
            }
            save("C:\\DRIVE\\NOTE", "new secret");
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(seen[1]);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    struct stat at_cut {};
    ASSERT_EQ(::read(seen[0], &at_cut, sizeof at_cut), static_cast<ssize_t>(sizeof at_cut));
    ::close(seen[0]);
    EXPECT_EQ(at_cut.st_uid, nobody);
    EXPECT_EQ(at_cut.st_gid, nogroup);
    EXPECT_EQ(at_cut.st_mode & 07777, mode_cut_off) << std::oct << (at_cut.st_mode & 07777);

    const std::vector<std::string> left = temporary_names(folder);
    ASSERT_EQ(left.size(), c.leaves_a_file ? 1u : 0u);
    if (c.leaves_a_file) {
        struct stat info {};
        ASSERT_EQ(::stat((folder / left[0]).c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, at_cut.st_ino);
        EXPECT_EQ(info.st_mode & 07777, mode_cut_off) << std::oct << (info.st_mode & 07777);
        EXPECT_EQ(test::open_as_stranger(folder / left[0]), (mode_cut_off & 004) != 0 ? 0 : EACCES);
        EXPECT_EQ(test::read_file(folder / left[0]), "new secret");
    }
    if (c.old_mode) {
        EXPECT_EQ(test::read_file(folder / "note"), "old secret");
        EXPECT_EQ(fs::status(folder / "note").permissions(), static_cast<fs::perms>(*c.old_mode));
    } else {
        EXPECT_FALSE(fs::exists(folder / "NOTE"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutOff,
    ::testing::Values(CutOffCase{"PrivateNoteOfAUser", 0600, false, 0600, true},
                      CutOffCase{"PrivateNoteOfAUserInABatch", 0600, true, 0600, true},
                      CutOffCase{"FileOfAUsersGroup", 0640, false, 0640, true},
                      CutOffCase{"SetUserIdProgramOfAUserInABatch", 04750, true, 0750, true},
                      CutOffCase{"NewFileInAUsersFolder", std::nullopt, false, std::nullopt, false},
                      CutOffCase{"NewFileInAUsersFolderInABatch", std::nullopt, true, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.title); });

// Extended attributes of a rewritten file, on a folder whose file system keeps ACLs and user
// attributes (the test folder's own; as root a small tmpfs where it does not).
class Attributes : public DriveC {
  protected:
    void SetUp() override {
        if (const std::string missing = test::acl_tools_missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        fs::create_directory(folder());
        test::write_file(folder() / ".probe", "");
        if (!test::set_acl(folder() / ".probe", "u:" + std::to_string(test::kStranger) + ":r").empty() ||
            ::setxattr((folder() / ".probe").c_str(), "user.probe", "1", 1, 0) != 0) {
            if (::geteuid() != 0) {
                GTEST_SKIP() << "the test folder's file system keeps no ACLs or user attributes, and "
                                "mounting a tmpfs needs root";
            }
            ASSERT_EQ(::mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
                << std::strerror(errno);
            mounted_ = true;
            test::write_file(folder() / ".probe", "");
            if (::setxattr((folder() / ".probe").c_str(), "user.probe", "1", 1, 0) != 0) {
                GTEST_SKIP() << "neither the test folder's file system nor tmpfs keeps user attributes here";
            }
        }
        fs::remove(folder() / ".probe");
    }
    void TearDown() override {
        if (mounted_) {
            ::umount2(folder().c_str(), MNT_DETACH);
        }
    }

    fs::path folder() const { return sd() / "DRIVE"; }
    static std::string attribute(const fs::path& path, const char* name) {
        char value[256];
        const ssize_t got = ::getxattr(path.c_str(), name, value, sizeof value);
        return got < 0 ? std::string("(none: ") + std::strerror(errno) + ")" : std::string(value, got);
    }
    // Saves each name, in a batch when asked; every save must be placed.
    void save_all(const std::vector<std::string>& names, bool in_batch) {
        std::optional<platform::SaveBatch> batch;
        if (in_batch) {
            batch.emplace();
        }
        for (const std::string& name : names) {
            save(name, "new content of " + name);
        }
        if (batch) {
            for (const auto& outcome : batch->place()) {
                EXPECT_TRUE(outcome.placed()) << outcome.error;
            }
        }
    }

    bool mounted_ = false;
};

// A file with an ACL (a named user, and its group with less than the mask) and a user attribute,
// rewritten alone and in a batch: it keeps both, and its mode, whose group bits stand for the
// ACL's mask. A file without an ACL in a folder whose default ACL gives new files one gets none.
TEST_F(Attributes, ARewrittenFileKeepsItsAclAndAttributesAndGainsNone) {
    const std::string stranger = std::to_string(test::kStranger);
    for (const bool in_batch : {false, true}) {
        SCOPED_TRACE(in_batch ? "in a batch" : "alone");
        test::write_file(folder() / "shared.txt", "old");
        ASSERT_EQ(::chmod((folder() / "shared.txt").c_str(), 0640), 0);
        ASSERT_EQ(test::set_acl(folder() / "shared.txt", "u:" + stranger + ":rw,g::r"), "");
        ASSERT_EQ(::setxattr((folder() / "shared.txt").c_str(), "user.origin", "camera", 6, 0), 0);
        test::write_file(folder() / "plain.txt", "old");
        ASSERT_EQ(::chmod((folder() / "plain.txt").c_str(), 0640), 0);
        ASSERT_EQ(test::set_acl(folder(), "u:" + stranger + ":rw", true), "");
        const std::string acl_before = test::acl_of(folder() / "shared.txt");
        ASSERT_NE(acl_before.find("user:" + stranger + ":rw-"), std::string::npos) << acl_before;

        save_all({"C:\\DRIVE\\SHARED.TXT", "C:\\DRIVE\\plain.txt"}, in_batch);

        EXPECT_EQ(test::read_file(folder() / "SHARED.TXT"), "new content of C:\\DRIVE\\SHARED.TXT");
        EXPECT_EQ(test::acl_of(folder() / "SHARED.TXT"), acl_before);
        EXPECT_EQ(fs::status(folder() / "SHARED.TXT").permissions(), static_cast<fs::perms>(0660));
        EXPECT_EQ(attribute(folder() / "SHARED.TXT", "user.origin"), "camera");
        EXPECT_EQ(test::acl_of(folder() / "plain.txt"), "user::rw-\ngroup::r--\nother::---\n\n");
        EXPECT_EQ(fs::status(folder() / "plain.txt").permissions(), static_cast<fs::perms>(0640));
        ASSERT_EQ(test::run_program({*test::program_on_path("setfacl"), "-k", folder().string()}), 0);
        fs::remove(folder() / "SHARED.TXT");
        fs::remove(folder() / "plain.txt");
    }
}

// A new file gets the mode and ACL that a file another program creates there gets (mode 0666
// within the umask, or within what the folder's default ACL gives), saved alone (into a file
// without a name until it is whole) and in a batch (under a temporary name).
TEST_F(Attributes, ANewFileGetsWhatAFileCreatedThereGets) {
    struct Case {
        mode_t umask;
        const char* default_acl; // nullptr: none
    };
    const std::string named = "u:" + std::to_string(test::kStranger) + ":rw";
    const Case cases[] = {
        {022, nullptr}, {077, nullptr}, {027, "u::rwx,g::rx,o::r"}, {022, "u::rw,g::r,o::-"}};
    const std::string setfacl = *test::program_on_path("setfacl");
    for (const Case& c : cases) {
        for (const bool in_batch : {false, true}) {
            SCOPED_TRACE(std::string(in_batch ? "in a batch, " : "alone, ") + "umask " +
                         std::to_string(c.umask) + ", default ACL " +
                         (c.default_acl != nullptr ? c.default_acl : "none"));
            if (c.default_acl != nullptr) {
                ASSERT_EQ(test::set_acl(folder(), std::string(c.default_acl) + "," + named, true), "");
            } else {
                ASSERT_EQ(test::run_program({setfacl, "-k", folder().string()}), 0);
            }
            const mode_t umask_before = ::umask(c.umask);
            const int reference =
                ::open((folder() / "reference").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            save_all({"C:\\DRIVE\\new.txt"}, in_batch);
            ::umask(umask_before);
            ASSERT_GE(reference, 0);
            ::close(reference);
            EXPECT_EQ(test::acl_of(folder() / "new.txt"), test::acl_of(folder() / "reference"));
            EXPECT_EQ(fs::status(folder() / "new.txt").permissions(),
                      fs::status(folder() / "reference").permissions());
            fs::remove(folder() / "new.txt");
            fs::remove(folder() / "reference");
        }
    }
}

TEST_F(DriveC, SaveIsAtomicAndLeavesNoTemporaryFile) {
    test::write_file(sd() / "data.bin", "old content");
    ::chmod((sd() / "data.bin").c_str(), 0640);
    save("C:\\data.bin", std::string("\0\1\2", 3));
    EXPECT_EQ(test::read_file(sd() / "data.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(fs::status(sd() / "data.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"data.bin"}));
    EXPECT_THROW(save("C:\\missing\\data.bin", "x"), platform::Error);
    fs::create_directory(sd() / "adir");
    EXPECT_THROW(save("C:\\ADIR", "x"), platform::Error);
    EXPECT_THROW(save("C:\\", "x"), platform::Error);
    EXPECT_THROW(platform::load_file("C:\\adir"), platform::Error);
    EXPECT_THROW(platform::load_file("C:\\nothing"), platform::Error);
}

TEST_F(DriveC, FailedSavesKeepTheOldFileWhole) {
    test::write_file(sd() / "keep.txt", "precious");
    struct Case {
        const char* what;
        platform::FileFaults faults;
        int failing_save; // 1-based: the save that fails
    };
    platform::FileFaults create_second;
    create_second.fail_nth_create = 2;
    platform::FileFaults write_first;
    write_first.fail_nth_write = 1;
    platform::FileFaults card_full;
    card_full.card_full_after_bytes = 10; // the first save of 8 bytes fits, the second does not
    const Case cases[] = {
        {"create", create_second, 2}, {"write", write_first, 1}, {"card full", card_full, 2}};
    for (const auto& c : cases) {
        tb_.board().set_file_faults(c.faults);
        for (int n = 1; n <= 2; ++n) {
            test::write_file(sd() / "keep.txt", "precious");
            if (n == c.failing_save) {
                EXPECT_THROW(save("C:\\KEEP.TXT", "replaced"), platform::Error) << c.what;
                EXPECT_EQ(test::read_file(sd() / "keep.txt"), "precious") << c.what;
            } else {
                EXPECT_NO_THROW(save("C:\\keep.txt", "replaced")) << c.what;
                EXPECT_EQ(test::read_file(sd() / "keep.txt"), "replaced") << c.what;
            }
            // No temporary file is left behind, and the name stays.
            EXPECT_EQ(host_names(sd()), (std::vector<std::string>{"keep.txt"})) << c.what;
        }
        tb_.board().clear_file_faults();
    }
    EXPECT_NO_THROW(save("C:\\keep.txt", "after"));
}

// A new file is written under its own name; a save that fails removes it again, and the
// lookups afterwards see the folder as it is.
TEST_F(DriveC, FailedSavesOfANewFileLeaveNothingBehind) {
    test::write_file(sd() / "DRIVE" / "keep.txt", "precious");
    struct Case {
        const char* what;
        platform::FileFaults faults;
    };
    platform::FileFaults create_first;
    create_first.fail_nth_create = 1;
    platform::FileFaults write_first;
    write_first.fail_nth_write = 1;
    platform::FileFaults card_full_at_once;
    card_full_at_once.card_full_after_bytes = 0;
    platform::FileFaults card_full_part_way;
    card_full_part_way.card_full_after_bytes = 3; // three of the eight bytes are written
    const Case cases[] = {{"create", create_first},
                          {"write", write_first},
                          {"card full at once", card_full_at_once},
                          {"card full part-way", card_full_part_way}};
    for (const auto& c : cases) {
        EXPECT_FALSE(FileExists("C:\\DRIVE\\new.txt")) << c.what; // the folder is indexed
        tb_.board().set_file_faults(c.faults);
        EXPECT_THROW(save("C:\\DRIVE\\NEW.TXT", "new file"), platform::Error) << c.what;
        tb_.board().clear_file_faults();
        EXPECT_EQ(host_names(sd() / "DRIVE"), (std::vector<std::string>{"keep.txt"})) << c.what;
        EXPECT_FALSE(FileExists("C:\\DRIVE\\new.txt")) << c.what;
        EXPECT_THROW(platform::load_file("C:\\DRIVE\\NEW.TXT"), platform::Error) << c.what;

        save("C:\\DRIVE\\New.Txt", "new file");
        EXPECT_EQ(host_names(sd() / "DRIVE"), (std::vector<std::string>{"New.Txt", "keep.txt"})) << c.what;
        EXPECT_EQ(platform::load_file("C:\\DRIVE\\NEW.TXT"), "new file") << c.what;
        EXPECT_EQ(test::read_file(sd() / "DRIVE" / "keep.txt"), "precious") << c.what;
        ASSERT_TRUE(DeleteFile("C:\\DRIVE\\new.txt")) << c.what;
    }
}

TEST_F(DriveC, FailedReadOnlyTheNth) {
    test::write_file(sd() / "r.txt", "r");
    platform::FileFaults faults;
    faults.fail_nth_read = 2;
    tb_.board().set_file_faults(faults);
    EXPECT_EQ(platform::load_file("C:\\r.txt"), "r");
    EXPECT_THROW(platform::load_file("C:\\r.txt"), platform::Error);
    EXPECT_EQ(platform::load_file("C:\\r.txt"), "r");
}

} // namespace

namespace {

// The host name a C: name leads to, below the C: folder ("" when the name finds nothing).
std::string found_as(const fs::path& sd, const std::string& name) {
    if (!FileExists(name) && !DirectoryExists(name)) {
        return "";
    }
    return platform::host_path(name).lexically_relative(sd).generic_string();
}

// Every name is looked up after each change that another program makes in the folder, so a
// lookup that kept an old picture of the folder would find what is no longer there.
TEST_F(DriveC, LookupsSeeEveryChangeMadeBesideThePlatform) {
    const fs::path outside = test::make_temp_dir("vantrel-outside");
    test::write_file(outside / "x", "outside");
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<std::string, std::string>> lookups; // C: name -> host name
    };
    const std::vector<Step> steps = {
        {"a file in mixed case",
         [&] { test::write_file(sd() / "D" / "Hello.txt", "1"); },
         {{"C:\\D\\HELLO.TXT", "D/Hello.txt"}, {"C:\\D\\hello.txt", "D/Hello.txt"}}},
        {"the exact name beside it",
         [&] { test::write_file(sd() / "D" / "HELLO.TXT", "2"); },
         {{"C:\\D\\HELLO.TXT", "D/HELLO.TXT"},
          {"C:\\D\\Hello.txt", "D/Hello.txt"},
          {"C:\\D\\hello.txt", "D/HELLO.TXT"}}},
        {"the first in byte order removed",
         [&] { fs::remove(sd() / "D" / "HELLO.TXT"); },
         {{"C:\\D\\HELLO.TXT", "D/Hello.txt"}}},
        {"renamed",
         [&] { fs::rename(sd() / "D" / "Hello.txt", sd() / "D" / "other"); },
         {{"C:\\D\\HELLO.TXT", ""}, {"C:\\D\\OTHER", "D/other"}}},
        {"the folder replaced by another in other case",
         [&] {
             fs::remove_all(sd() / "D");
             test::write_file(sd() / "d" / "X", "3");
         },
         {{"C:\\D\\OTHER", ""}, {"C:\\D\\x", "d/X"}}},
        {"the folder replaced by a link that leads out",
         [&] {
             fs::remove_all(sd() / "d");
             fs::create_directory_symlink(outside, sd() / "d");
         },
         {{"C:\\D\\X", ""}, {"C:\\D", ""}}},
        {"the link replaced by a folder again",
         [&] {
             fs::remove(sd() / "d");
             test::write_file(sd() / "D" / "y.txt", "4");
         },
         {{"C:\\D\\Y.TXT", "D/y.txt"}, {"C:\\D\\X", ""}}},
    };
    for (const Step& step : steps) {
        step.change();
        for (const auto& [name, host] : step.lookups) {
            EXPECT_EQ(found_as(sd(), name), host) << step.what << ": " << name;
        }
    }
    EXPECT_THROW(platform::load_file("C:\\D\\X"), platform::Error);
    fs::remove_all(outside);
}

// The platform's own saves and deletions, one after another in one folder, and the names that
// match without regard to case among hundreds.
TEST_F(DriveC, LookupsAmongManyNamesFollowTheSavesAndDeletions) {
    for (int i = 0; i < 300; ++i) {
        test::write_file(sd() / "MANY" / ("f" + std::to_string(i) + ".dat"), std::to_string(i));
    }
    for (int i = 0; i < 300; i += 7) {
        const std::string upper = "C:\\MANY\\F" + std::to_string(i) + ".DAT";
        ASSERT_TRUE(FileExists(upper)) << upper;
        EXPECT_EQ(platform::load_file(upper), std::to_string(i));
        save(upper, "saved");
        EXPECT_TRUE(FileExists(upper));
        EXPECT_FALSE(FileExists("C:\\MANY\\F" + std::to_string(i) + ".DA"));
        EXPECT_TRUE(DeleteFile("c:\\many\\F" + std::to_string(i) + ".dat"));
        EXPECT_FALSE(FileExists(upper));
    }
    EXPECT_EQ(host_names(sd() / "MANY").size(), 300u - 43u);
    save("C:\\MANY\\NEW.TXT", "n");
    EXPECT_EQ(found_as(sd(), "c:\\many\\new.txt"), "MANY/NEW.TXT");
}

TEST_F(DriveC, LoadReadsTheWholeFileAndRefusesWhatIsNoFile) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 31 / 7);
    }
    test::write_file(sd() / "big.bin", content);
    EXPECT_EQ(platform::load_file("C:\\BIG.BIN"), content);
    test::write_file(sd() / "empty", "");
    EXPECT_EQ(platform::load_file("C:\\EMPTY"), "");
    ASSERT_EQ(::mkfifo((sd() / "pipe").c_str(), 0600), 0);
    EXPECT_THROW(platform::load_file("C:\\pipe"), platform::Error); // and does not wait for a writer
}

} // namespace

namespace {

// A file whose size reads 0 but that holds bytes, as every file of /proc: the load reads it to
// its end. Drive C: is the /proc folder of a child process whose environment is known byte for
// byte, many times larger than one read.
TEST(DriveCProc, LoadReadsAFileToItsEndWhateverItsSizeSays) {
    std::vector<std::string> variables;
    std::string environment;
    for (int i = 0; i < 3000; ++i) {
        variables.push_back("VANTREL_" + std::to_string(i) + "=" +
                            std::string(40, static_cast<char>('a' + i % 26)));
        environment += variables.back();
        environment += '\0';
    }
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    std::string program = "cat";
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, "/bin/cat", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);
    const fs::path folder = "/proc/" + std::to_string(child);
    {
        auto options = test::default_options().board;
        options.sd_dir = folder;
        platform::Board board(options);
        EXPECT_EQ(fs::file_size(folder / "environ"), 0u); // what the size says
        EXPECT_EQ(platform::load_file("C:\\ENVIRON"), environment);
        EXPECT_EQ(platform::load_file("C:\\cmdline"), std::string("cat\0", 4));
        TMemoryStream stream;
        stream.LoadFromFile("C:\\Environ");
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())),
            environment);
    }
    ::close(input[1]); // cat ends
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

} // namespace
