// Drive C: (the SD card's FAT file system), under the names the system uses.
// Paths are "C:\A\B" or names relative to the current directory, which is C:\.
// Names match without regard to ASCII case and are stored exactly as passed. A name holding
// '"', one of * / : < > ? \ | or a byte below 0x20 is refused; no path leaves the C: folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

bool DirectoryExists(const std::string& path); // "C:\" exists while the SD folder exists
bool FileExists(const std::string& path);      // false for a directory
bool CreateDir(const std::string& path);
bool DeleteFile(const std::string& path);

constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faSysFile = 0x04;
constexpr int32_t faVolumeId = 0x08;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;
constexpr int32_t faSymLink = 0x40;
constexpr int32_t faAnyFile = 0x1FF;

struct TSearchState;

struct TSearchRec {
    int64_t Time = 0; // last write, 100-ns units since 1601
    int64_t Size = 0;
    int32_t Attr = 0;
    std::string Name;
    std::shared_ptr<TSearchState> state; // the search in progress
};

// FindFirst/FindNext return 0 while they find an entry (its name in Name); the mask 511
// lists every entry, subdirectories and "." and ".." included. Pattern: folder + "\" + mask
// with * and ? (so "*.*" matches every name). A folder that is missing or no folder gives
// kErrorPathNotFound, one that cannot be read kErrorAccessDenied.
constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorPathNotFound = 3;
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorNoMoreFiles = 18;
int32_t FindFirst(const std::string& pattern, int32_t attributes, TSearchRec& rec);
int32_t FindNext(TSearchRec& rec);
void FindClose(TSearchRec& rec);

// The file-system driver object; absent (nullptr) when no driver is installed.
class TFileSysDriver {
  public:
    // Last-write time in 100-ns units since 1 January 1601 UTC; -1 when the file is missing.
    int64_t FileAgeEx(const std::string& name) const;
};
TFileSysDriver* FileSysDriver();

namespace platform {
// The host path for a C: name, as text (tests, and a library that opens files by path). Throws
// platform::Error for a refused name. Existing components are matched without case. The
// layer's own operations never go through it: each walks the name from the SD folder as it
// stands at that moment, by descriptors.
std::filesystem::path host_path(const std::string& name);

// Whole-file access with the board's fault injection. A save over an existing file is atomic
// (temp + rename); a new file is created under its name and removed again when the save fails.
// A saved file's content is flushed to the card before it takes its name, and its folder once
// after. The file is created readable by the process's user only, and before its content goes
// in it gets its owner, extended attributes and mode: no save lets anyone open more than the
// old file let them, also while it is written or when it is cut off. A rewritten file keeps its
// owner, group, mode (set-user-ID and set-group-ID bits only when the owner is kept, given once
// the content is whole) and extended attributes (its ACL; where the new file cannot take the
// ACL, its owning group gets no more than the ACL gave it); a new file gets the mode a file
// created there gets, and in a folder of another owner the folder's owner and group where the
// process may give them. An old entry under another case of the name is
// removed only when the folder lists both names as two entries (not on a card whose names
// match without case, where the two are one entry). A file that another program put under the
// name as passed meanwhile, beside such an old entry or where no entry matched, is kept: the
// save fails and the old entry stays as it was.
std::string load_file(const std::string& name); // throws platform::Error
// Reads the whole file straight into the memory that buffer_for(size) gives for the file's
// size (called once the file is open). A file that holds more than its size says (the files of
// /proc say 0) or that grew meanwhile is read to its end: buffer_for is then called again with
// a larger size and must keep the bytes already read at the start of the block it gives (as a
// resize does). Returns the bytes read. Throws platform::Error.
size_t load_file_into(const std::string& name, const std::function<uint8_t*(size_t)>& buffer_for);
// Throws platform::Error; platform::NoRoom when the card has no room left for the file. A file
// that took its name but whose folder could not be flushed after is saved: that throws
// platform::FolderNotFlushed, which names the file and the reason.
void save_file(const std::string& name, const void* data, size_t size);

// Saves of many files in one go. While a batch is active in a thread, save_file in that thread
// writes each file whole under a temporary name in its folder (a name beginning with ".", which
// the import never takes), with its owner and mode as above, and leaves it there unflushed; a failure
// then throws as ever and leaves nothing. place() flushes the content of every file waiting to
// the card in one go (one sync of each card; on a FUSE card, whose daemon a sync of the card
// does not reach, each file in a row), only then lets each file take its name, and flushes each
// folder once after. A batch dropped before place() removes its temporary files: the old files
// stay whole and no new name appears. A save in a batch that finds no room on the card throws
// platform::NoRoom and leaves nothing: its owner then places the files that wait (their old
// copies free their room) and saves that file once more, so that a batch never needs more room
// than saving its files one at a time would. Saves outside a batch are made one by one as above.
class SaveBatch {
  public:
    // How many files a batch lets wait before its owner should place them (bounds the
    // temporary files on the card).
    static constexpr size_t kMostWaiting = 64;

    // What became of one save that waited: placed, or the reason it failed (the old file, if
    // any, then stands as it was, and nothing is left under a temporary name). A placed file
    // whose folder could not be flushed after is saved all the same, with a warning that says so.
    struct Outcome {
        std::string name; // as passed to save_file
        std::string error;
        std::string warning; // "its folder could not be flushed to the card: REASON"; empty: none
        bool placed() const { return error.empty(); }
    };

    SaveBatch(); // active in this thread until it goes; batches do not nest
    ~SaveBatch();
    SaveBatch(const SaveBatch&) = delete;
    SaveBatch& operator=(const SaveBatch&) = delete;

    size_t waiting() const;
    bool full() const { return waiting() >= kMostWaiting; }
    // Places the files that wait, in the order they were saved, and gives each one's outcome.
    std::vector<Outcome> place();

    struct State; // the files that wait

  private:
    std::unique_ptr<State> state_;
};

// Whether name is refused because a link on its way, or the name itself as a link, leads out of
// drive C:'s folder (such a link is never followed); false for a name that is there, missing,
// refused for another reason, or a link that leads nowhere.
bool leads_out_of_drive(const std::string& name);

// A folder of drive C:, held open as the name led to it when the handle was taken, so that it
// can be told later whether the name still leads to that very folder. While the folder stands,
// no other folder has the device and inode number it has now, on a FUSE card too (whose numbers
// the FUSE daemon gives, and may give anew to a folder renamed). Once it is removed, a folder
// made anew may take its number on a FUSE card: the handle tells a removed folder by its
// descriptor (its stat fails, or it has no link left and the kernel names it as deleted).
class FolderHandle {
  public:
    FolderHandle() = default; // holds no folder
    // The folder that name leads to now; holds none when name is no folder or is refused.
    explicit FolderHandle(const std::string& name);
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    bool holds_folder() const { return fd_ >= 0; }

  private:
    friend bool same_folder(const FolderHandle& handle, const std::string& name);
    int fd_ = -1; // the folder, open (O_PATH)
};

// Whether name leads now to the very folder that handle holds; false when it holds none, or the
// folder it holds was removed.
bool same_folder(const FolderHandle& handle, const std::string& name);

// Whether the folder (a C: name) takes the two names as one entry: the entry listed stands in it
// under exactly that name, and name is the same, or another case of it that the folder finds as
// that entry though it does not list it (a card whose names match without case). False when
// the folder lists both names, or either is missing.
bool one_entry(const std::string& folder, const std::string& name, const std::string& listed);

// The name under which the entry that name matches stands in its folder: the exact name when
// such an entry exists, else the first in byte order that matches without regard to case (the
// entry a save to name replaces); nullopt when no entry matches or the name is refused.
std::optional<std::string> existing_name(const std::string& name);
} // namespace platform
