// Drive C: on a host folder, with the habits of the FAT file system the system expects:
// names match without regard to ASCII case, new names are stored exactly as passed, and
// names FAT cannot hold are refused. No name leads out of the folder.
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/board.h"
#include "platform/board_impl.h"
#include "platform/notices.h"

namespace fs = std::filesystem;

namespace platform {

Drive::Drive(fs::path root) : root_(fs::absolute(root).lexically_normal()) {
    // "sd/" and "sd" name the same folder.
    if (!root_.has_filename() && root_.has_parent_path() && root_ != root_.root_path()) {
        root_ = root_.parent_path();
    }
}

namespace {

// 100-ns units between 1 January 1601 and 1 January 1970.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A character FAT does not allow in a name.
bool refused_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr;
}

bool valid_component(const std::string& component) {
    if (component.empty() || component == "." || component == "..") {
        return false;
    }
    return std::none_of(component.begin(), component.end(), refused_char);
}

// Splits a C: name into its components; nullopt for a refused name.
std::optional<std::vector<std::string>> split_name(std::string name) {
    if (name.size() >= 2 && name[1] == ':') {
        if (ascii_lower(name[0]) != 'c') {
            return std::nullopt;
        }
        name.erase(0, 2);
    }
    if (!name.empty() && name[0] == '\\') {
        name.erase(0, 1);
    }
    if (!name.empty() && name.back() == '\\') {
        name.pop_back(); // "C:\DRIVE\" names the folder itself
    }
    std::vector<std::string> components;
    if (name.empty()) {
        return components;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('\\', start);
        std::string component =
            name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!valid_component(component)) {
            return std::nullopt;
        }
        components.push_back(std::move(component));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return components;
}

bool inside(const fs::path& path, const fs::path& base) {
    return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

std::string folded(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        c = ascii_lower(c);
    }
    return key;
}

// ---------------------------------------------------------------------------------------------
// Case-blind lookup through an index of each folder

// The names of one folder by their case-folded form; each form keeps its names in byte order.
class FolderIndex {
  public:
    void add(const std::string& name) { by_folded_[folded(name)].insert(name); }
    void remove(const std::string& name) {
        const auto found = by_folded_.find(folded(name));
        if (found != by_folded_.end()) {
            found->second.erase(name);
            if (found->second.empty()) {
                by_folded_.erase(found);
            }
        }
    }
    // The entry whose name matches component: the exact name first, else the first (in byte
    // order) that matches without regard to case.
    std::optional<std::string> find(const std::string& component) const {
        const auto found = by_folded_.find(folded(component));
        if (found == by_folded_.end()) {
            return std::nullopt;
        }
        return found->second.contains(component) ? component : *found->second.begin();
    }

  private:
    std::unordered_map<std::string, std::set<std::string>> by_folded_;
};

// Lists the folder open at fd (which it closes) into index; false when it cannot be read.
bool list_folder(int fd, FolderIndex& index) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            index.add(name);
        }
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

// File systems whose folders the kernel reports every change of, whoever makes it (not so a
// network or user-space file system, changed from elsewhere).
bool changes_always_reported(const struct statfs& info) {
    constexpr uint32_t kReported[] = {
        0xEF53,     // ext2, ext3, ext4
        0x01021994, // tmpfs
        0x858458F6, // ramfs
        0x58465342, // xfs
        0x9123683E, // btrfs
        0xF2F52010, // f2fs
        0x4D44,     // vfat (msdos)
        0x2011BAB0, // exfat
        0x794C7630, // overlayfs
    };
    const auto type = static_cast<uint32_t>(info.f_type);
    return std::find(std::begin(kReported), std::end(kReported), type) != std::end(kReported);
}

// The indexes of the folders that lookups pass through, kept exact by the kernel's notices of
// changes (inotify) instead of listing a folder again for every name:
// - the kernel queues the notice of a created, removed or renamed entry within the call that
//   makes the change, before that call returns, whoever makes it; so the notices read at the
//   start of a lookup cover every change that was complete before it;
// - a folder is watched before it is listed, and the notices that follow are applied to the
//   listing in their order; each name ends as its last notice leaves it, or as listed when no
//   notice names it, so a change during the listing is not lost;
// - an index belongs to one folder, by device and inode: a lookup stats the folder first, so a
//   path that names another folder by now never meets the old one's index; a removed folder's
//   index goes with its notice, before its inode number can be given again;
// - an overflowing notice queue drops every index.
// Folders on a file system that does not report every change, and every folder when inotify
// is not at hand, are listed afresh for each lookup.
class FolderIndexes {
  public:
    static FolderIndexes& instance() {
        static FolderIndexes indexes;
        return indexes;
    }

    // The lookups of one name: the changes made before it began are applied once, and the
    // indexes are held until it ends.
    class Lookup {
      public:
        Lookup() : indexes_(instance()), lock_(indexes_.mutex_) {
            if (indexes_.notices_ >= 0) {
                indexes_.apply_notices();
            }
        }
        // The entry of folder (whose stat is info) that matches component; listed is false
        // when the folder cannot be read.
        std::optional<std::string> find(const std::string& folder, const struct stat& info,
                                        const std::string& component, bool& listed) {
            return indexes_.find(folder, info, component, listed);
        }

      private:
        FolderIndexes& indexes_;
        std::lock_guard<std::mutex> lock_;
    };

  private:
    std::optional<std::string> find(const std::string& folder, const struct stat& info,
                                    const std::string& component, bool& listed) {
        listed = true;
        if (notices_ >= 0) {
            const auto watch = watch_of_.find({info.st_dev, info.st_ino});
            if (watch != watch_of_.end()) {
                return by_watch_.at(watch->second).index.find(component);
            }
        }
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            listed = false;
            return std::nullopt;
        }
        if (can_watch(fd)) {
            const FolderIndex* index = watch_and_list(fd, listed);
            if (index != nullptr) {
                return index->find(component);
            }
            if (!listed) {
                return std::nullopt;
            }
            // Not watched after all: listed afresh below.
        }
        FolderIndex fresh;
        listed = list_folder(fd, fresh);
        return fresh.find(component);
    }

    static constexpr size_t kMostFolders = 64;
    static constexpr uint32_t kChanges =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

    struct Watched {
        std::pair<dev_t, ino_t> folder;
        FolderIndex index;
    };

    FolderIndexes() : notices_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderIndexes() {
        if (notices_ >= 0) {
            ::close(notices_);
        }
    }

    // Whether the folder open at fd can be indexed: notices at hand, and a file system that
    // reports every change.
    bool can_watch(int fd) const {
        struct statfs file_system {};
        return notices_ >= 0 && ::fstatfs(fd, &file_system) == 0 && changes_always_reported(file_system);
    }

    // Watches and lists the folder open at fd. Returns its index, with fd closed; nullptr with
    // listed false when the folder cannot be read (fd closed), or nullptr with fd still open
    // when it cannot be watched.
    const FolderIndex* watch_and_list(int fd, bool& listed) {
        listed = true;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            return nullptr;
        }
        if (by_watch_.size() >= kMostFolders) {
            forget_all();
        }
        // The folder by its open descriptor, so that the watch is on the folder listed.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
        const int wd = ::inotify_add_watch(notices_, by_descriptor.c_str(), kChanges);
        if (wd < 0) {
            return nullptr;
        }
        Watched& watched = by_watch_[wd];
        watched.folder = {opened.st_dev, opened.st_ino};
        watched.index = FolderIndex{};
        if (!list_folder(fd, watched.index)) {
            by_watch_.erase(wd);
            ::inotify_rm_watch(notices_, wd);
            listed = false;
            return nullptr;
        }
        watch_of_[watched.folder] = wd;
        apply_notices(); // the changes made while it was listed
        const auto kept = by_watch_.find(wd);
        if (kept == by_watch_.end()) {
            listed = false; // the folder went while it was listed
            return nullptr;
        }
        return &kept->second.index;
    }

    void apply_notices() {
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
        }
    }

    void apply(const inotify_event& notice) {
        if ((notice.mask & IN_Q_OVERFLOW) != 0) {
            forget_all();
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
        const std::string name = notice.len > 0 ? std::string(notice.name) : std::string();
        if (name.empty()) {
            return;
        }
        if ((notice.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            watched->second.index.add(name);
        }
        if ((notice.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            watched->second.index.remove(name);
        }
    }

    void forget_all() {
        for (const auto& [wd, watched] : by_watch_) {
            ::inotify_rm_watch(notices_, wd);
        }
        by_watch_.clear();
        watch_of_.clear();
    }

    std::mutex mutex_;
    int notices_;
    std::unordered_map<int, Watched> by_watch_;
    std::map<std::pair<dev_t, ino_t>, int> watch_of_;
};

// The real path of drive C:'s folder: made once, and again only when the folder is replaced.
std::optional<fs::path> real_root(const fs::path& root) {
    static std::mutex mutex;
    static std::string made_for;
    static std::pair<dev_t, ino_t> made_from{};
    static fs::path made;
    std::error_code error;
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
        fs::path real = fs::weakly_canonical(root, error);
        return error ? std::nullopt : std::optional<fs::path>(std::move(real));
    }
    std::lock_guard lock(mutex);
    if (made_for != root.native() || made_from != std::pair<dev_t, ino_t>{info.st_dev, info.st_ino}) {
        fs::path real = fs::canonical(root, error);
        if (error) {
            return std::nullopt;
        }
        made_for = root.native();
        made_from = {info.st_dev, info.st_ino};
        made = std::move(real);
    }
    return made;
}

// Whether the link at path leads to a place inside drive C: (a link that leads nowhere stands
// for its own name, inside).
bool link_stays_inside(const fs::path& root, const fs::path& path) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(path, error);
    const auto real_base = real_root(root);
    return !error && real_base && inside(real, *real_base);
}

// The host path of name in folder, both host paths held as text (a lookup joins many of them,
// and a path object would split each into its parts again).
std::string joined(const std::string& folder, const std::string& name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path += folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

// The entry of folder that matches component; nullopt when none does. A folder that cannot be
// listed still finds the exact name.
std::optional<std::string> find_entry(FolderIndexes::Lookup& lookup, const std::string& folder,
                                      const struct stat& info, const std::string& component) {
    bool listed = true;
    auto entry = lookup.find(folder, info, component, listed);
    if (!listed) {
        struct stat exact {};
        if (::lstat(joined(folder, component).c_str(), &exact) == 0) {
            return component;
        }
    }
    return entry;
}

struct Resolved {
    std::string path;                // the host path of the entry as it exists (or would be created)
    std::string parent;              // its folder
    std::string passed;              // the last component as passed (empty for C:\ itself)
    bool existing = false;           // the whole name matched existing entries
    bool parent_folder = false;      // the parent exists and is a folder
    std::optional<struct stat> info; // the entry's stat (links followed) when it exists
};

// Walks the name from drive C:'s folder, one component at a time, and checks each on the way
// once: an entry that is a link must lead to a place inside the folder; an entry that is not a
// link lies inside the folder it stands in. A folder on the way that cannot be searched refuses
// the name. Each entry on the way is looked at once, and what was seen of the last one is kept.
std::optional<Resolved> resolve(const std::string& name) {
    const auto components = split_name(name);
    if (!components) {
        return std::nullopt;
    }
    const fs::path& root = Board::current().impl().drive->root();
    Resolved resolved;
    resolved.path = root.native();
    if (components->empty()) {
        resolved.parent = root.native();
    }
    struct stat info {};
    if (::stat(root.c_str(), &info) == 0) {
        resolved.info = info;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return std::nullopt;
    }
    FolderIndexes::Lookup lookup;
    bool existing = true;
    for (const auto& component : *components) {
        if (&component == &components->back()) {
            resolved.parent = resolved.path; // only the last component's folder is kept
        }
        resolved.parent_folder = existing && resolved.info && S_ISDIR(resolved.info->st_mode);
        std::optional<std::string> entry;
        if (resolved.parent_folder) {
            entry = find_entry(lookup, resolved.path, *resolved.info, component);
        }
        resolved.info.reset();
        if (!entry) {
            existing = false;
            resolved.path = joined(resolved.path, component);
            continue;
        }
        resolved.path = joined(resolved.path, *entry);
        if (::lstat(resolved.path.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                return std::nullopt;
            }
            continue; // gone meanwhile
        }
        if (S_ISLNK(info.st_mode)) {
            if (!link_stays_inside(root, fs::path(resolved.path))) {
                return std::nullopt;
            }
            if (::stat(resolved.path.c_str(), &info) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) {
                    return std::nullopt;
                }
                continue; // a link that leads nowhere
            }
        }
        resolved.info = info;
    }
    resolved.passed = components->empty() ? std::string() : components->back();
    resolved.existing = existing;
    return resolved;
}

int64_t to_file_time(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100 + kUnixEpochIn100ns;
}

bool mask_matches(const char* mask, const char* name) {
    for (; *mask != '\0'; ++mask, ++name) {
        if (*mask == '*') {
            for (const char* rest = name;; ++rest) {
                if (mask_matches(mask + 1, rest)) {
                    return true;
                }
                if (*rest == '\0') {
                    return false;
                }
            }
        }
        if (*name == '\0' || (*mask != '?' && ascii_lower(*mask) != ascii_lower(*name))) {
            return false;
        }
    }
    return *name == '\0';
}

// DOS masks: "*.*" matches every name, and "NAME.*" a name without a dot as well.
bool dos_mask_matches(const std::string& mask, const std::string& name) {
    if (mask_matches(mask.c_str(), name.c_str())) {
        return true;
    }
    if (mask.size() >= 2 && mask.ends_with(".*") && name.find('.') == std::string::npos) {
        return mask_matches(mask.substr(0, mask.size() - 2).c_str(), name.c_str());
    }
    return false;
}

} // namespace

struct SearchEntry {
    std::string name;
    int32_t attr = 0;
    int64_t size = 0;
    int64_t time = 0;
};

} // namespace platform

struct TSearchState {
    std::vector<platform::SearchEntry> entries;
    size_t next = 0;
};

namespace platform {

namespace {

// Why resolve refused a name: a name FAT cannot hold, a folder on its way that cannot be
// read (with the host's reason), or a link that leads out of drive C:.
std::string refusal_reason(const std::string& name) {
    const auto components = split_name(name);
    if (!components) {
        return "the name is not allowed on drive C:";
    }
    fs::path folder = Board::current().impl().drive->root();
    std::string shown = "C:\\";
    for (size_t i = 0;; ++i) {
        std::error_code error;
        fs::directory_iterator probe(folder, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            return "the folder " + shown + " cannot be read: " + error.message();
        }
        if (i + 1 >= components->size()) {
            return "the name leads out of drive C:";
        }
        folder /= (*components)[i];
        shown += (*components)[i] + "\\";
    }
}

} // namespace

fs::path host_path(const std::string& name) {
    const auto resolved = resolve(name);
    if (!resolved) {
        throw Error("cannot use " + name + ": " + refusal_reason(name));
    }
    return fs::path(resolved->path);
}

size_t load_file_into(const std::string& name, const std::function<uint8_t*(size_t)>& buffer_for) {
    Board::Impl& impl = Board::current().impl();
    {
        std::lock_guard lock(impl.faults_mutex);
        ++impl.reads;
        if (impl.faults.fail_nth_read != 0 && impl.reads == impl.faults.fail_nth_read) {
            throw Error("cannot read " + name);
        }
    }
    // The path is let go once the file is open: a large file's block is asked for with no more
    // held than needed.
    const int fd = [&name] {
        const fs::path path = host_path(name);
        // Not blocking on a pipe of that name: it is no file, and is refused below.
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }();
    if (fd < 0) {
        throw Error("cannot open " + name);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw Error("cannot open " + name);
    }
    const auto size = static_cast<size_t>(info.st_size);
    uint8_t* buffer = buffer_for(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error("cannot read " + name + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break; // the file shrank since it was opened
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

std::string load_file(const std::string& name) {
    std::string content;
    const size_t loaded = load_file_into(name, [&content](size_t size) {
        content.resize(size);
        return reinterpret_cast<uint8_t*>(content.data());
    });
    content.resize(loaded);
    return content;
}

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// Writes all of data to fd; false on a write error.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Writes the whole content to the file open at fd, with the board's write faults, and gives
// it mode when there is one. On a failure fd is closed and platform::Error is thrown; the
// caller removes what it created.
void write_content(int fd, const std::string& name, const void* data, size_t size,
                   std::optional<mode_t> mode) {
    Board::Impl& impl = Board::current().impl();
    auto fail = [&](const std::string& why) {
        ::close(fd);
        throw Error("cannot write " + name + ": " + why);
    };
    size_t allowed = size;
    {
        std::lock_guard lock(impl.faults_mutex);
        ++impl.writes;
        if (impl.faults.fail_nth_write != 0 && impl.writes == impl.faults.fail_nth_write) {
            allowed = 0;
        } else if (impl.faults.card_full_after_bytes) {
            const uint64_t limit = *impl.faults.card_full_after_bytes;
            const uint64_t left = limit > impl.bytes_written ? limit - impl.bytes_written : 0;
            allowed = static_cast<size_t>(std::min<uint64_t>(size, left));
            impl.bytes_written += allowed;
        }
        if (impl.faults.fail_nth_write != 0 && impl.writes == impl.faults.fail_nth_write) {
            fail("write error");
        }
    }
    if (!write_all(fd, static_cast<const char*>(data), allowed)) {
        fail(std::strerror(errno));
    }
    if (allowed < size) {
        fail("the card is full");
    }
    if (mode) {
        ::fchmod(fd, *mode);
    }
}

// Writes the whole content to the file just created at path and open at fd, and closes it. On
// any failure the file is removed again and platform::Error is thrown.
void write_created_file(int fd, const std::string& path, const std::string& name, const void* data,
                        size_t size, std::optional<mode_t> mode) {
    try {
        write_content(fd, name, data, size, mode);
    } catch (const Error&) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
    if (::close(fd) != 0) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw Error("cannot write " + name);
    }
}

// The content of a new file, written into a file of the folder that has no name yet, which
// takes final_path only once it is whole (so that a save cut off half-way leaves no part of a
// file under the name). False when the folder's file system cannot make such a file, or the
// name was taken meanwhile; the caller then saves through a temporary name.
bool save_unnamed_then_link(const std::string& folder, const std::string& final_path, const std::string& name,
                            const void* data, size_t size) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return false;
        }
        throw Error("cannot create " + name + ": " + std::strerror(errno));
    }
    write_content(fd, name, data, size, std::nullopt); // a failure leaves nothing: the file has no name
    const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int link_error = errno;
        ::close(fd);
        if (link_error == EEXIST || link_error == ENOENT) {
            return false; // taken meanwhile, or no /proc to name the file by
        }
        throw Error("cannot write " + name + ": " + std::strerror(link_error));
    }
    if (::close(fd) != 0) {
        std::error_code ignored;
        fs::remove(final_path, ignored);
        throw Error("cannot write " + name);
    }
    return true;
}

} // namespace

void save_file(const std::string& name, const void* data, size_t size) {
    Board::Impl& impl = Board::current().impl();
    const auto resolved = resolve(name);
    if (!resolved || resolved->passed.empty()) {
        throw Error("cannot create " + name + ": " +
                    (resolved ? "the name is not allowed on drive C:" : refusal_reason(name)));
    }
    std::error_code error;
    if (!resolved->parent_folder) {
        throw Error("cannot create " + name + ": no such folder");
    }
    const std::string& old_path = resolved->path;
    const std::optional<struct stat>& old_status = resolved->info;
    if (old_status && S_ISDIR(old_status->st_mode)) {
        throw Error("cannot create " + name + ": a folder of that name exists");
    }
    {
        std::lock_guard lock(impl.faults_mutex);
        ++impl.creates;
        if (impl.faults.fail_nth_create != 0 && impl.creates == impl.faults.fail_nth_create) {
            throw Error("cannot create " + name);
        }
    }
    const std::string final_path = joined(resolved->parent, resolved->passed);
    if (!resolved->existing && save_unnamed_then_link(resolved->parent, final_path, name, data, size)) {
        return; // a new name: there is no old file to keep
    }
    // The content goes to a temporary file first (a name beginning with "." that the
    // import never takes), which then takes the old file's place in one step.
    const std::string temp =
        joined(resolved->parent, ".vantrel-save-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(g_temp_counter.fetch_add(1)) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw Error("cannot create " + name + ": " + std::strerror(errno));
    }
    std::optional<mode_t> mode;
    if (old_status && S_ISREG(old_status->st_mode)) {
        mode = old_status->st_mode & 07777;
    }
    write_created_file(fd, temp, name, data, size, mode);
    fs::rename(temp, final_path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw Error("cannot write " + name + ": " + error.message());
    }
    // The old file under another case of the name gives way to the name as passed.
    if (resolved->existing && old_path != final_path) {
        fs::remove(old_path, error);
    }
}

std::optional<std::string> existing_name(const std::string& name) {
    const auto resolved = resolve(name);
    if (!resolved || !resolved->existing || resolved->passed.empty()) {
        return std::nullopt;
    }
    struct stat info {};
    if (::lstat(resolved->path.c_str(), &info) != 0) {
        return std::nullopt; // gone meanwhile
    }
    return fs::path(resolved->path).filename().string();
}

} // namespace platform

using platform::resolve;

bool DirectoryExists(const std::string& path) {
    const auto resolved = resolve(path);
    const bool exists = resolved && resolved->info && S_ISDIR(resolved->info->st_mode);
    if (!exists && resolved && resolved->passed.empty()) {
        platform::notify(platform::Notice::DriveMissing); // "C:\" itself: the card is not there
    }
    return exists;
}

bool FileExists(const std::string& path) {
    const auto resolved = resolve(path);
    return resolved && resolved->info && S_ISREG(resolved->info->st_mode);
}

bool CreateDir(const std::string& path) {
    const auto resolved = resolve(path);
    if (!resolved || resolved->passed.empty()) {
        return false;
    }
    if (resolved->existing || !resolved->parent_folder) {
        return false;
    }
    std::error_code error;
    return fs::create_directory(platform::joined(resolved->parent, resolved->passed), error) && !error;
}

bool DeleteFile(const std::string& path) {
    const auto resolved = resolve(path);
    if (!resolved || !resolved->existing || !resolved->info || !S_ISREG(resolved->info->st_mode)) {
        return false;
    }
    std::error_code error;
    return fs::remove(resolved->path, error) && !error;
}

namespace {

platform::SearchEntry entry_for(const fs::path& path, const std::string& name) {
    platform::SearchEntry entry;
    entry.name = name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        entry.time = platform::to_file_time(info.st_mtim);
        if (S_ISDIR(info.st_mode)) {
            entry.attr = faDirectory;
        } else {
            entry.attr = faArchive;
            entry.size = info.st_size;
        }
    }
    return entry;
}

void fill_record(TSearchRec& rec) {
    const auto& entry = rec.state->entries[rec.state->next++];
    rec.Name = entry.name;
    rec.Attr = entry.attr;
    rec.Size = entry.size;
    rec.Time = entry.time;
}

} // namespace

int32_t FindFirst(const std::string& pattern, int32_t attributes, TSearchRec& rec) {
    rec.state.reset();
    const size_t split = pattern.rfind('\\');
    std::string folder = split == std::string::npos ? std::string() : pattern.substr(0, split + 1);
    std::string mask = split == std::string::npos ? pattern : pattern.substr(split + 1);
    if (split == std::string::npos && mask.size() >= 2 && mask[1] == ':') {
        folder = mask.substr(0, 2);
        mask.erase(0, 2);
    }
    if (mask.empty() || std::any_of(mask.begin(), mask.end(), [](char c) {
            return c != '*' && c != '?' && platform::refused_char(c);
        })) {
        return kErrorFileNotFound;
    }
    const auto resolved = resolve(folder);
    if (!resolved || !resolved->info || !S_ISDIR(resolved->info->st_mode)) {
        return kErrorPathNotFound;
    }
    const fs::path& root = platform::Board::current().impl().drive->root();
    auto state = std::make_shared<TSearchState>();
    std::vector<platform::SearchEntry> found;
    found.push_back(entry_for(resolved->path, "."));
    found.push_back(entry_for(platform::joined(resolved->path, ".."), ".."));
    found.back().attr = faDirectory;
    // The folder's names with their kinds as the directory gives them.
    std::vector<std::pair<std::string, unsigned char>> names;
    DIR* dir = ::opendir(resolved->path.c_str());
    if (dir == nullptr) {
        return errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : kErrorAccessDenied;
    }
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name, item->d_type);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& [name, type] : names) {
        // Names FAT cannot hold, and links that lead out of the drive, are not listed. Every
        // other entry lies inside the folder it stands in.
        if (!platform::valid_component(name)) {
            continue;
        }
        const fs::path path = platform::joined(resolved->path, name);
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat link {};
            if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
                !platform::link_stays_inside(root, path)) {
                continue;
            }
        }
        found.push_back(entry_for(path, name));
    }
    // An entry with attributes beyond the ordinary ones shows only when the mask asks for them.
    constexpr int32_t ordinary = faArchive | faReadOnly;
    for (auto& entry : found) {
        if ((entry.attr & ~ordinary & ~attributes) == 0 && platform::dos_mask_matches(mask, entry.name)) {
            state->entries.push_back(std::move(entry));
        }
    }
    if (state->entries.empty()) {
        return kErrorFileNotFound;
    }
    rec.state = std::move(state);
    fill_record(rec);
    return 0;
}

int32_t FindNext(TSearchRec& rec) {
    if (!rec.state || rec.state->next >= rec.state->entries.size()) {
        return kErrorNoMoreFiles;
    }
    fill_record(rec);
    return 0;
}

void FindClose(TSearchRec& rec) {
    rec.state.reset();
}

int64_t TFileSysDriver::FileAgeEx(const std::string& name) const {
    const auto resolved = resolve(name);
    if (!resolved) {
        return -1;
    }
    if (!resolved->info || !S_ISREG(resolved->info->st_mode)) {
        return -1;
    }
    return platform::to_file_time(resolved->info->st_mtim);
}

TFileSysDriver* FileSysDriver() {
    static TFileSysDriver driver;
    return platform::Board::current().options().file_system_driver ? &driver : nullptr;
}
