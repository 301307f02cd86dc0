// The names of drive C:'s folders, found without regard to ASCII case, kept in an index of each
// folder so that a lookup need not list the folder again.
//
// The rule the index follows: a name is in a folder's index exactly when a fresh listing of the
// folder would show it. The folder is listed once, after a watch for its changes (inotify) is
// set; the kernel queues the notice of a change within the call that makes it, in the order
// the changes were made to the folder, so the notices read at the start of a lookup cover
// every change complete before it, and the last notice of a name tells what became of it: a
// create or a move to the name, that it exists; a removal, that it is gone. A move away from
// the name does not say that it is gone (a swap of two names, renameat2 RENAME_EXCHANGE, moves
// the other entry into it at once and is told as two moves), so the name is marked unsure and
// the next lookup in the folder asks the folder about it (fstatat on the folder's descriptor,
// links not followed), keeping it exactly when it exists then. Where notices were lost (the
// queue overflowed), every folder is listed afresh at its next lookup, and a lookup during
// whose listing they were lost answers from that listing. On a folder whose names match
// without case (a FAT card) a notice may name an entry in another case than it is stored in,
// so every notice there has the folder listed afresh. An index belongs to one folder by device
// and inode, and goes with the folder's removal notice, which comes before the inode can be
// given to another folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unordered_map>
#include <utility>

namespace platform {

// The name with ASCII letters in lower case: the key under which names match without case.
std::string folded(const std::string& name);

// Whether a file system (its statfs) is one of the kernel's own local ones, not a network or
// user-space (FUSE) one: the kernel reports every change of its folders, whoever makes it, and
// keeps the inode number of a folder held open from any other folder.
bool kernels_own_file_system(const struct statfs& info);

// The names of one folder by their case-folded form; each form keeps its names in byte order.
class FolderNames {
  public:
    void add(const std::string& name) { by_folded_[folded(name)].insert(name); }
    void remove(const std::string& name);
    // The entry whose name matches component: the exact name first, else the first (in byte
    // order) that matches without regard to case.
    std::optional<std::string> find(const std::string& component) const;

  private:
    std::unordered_map<std::string, std::set<std::string>> by_folded_;
};

// What a lookup found in a folder.
struct FolderMatch {
    std::optional<std::string> entry; // the name of the entry that matches
    bool listed = true;               // false when the folder could not be read (entry is nullopt)
};

class FolderIndexes {
  public:
    // during_listing (tests): called while a folder is listed, after its first entry was read.
    explicit FolderIndexes(std::function<void()> during_listing = {});
    ~FolderIndexes();
    FolderIndexes(const FolderIndexes&) = delete;
    FolderIndexes& operator=(const FolderIndexes&) = delete;

    // The indexes drive C: uses.
    static FolderIndexes& shared();

    // The lookups of one name: the notices queued before it began are read once, and the
    // indexes are held until it ends.
    class Lookup {
      public:
        explicit Lookup(FolderIndexes& indexes);
        // The entry of the folder open at folder (a descriptor that may be O_PATH; info is its
        // fstat) that matches component.
        FolderMatch find(int folder, const struct stat& info, const std::string& component) {
            return indexes_.find(folder, info, component);
        }

      private:
        FolderIndexes& indexes_;
        std::lock_guard<std::mutex> lock_;
    };

    // How often the notice queue overflowed (tests: a flood did what it was meant to).
    uint64_t overflows() const;

  private:
    struct Watched {
        std::pair<dev_t, ino_t> folder;
        FolderNames names;
        std::set<std::string> unsure; // moved away by a notice since the folder was last asked
        bool listed = false;          // false: the folder is listed afresh at its next lookup
        bool case_blind = false;      // the folder matches names without regard to case
    };

    FolderMatch find(int folder, const struct stat& info, const std::string& component);
    FolderMatch answer(int wd, int folder, const std::string& component);
    FolderMatch watch_and_answer(int folder, const struct stat& info, const std::string& component);
    FolderMatch list_into_index(int wd, int listing, const std::string& component);
    FolderMatch fresh_answer(int folder, const std::string& component) const;
    bool ask_unsure_names(Watched& watched, int folder) const;
    bool can_watch(int folder) const;
    static bool names_match_without_case(int listing);
    bool list_folder(int listing, FolderNames& names) const;
    void read_notices();
    void start_anew_after_fork();
    void apply(const inotify_event& notice);
    void forget_all();

    static constexpr size_t kMostFolders = 64;

    const std::function<void()> during_listing_;
    mutable std::mutex mutex_;
    int notices_; // the inotify descriptor, -1 when the kernel gives none
    pid_t owner_; // the process that made it: a forked child shares its queue
    uint64_t overflows_ = 0;
    std::unordered_map<int, Watched> by_watch_;
    std::map<std::pair<dev_t, ino_t>, int> watch_of_;
};

} // namespace platform
