// Drive C: on a host folder, with the habits of the FAT file system the system expects:
// names match without regard to ASCII case, new names are stored exactly as passed, and
// names FAT cannot hold are refused. No name leads out of the folder.
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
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

constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorNoMoreFiles = 18;

// 100-ns units between 1 January 1601 and 1 January 1970.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_without_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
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

// The entry of folder whose name matches component: the exact name first, else the first
// (in byte order) that matches without regard to case.
std::optional<std::string> find_entry(const fs::path& folder, const std::string& component) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(folder / component, error))) {
        return component;
    }
    std::optional<std::string> found;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (same_without_case(entry, component) && (!found || entry < *found)) {
            found = entry;
        }
    }
    return found;
}

struct Resolved {
    fs::path path;         // the host path of the entry as it exists (or would be created)
    fs::path parent;       // its folder
    std::string passed;    // the last component as passed (empty for C:\ itself)
    bool existing = false; // the whole name matched existing entries
};

bool contained(const fs::path& root, const fs::path& path) {
    std::error_code error;
    const fs::path real_root = fs::weakly_canonical(root, error);
    if (error) {
        return false;
    }
    const fs::path real = fs::weakly_canonical(path, error);
    return !error && inside(real, real_root);
}

std::optional<Resolved> resolve(const std::string& name) {
    const auto components = split_name(name);
    if (!components) {
        return std::nullopt;
    }
    const fs::path& root = Board::current().impl().drive->root();
    Resolved resolved;
    resolved.path = root;
    resolved.parent = root;
    bool existing = true;
    for (const auto& component : *components) {
        resolved.parent = resolved.path;
        std::error_code error;
        std::optional<std::string> entry;
        if (existing && fs::is_directory(resolved.path, error)) {
            entry = find_entry(resolved.path, component);
        }
        if (entry) {
            resolved.path /= *entry;
        } else {
            existing = false;
            resolved.path /= component;
        }
    }
    resolved.passed = components->empty() ? std::string() : components->back();
    resolved.existing = existing;
    if (!contained(root, resolved.path)) {
        return std::nullopt;
    }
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
    return resolved->path;
}

std::string load_file(const std::string& name) {
    Board::Impl& impl = Board::current().impl();
    {
        std::lock_guard lock(impl.faults_mutex);
        ++impl.reads;
        if (impl.faults.fail_nth_read != 0 && impl.reads == impl.faults.fail_nth_read) {
            throw Error("cannot read " + name);
        }
    }
    const fs::path path = host_path(name);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        throw Error("cannot open " + name);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("cannot open " + name);
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw Error("cannot read " + name);
    }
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

} // namespace

void save_file(const std::string& name, const void* data, size_t size) {
    Board::Impl& impl = Board::current().impl();
    const auto resolved = resolve(name);
    if (!resolved || resolved->passed.empty()) {
        throw Error("cannot create " + name + ": " +
                    (resolved ? "the name is not allowed on drive C:" : refusal_reason(name)));
    }
    std::error_code error;
    if (!fs::is_directory(resolved->parent, error)) {
        throw Error("cannot create " + name + ": no such folder");
    }
    const fs::path old_path = resolved->path;
    const fs::file_status old_status = fs::status(old_path, error);
    if (fs::is_directory(old_status)) {
        throw Error("cannot create " + name + ": a folder of that name exists");
    }
    {
        std::lock_guard lock(impl.faults_mutex);
        ++impl.creates;
        if (impl.faults.fail_nth_create != 0 && impl.creates == impl.faults.fail_nth_create) {
            throw Error("cannot create " + name);
        }
    }
    // The content goes to a temporary file first (a name beginning with "." that the
    // import never takes), which then takes the old file's place in one step.
    const fs::path temp = resolved->parent / (".vantrel-save-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(g_temp_counter.fetch_add(1)) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw Error("cannot create " + name + ": " + std::strerror(errno));
    }
    auto fail = [&](const std::string& why) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(temp, ignored);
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
    if (fs::is_regular_file(old_status)) {
        ::fchmod(fd, static_cast<mode_t>(old_status.permissions() & fs::perms::mask));
    }
    if (::close(fd) != 0) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw Error("cannot write " + name);
    }
    const fs::path final_path = resolved->parent / resolved->passed;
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

} // namespace platform

using platform::resolve;

bool DirectoryExists(const std::string& path) {
    const auto resolved = resolve(path);
    std::error_code error;
    const bool exists = resolved && fs::is_directory(resolved->path, error);
    if (!exists && resolved && resolved->passed.empty()) {
        platform::notify(platform::Notice::DriveMissing); // "C:\" itself: the card is not there
    }
    return exists;
}

bool FileExists(const std::string& path) {
    const auto resolved = resolve(path);
    std::error_code error;
    return resolved && fs::is_regular_file(resolved->path, error);
}

bool CreateDir(const std::string& path) {
    const auto resolved = resolve(path);
    if (!resolved || resolved->passed.empty()) {
        return false;
    }
    std::error_code error;
    if (resolved->existing || !fs::is_directory(resolved->parent, error)) {
        return false;
    }
    return fs::create_directory(resolved->parent / resolved->passed, error) && !error;
}

bool DeleteFile(const std::string& path) {
    const auto resolved = resolve(path);
    std::error_code error;
    if (!resolved || !resolved->existing || !fs::is_regular_file(resolved->path, error)) {
        return false;
    }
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
        return platform::kErrorFileNotFound;
    }
    const auto resolved = resolve(folder);
    std::error_code error;
    if (!resolved || !fs::is_directory(resolved->path, error)) {
        return platform::kErrorFileNotFound;
    }
    const fs::path& root = platform::Board::current().impl().drive->root();
    auto state = std::make_shared<TSearchState>();
    std::vector<platform::SearchEntry> found;
    found.push_back(entry_for(resolved->path, "."));
    found.push_back(entry_for(resolved->path / "..", ".."));
    found.back().attr = faDirectory;
    std::vector<std::string> names;
    for (fs::directory_iterator it(resolved->path, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // Names FAT cannot hold, and links that lead out of the drive, are not listed.
        if (!platform::valid_component(name) || !platform::contained(root, resolved->path / name)) {
            continue;
        }
        found.push_back(entry_for(resolved->path / name, name));
    }
    // An entry with attributes beyond the ordinary ones shows only when the mask asks for them.
    constexpr int32_t ordinary = faArchive | faReadOnly;
    for (auto& entry : found) {
        if ((entry.attr & ~ordinary & ~attributes) == 0 && platform::dos_mask_matches(mask, entry.name)) {
            state->entries.push_back(std::move(entry));
        }
    }
    if (state->entries.empty()) {
        return platform::kErrorFileNotFound;
    }
    rec.state = std::move(state);
    fill_record(rec);
    return 0;
}

int32_t FindNext(TSearchRec& rec) {
    if (!rec.state || rec.state->next >= rec.state->entries.size()) {
        return platform::kErrorNoMoreFiles;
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
    struct stat info {};
    if (::stat(resolved->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return platform::to_file_time(info.st_mtim);
}

TFileSysDriver* FileSysDriver() {
    static TFileSysDriver driver;
    return platform::Board::current().options().file_system_driver ? &driver : nullptr;
}
