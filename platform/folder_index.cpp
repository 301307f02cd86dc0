// The index of each folder of drive C:, kept by the kernel's change notices.
#include "platform/folder_index.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace platform {

std::string folded(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

void FolderNames::remove(const std::string& name) {
    const auto found = by_folded_.find(folded(name));
    if (found != by_folded_.end()) {
        found->second.erase(name);
        if (found->second.empty()) {
            by_folded_.erase(found);
        }
    }
}

std::optional<std::string> FolderNames::find(const std::string& component) const {
    const auto found = by_folded_.find(folded(component));
    if (found == by_folded_.end()) {
        return std::nullopt;
    }
    return found->second.contains(component) ? component : *found->second.begin();
}

namespace {

// The notices that may change which names a folder holds, and its own removal.
constexpr uint32_t kChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

constexpr uint32_t kVfat = 0x4D44; // vfat and msdos
constexpr uint32_t kExfat = 0x2011BAB0;

} // namespace

bool kernels_own_file_system(const struct statfs& info) {
    constexpr uint32_t kKernelsOwn[] = {
        0xEF53,     // ext2, ext3, ext4
        0x01021994, // tmpfs
        0x858458F6, // ramfs
        0x58465342, // xfs
        0x9123683E, // btrfs
        0xF2F52010, // f2fs
        kVfat,      kExfat,
        0x794C7630, // overlayfs
    };
    const auto type = static_cast<uint32_t>(info.f_type);
    return std::find(std::begin(kKernelsOwn), std::end(kKernelsOwn), type) != std::end(kKernelsOwn);
}

namespace {

constexpr size_t kLargestNotice = sizeof(inotify_event) + NAME_MAX + 1;

// A descriptor for reading the entries of the folder open at folder (which may be O_PATH).
int open_listing(int folder) {
    return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

FolderIndexes::FolderIndexes(std::function<void()> during_listing)
    : during_listing_(std::move(during_listing)), notices_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      owner_(::getpid()) {}

FolderIndexes::~FolderIndexes() {
    if (notices_ >= 0) {
        ::close(notices_);
    }
}

FolderIndexes& FolderIndexes::shared() {
    static FolderIndexes indexes;
    return indexes;
}

FolderIndexes::Lookup::Lookup(FolderIndexes& indexes) : indexes_(indexes), lock_(indexes.mutex_) {
    if (::getpid() != indexes_.owner_) {
        indexes_.start_anew_after_fork();
    }
    indexes_.read_notices();
}

// A forked child shares the parent's notice queue: a notice it read would be lost to the
// parent, whose index would then miss a change. So the child lets the parent's queue and
// watches be and starts with a queue and indexes of its own.
void FolderIndexes::start_anew_after_fork() {
    by_watch_.clear();
    watch_of_.clear();
    if (notices_ >= 0) {
        ::close(notices_); // the child's copy of the descriptor only
    }
    notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    owner_ = ::getpid();
}

uint64_t FolderIndexes::overflows() const {
    std::lock_guard lock(mutex_);
    return overflows_;
}

FolderMatch FolderIndexes::find(int folder, const struct stat& info, const std::string& component) {
    if (notices_ >= 0) {
        const auto watch = watch_of_.find({info.st_dev, info.st_ino});
        if (watch != watch_of_.end()) {
            return answer(watch->second, folder, component);
        }
        if (can_watch(folder)) {
            return watch_and_answer(folder, info, component);
        }
    }
    return fresh_answer(folder, component);
}

// The answer of a watched folder's index, once its unsure names were asked; a folder whose
// notices were lost is listed afresh.
FolderMatch FolderIndexes::answer(int wd, int folder, const std::string& component) {
    Watched& watched = by_watch_.at(wd);
    if (!watched.listed) {
        const int listing = open_listing(folder);
        if (listing < 0) {
            return {std::nullopt, false};
        }
        return list_into_index(wd, listing, component);
    }
    if (!ask_unsure_names(watched, folder)) {
        watched.listed = false; // asked again at the next lookup
        return fresh_answer(folder, component);
    }
    return {watched.names.find(component), true};
}

// Asks the folder about every unsure name and keeps each exactly when the folder holds it;
// false when the folder could not be asked about one of them.
bool FolderIndexes::ask_unsure_names(Watched& watched, int folder) const {
    for (auto name = watched.unsure.begin(); name != watched.unsure.end();) {
        struct stat info {};
        if (::fstatat(folder, name->c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            watched.names.add(*name);
        } else if (errno == ENOENT || errno == ENOTDIR) {
            watched.names.remove(*name);
        } else {
            return false;
        }
        name = watched.unsure.erase(name);
    }
    return true;
}

// Watches the folder, then lists it into its new index. The watch is set on the folder by the
// descriptor that lists it, so that it is the folder listed.
FolderMatch FolderIndexes::watch_and_answer(int folder, const struct stat& info,
                                            const std::string& component) {
    const int listing = open_listing(folder);
    if (listing < 0) {
        return {std::nullopt, false};
    }
    if (by_watch_.size() >= kMostFolders) {
        forget_all();
    }
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(listing);
    const int wd = ::inotify_add_watch(notices_, by_descriptor.c_str(), kChanges);
    if (wd < 0) {
        FolderMatch match;
        FolderNames names;
        match.listed = list_folder(listing, names);
        match.entry = match.listed ? names.find(component) : std::nullopt;
        return match;
    }
    const auto earlier = by_watch_.find(wd);
    if (earlier != by_watch_.end()) {
        watch_of_.erase(earlier->second.folder); // the kernel's one watch of this folder
    }
    Watched& watched = by_watch_[wd];
    watched = Watched{};
    watched.folder = {info.st_dev, info.st_ino};
    watched.case_blind = names_match_without_case(listing);
    watch_of_[watched.folder] = wd;
    return list_into_index(wd, listing, component);
}

// Lists the folder open at listing (closed here) into the index of watch wd, and answers from
// that listing; then applies the notices of the changes made while it was listed. A folder
// that cannot be read loses its index.
FolderMatch FolderIndexes::list_into_index(int wd, int listing, const std::string& component) {
    FolderNames names;
    if (!list_folder(listing, names)) {
        const auto watched = by_watch_.find(wd);
        watch_of_.erase(watched->second.folder);
        by_watch_.erase(watched);
        ::inotify_rm_watch(notices_, wd);
        return {std::nullopt, false};
    }
    FolderMatch match{names.find(component), true};
    Watched& watched = by_watch_.at(wd);
    watched.names = std::move(names);
    watched.unsure.clear();
    watched.listed = true;
    read_notices();
    return match;
}

FolderMatch FolderIndexes::fresh_answer(int folder, const std::string& component) const {
    const int listing = open_listing(folder);
    FolderNames names;
    if (listing < 0 || !list_folder(listing, names)) {
        return {std::nullopt, false};
    }
    return {names.find(component), true};
}

// Whether the folder can be indexed: notices at hand, and a file system that reports every
// change.
bool FolderIndexes::can_watch(int folder) const {
    struct statfs file_system {};
    return ::fstatfs(folder, &file_system) == 0 && kernels_own_file_system(file_system);
}

// Whether the folder open at listing matches names without regard to case (a FAT card, or a
// folder made so on ext4): a notice may then name an entry in another case than it is stored in.
bool FolderIndexes::names_match_without_case(int listing) {
    struct statfs file_system {};
    if (::fstatfs(listing, &file_system) == 0 && (static_cast<uint32_t>(file_system.f_type) == kVfat ||
                                                  static_cast<uint32_t>(file_system.f_type) == kExfat)) {
        return true;
    }
    long flags = 0;
    return ::ioctl(listing, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
}

// Lists the folder open at listing (which it closes) into names; false when it cannot be read.
bool FolderIndexes::list_folder(int listing, FolderNames& names) const {
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return false;
    }
    bool first = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.add(name);
        }
        if (first && during_listing_) {
            first = false;
            during_listing_();
        }
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

void FolderIndexes::read_notices() {
    if (notices_ < 0) {
        return;
    }
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(notices_, buffer, sizeof buffer);
        if (length <= 0) {
            return; // none queued (EAGAIN)
        }
        for (ssize_t at = 0; at < length;) {
            const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
            apply(*notice);
        }
        if (static_cast<size_t>(length) <= sizeof buffer - kLargestNotice) {
            return; // another notice would have fitted: the queue was empty
        }
    }
}

void FolderIndexes::apply(const inotify_event& notice) {
    if ((notice.mask & IN_Q_OVERFLOW) != 0) {
        ++overflows_;
        for (auto& [wd, watched] : by_watch_) {
            watched.listed = false;
            watched.unsure.clear();
        }
        return;
    }
    const auto watched = by_watch_.find(notice.wd);
    if (watched == by_watch_.end()) {
        return;
    }
    if ((notice.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
        watch_of_.erase(watched->second.folder);
        by_watch_.erase(watched);
        return;
    }
    Watched& folder = watched->second;
    if (notice.len == 0 || notice.name[0] == '\0' || !folder.listed) {
        return;
    }
    if (folder.case_blind) {
        folder.listed = false; // the name may stand in another case in the folder
        folder.unsure.clear();
        return;
    }
    const std::string name = notice.name;
    if ((notice.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        folder.names.add(name);
        folder.unsure.erase(name);
    } else if ((notice.mask & IN_DELETE) != 0) {
        folder.names.remove(name);
        folder.unsure.erase(name);
    } else if ((notice.mask & IN_MOVED_FROM) != 0) {
        folder.unsure.insert(name); // a swap puts another entry under the name at once
    }
}

void FolderIndexes::forget_all() {
    for (const auto& [wd, watched] : by_watch_) {
        ::inotify_rm_watch(notices_, wd);
    }
    by_watch_.clear();
    watch_of_.clear();
}

} // namespace platform
