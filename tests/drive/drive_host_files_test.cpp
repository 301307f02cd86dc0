// Which host files F2 may replace: those the import read and those this run's exports wrote.
// A host file that the drive never held (left out at start, put into the folder since, or in a
// folder that could not be listed) is kept, and the export names it with the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "drive/drive_support.h"
#include "viewer/x_session.h"

using namespace drivetest;

namespace {

struct CpmFile {
    std::string name8;
    std::string type3;
    std::string content;
};

// The drive's directory holds exactly these files of user area 0.
void cpm_files_now(Tgethix& drive, const std::vector<CpmFile>& files) {
    std::fill_n(drive.IMG_FILE->Memory(), drive.DIR_START() + 32 * (drive.DRM + 1), TCpmDirEntry::kFree);
    Slot slot;
    for (const CpmFile& file : files) {
        slot = cpm_write(drive, slot, 0, file.name8, file.type3, file.content);
    }
}

// Export name -> reason, for every file the last export did not save.
std::map<std::string, std::string> not_saved(const Tgethix& drive) {
    std::map<std::string, std::string> files;
    for (const T_NICHT_GESPEICHERT& file : drive.NICHT_GESPEICHERT_LIST) {
        files[file.NAME] = file.GRUND;
    }
    return files;
}

std::string kept_because_new(const std::string& host) {
    return "the host file \"" + host + "\" was not there at start, so it is kept";
}

struct HostCase {
    const char* title;
    std::map<std::string, std::string> at_start;         // the host folder at start
    uint64_t failing_read;                               // the import's Nth load fails; 0: none
    std::vector<std::string> log;                        // the start-up log
    std::map<std::string, std::string> put_in_meanwhile; // host files that appear after the start
    std::vector<CpmFile> cpm_files;                      // the drive's files when F2 is pressed
    std::map<std::string, std::string> not_saved;        // export name -> reason
    std::map<std::string, std::string> host_after;       // the host folder after F2
};
// Names the case in test listings.
inline void PrintTo(const HostCase& c, std::ostream* out) {
    *out << c.title;
}

class HostFiles : public DriveTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostFiles, F2ReplacesOnlyHostFilesTheDriveHeldAndNamesEveryOtherItKeeps) {
    const HostCase& c = GetParam();
    for (const auto& [name, content] : c.at_start) {
        host_file(name, content);
    }
    if (c.failing_read != 0) {
        platform::FileFaults faults;
        faults.fail_nth_read = c.failing_read;
        board().set_file_faults(faults);
    }
    auto drive = imported_drive();
    board().clear_file_faults();
    EXPECT_EQ(log_lines(), c.log);
    for (const auto& [name, content] : c.put_in_meanwhile) {
        host_file(name, content);
    }
    cpm_files_now(*drive, c.cpm_files);

    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), static_cast<int32_t>(c.not_saved.size()));
    EXPECT_EQ(not_saved(*drive), c.not_saved);
    EXPECT_EQ(host_files(), c.host_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostFiles,
    ::testing::Values(
        HostCase{"AppearedWhileRunning",
                 {},
                 0,
                 {},
                 {{"HELLO.TXT", "put in meanwhile"}},
                 {{"HELLO   ", "TXT", "from CP/M"}},
                 {{"HELLO.TXT", kept_because_new("HELLO.TXT")}},
                 {{"HELLO.TXT", "put in meanwhile"}}},
        HostCase{"AppearedWhileRunningInOtherCase",
                 {},
                 0,
                 {},
                 {{"hello.txt", "put in meanwhile"}},
                 {{"HELLO   ", "TXT", "from CP/M"}},
                 {{"HELLO.TXT", kept_because_new("hello.txt")}},
                 {{"hello.txt", "put in meanwhile"}}},
        HostCase{"AppearedBesideAnImportedFile",
                 {{"KEEP.TXT", "imported"}},
                 0,
                 {},
                 {{"NEW.TXT", "put in meanwhile"}},
                 {{"KEEP    ", "TXT", "changed by CP/M"}, {"NEW     ", "TXT", "new from CP/M"}},
                 {{"NEW.TXT", kept_because_new("NEW.TXT")}},
                 {{"KEEP.TXT", padded("changed by CP/M")}, {"NEW.TXT", "put in meanwhile"}}},
        // Both host files map to the CP/M name A.TXT; the search lists A.TXT first.
        HostCase{"UpperCaseImportedLowerCaseLeftOut",
                 {{"A.TXT", "upper"}, {"a.txt", "lower"}},
                 0,
                 {"Datei nicht importiert (Name doppelt): a.txt"},
                 {},
                 {{"A       ", "TXT", "from CP/M"}},
                 {},
                 {{"A.TXT", padded("from CP/M")}, {"a.txt", "lower"}}},
        HostCase{"LowerCaseImportedUpperCaseLeftOut",
                 {{"A.TXT", "upper"}, {"a.txt", "lower"}},
                 1, // A.TXT's load fails
                 {"Datei nicht importiert (nicht lesbar): A.TXT"},
                 {},
                 {{"A       ", "TXT", "from CP/M"}},
                 {{"A.TXT", "the host file \"A.TXT\" was left out at start (nicht lesbar), so it is kept"}},
                 {{"A.TXT", "upper"}, {"a.txt", "lower"}}},
        HostCase{"ImportedLowerCaseFileIsReplacedUnderItsCpmName",
                 {{"hello.txt", "old"}},
                 0,
                 {},
                 {},
                 {{"HELLO   ", "TXT", "from CP/M"}},
                 {},
                 {{"HELLO.TXT", padded("from CP/M")}}},
        HostCase{"NameWithBlanksImportedAndWrittenBackBesideIt",
                 {{" hello.txt ", "blanks"}},
                 0,
                 {},
                 {},
                 {{"HELLO   ", "TXT", "from CP/M"}},
                 {},
                 {{" hello.txt ", "blanks"}, {"HELLO.TXT", padded("from CP/M")}}}),
    [](const auto& info) { return std::string(info.param.title); });

using HostFilesOverTime = DriveTest;

TEST_F(HostFilesOverTime, AFileTheExportWroteIsReplacedByTheNextExport) {
    auto drive = imported_drive();
    cpm_files_now(*drive, {{"NEW     ", "TXT", "first"}});
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    cpm_files_now(*drive, {{"NEW     ", "TXT", "second"}});
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"NEW.TXT", padded("second")}}));
}

TEST_F(HostFilesOverTime, AnImportedFileTheExportRenamedIsNoLongerHeldUnderItsOldName) {
    host_file("hello.txt", "old");
    auto drive = imported_drive();
    cpm_files_now(*drive, {{"HELLO   ", "TXT", "first"}});
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0);
    ASSERT_EQ(host_files(), (std::map<std::string, std::string>{{"HELLO.TXT", padded("first")}}));

    // Someone takes HELLO.TXT away and puts a hello.txt of their own in.
    std::filesystem::remove(host_dir() / "HELLO.TXT");
    host_file("hello.txt", "someone's");
    cpm_files_now(*drive, {{"HELLO   ", "TXT", "second"}});
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    EXPECT_EQ(not_saved(*drive),
              (std::map<std::string, std::string>{{"HELLO.TXT", kept_because_new("hello.txt")}}));
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"hello.txt", "someone's"}}));
}

// On a folder whose names match exactly (ext4), hello.txt renamed to Hello.TXT is a name the
// folder did not hold at start: the drive's lookups match it without case, but F2 keeps it and
// names it, as any other file that came in meanwhile.
TEST_F(HostFilesOverTime, AFileRenamedToAnotherCaseOnAFolderThatMatchesNamesExactlyIsKept) {
    host_file("hello.txt", "old");
    auto drive = imported_drive();
    std::filesystem::rename(host_dir() / "hello.txt", host_dir() / "Hello.TXT");
    cpm_files_now(*drive, {{"HELLO   ", "TXT", "from CP/M"}});
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    EXPECT_EQ(not_saved(*drive),
              (std::map<std::string, std::string>{{"HELLO.TXT", kept_because_new("Hello.TXT")}}));
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"Hello.TXT", "old"}}));
}

// DRIVE removed and made anew while the system runs: another folder, into which F2 writes.
TEST_F(HostFilesOverTime, F2SavesIntoADriveFolderRemovedAndMadeAnew) {
    host_file("notes.txt", "notes");
    auto drive = imported_drive();
    std::filesystem::remove_all(host_dir());
    std::filesystem::create_directory(host_dir());
    for (const std::string content : {"first", "second"}) {
        cpm_files_now(*drive, {{"NOTES   ", "TXT", content}});
        EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 0) << ::testing::PrintToString(not_saved(*drive));
        EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"NOTES.TXT", padded(content)}}));
    }
}

// hello.txt read at start and changed by CP/M, while another program creates HELLO.TXT beside it
// during F2, on folders whose names match exactly: that file is kept and named, hello.txt stays
// as it was (the drive's file is not saved), as for a name that was new when F2 began.
struct CaseTakenCase {
    const char* title;
    std::filesystem::path base; // where the card's folder is made: the temporary folder, tmpfs
};
// Names the case in test listings.
inline void PrintTo(const CaseTakenCase& c, std::ostream* out) {
    *out << c.title;
}

class CaseTakenMeanwhile : public ::testing::TestWithParam<CaseTakenCase> {
  protected:
    CaseTakenMeanwhile() : sd_(GetParam().base / ("vantrel-case-taken-" + std::to_string(::getpid()))) {}
    ~CaseTakenMeanwhile() override {
        board_.reset();
        test::reset_system_globals();
        std::error_code ignored;
        std::filesystem::remove_all(sd_, ignored);
    }

    std::filesystem::path sd_;
    std::unique_ptr<platform::Board> board_;
};

TEST_P(CaseTakenMeanwhile, AFileAnotherProgramPutsUnderTheOtherCaseDuringF2IsKept) {
    std::error_code ignored;
    std::filesystem::remove_all(sd_, ignored);
    if (!std::filesystem::is_directory(GetParam().base)) {
        GTEST_SKIP() << GetParam().base << " is missing";
    }
    const std::filesystem::path folder = sd_ / "DRIVE";
    test::write_file(folder / "hello.txt", "old");
    platform::BoardOptions options = test::default_options().board;
    options.sd_dir = sd_;
    board_ = std::make_unique<platform::Board>(options);
    GRAPHICS_CREATE();
    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMPORT_FILES_TO_IMAGE();

    // Another program creates HELLO.TXT once AAA.TXT, the batch's first file, took its name.
    platform::FileFaults faults;
    faults.after_save_placed = [&folder] {
        if (!std::filesystem::exists(folder / "HELLO.TXT")) {
            test::write_file(folder / "HELLO.TXT", "theirs");
        }
    };
    board_->set_file_faults(faults);
    cpm_files_now(*drive, {{"AAA     ", "TXT", "new"}, {"HELLO   ", "TXT", "changed by CP/M"}});
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    EXPECT_EQ(not_saved(*drive),
              (std::map<std::string, std::string>{
                  {"HELLO.TXT", "cannot write C:\\DRIVE\\HELLO.TXT: another file took that "
                                "name meanwhile, so it is kept"}}));
    const std::map<std::string, std::string> kept = {
        {"AAA.TXT", padded("new")}, {"HELLO.TXT", "theirs"}, {"hello.txt", "old"}};
    std::map<std::string, std::string> files;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        files[item.path().filename().string()] = test::read_file(item.path());
    }
    EXPECT_EQ(files, kept);

    // The next F2 keeps it as a file the drive never held.
    board_->clear_file_faults();
    EXPECT_EQ(drive->EXPORT_FILES_FROM_IMAGE(), 1);
    EXPECT_EQ(not_saved(*drive),
              (std::map<std::string, std::string>{{"HELLO.TXT", kept_because_new("HELLO.TXT")}}));
}

INSTANTIATE_TEST_SUITE_P(Folders, CaseTakenMeanwhile,
                         ::testing::Values(CaseTakenCase{"TempFolder",
                                                         std::filesystem::temp_directory_path()},
                                           CaseTakenCase{"DevShm", "/dev/shm"}),
                         [](const auto& info) { return std::string(info.param.title); });

// ---------------------------------------------------------------------------------------------
// Another folder at C:\DRIVE while the system runs: DRIVE renamed away and another folder put in
// its place, or the --sd link re-pointed to another card. Its files were never held by the drive:
// F2 keeps them and names them; a name with no file there is written, and a file F2 wrote into
// that folder is that folder's own, replaced by the next F2. The folder the import read, put
// back, is saved into again as before.

struct OtherFolderCase {
    const char* title;
    // Puts the other folder at C:\DRIVE; the folder the import read goes to `away`.
    void (*put_other_in_place)(const std::filesystem::path& base);
    // Puts the folder the import read back at C:\DRIVE.
    void (*put_back)(const std::filesystem::path& base);
    std::filesystem::path away;  // where the folder the import read stands meanwhile (under base)
    std::filesystem::path other; // the other folder (under base)
};
// Names the case in test listings.
inline void PrintTo(const OtherFolderCase& c, std::ostream* out) {
    *out << c.title;
}

// The --sd link leads to card from now on (re-pointed in one step).
void point_sd_link_to(const std::filesystem::path& base, const std::string& card) {
    const std::filesystem::path fresh = base / ("sd.new." + card);
    std::filesystem::create_directory_symlink(base / card, fresh);
    std::filesystem::rename(fresh, base / "sd");
}

const OtherFolderCase kOtherFolderCases[] = {
    {"DriveRenamedAndReplaced",
     [](const std::filesystem::path& base) {
         std::filesystem::rename(base / "cardA" / "DRIVE", base / "cardA" / "DRIVE.old");
         std::filesystem::rename(base / "cardB" / "DRIVE", base / "cardA" / "DRIVE");
     },
     [](const std::filesystem::path& base) {
         std::filesystem::rename(base / "cardA" / "DRIVE", base / "cardB" / "DRIVE");
         std::filesystem::rename(base / "cardA" / "DRIVE.old", base / "cardA" / "DRIVE");
     },
     "cardA/DRIVE.old", "cardA/DRIVE"},
    {"SdLinkRepointedToAnotherCard",
     [](const std::filesystem::path& base) { point_sd_link_to(base, "cardB"); },
     [](const std::filesystem::path& base) { point_sd_link_to(base, "cardA"); }, "cardA/DRIVE",
     "cardB/DRIVE"},
};

class OtherFolder : public ::testing::TestWithParam<OtherFolderCase> {
  protected:
    // Two cards, each with DRIVE/notes.txt of its own; the system's --sd link leads to card A,
    // whose DRIVE the drive imports.
    OtherFolder() : base_(test::make_temp_dir("vantrel-other-folder")) {
        test::write_file(base_ / "cardA" / "DRIVE" / "notes.txt", "card A's notes");
        test::write_file(base_ / "cardB" / "DRIVE" / "notes.txt", "card B's notes");
        point_sd_link_to(base_, "cardA");
        platform::BoardOptions options = test::default_options().board;
        options.sd_dir = base_ / "sd";
        board_ = std::make_unique<platform::Board>(options);
        GRAPHICS_CREATE();
        mod_image = std::make_unique<Tmod_image>();
    }
    ~OtherFolder() override {
        board_.reset();
        test::reset_system_globals();
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // F2 pressed with these files on the drive: what the corner shows last, and stderr.
    std::pair<std::string, std::string> press_f2(const std::vector<CpmFile>& files) {
        cpm_files_now(*GETHIX_DRIVE, files);
        board_->inject_extended_key(60);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Tmod_conin::CONIN_AUSGEBEN(), 3);
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        return {board_->drawn_texts().back().text, stderr_text};
    }
    // A folder's entries: name -> content.
    std::map<std::string, std::string> files_in(const std::filesystem::path& folder) const {
        std::map<std::string, std::string> files;
        for (const auto& item : std::filesystem::directory_iterator(base_ / folder)) {
            files[item.path().filename().string()] = test::read_file(item.path());
        }
        return files;
    }

    std::filesystem::path base_;
    std::unique_ptr<platform::Board> board_;
};

TEST_P(OtherFolder, F2KeepsItsFilesAndNamesThemWritesNewOnesAndSavesIntoTheImportsFolderWhenItIsBack) {
    const OtherFolderCase& c = GetParam();
    ASSERT_EQ(used_entries(*GETHIX_DRIVE).size(), 1u) << "NOTES.TXT imported from card A";
    c.put_other_in_place(base_);

    // F2 keeps the other folder's notes.txt and says why; NEW.TXT has no file there and is written.
    const auto [corner, stderr_text] =
        press_f2({{"NOTES   ", "TXT", "changed by CP/M"}, {"NEW     ", "TXT", "new from CP/M"}});
    EXPECT_EQ(corner, "Save Files: 1 not saved");
    EXPECT_NE(stderr_text.find("Save Files: NOTES.TXT not saved: the host folder C:\\DRIVE is not the folder "
                               "read at start, so its file \"notes.txt\" is kept\n"),
              std::string::npos)
        << stderr_text;
    EXPECT_EQ(files_in(c.other), (std::map<std::string, std::string>{{"notes.txt", "card B's notes"},
                                                                     {"NEW.TXT", padded("new from CP/M")}}));
    EXPECT_EQ(files_in(c.away), (std::map<std::string, std::string>{{"notes.txt", "card A's notes"}}));

    // The next F2 replaces the file it wrote there, and still keeps notes.txt.
    const auto [corner2, stderr2] =
        press_f2({{"NOTES   ", "TXT", "changed by CP/M"}, {"NEW     ", "TXT", "changed again"}});
    EXPECT_EQ(corner2, "Save Files: 1 not saved");
    EXPECT_NE(stderr2.find("Save Files: NOTES.TXT not saved: "), std::string::npos) << stderr2;
    EXPECT_EQ(files_in(c.other), (std::map<std::string, std::string>{{"notes.txt", "card B's notes"},
                                                                     {"NEW.TXT", padded("changed again")}}));

    // The folder the import read, back in place: F2 replaces its notes.txt and writes NEW.TXT.
    c.put_back(base_);
    const auto [corner3, stderr3] =
        press_f2({{"NOTES   ", "TXT", "changed by CP/M"}, {"NEW     ", "TXT", "changed again"}});
    EXPECT_EQ(corner3, std::string(14, ' ')) << "the label erased: everything saved";
    EXPECT_EQ(stderr3.find("not saved"), std::string::npos) << stderr3;
    EXPECT_EQ(files_in("cardA/DRIVE"),
              (std::map<std::string, std::string>{{"NOTES.TXT", padded("changed by CP/M")},
                                                  {"NEW.TXT", padded("changed again")}}));
    EXPECT_EQ(files_in("cardB/DRIVE"),
              (std::map<std::string, std::string>{{"notes.txt", "card B's notes"},
                                                  {"NEW.TXT", padded("changed again")}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherFolder, ::testing::ValuesIn(kOtherFolderCases),
                         [](const auto& info) { return std::string(info.param.title); });

// ---------------------------------------------------------------------------------------------
// A host folder that gives the drive no files: a path that is no folder, a folder that cannot
// be listed, a folder that is missing and cannot be made, a link that leads off the card. Each is said in the
// start-up log, the drive starts empty, and F2 replaces no host file.
//
// Root reads every folder whatever its mode, so each case runs in a process of its own (this
// test program again, asked for one case), as the user nobody when the tests run as root, on a
// board and a C: folder of its own.

enum class FolderState { IS_A_FILE, CANNOT_BE_LISTED, CANNOT_BE_MADE, LINK_OFF_THE_CARD };

struct FolderCase {
    const char* title;
    FolderState state;
    std::string log_line;
    std::string hello_reason; // why F2 did not save HELLO.TXT (the start of it)
};
// Names the case in test listings.
inline void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << c.title;
}

const FolderCase kFolderCases[] = {
    {"IsAFile", FolderState::IS_A_FILE, "C:\\DRIVE ist kein Ordner - Laufwerk bleibt leer", "cannot "},
    {"CannotBeListed", FolderState::CANNOT_BE_LISTED, "Ordner C:\\DRIVE nicht lesbar - Laufwerk bleibt leer",
     "the host folder could not be listed at start, so its file \"HELLO.TXT\" is kept"},
    {"CannotBeMade", FolderState::CANNOT_BE_MADE,
     "Ordner C:\\DRIVE fehlt und laesst sich nicht anlegen - Laufwerk bleibt leer", "cannot "},
    {"LinkOffTheCard", FolderState::LINK_OFF_THE_CARD,
     "C:\\DRIVE ist ein Link aus Laufwerk C: hinaus - wird nicht verfolgt, Laufwerk bleibt leer",
     "cannot create C:\\DRIVE\\HELLO.TXT: the name leads out of drive C:"},
};

// The environment variable that asks this program for one case, and the mark of its report's
// lines ("key=value") in its output.
constexpr const char* kCaseVariable = "VANTREL_UNUSABLE_FOLDER_CASE";
const std::string kReportMark = "report: ";

// A board with HELLO.TXT in a host folder made unusable as the case says; the import, then F2
// with HELLO.TXT and NEW.TXT on the drive. Reports what each step left.
void report_folder_case(const FolderCase& c) {
    namespace fs = std::filesystem;
    test::TestBoardOptions options = test::default_options();
    options.with_font = false;
    test::SystemUnderTest board(options);
    GRAPHICS_CREATE();
    const fs::path drive_dir = board.sd() / "DRIVE";
    const fs::path off_the_card = test::make_temp_dir("vantrel-off-the-card");
    switch (c.state) {
    case FolderState::IS_A_FILE:
        test::write_file(drive_dir, "a file named DRIVE");
        break;
    case FolderState::CANNOT_BE_LISTED:
        test::write_file(drive_dir / "HELLO.TXT", "the host's own HELLO.TXT");
        fs::permissions(drive_dir, fs::perms::owner_write | fs::perms::owner_exec);
        break;
    case FolderState::CANNOT_BE_MADE:
        fs::permissions(board.sd(), fs::perms::owner_read | fs::perms::owner_exec);
        break;
    case FolderState::LINK_OFF_THE_CARD:
        test::write_file(off_the_card / "HELLO.TXT", "the host's own HELLO.TXT");
        fs::create_directory_symlink(off_the_card, drive_dir);
        break;
    }
    std::ostringstream report;
    auto drive = std::make_unique<Tgethix>("C:\\DRIVE");
    drive->LOAD_DPB_FORMATE_8MB();
    drive->IMPORT_FILES_TO_IMAGE();
    for (const platform::DrawnText& line : board.board().drawn_texts()) {
        report << kReportMark << "log=" << line.text << "\n";
    }
    report << kReportMark << "entries=" << used_entries(*drive).size() << "\n";

    cpm_files_now(*drive, {{"HELLO   ", "TXT", "from CP/M"}, {"NEW     ", "TXT", "new from CP/M"}});
    report << kReportMark << "not_saved=" << drive->EXPORT_FILES_FROM_IMAGE() << "\n";
    for (const T_NICHT_GESPEICHERT& file : drive->NICHT_GESPEICHERT_LIST) {
        report << kReportMark << "reason " << file.NAME << "=" << file.GRUND << "\n";
    }

    fs::permissions(board.sd(), fs::perms::owner_all);
    if (fs::is_directory(drive_dir)) {
        fs::permissions(drive_dir, fs::perms::owner_all);
        report << kReportMark << "HELLO.TXT=" << test::read_file(drive_dir / "HELLO.TXT") << "\n";
        report << kReportMark << "NEW.TXT=" << test::read_file(drive_dir / "NEW.TXT") << "\n";
    } else {
        report << kReportMark << "DRIVE=" << (fs::exists(drive_dir) ? test::read_file(drive_dir) : "")
               << "\n";
    }
    fs::remove_all(off_the_card);
    std::cout << report.str() << std::flush;
}

// The case's run in a process of its own; skipped when the program runs for anything else.
TEST(UnusableHostFolderCase, ReportsOneCase) {
    const char* title = std::getenv(kCaseVariable);
    if (title == nullptr) {
        GTEST_SKIP() << "runs only as the process of one case of UnusableHostFolder";
    }
    for (const FolderCase& c : kFolderCases) {
        if (c.title == std::string(title)) {
            report_folder_case(c);
            return;
        }
    }
    FAIL() << "no case " << title;
}

// Runs the case in a process of its own and returns its report: key -> value, a key given more
// than once gathers its values, one a line. Empty when the run failed; failure then says why.
std::map<std::string, std::string> run_case(const FolderCase& c, std::string& failure) {
    namespace fs = std::filesystem;
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        argv = {test::x::find_program("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=UnusableHostFolderCase.ReportsOneCase");
    const fs::path output = test::make_temp_dir("vantrel-folder-case") / "output";
    test::x::Child child(argv, {std::string(kCaseVariable) + "=" + c.title}, output);
    const std::optional<int> status = child.wait_exit(std::chrono::seconds(120));
    const std::string text = test::read_file(output);
    fs::remove_all(output.parent_path());
    if (status != 0) {
        failure = child.how_it_ended() + "\n" + text;
        return {};
    }
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(kReportMark)) {
            continue;
        }
        line.erase(0, kReportMark.size());
        const size_t equals = line.find('=');
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        auto [item, first] = values.try_emplace(line.substr(0, equals), value);
        if (!first) {
            item->second += "\n" + value;
        }
    }
    if (values.empty()) {
        failure = "no report:\n" + text;
    }
    return values;
}

class UnusableHostFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(UnusableHostFolder, IsSaidInTheLogAndF2ReplacesNoHostFile) {
    if (::geteuid() == 0 && test::x::find_program("setpriv").empty()) {
        GTEST_SKIP() << "running as root without setpriv (util-linux) to run the case as another user";
    }
    const FolderCase& c = GetParam();
    std::string failure;
    const auto result = run_case(c, failure);
    ASSERT_FALSE(result.empty()) << failure;

    EXPECT_EQ(result.at("log"), c.log_line) << "one line, and no file named as left out";
    EXPECT_EQ(result.at("entries"), "0") << "the drive starts empty";
    ASSERT_TRUE(result.contains("reason HELLO.TXT")) << ::testing::PrintToString(result);
    EXPECT_TRUE(result.at("reason HELLO.TXT").starts_with(c.hello_reason)) << result.at("reason HELLO.TXT");
    switch (c.state) {
    case FolderState::CANNOT_BE_LISTED:
        EXPECT_EQ(result.at("not_saved"), "1");
        EXPECT_EQ(result.at("HELLO.TXT"), "the host's own HELLO.TXT");
        EXPECT_EQ(result.at("NEW.TXT"), padded("new from CP/M")) << "a file no host file stands for is saved";
        break;
    case FolderState::LINK_OFF_THE_CARD:
        EXPECT_EQ(result.at("not_saved"), "2");
        EXPECT_EQ(result.at("HELLO.TXT"), "the host's own HELLO.TXT") << "nothing written off the card";
        EXPECT_EQ(result.at("NEW.TXT"), "") << "nothing written off the card";
        break;
    case FolderState::IS_A_FILE:
        EXPECT_EQ(result.at("not_saved"), "2");
        EXPECT_EQ(result.at("DRIVE"), "a file named DRIVE");
        break;
    case FolderState::CANNOT_BE_MADE:
        EXPECT_EQ(result.at("not_saved"), "2");
        EXPECT_EQ(result.at("DRIVE"), "");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(States, UnusableHostFolder, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.title); });

} // namespace
