// Saves on cards of other file systems, mounted through FUSE as desktops mount SD cards: exFAT,
// FAT32, and a folder with Linux vfat's rename rule (with FUSE's inode numbers, one per name, or
// numbers drawn from each entry's path). Each matches names without case. The settings write-back at
// start, F2 and F1 each save over a file that stands there under another case of the name, and
// must leave what they wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "capture/screenshot.h"
#include "drive/drive_support.h"
#include "link/Vantrel.h"
#include "support/file_rights.h"
#include "support/fuse_card.h"
#include "viewer/x_session.h"

using namespace drivetest;
namespace fs = std::filesystem;

namespace {

struct CardCase {
    test::CardKind kind;
    bool keeps_stored_name; // a rename onto an existing name keeps that entry's name (vfat)
};
// Names the case in test listings.
inline void PrintTo(const CardCase& c, std::ostream* out) {
    *out << test::card_title(c.kind);
}

test::TestBoardOptions small_display() {
    auto options = test::default_options();
    options.with_font = false;
    options.board.fb_width_px = 16;
    options.board.fb_height_px = 8;
    options.board.flush_to_card = true; // flushes through FUSE as the program makes them
    return options;
}

class Cards : public ::testing::TestWithParam<CardCase> {
  protected:
    Cards() : board_(small_display()), card_(GetParam().kind, board_.sd()) {}

    void SetUp() override {
        if (!card_.missing().empty()) {
            GTEST_SKIP() << card_.missing();
        }
        ASSERT_EQ(card_.failure(), "");
        GRAPHICS_CREATE();
    }

    // The name a folder on this card shows after a save to passed over the file old.
    std::string shown(const std::string& passed, const std::string& old) const {
        return GetParam().keeps_stored_name ? old : passed;
    }

    // A folder's files on the card: name -> content.
    static std::map<std::string, std::string> files_in(const fs::path& folder) {
        std::map<std::string, std::string> files;
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.is_regular_file()) {
                files[item.path().filename().string()] = test::read_file(item.path());
            }
        }
        return files;
    }

    // The drive's directory holds exactly this file, and a second one when given.
    static void cpm_file_now(Tgethix& drive, const std::string& name8, const std::string& type3,
                             const std::string& content, const std::string& second_name8 = {}) {
        std::fill_n(drive.IMG_FILE->Memory(), drive.DIR_START() + 32 * (drive.DRM + 1), TCpmDirEntry::kFree);
        const Slot next = cpm_write(drive, Slot{}, 0, name8, type3, content);
        if (!second_name8.empty()) {
            cpm_write(drive, next, 0, second_name8, type3, content + " too");
        }
    }

    static std::string not_saved(const Tgethix& drive) {
        std::string reasons;
        for (const T_NICHT_GESPEICHERT& file : drive.NICHT_GESPEICHERT_LIST) {
            reasons += file.NAME + ": " + file.GRUND + "\n";
        }
        return reasons;
    }

    test::SystemUnderTest board_;
    test::FuseCard card_; // goes before the board, which then removes the empty mount point
};

TEST_P(Cards, SettingsF2AndScreenshotsLeaveWhatTheyWroteUnderOneName) {
    const fs::path sd = board_.sd();
    const std::string user_section = "[Mine]\r\nColour=green\r\n";
    test::write_file(sd / "DRIVE" / "hello.txt", "abc");
    test::write_file(sd / "osmeda.ini", user_section + "[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n");
    test::write_file(sd / "screenshot_1.bmp", "an older picture");

    // The settings write-back at start.
    Vantrel::DEVICE_VECTOR_NORMALISIEREN();
    // F2, three times, the drive's file changed in between.
    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMPORT_FILES_TO_IMAGE();
    const std::string hello = shown("HELLO.TXT", "hello.txt");
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0) << not_saved(*drive);
    EXPECT_EQ(files_in(sd / "DRIVE"), (std::map<std::string, std::string>{{hello, padded("abc")}}));
    // Then with a second file, new at first: the two are saved in one batch. A sync of the
    // whole card does not reach a FUSE daemon: each file of the batch is flushed itself.
    const platform::FileSyncs before = board_.board().file_syncs();
    for (const std::string content : {"second", "third"}) {
        cpm_file_now(*drive, "HELLO   ", "TXT", content, "NEW     ");
        EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0) << not_saved(*drive);
        EXPECT_EQ(files_in(sd / "DRIVE"),
                  (std::map<std::string, std::string>{{hello, padded(content)},
                                                      {"NEW.TXT", padded(content + " too")}}));
    }
    EXPECT_EQ(board_.board().file_syncs(),
              (platform::FileSyncs{before.files + 4, before.folders + 2, before.cards}));
    // F1.
    EXPECT_TRUE(MAKE_SCREENSHOT(GRAPHICHANDLE));

    const auto files = files_in(sd);
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    const std::string settings = shown("Osmeda.ini", "osmeda.ini");
    ASSERT_TRUE(files.contains(settings)) << ::testing::PrintToString(files);
    EXPECT_TRUE(files.at(settings).starts_with(user_section)) << files.at(settings);
    EXPECT_NE(files.at(settings).find("[Osmeda]\r\nDEVICE_VECTOR=11001000\r\n"), std::string::npos);
    const std::string picture = shown("ScreenShot_1.BMP", "screenshot_1.bmp");
    ASSERT_TRUE(files.contains(picture)) << ::testing::PrintToString(files);
    EXPECT_EQ(files.at(picture).size(), 54u + 16 * 3 * 8);
    EXPECT_TRUE(files.at(picture).starts_with("BM"));
}

// F2 rewrites a file of the card: the mode the card shows afterwards grants no more than the
// one before. The vfat-rule card shows a file's ACL but cannot hold one: a file whose ACL gave
// its owning group less than the mask (which the mode's group bits show) keeps for that group
// no more than the ACL gave it.
TEST_P(Cards, F2GrantsNoMoreThanTheOldFileDid) {
    const fs::path sd = board_.sd();
    const fs::path note = sd / "DRIVE" / "note.txt";
    test::write_file(note, "abc");
    std::error_code ignored;
    fs::permissions(note, static_cast<fs::perms>(0640), ignored); // a FAT card keeps its own
    const bool with_acl = !card_.backing().empty();
    if (with_acl) {
        if (const std::string missing = test::acl_tools_missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        ASSERT_EQ(test::set_acl(card_.backing() / "DRIVE" / "note.txt",
                                "u:" + std::to_string(test::kStranger) + ":rw,g::r"),
                  "");
    }
    struct stat before {};
    ASSERT_EQ(::stat(note.c_str(), &before), 0);
    if (with_acl) {
        ASSERT_EQ(before.st_mode & 0777, 0660u); // the mask
    }

    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMPORT_FILES_TO_IMAGE();
    cpm_file_now(*drive, "NOTE    ", "TXT", "changed");
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0) << not_saved(*drive);
    const std::string saved = shown("NOTE.TXT", "note.txt");
    EXPECT_EQ(files_in(sd / "DRIVE"), (std::map<std::string, std::string>{{saved, padded("changed")}}));
    struct stat after {};
    ASSERT_EQ(::stat((sd / "DRIVE" / saved).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777 & ~before.st_mode, 0u)
        << std::oct << (before.st_mode & 0777) << " became " << (after.st_mode & 0777);
    if (with_acl) {
        EXPECT_EQ(after.st_mode & 0777, 0640u) << std::oct << (after.st_mode & 0777);
    }
}

// The program itself, started on the card: its import reads the drive folder, and its settings
// write-back at start keeps the user's file.
TEST_P(Cards, TheProgramWritesTheSettingsBackOverTheUsersFile) {
    const fs::path program = fs::path(VANTREL_BINARY_DIR) / "platform" / "vantrel";
    ASSERT_TRUE(fs::exists(program)) << "the program " << program << " is not built";
    const fs::path sd = board_.sd();
    const std::string user_section = "[Mine]\r\nColour=green\r\n";
    test::write_file(sd / "DRIVE" / "hello.txt", "abc");
    test::write_file(sd / "osmeda.ini", user_section + "[Osmeda]\r\nDEVICE_VECTOR=1\r\n");
    test::write_file(sd / "DejaVuSansMono.ttf",
                     test::read_file(VANTREL_FONT_FILE)); // FAT keeps no mode to copy
    const fs::path work = test::make_temp_dir("vantrel-card-program");
    {
        test::x::Child run({"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", program.string(), "--sd",
                            sd.string(), "--fb", "none"},
                           {"DISPLAY", "WAYLAND_DISPLAY"}, work / "stderr");
        ASSERT_TRUE(run.started()) << run.error();
        const auto log = [&] { return test::read_file(work / "stderr"); };
        // The font is looked for right after the write-back.
        const bool started = test::x::poll_until(
            [&] { return log().find("Font-Datei:") != std::string::npos || !run.running(); },
            std::chrono::seconds(60));
        EXPECT_TRUE(started) << run.how_it_ended() << "\n" << log();
        EXPECT_NE(log().find("Font-Datei:DejaVuSansMono.ttf wurde gefunden ...\n"), std::string::npos)
            << log();
        EXPECT_EQ(log().find("nicht importiert"), std::string::npos) << log();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)), 0) << run.how_it_ended() << "\n" << log();
    }
    fs::remove_all(work);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(sd)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const std::string settings = shown("Osmeda.ini", "osmeda.ini");
    std::vector<std::string> expected = {"DRIVE", "DejaVuSansMono.ttf", "Vantrel.ini", settings};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(test::read_file(sd / settings), user_section + "[Osmeda]\r\nDEVICE_VECTOR=11111000\r\n");
    EXPECT_EQ(files_in(sd / "DRIVE"), (std::map<std::string, std::string>{{"hello.txt", "abc"}}));
}

// hello.txt renamed on the card to Hello.TXT, one entry under another case: the file the drive
// read, which F2 saves as ever.
TEST_P(Cards, F2SavesAFileRenamedOnTheCardToAnotherCaseOfItsName) {
    const fs::path sd = board_.sd();
    test::write_file(sd / "DRIVE" / "hello.txt", "abc");
    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMPORT_FILES_TO_IMAGE();
    fs::rename(sd / "DRIVE" / "hello.txt", sd / "DRIVE" / "Hello.TXT");
    ASSERT_EQ(files_in(sd / "DRIVE"), (std::map<std::string, std::string>{{"Hello.TXT", "abc"}}));

    const std::string hello = shown("HELLO.TXT", "Hello.TXT");
    for (const std::string content : {"changed", "changed again"}) {
        cpm_file_now(*drive, "HELLO   ", "TXT", content);
        EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0) << not_saved(*drive);
        EXPECT_EQ(files_in(sd / "DRIVE"), (std::map<std::string, std::string>{{hello, padded(content)}}));
    }
}

// DRIVE removed while the system runs and made anew (a card whose daemon gives the new folder
// the number of the old one too): F2 writes into the new folder as into another one, and the
// next F2 replaces what it wrote there.
TEST_P(Cards, F2SavesIntoADriveFolderRemovedAndMadeAnew) {
    const fs::path sd = board_.sd();
    test::write_file(sd / "DRIVE" / "notes.txt", "notes");
    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMPORT_FILES_TO_IMAGE();
    cpm_file_now(*drive, "NOTES   ", "TXT", "saved before");
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0) << not_saved(*drive);

    fs::remove_all(sd / "DRIVE");
    fs::create_directory(sd / "DRIVE");
    for (const std::string content : {"first", "second"}) {
        cpm_file_now(*drive, "NOTES   ", "TXT", content, "NEW     ");
        EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0) << not_saved(*drive);
        EXPECT_EQ(files_in(sd / "DRIVE"),
                  (std::map<std::string, std::string>{{"NOTES.TXT", padded(content)},
                                                      {"NEW.TXT", padded(content + " too")}}));
    }
}

INSTANTIATE_TEST_SUITE_P(FuseCards, Cards,
                         ::testing::Values(CardCase{test::CardKind::Exfat, false},
                                           CardCase{test::CardKind::Fat32, false},
                                           CardCase{test::CardKind::VfatRule, true},
                                           CardCase{test::CardKind::VfatRuleInodesByPath, true}),
                         [](const auto& info) { return std::string(test::card_title(info.param.kind)); });

} // namespace
