// Drive C: on a host folder, with the habits of the FAT file system the system expects:
// names match without regard to ASCII case, new names are stored exactly as passed, and
// names FAT cannot hold are refused. No name leads out of the folder.
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/board.h"
#include "platform/board_impl.h"
#include "platform/folder_index.h"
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

// ---------------------------------------------------------------------------------------------
// Walking a name from drive C:'s folder

// An open descriptor, closed when it goes.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The path by which the process reaches what is open at fd at this moment; nullopt when the
// kernel does not say (no /proc).
std::optional<std::string> place_of(int fd) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    std::string place(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(by_descriptor.c_str(), place.data(), place.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<size_t>(length) < place.size()) {
            place.resize(static_cast<size_t>(length));
            return place;
        }
        place.resize(place.size() * 2);
    }
}

// Whether path names base or a place below it.
bool inside(const std::string& path, const std::string& base) {
    if (!path.starts_with(base)) {
        return false;
    }
    return path.size() == base.size() || base.ends_with('/') || path[base.size()] == '/';
}

using SharedDescriptor = std::shared_ptr<const Descriptor>;

// Whether the folder open at fd, whose stat is info, has been removed: it has no link left, and
// the kernel names it as deleted. (A FUSE daemon may say 0 links for a folder that stands: the
// kernel's word decides.) A folder removed can be told only by a descriptor that held it: a
// folder made anew may take its number.
bool removed(int fd, const struct stat& info) {
    if (info.st_nlink != 0) {
        return false;
    }
    const auto place = place_of(fd);
    return !place || place->ends_with(" (deleted)");
}

// Whether the folder open at fd stands, not removed, with the device and inode number id now.
// Its stat fails once a FUSE daemon no longer knows it, and such a daemon may give a folder
// another number once it was renamed.
bool stands_as(int fd, const std::pair<dev_t, ino_t>& id) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && std::pair{info.st_dev, info.st_ino} == id && !removed(fd, info);
}

// Whether the file system of what is open at fd is one of the kernel's own, which keeps the
// inode number of a folder held open from any other folder. A FUSE card's numbers are its
// daemon's (one per name, or those of the files behind it), and a folder made anew may get the
// number of one removed that a descriptor still holds.
bool numbers_kept_while_held(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && kernels_own_file_system(info);
}

// Descriptors of the folders that lookups pass through, kept from one operation to the next so
// that a lookup need not open each folder again. A kept descriptor is used only for a name that
// was just looked at (stat) and leads to that very folder (device and inode) at that moment:
// using it then is the same as opening the name then. On the kernel's own file systems the
// inode cannot be given to another folder while a descriptor holds it; elsewhere (a FUSE card)
// a kept descriptor is used only while its folder was not removed, and one whose folder was is
// let go. At most kMostKept are kept; then all are let go.
class FolderDescriptors {
  public:
    static FolderDescriptors& shared() {
        static FolderDescriptors descriptors;
        return descriptors;
    }

    // The folder whose stat is info, open (O_PATH): a kept descriptor, or the one open_folder
    // opens, whose own stat then replaces info. Null when it cannot be opened, or is no folder.
    SharedDescriptor of(struct stat& info, const std::function<int()>& open_folder) {
        const std::pair<dev_t, ino_t> key{info.st_dev, info.st_ino};
        std::optional<Kept> kept;
        {
            std::lock_guard lock(mutex_);
            const auto found = kept_.find(key);
            if (found != kept_.end()) {
                kept = found->second;
            }
        }
        if (kept && (kept->numbers_kept || stands_as(kept->folder->get(), key))) {
            return kept->folder;
        }
        auto opened = std::make_shared<const Descriptor>(open_folder());
        if (!opened->valid() || ::fstat(opened->get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return nullptr;
        }
        const bool numbers_kept = numbers_kept_while_held(opened->get());
        std::lock_guard lock(mutex_);
        if (kept_.size() >= kMostKept) {
            kept_.clear();
        }
        kept_[{info.st_dev, info.st_ino}] = Kept{opened, numbers_kept};
        return opened;
    }

  private:
    struct Kept {
        SharedDescriptor folder;
        bool numbers_kept = false; // its file system keeps its number from other folders
    };
    static constexpr size_t kMostKept = 64;
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, Kept> kept_;
};

// Drive C:'s folder as it stands when an operation begins: the operation reaches every entry
// from this descriptor, never again through the path of the folder, so a link on that path
// re-pointed meanwhile changes nothing for it; and a link met on the way must lead to a place
// inside this folder, as the folder stands when the link is followed.
class DriveFolder {
  public:
    DriveFolder() = default;
    explicit DriveFolder(SharedDescriptor folder) : folder_(std::move(folder)) {}

    int fd() const { return folder_ ? folder_->get() : -1; }
    // Whether what is open at fd lies inside the folder now.
    bool holds(int fd) {
        if (!place_known_) {
            place_ = place_of(this->fd());
            place_known_ = true;
        }
        const auto path = place_of(fd);
        return place_ && path && inside(*path, *place_);
    }

  private:
    SharedDescriptor folder_;
    std::optional<std::string> place_;
    bool place_known_ = false;
};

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

// The entry of the folder open at folder that matches component; nullopt when none does. A
// folder that cannot be listed still finds the exact name.
std::optional<std::string> find_entry(FolderIndexes::Lookup& lookup, int folder, const struct stat& info,
                                      const std::string& component) {
    FolderMatch match = lookup.find(folder, info, component);
    if (!match.listed) {
        struct stat exact {};
        if (::fstatat(folder, component.c_str(), &exact, AT_SYMLINK_NOFOLLOW) == 0) {
            return component;
        }
    }
    return std::move(match.entry);
}

struct Resolved {
    std::string path;                // the host path of the entry (as it would be created), as text
    std::string passed;              // the last component as passed (empty for C:\ itself)
    std::string entry;               // the last component's name in its folder: the entry's, else passed
    bool existing = false;           // the whole name matched existing entries
    bool parent_folder = false;      // the parent exists and is a folder
    std::optional<struct stat> info; // the entry's stat (links followed) when it exists
    DriveFolder drive;               // drive C:'s folder as it stood
    SharedDescriptor own_parent;     // the last component's folder when it is not drive C:'s

    // The last component's folder (O_PATH; valid when parent_folder), or drive C:'s folder for
    // C:\ itself.
    int parent() const { return own_parent ? own_parent->get() : drive.fd(); }
    // Opens the entry that was found, by its name in its folder, links followed; and gives it
    // only when it is the very entry found (a link re-pointed meanwhile leads nowhere else).
    // Its stat once opened goes to now.
    Descriptor open_found(int flags, struct stat& now) const {
        if (!info) {
            return Descriptor();
        }
        Descriptor opened(::openat(parent(), passed.empty() ? "." : entry.c_str(), flags | O_CLOEXEC));
        if (opened.valid() &&
            (::fstat(opened.get(), &now) != 0 || now.st_dev != info->st_dev || now.st_ino != info->st_ino)) {
            errno = ENOENT;
            return Descriptor();
        }
        return opened;
    }
};

// The stat of the entry name in folder with links followed, in info; false when the entry is a
// link that leads out of drive C: (led_out then set), loops, or cannot be followed. A link that
// leads nowhere stands for its own name (inside): true with info left empty.
bool stat_entry(DriveFolder& drive, int folder, const std::string& name, struct stat& lstat_info,
                std::optional<struct stat>& info, bool& led_out) {
    if (!S_ISLNK(lstat_info.st_mode)) {
        info = lstat_info;
        return true;
    }
    const Descriptor target(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    if (!target.valid()) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    if (!drive.holds(target.get())) {
        led_out = true;
        return false;
    }
    struct stat followed {};
    if (::fstat(target.get(), &followed) != 0) {
        return false;
    }
    info = followed;
    return true;
}

// Walks the name from drive C:'s folder as it stands now, one component at a time, each from
// the descriptor of the folder before it, and checks each on the way once: an entry that is a
// link must lead to a place inside drive C:'s folder; an entry that is not a link lies inside
// the folder it stands in. A folder on the way that cannot be searched refuses the name. What
// was seen of the last entry is kept, with a descriptor of its folder, through which the
// operation goes on. A name refused because a link on its way leads out of drive C: sets
// *led_out when given.
std::optional<Resolved> resolve(const std::string& name, bool* led_out = nullptr) {
    const auto components = split_name(name);
    if (!components) {
        return std::nullopt;
    }
    const fs::path& root = Board::current().impl().drive->root();
    FolderDescriptors& descriptors = FolderDescriptors::shared();
    Resolved resolved;
    resolved.path = root.native();
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
    } else if (S_ISDIR(info.st_mode)) {
        auto root_folder =
            descriptors.of(info, [&root] { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (root_folder) {
            resolved.info = info;
            resolved.drive = DriveFolder(std::move(root_folder));
        }
    }
    if (components->empty()) {
        return resolved;
    }
    FolderIndexes::Lookup lookup(FolderIndexes::shared());
    SharedDescriptor folder; // the folder the walk stands in, when it is not drive C:'s
    bool existing = true;
    for (const auto& component : *components) {
        const bool last = &component == &components->back();
        const int at = folder ? folder->get() : resolved.drive.fd();
        resolved.parent_folder = existing && resolved.info && S_ISDIR(resolved.info->st_mode);
        std::optional<std::string> entry;
        if (resolved.parent_folder) {
            entry = find_entry(lookup, at, *resolved.info, component);
        }
        resolved.info.reset();
        if (last) {
            resolved.entry = entry ? *entry : component;
            resolved.own_parent = std::move(folder);
        }
        if (!entry) {
            existing = false;
            resolved.path = joined(resolved.path, component);
            continue;
        }
        resolved.path = joined(resolved.path, *entry);
        folder.reset();
        if (::fstatat(at, entry->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return std::nullopt;
            }
            continue; // gone meanwhile
        }
        if (last) {
            // The last entry is only looked at: the operation opens it from its folder.
            bool out = false;
            if (!stat_entry(resolved.drive, at, *entry, info, resolved.info, out)) {
                if (led_out != nullptr) {
                    *led_out = out;
                }
                return std::nullopt;
            }
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            auto target =
                std::make_shared<const Descriptor>(::openat(at, entry->c_str(), O_PATH | O_CLOEXEC));
            if (!target->valid()) {
                if (errno != ENOENT && errno != ENOTDIR) {
                    return std::nullopt;
                }
                continue; // a link that leads nowhere: it stands for its own name, inside
            }
            if (!resolved.drive.holds(target->get())) {
                if (led_out != nullptr) {
                    *led_out = true;
                }
                return std::nullopt;
            }
            if (::fstat(target->get(), &info) != 0) {
                return std::nullopt;
            }
            if (S_ISDIR(info.st_mode)) {
                folder = std::move(target);
            }
        } else if (S_ISDIR(info.st_mode)) {
            folder = descriptors.of(info, [at, &entry] {
                return ::openat(at, entry->c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            });
            if (!folder) {
                continue; // replaced meanwhile by what is no folder
            }
        }
        resolved.info = info;
    }
    resolved.passed = components->back();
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

namespace {

// The file that resolved found, open for reading; throws platform::Error when it is no file
// or was replaced since it was found.
Descriptor open_for_reading(const std::string& name, struct stat& info) {
    const auto resolved = resolve(name);
    if (!resolved) {
        throw Error("cannot use " + name + ": " + refusal_reason(name));
    }
    // Not blocking on a pipe of that name: it is no file, and is refused below.
    Descriptor file =
        resolved->passed.empty() ? Descriptor() : resolved->open_found(O_RDONLY | O_NONBLOCK, info);
    if (!file.valid() || !S_ISREG(info.st_mode)) {
        throw Error("cannot open " + name);
    }
    return file;
}

// Reads from fd into buffer until size bytes are there or the file ends; the bytes read.
size_t read_up_to(int fd, uint8_t* buffer, size_t size, const std::string& name) {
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
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

} // namespace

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
    struct stat info {};
    const Descriptor file = open_for_reading(name, info);
    size_t size = static_cast<size_t>(info.st_size);
    uint8_t* buffer = buffer_for(size);
    size_t done = read_up_to(file.get(), buffer, size, name);
    // The file may hold more than its size says (a file of /proc says 0) or have grown since:
    // it is read to its end, in a block that grows.
    while (done == size) {
        uint8_t more[4096];
        const size_t got = read_up_to(file.get(), more, sizeof more, name);
        if (got == 0) {
            break;
        }
        size = std::max(2 * size, done + got + sizeof more);
        buffer = buffer_for(size);
        std::memcpy(buffer + done, more, got);
        done += got;
        done += read_up_to(file.get(), buffer + done, size - done, name);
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

// A file a save creates is readable and writable by the process's user only until it has what
// it keeps of the old file (or what a new file gets): no other user can open it meanwhile, nor a
// file that a save cut off half-way leaves behind.
constexpr mode_t kPrivateMode = 0600;

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The path by which the process reaches what is open at fd; for a descriptor the f*xattr calls
// do not take (O_PATH).
std::string by_descriptor(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The value of the extended attribute name of what path leads to; nullopt when it has none or
// it cannot be read.
std::optional<std::string> attribute_value(const std::string& path, const char* name) {
    for (;;) {
        const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) {
            return std::nullopt;
        }
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return value;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
        // It grew meanwhile: asked again.
    }
}

// The names of the extended attributes of what path leads to; none where the file system keeps
// none. A file without any costs one call.
std::vector<std::string> attribute_names(const std::string& path) {
    std::string list;
    for (;;) {
        const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
        if (size <= 0) {
            return {};
        }
        list.resize(static_cast<size_t>(size));
        const ssize_t got = ::listxattr(path.c_str(), list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return {};
        }
    }
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size();) {
        const size_t end = std::min(list.find('\0', at), list.size());
        if (end > at) {
            names.push_back(list.substr(at, end - at));
        }
        at = end + 1;
    }
    return names;
}

// The permissions (rwx) of the entries of a POSIX ACL that the mode stands for, as the kernel
// keeps the ACL in system.posix_acl_access or system.posix_acl_default: a version (2, 32 bits),
// then entries of a tag (16 bits), permissions (16 bits) and a user or group id (32 bits), all
// little-endian. Named users and groups are left out.
struct AclPermissions {
    std::optional<mode_t> owner;  // ACL_USER_OBJ
    std::optional<mode_t> group;  // ACL_GROUP_OBJ
    std::optional<mode_t> mask;   // ACL_MASK, the most a group or named entry gets
    std::optional<mode_t> others; // ACL_OTHER
};

std::optional<AclPermissions> parsed_acl(const std::string& value) {
    const auto byte = [&value](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(value[at]));
    };
    const auto u16 = [&byte](size_t at) { return byte(at) | byte(at + 1) << 8; };
    constexpr size_t kHeader = 4;
    constexpr size_t kEntry = 8;
    if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || (u16(0) | u16(2) << 16) != 2) {
        return std::nullopt;
    }
    AclPermissions acl;
    for (size_t at = kHeader; at < value.size(); at += kEntry) {
        const mode_t permissions = u16(at + 2) & 07;
        switch (u16(at)) {
        case 0x01:
            acl.owner = permissions;
            break;
        case 0x04:
            acl.group = permissions;
            break;
        case 0x10:
            acl.mask = permissions;
            break;
        case 0x20:
            acl.others = permissions;
            break;
        default:
            break;
        }
    }
    return acl;
}

// The process's umask, as the kernel tells it; 022 where it does not.
mode_t process_umask() {
    const Descriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    std::string text(4096, '\0');
    const ssize_t got = status.valid() ? ::read(status.get(), text.data(), text.size()) : -1;
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    const size_t line = text.find("\nUmask:");
    if (line == std::string::npos) {
        return 022;
    }
    return static_cast<mode_t>(std::strtoul(text.c_str() + line + 7, nullptr, 8)) & 0777;
}

// The mode a file created in the folder open at folder with mode 0666 gets: within what the
// folder's default ACL gives a new file where it has one (the umask does not count then), else
// without the bits of the umask, which is read into umask when it holds none yet (a batch of
// saves reads it once).
mode_t mode_as_created(int folder, std::optional<mode_t>& umask) {
    if (const auto value = attribute_value(by_descriptor(folder), kDefaultAcl)) {
        const auto acl = parsed_acl(*value);
        const auto group = acl ? (acl->mask ? acl->mask : acl->group) : std::nullopt;
        if (acl && acl->owner && group && acl->others) {
            return 0666 & (*acl->owner << 6 | *group << 3 | *acl->others);
        }
    }
    if (!umask) {
        umask = process_umask();
    }
    return 0666 & ~*umask;
}

// What a saved file is given before its content goes in: a rewritten file keeps the old file's
// owner, group, mode and extended attributes (its ACL among them); a new file gets the mode a
// file created there gets, and in a folder of another owner the folder's owner and group (as
// root; anyone else cannot give a file away).
struct Ownership {
    std::optional<std::pair<uid_t, gid_t>> owner; // nullopt: the process's own, as created
    mode_t mode = 0;
    bool rewritten = false; // the old file's extended attributes replace the new file's
    std::vector<std::pair<std::string, std::string>> attributes; // name and value
    bool acl = false; // the old file has an ACL (in attributes, unless it could not be read)
};

// The extended attributes of the old file that resolved found, into ownership. Those that
// belong to the old content are left out: file capabilities (like the set-user-ID bit a right
// given to a content, which the kernel takes from a file at its first write anyway), and the
// integrity records of IMA and EVM (a hash of the old content).
void read_attributes(const Resolved& resolved, Ownership& ownership) {
    struct stat now {};
    const Descriptor old = resolved.open_found(O_PATH, now);
    if (!old.valid()) {
        return; // gone meanwhile
    }
    const std::string path = by_descriptor(old.get());
    for (const std::string& name : attribute_names(path)) {
        if (name == kAccessAcl) {
            ownership.acl = true;
        }
        if (name == "security.capability" || name == "security.ima" || name == "security.evm") {
            continue;
        }
        if (auto value = attribute_value(path, name.c_str())) {
            ownership.attributes.emplace_back(name, std::move(*value));
        }
    }
}

// The ownership a save to the entry that resolved found (none: a new name) gives the file; umask
// as for mode_as_created.
Ownership ownership_for(const Resolved& resolved, std::optional<mode_t>& umask) {
    const int folder = resolved.parent();
    const std::optional<struct stat>& old = resolved.info;
    Ownership ownership;
    if (old && S_ISREG(old->st_mode)) {
        ownership.owner = std::pair{old->st_uid, old->st_gid};
        ownership.mode = old->st_mode & 07777;
        ownership.rewritten = true;
        read_attributes(resolved, ownership);
        return ownership;
    }
    ownership.mode = mode_as_created(folder, umask);
    struct stat info {};
    if (!old && ::fstat(folder, &info) == 0 && info.st_uid != ::geteuid()) {
        ownership.owner = std::pair{info.st_uid, info.st_gid};
    }
    return ownership;
}

// Gives the file open at fd the old file's extended attributes; one that the file system or the
// process cannot set is left out. A file whose old one has no ACL loses the one its folder's
// default ACL gave it. Returns the permissions (rwx) the owning group may keep in the mode: all,
// unless the old file's ACL could not be carried; then only what that ACL gave the owning group
// (its entry within the mask), as the mode's group bits stood for the mask, which may be more.
mode_t carry_attributes(int fd, const Ownership& ownership) {
    const std::string* acl_value = nullptr;
    bool acl_carried = false;
    for (const auto& [name, value] : ownership.attributes) {
        const bool set = ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
        if (name == kAccessAcl) {
            acl_value = &value;
            acl_carried = set;
        }
    }
    if (!ownership.acl) {
        if (::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0) {
            (void)::fremovexattr(fd, kAccessAcl);
        }
        return 07;
    }
    if (acl_carried) {
        return 07;
    }
    const auto acl = acl_value != nullptr ? parsed_acl(*acl_value) : std::nullopt;
    return acl && acl->group ? *acl->group & acl->mask.value_or(07) : 0;
}

// Gives the file open at fd, just created with kPrivateMode and still empty, what it keeps of
// the old file (or what a new file gets) before any content goes in: first its owner, then the
// old file's extended attributes, then its mode (so no one gains a right on it meanwhile, nor
// on what a save cut off leaves behind). A file system or a process that may not set the owner
// leaves the file the process's: it then never gets the set-user-ID and set-group-ID bits,
// which would be carried to an owner that is not the old file's. A mode the file system cannot
// hold (FAT) stays as it is. The set-id bits wait for the content (a write by a process
// without CAP_FSETID would clear them, and a file cut off half-way gets none): the mode with
// them is returned then, else nullopt.
std::optional<mode_t> take_ownership(int fd, const Ownership& ownership) {
    if (ownership.owner) {
        (void)::fchown(fd, ownership.owner->first, ownership.owner->second);
    }
    mode_t mode = ownership.mode;
    if (ownership.rewritten) {
        const mode_t group_allowed = carry_attributes(fd, ownership);
        mode &= ~(mode_t{07} << 3) | group_allowed << 3;
    }
    struct stat now {};
    if ((mode & 06000) != 0 && (::fstat(fd, &now) != 0 || !ownership.owner ||
                                std::pair{now.st_uid, now.st_gid} != *ownership.owner)) {
        mode &= ~mode_t{06000};
    }
    (void)::fchmod(fd, mode & ~mode_t{06000});
    return (mode & 06000) != 0 ? std::optional<mode_t>(mode) : std::nullopt;
}

// Flushes what fd holds to the card (the content of a file, or the entries of a folder), and
// counts it on the board. A file system that cannot flush such a thing (EINVAL) has nothing to
// flush; any other failure is given back as errno.
bool flush_to_card(int fd, bool folder) {
    Board& board = Board::current();
    {
        Board::Impl& impl = board.impl();
        std::lock_guard lock(impl.faults_mutex);
        ++(folder ? impl.folder_syncs : impl.file_syncs);
        if (folder && impl.faults.fail_nth_folder_flush != 0 &&
            ++impl.folder_flushes == impl.faults.fail_nth_folder_flush) {
            errno = EIO;
            return false;
        }
    }
    return !board.options().flush_to_card || ::fsync(fd) == 0 || errno == EINVAL;
}

// Flushes the folder's entries once saves changed them, so that the new names are on the card
// when the saves are done; false (errno set) when that failed. A folder the process may not
// read cannot be opened to flush: the file system then flushes it in its own time.
bool folder_flushed(int folder) {
    const Descriptor entries(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !entries.valid() || flush_to_card(entries.get(), true);
}

// What a save whose file took its name says when its folder could not be flushed after.
std::string folder_not_flushed(int error) {
    return std::string("its folder could not be flushed to the card: ") + std::strerror(error);
}

// Flushes the folder of the file name, which has just taken its name there.
void flush_folder(int folder, const std::string& name) {
    if (!folder_flushed(folder)) {
        throw FolderNotFlushed(name + " is saved, but " + folder_not_flushed(errno));
    }
}

// A save's failure: NoRoom when the card has no room left for it (error ENOSPC or EDQUOT), else
// Error.
[[noreturn]] void throw_save_failure(const std::string& what, int error) {
    if (error == ENOSPC || error == EDQUOT) {
        throw NoRoom(what + ": " + std::strerror(error));
    }
    throw Error(what + ": " + std::strerror(error));
}

// Flushes the whole card that the file open at fd is on (syncfs: every file written to it so
// far, with its entries), and counts it on the board; false (errno set) when that failed.
bool flush_card(int fd) {
    Board& board = Board::current();
    {
        std::lock_guard lock(board.impl().faults_mutex);
        ++board.impl().card_syncs;
    }
    return !board.options().flush_to_card || ::syncfs(fd) == 0;
}

// Whether the file open at fd is on a FUSE file system. A sync of such a card writes back what
// the kernel holds, but does not ask the FUSE daemon to flush: only a flush of each file does.
bool on_fuse(int fd) {
    constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == kFuseMagic;
}

// A new temporary name for a save's content: it begins with ".", so the import never takes it.
std::string temporary_name() {
    return ".vantrel-save-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1)) +
           ".tmp";
}

// Writes the whole content to the file open at fd, with the board's write faults, having given
// it its owner, extended attributes and mode first, and flushes it to the card when flush is
// set (a save in a batch is flushed with the batch), so that it is whole on the card before it
// takes a name. On a failure fd is closed and platform::Error is thrown; the caller removes what
// it created.
void write_content(int fd, const std::string& name, const void* data, size_t size, const Ownership& ownership,
                   bool flush = true) {
    Board::Impl& impl = Board::current().impl();
    auto fail = [&](const std::string& why) {
        ::close(fd);
        throw Error("cannot write " + name + ": " + why);
    };
    auto fail_with = [&](int error) {
        ::close(fd);
        throw_save_failure("cannot write " + name, error);
    };
    size_t allowed = size;
    std::function<void(int)> written_hook;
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
        written_hook = impl.faults.after_save_written;
    }
    const std::optional<mode_t> set_id_mode = take_ownership(fd, ownership);
    if (!write_all(fd, static_cast<const char*>(data), allowed)) {
        fail_with(errno);
    }
    if (allowed < size) {
        ::close(fd);
        throw NoRoom("cannot write " + name + ": the card is full");
    }
    if (written_hook) {
        written_hook(fd);
    }
    if (set_id_mode) {
        (void)::fchmod(fd, *set_id_mode);
    }
    if (flush && !flush_to_card(fd, false)) {
        fail_with(errno);
    }
}

// Writes the whole content to the file just created as file_name in folder and open at fd, and
// closes it. On any failure the file is removed again and platform::Error is thrown.
void write_created_file(int fd, int folder, const std::string& file_name, const std::string& name,
                        const void* data, size_t size, const Ownership& ownership, bool flush = true) {
    try {
        write_content(fd, name, data, size, ownership, flush);
    } catch (const Error&) {
        ::unlinkat(folder, file_name.c_str(), 0);
        throw;
    }
    if (::close(fd) != 0) {
        ::unlinkat(folder, file_name.c_str(), 0);
        throw Error("cannot write " + name);
    }
}

// The content of a new file, written into a file of the folder that has no name yet, which
// takes the name final_name only once it is whole (so that a save cut off half-way leaves no
// part of a file under the name). False when the folder's file system cannot make such a file
// or link it to a name (FUSE, FAT), or the name was taken meanwhile; the caller then saves
// through a temporary name, which reports a failure of the folder itself.
bool save_unnamed_then_link(int folder, const std::string& final_name, const std::string& name,
                            const void* data, size_t size, const Ownership& ownership) {
    const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateMode);
    if (fd < 0) {
        return false;
    }
    write_content(fd, name, data, size, ownership); // a failure leaves nothing: the file has no name
    const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, open_file.c_str(), folder, final_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        ::unlinkat(folder, final_name.c_str(), 0);
        throw Error("cannot write " + name);
    }
    return true;
}

// What a fresh listing of a folder shows of two names, byte for byte.
struct Shown {
    bool listed = false; // the folder could be listed
    bool one = false;
    bool other = false;
};

Shown listing_shows(int folder, const std::string& one, const std::string& other) {
    Shown shown;
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return shown;
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return shown;
    }
    shown.listed = true;
    while (const dirent* item = ::readdir(dir)) {
        shown.one = shown.one || one == item->d_name;
        shown.other = shown.other || other == item->d_name;
        if (shown.one && shown.other) {
            break;
        }
    }
    ::closedir(dir);
    return shown;
}

// Whether a fresh listing of the folder shows an entry under each of the two names, byte for
// byte; false as well when the folder cannot be listed.
bool lists_both(int folder, const std::string& one, const std::string& other) {
    const Shown shown = listing_shows(folder, one, other);
    return shown.one && shown.other;
}

// Whether the folder takes name as its entry listed under entry, another case of that name: a
// fresh listing shows entry and not name, and the folder finds name all the same (its names
// match without case, as on a FAT card). In a folder whose names match exactly, name is an
// entry of its own or none. Device and inode numbers cannot tell: a FUSE card gives each name
// its own.
bool found_under(int folder, const std::string& name, const std::string& entry) {
    if (folded(name) != folded(entry)) {
        return false;
    }
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    const Shown shown = listing_shows(folder, name, entry);
    return shown.listed && !shown.one && shown.other;
}

// The old entry under another case of the name gives way to the name as passed when the folder,
// listed after the save, shows the two names as two entries of two files. A folder whose names
// match without case (a FAT or exFAT card) shows one entry, under either name, and that entry
// is the file just written: it stays. Device and inode numbers cannot tell: a FUSE file system
// gives each name its own inode number, and the kernel keeps the old name's attributes after
// the rename.
void remove_old_name(int folder, const std::string& passed, const std::string& old_name) {
    if (!lists_both(folder, passed, old_name)) {
        return;
    }
    struct stat old {};
    struct stat written {};
    if (::fstatat(folder, old_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(folder, passed.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (old.st_dev != written.st_dev || old.st_ino != written.st_ino) {
        ::unlinkat(folder, old_name.c_str(), 0); // not a second link of the file just written
    }
}

// Gives the file temp of folder the name passed, in one step; the errno of a failure, else 0. A
// name new to the folder never replaces a file that another program put there meanwhile: the
// rename is refused with EEXIST then. The name is new when none matched it when the save began
// (new_name), and as well when the save replaces an entry under another case of it
// (other_case): in a folder whose names match exactly, the name as passed is then an entry of
// its own. Where the folder takes the name as that very entry (its names match without case),
// the entry is replaced. A file system that cannot refuse that way (a FUSE card without it) is
// renamed onto plainly, unless it lists the name as passed beside the entry of the other case.
int rename_into_place(int folder, const std::string& temp, const std::string& passed, bool new_name,
                      const std::string& other_case = {}) {
    if (new_name || !other_case.empty()) {
        if (::renameat2(folder, temp.c_str(), folder, passed.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == EEXIST && !other_case.empty()) {
            if (!found_under(folder, passed, other_case)) {
                return EEXIST;
            }
        } else if (error != EINVAL && error != ENOSYS) {
            return error;
        } else if (!other_case.empty() && lists_both(folder, passed, other_case)) {
            return EEXIST;
        }
    }
    return ::renameat(folder, temp.c_str(), folder, passed.c_str()) == 0 ? 0 : errno;
}

// Why a file could not take its name, for the error of its save.
std::string rename_failure(int error) {
    return error == EEXIST ? "another file took that name meanwhile, so it is kept" : std::strerror(error);
}

// A file written under a temporary name in its folder, removed when it goes unless it took its
// name (or was removed) before.
class TemporaryFile {
  public:
    TemporaryFile(Descriptor folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
    TemporaryFile(TemporaryFile&& other) noexcept
        : folder_(std::move(other.folder_)), name_(std::exchange(other.name_, {})) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { remove(); }

    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    void remove() {
        if (!name_.empty()) {
            ::unlinkat(folder_.get(), name_.c_str(), 0);
            name_.clear();
        }
    }
    // Gives the file the name passed, in one step (a new name replacing nothing, see
    // rename_into_place); false (errno set) when it cannot, and the file is then removed.
    bool take_name(const std::string& passed, bool new_name, const std::string& other_case) {
        if (const int rename_error = rename_into_place(folder_.get(), name_, passed, new_name, other_case);
            rename_error != 0) {
            remove();
            errno = rename_error;
            return false;
        }
        name_.clear();
        return true;
    }

  private:
    Descriptor folder_; // O_PATH
    std::string name_;  // empty: nothing to remove
};

// A save that waits in a batch: its content stands whole under a temporary name, not flushed.
struct WaitingSave {
    std::string name;                  // as passed to save_file
    TemporaryFile temporary;           // in the folder of the name
    Descriptor file;                   // the temporary file, open (written) until it is flushed
    std::pair<dev_t, ino_t> folder_id; // the folder's device (the card) and inode
    std::string passed;                // the name the file takes
    std::string old_name;              // an entry under another case of the name; empty: none
    bool new_name = false;             // no entry matched the name when the save began
    std::function<void()> placed_hook; // the board's hook as the save found it
    std::string error;                 // why it failed; empty: so far well
};

} // namespace

struct SaveBatch::State {
    std::vector<WaitingSave> waiting;
    std::optional<mode_t> umask; // the process's, once a new file needed it
};

namespace {

thread_local SaveBatch::State* t_batch = nullptr;

// The save's content, written whole to a temporary file with its owner and mode, and left to
// wait in the batch; nothing is flushed yet. A failure throws and leaves nothing.
void wait_in_batch(SaveBatch::State& batch, const Resolved& resolved, const std::string& name,
                   const void* data, size_t size, const Ownership& ownership,
                   std::function<void()> placed_hook) {
    const int folder = resolved.parent();
    struct stat folder_info {};
    Descriptor held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!held.valid() || ::fstat(folder, &folder_info) != 0) {
        throw Error("cannot create " + name + ": " + std::strerror(errno));
    }
    if (batch.waiting.size() == batch.waiting.capacity()) {
        batch.waiting.reserve(std::max<size_t>(4, 2 * batch.waiting.size())); // before the file is made
    }
    const std::string temp = temporary_name();
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
    if (fd < 0) {
        throw_save_failure("cannot create " + name, errno);
    }
    TemporaryFile temporary(std::move(held), temp);
    write_content(fd, name, data, size, ownership, false); // closes fd on a failure
    WaitingSave save{name,
                     std::move(temporary),
                     Descriptor(fd),
                     {folder_info.st_dev, folder_info.st_ino},
                     resolved.passed,
                     resolved.existing && resolved.entry != resolved.passed ? resolved.entry : std::string(),
                     !resolved.existing,
                     std::move(placed_hook),
                     {}};
    batch.waiting.push_back(std::move(save));
}

// Flushes the content of every save that waits to the card: each card that syncs whole once,
// each file on a FUSE card in a row. Then closes each file. A save whose content may not be on
// the card fails, and its temporary file goes.
void flush_waiting(std::vector<WaitingSave>& waiting) {
    struct Card {
        bool fuse = false;
        bool synced = false;
        std::string error;
    };
    std::map<dev_t, Card> cards;
    for (WaitingSave& save : waiting) {
        const auto [found, first] = cards.try_emplace(save.folder_id.first);
        Card& card = found->second;
        if (first) {
            card.fuse = on_fuse(save.file.get());
        }
        if (card.fuse) {
            if (!flush_to_card(save.file.get(), false)) {
                save.error = std::strerror(errno);
            }
        } else {
            if (!card.synced && !flush_card(save.file.get())) {
                card.error = std::strerror(errno);
            }
            card.synced = true;
            save.error = card.error;
        }
        if (::close(save.file.release()) != 0 && save.error.empty()) {
            save.error = std::strerror(errno);
        }
        if (!save.error.empty()) {
            save.temporary.remove();
        }
    }
}

} // namespace

SaveBatch::SaveBatch() : state_(std::make_unique<State>()) {
    if (t_batch != nullptr) {
        throw std::logic_error("a batch of saves is active already");
    }
    t_batch = state_.get();
}

SaveBatch::~SaveBatch() {
    t_batch = nullptr;
    // The temporary files of the saves that still wait go with the state.
}

size_t SaveBatch::waiting() const {
    return state_->waiting.size();
}

std::vector<SaveBatch::Outcome> SaveBatch::place() {
    std::vector<WaitingSave>& waiting = state_->waiting;
    flush_waiting(waiting);
    // Each file whose content is on the card takes its name, and its folder is flushed once
    // after all of them.
    std::map<std::pair<dev_t, ino_t>, int> folders_changed;
    for (WaitingSave& save : waiting) {
        if (!save.error.empty()) {
            continue;
        }
        const int folder = save.temporary.folder();
        if (!save.temporary.take_name(save.passed, save.new_name, save.old_name)) {
            save.error = rename_failure(errno);
            continue;
        }
        if (save.placed_hook) {
            save.placed_hook();
        }
        if (!save.old_name.empty()) {
            remove_old_name(folder, save.passed, save.old_name);
        }
        folders_changed.emplace(save.folder_id, folder);
    }
    // A folder that cannot be flushed undoes nothing: its files stand under their names, saved,
    // and each outcome carries the warning.
    std::map<std::pair<dev_t, ino_t>, std::string> folder_warnings;
    for (const auto& [id, folder] : folders_changed) {
        if (!folder_flushed(folder)) {
            folder_warnings[id] = folder_not_flushed(errno);
        }
    }
    std::vector<Outcome> outcomes;
    outcomes.reserve(waiting.size());
    for (WaitingSave& save : waiting) {
        Outcome outcome{save.name, {}, {}};
        if (!save.error.empty()) {
            outcome.error = "cannot write " + save.name + ": " + save.error;
        } else if (const auto warning = folder_warnings.find(save.folder_id);
                   warning != folder_warnings.end()) {
            outcome.warning = warning->second;
        }
        outcomes.push_back(std::move(outcome));
    }
    waiting.clear();
    return outcomes;
}

void save_file(const std::string& name, const void* data, size_t size) {
    Board::Impl& impl = Board::current().impl();
    const auto resolved = resolve(name);
    if (!resolved || resolved->passed.empty()) {
        throw Error("cannot create " + name + ": " +
                    (resolved ? "the name is not allowed on drive C:" : refusal_reason(name)));
    }
    if (!resolved->parent_folder) {
        throw Error("cannot create " + name + ": no such folder");
    }
    const std::optional<struct stat>& old_status = resolved->info;
    if (old_status && S_ISDIR(old_status->st_mode)) {
        throw Error("cannot create " + name + ": a folder of that name exists");
    }
    std::function<void()> placed_hook;
    {
        std::lock_guard lock(impl.faults_mutex);
        ++impl.creates;
        if (impl.faults.fail_nth_create != 0 && impl.creates == impl.faults.fail_nth_create) {
            throw Error("cannot create " + name);
        }
        placed_hook = impl.faults.after_save_placed;
    }
    const int folder = resolved->parent();
    std::optional<mode_t> own_umask;
    const Ownership ownership = ownership_for(*resolved, t_batch != nullptr ? t_batch->umask : own_umask);
    if (t_batch != nullptr) {
        wait_in_batch(*t_batch, *resolved, name, data, size, ownership, std::move(placed_hook));
        return;
    }
    if (!resolved->existing &&
        save_unnamed_then_link(folder, resolved->passed, name, data, size, ownership)) {
        // A new name: there is no old file to keep.
        if (placed_hook) {
            placed_hook();
        }
        flush_folder(folder, name);
        return;
    }
    // The content goes to a temporary file first (a name beginning with "." that the
    // import never takes), which then takes the old file's place in one step.
    const std::string temp = temporary_name();
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
    if (fd < 0) {
        throw Error("cannot create " + name + ": " + std::strerror(errno));
    }
    write_created_file(fd, folder, temp, name, data, size, ownership);
    const std::string other_case =
        resolved->existing && resolved->entry != resolved->passed ? resolved->entry : std::string();
    if (const int rename_error =
            rename_into_place(folder, temp, resolved->passed, !resolved->existing, other_case);
        rename_error != 0) {
        ::unlinkat(folder, temp.c_str(), 0);
        throw Error("cannot write " + name + ": " + rename_failure(rename_error));
    }
    if (placed_hook) {
        placed_hook();
    }
    if (!other_case.empty()) {
        remove_old_name(folder, resolved->passed, other_case);
    }
    flush_folder(folder, name);
}

bool leads_out_of_drive(const std::string& name) {
    bool led_out = false;
    return !resolve(name, &led_out) && led_out;
}

FolderHandle::FolderHandle(const std::string& name) {
    const auto resolved = resolve(name);
    if (!resolved || !resolved->info || !S_ISDIR(resolved->info->st_mode)) {
        return;
    }
    struct stat info {};
    fd_ = resolved->open_found(O_PATH | O_DIRECTORY, info).release();
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        const Descriptor old(std::exchange(fd_, std::exchange(other.fd_, -1))); // closed here
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool same_folder(const FolderHandle& handle, const std::string& name) {
    struct stat held {};
    if (!handle.holds_folder() || ::fstat(handle.fd_, &held) != 0 || removed(handle.fd_, held)) {
        return false;
    }
    // The held folder keeps its number while it is held and stands: a folder with the same
    // device and inode number now is that folder. A folder removed is none: on a FUSE card a
    // folder made anew in its place may have its number.
    const auto resolved = resolve(name);
    return resolved && resolved->info && S_ISDIR(resolved->info->st_mode) &&
           resolved->info->st_dev == held.st_dev && resolved->info->st_ino == held.st_ino;
}

bool one_entry(const std::string& folder, const std::string& name, const std::string& listed) {
    const auto resolved = resolve(folder + "\\" + listed);
    if (!resolved || !resolved->existing || !resolved->parent_folder || resolved->entry != listed) {
        return false;
    }
    return name == listed || found_under(resolved->parent(), name, listed);
}

std::optional<std::string> existing_name(const std::string& name) {
    const auto resolved = resolve(name);
    if (!resolved || !resolved->existing || resolved->passed.empty()) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstatat(resolved->parent(), resolved->entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt; // gone meanwhile
    }
    return resolved->entry;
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
    return ::mkdirat(resolved->parent(), resolved->passed.c_str(), 0777) == 0;
}

bool DeleteFile(const std::string& path) {
    const auto resolved = resolve(path);
    if (!resolved || !resolved->existing || !resolved->info || !S_ISREG(resolved->info->st_mode)) {
        return false;
    }
    return ::unlinkat(resolved->parent(), resolved->entry.c_str(), 0) == 0;
}

namespace {

// The search entry of name, whose stat (links followed) is info; without it (a link that leads
// nowhere) an entry with no attributes, no size and no time.
platform::SearchEntry entry_for(const std::string& name, const struct stat* info) {
    platform::SearchEntry entry;
    entry.name = name;
    if (info != nullptr) {
        entry.time = platform::to_file_time(info->st_mtim);
        if (S_ISDIR(info->st_mode)) {
            entry.attr = faDirectory;
        } else {
            entry.attr = faArchive;
            entry.size = info->st_size;
        }
    }
    return entry;
}

// The search entry of name in the folder open at folder; nullopt for a link that leads out of
// drive C:. Every other entry lies inside the folder it stands in.
std::optional<platform::SearchEntry> listed_entry(platform::DriveFolder& drive, int folder,
                                                  const std::string& name, unsigned char type) {
    struct stat info {};
    if (type == DT_LNK || type == DT_UNKNOWN) {
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            const platform::Descriptor target(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
            if (!target.valid()) {
                return entry_for(name, nullptr); // leads nowhere: stands for its own name
            }
            if (!drive.holds(target.get())) {
                return std::nullopt;
            }
            return entry_for(name, ::fstat(target.get(), &info) == 0 ? &info : nullptr);
        }
    }
    return entry_for(name, ::fstatat(folder, name.c_str(), &info, 0) == 0 ? &info : nullptr);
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
    auto resolved = resolve(folder);
    if (!resolved || !resolved->info || !S_ISDIR(resolved->info->st_mode)) {
        return kErrorPathNotFound;
    }
    // The folder found, opened again for reading; a folder replaced meanwhile is missing.
    struct stat info {};
    const int listing = resolved->open_found(O_RDONLY | O_DIRECTORY, info).release();
    if (listing < 0) {
        return errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorPathNotFound;
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return kErrorAccessDenied;
    }
    std::vector<platform::SearchEntry> found;
    found.push_back(entry_for(".", &info));
    found.push_back(entry_for("..", ::fstatat(listing, "..", &info, 0) == 0 ? &info : nullptr));
    found.back().attr = faDirectory;
    // The folder's names with their kinds as the directory gives them.
    std::vector<std::pair<std::string, unsigned char>> names;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name, item->d_type);
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& [name, type] : names) {
        // Names FAT cannot hold, and links that lead out of the drive, are not listed.
        if (!platform::valid_component(name)) {
            continue;
        }
        if (auto entry = listed_entry(resolved->drive, ::dirfd(dir), name, type)) {
            found.push_back(std::move(*entry));
        }
    }
    ::closedir(dir);
    // An entry with attributes beyond the ordinary ones shows only when the mask asks for them.
    constexpr int32_t ordinary = faArchive | faReadOnly;
    auto state = std::make_shared<TSearchState>();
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
