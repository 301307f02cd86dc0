// Drive C:'s folder given through a link (--sd) that is re-pointed while the program runs, and
// an SD folder moved with another put in its place: every operation works in the SD folder as
// it stands at that moment, and nothing outside it is read or written.
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "support/test_board.h"

namespace fs = std::filesystem;

namespace {

class DriveRoot : public ::testing::Test {
  protected:
    // Two SD folders A and B, each with its own file and links: own.lnk to its own file,
    // other.lnk to the other's file, odir.lnk to the other folder, all by full paths.
    DriveRoot() : base_(test::make_temp_dir("vantrel-root")) {
        for (const char* name : {"A", "B"}) {
            test::write_file(base_ / name / "secret", std::string("in ") + name);
        }
        for (const auto& [own, other] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
            fs::create_symlink(base_ / own / "secret", base_ / own / "own.lnk");
            fs::create_symlink(base_ / other / "secret", base_ / own / "other.lnk");
            fs::create_directory_symlink(base_ / other, base_ / own / "odir.lnk");
        }
        point_link_to("A");
    }
    ~DriveRoot() override {
        board_.reset();
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // The --sd link leads to folder from now on (re-pointed in one step).
    void point_link_to(const std::string& folder) const {
        const fs::path fresh = base_ / ("sd.new." + folder);
        fs::create_directory_symlink(base_ / folder, fresh);
        fs::rename(fresh, sd_link());
    }
    fs::path sd_link() const { return base_ / "sd"; }
    void start_board() {
        auto options = test::default_options().board;
        options.sd_dir = sd_link();
        board_ = std::make_unique<platform::Board>(options);
    }
    static void save(const std::string& name, const std::string& content) {
        platform::save_file(name, content.data(), content.size());
    }
    // What lies outside: the files of the folder the link does not lead to stay as they were.
    void expect_untouched(const std::string& folder) const {
        EXPECT_EQ(test::read_file(base_ / folder / "secret"), "in " + folder);
        EXPECT_FALSE(fs::exists(base_ / folder / "leak.txt")) << folder;
    }

    fs::path base_;
    std::unique_ptr<platform::Board> board_;
};

// The operations that must stay inside whichever folder the link leads to.
void expect_nothing_outside_reached(const std::string& when) {
    EXPECT_THROW(platform::load_file("C:\\other.lnk"), platform::Error) << when;
    EXPECT_FALSE(FileExists("C:\\OTHER.LNK")) << when;
    EXPECT_FALSE(FileExists("C:\\odir.lnk\\secret")) << when;
    EXPECT_FALSE(DirectoryExists("C:\\odir.lnk")) << when;
    EXPECT_THROW(platform::save_file("C:\\odir.lnk\\leak.txt", "x", 1), platform::Error) << when;
    EXPECT_FALSE(CreateDir("C:\\odir.lnk\\leak.dir")) << when;
}

TEST_F(DriveRoot, TheSDFolderIsWhereTheLinkLeadsNow) {
    start_board();
    for (const char* folder : {"A", "B", "A", "B"}) {
        point_link_to(folder);
        const std::string when = std::string("led to ") + folder;
        EXPECT_EQ(platform::load_file("C:\\OWN.LNK"), std::string("in ") + folder) << when;
        EXPECT_EQ(platform::load_file("C:\\Secret"), std::string("in ") + folder) << when;
        expect_nothing_outside_reached(when);
        save("C:\\saved.txt", folder);
        EXPECT_EQ(test::read_file(base_ / folder / "saved.txt"), folder);
    }
    expect_untouched("A");
    expect_untouched("B");
}

// The SD folder moved (the link re-pointed to its new place, the same folder) and another folder
// put in its old place: links that lead to the old place now lead out.
TEST_F(DriveRoot, AMovedSDFolderAndAnotherInItsPlace) {
    fs::create_symlink(base_ / "A" / "secret", base_ / "A" / "old.lnk");
    fs::create_directory_symlink(base_ / "A", base_ / "A" / "olddir.lnk");
    start_board();
    EXPECT_EQ(platform::load_file("C:\\old.lnk"), "in A");
    EXPECT_TRUE(DirectoryExists("C:\\olddir.lnk"));

    fs::rename(base_ / "A", base_ / "A2");
    point_link_to("A2");
    test::write_file(base_ / "A" / "secret", "in the new A");
    EXPECT_EQ(platform::load_file("C:\\secret"), "in A"); // the SD folder, at its new place
    EXPECT_THROW(platform::load_file("C:\\old.lnk"), platform::Error);
    EXPECT_FALSE(DirectoryExists("C:\\olddir.lnk"));
    EXPECT_THROW(save("C:\\olddir.lnk\\leak.txt", "x"), platform::Error);
    EXPECT_FALSE(fs::exists(base_ / "A" / "leak.txt"));
    EXPECT_EQ(test::read_file(base_ / "A" / "secret"), "in the new A");

    // The SD folder named directly, moved, and another made under its name: that one is C:.
    board_.reset();
    auto options = test::default_options().board;
    options.sd_dir = base_ / "B";
    board_ = std::make_unique<platform::Board>(options);
    EXPECT_EQ(platform::load_file("C:\\own.lnk"), "in B");
    fs::rename(base_ / "B", base_ / "B2");
    test::write_file(base_ / "B" / "secret", "in the new B");
    EXPECT_EQ(platform::load_file("C:\\secret"), "in the new B");
    EXPECT_FALSE(FileExists("C:\\own.lnk"));
}

// The link is re-pointed again and again by another thread while lookups, loads and saves go
// on: each operation works in one of the two folders, and never reaches the other.
TEST_F(DriveRoot, NothingOutsideIsReachedWhileTheLinkIsRepointed) {
    start_board();
    std::atomic<bool> asking{true};
    std::thread repointer([&] {
        for (int i = 0; asking; ++i) {
            point_link_to(i % 2 == 0 ? "B" : "A");
        }
    });
    try {
        for (int round = 1; round <= 400 && !HasFailure(); ++round) {
            try {
                const std::string own = platform::load_file("C:\\own.lnk");
                EXPECT_TRUE(own == "in A" || own == "in B") << own;
            } catch (const platform::Error& error) {
                ADD_FAILURE() << error.what();
            }
            expect_nothing_outside_reached("round " + std::to_string(round));
            save("C:\\scratch.txt", "s");
            TSearchRec rec;
            for (int32_t found = FindFirst("C:\\*.*", faAnyFile, rec); found == 0; found = FindNext(rec)) {
                EXPECT_NE(rec.Name, "other.lnk");
                EXPECT_NE(rec.Name, "odir.lnk");
            }
            FindClose(rec);
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what(); // the re-pointing stops below all the same
    }
    asking = false;
    repointer.join();
    expect_untouched("A");
    expect_untouched("B");
    EXPECT_FALSE(fs::exists(base_ / "A" / "leak.dir"));
    EXPECT_FALSE(fs::exists(base_ / "B" / "leak.dir"));
}

} // namespace
