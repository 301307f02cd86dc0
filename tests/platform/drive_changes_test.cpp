// Drive C:'s lookups beside the folder itself while others change it: every answer is the one a
// fresh listing of the folder gives (swaps of two names, renames over, case twins, folders
// replaced by links, floods of changes), and nothing outside the folder is ever read.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "platform/folder_index.h"
#include "support/test_board.h"

namespace fs = std::filesystem;

namespace {

bool swap_names(const fs::path& a, const fs::path& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// What a fresh listing of folder answers for component: the exact name, else the first in
// byte order that matches without regard to ASCII case.
std::optional<std::string> listed_match(const fs::path& folder, const std::string& component) {
    std::optional<std::string> match;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name == component) {
            return name;
        }
        if (platform::folded(name) == platform::folded(component) && (!match || name < *match)) {
            match = name;
        }
    }
    return match;
}

bool inside(const std::string& path, const std::string& base) {
    return path == base || path.starts_with(base + "/");
}

// What the folder itself says of a name below C:, found by fresh listings and realpath.
struct Truth {
    bool refused = false;            // a link on the way leads out of C: (or loops)
    bool existing = false;           // every component matched an entry
    std::string entry;               // the last entry's name, when existing
    std::optional<struct stat> info; // the entry's stat, links followed
    fs::path host;                   // its host path

    bool file() const { return !refused && info && S_ISREG(info->st_mode); }
    bool folder() const { return !refused && info && S_ISDIR(info->st_mode); }
};

Truth truth_of(const fs::path& sd, const std::vector<std::string>& components) {
    char real_sd[PATH_MAX];
    if (::realpath(sd.c_str(), real_sd) == nullptr) {
        ADD_FAILURE() << "no real path for " << sd;
        return {};
    }
    Truth truth;
    fs::path at = sd;
    bool existing = true;
    bool folder = true;
    for (const std::string& component : components) {
        std::optional<std::string> entry;
        if (existing && folder) {
            entry = listed_match(at, component);
        }
        folder = false;
        truth.info.reset();
        if (!entry) {
            existing = false;
            at /= component;
            continue;
        }
        at /= *entry;
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            char real[PATH_MAX];
            if (::realpath(at.c_str(), real) == nullptr) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    continue; // leads nowhere: stands for its own name
                }
                truth.refused = true;
                return truth;
            }
            if (!inside(real, real_sd) || ::stat(at.c_str(), &info) != 0) {
                truth.refused = true;
                return truth;
            }
        }
        truth.info = info;
        folder = S_ISDIR(info.st_mode);
    }
    truth.existing = existing;
    truth.host = at;
    truth.entry = at.filename().string();
    return truth;
}

// What the search of folder lists: every name but the links that lead out of C:.
std::vector<std::string> truth_listing(const fs::path& sd, const fs::path& folder) {
    char real_sd[PATH_MAX];
    EXPECT_NE(::realpath(sd.c_str(), real_sd), nullptr);
    std::vector<std::string> names = {".", ".."};
    for (const auto& entry : fs::directory_iterator(folder)) {
        char real[PATH_MAX];
        if (entry.is_symlink() && ::realpath(entry.path().c_str(), real) != nullptr &&
            !inside(real, real_sd)) {
            continue;
        }
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin() + 2, names.end());
    return names;
}

std::vector<std::string> search(const std::string& pattern) {
    std::vector<std::string> names;
    TSearchRec rec;
    for (int32_t result = FindFirst(pattern, faAnyFile, rec); result == 0; result = FindNext(rec)) {
        names.push_back(rec.Name);
    }
    FindClose(rec);
    return names;
}

std::string c_name(const std::vector<std::string>& components) {
    std::string name = "C:";
    for (const auto& component : components) {
        name += "\\" + component;
    }
    return name;
}

// Every lookup of the name beside the truth.
void expect_as_the_folder_says(const fs::path& sd, const std::vector<std::string>& components,
                               const std::string& when) {
    const Truth truth = truth_of(sd, components);
    const std::string name = c_name(components);
    EXPECT_EQ(FileExists(name), truth.file()) << when << ": " << name;
    EXPECT_EQ(DirectoryExists(name), truth.folder()) << when << ": " << name;
    const std::optional<std::string> entry =
        truth.refused || !truth.existing ? std::nullopt : std::optional<std::string>(truth.entry);
    EXPECT_EQ(platform::existing_name(name), entry) << when << ": " << name;
    if (truth.file()) {
        try {
            EXPECT_EQ(platform::load_file(name), test::read_file(truth.host)) << when << ": " << name;
        } catch (const platform::Error& error) {
            ADD_FAILURE() << when << ": " << name << ": " << error.what();
        }
    } else {
        EXPECT_THROW(platform::load_file(name), platform::Error) << when << ": " << name;
    }
}

class DriveChanges : public ::testing::Test {
  protected:
    static test::TestBoardOptions options() {
        auto options = test::default_options();
        options.with_font = false;
        return options;
    }
    DriveChanges() : tb_(options()), outside_(test::make_temp_dir("vantrel-outside")) {
        test::write_file(outside_ / "inner.txt", kOutside);
        test::write_file(outside_ / "X", kOutside);
    }
    ~DriveChanges() override {
        std::error_code ignored;
        fs::remove_all(outside_, ignored);
    }
    const fs::path& sd() const { return tb_.sd(); }

    static constexpr const char* kOutside = "outside the SD folder";
    test::TestBoard tb_;
    fs::path outside_;
};

// The names the changes play with: case twins, files and folders.
const std::array<std::string, 12> kNames = {"a.txt",  "A.TXT",  "A.txt", "b",   "B",   "readme",
                                            "README", "ReadMe", "sub",   "SUB", "Sub", "x.dat"};
const std::array<std::string, 3> kInner = {"inner.txt", "INNER.TXT", "Inner.txt"};

// One change made from outside the platform to folder, chosen by random.
void change_at_random(std::mt19937& random, const fs::path& folder, const fs::path& outside, uint64_t n) {
    auto pick = [&](const auto& names) { return names[random() % names.size()]; };
    const fs::path a = folder / pick(kNames);
    const fs::path b = folder / pick(kNames);
    std::error_code ignored;
    struct stat info {};
    const bool a_is_folder = ::lstat(a.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    switch (random() % 9) {
    case 0: { // a file made or written over (never through a link)
        const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string content = "content " + std::to_string(n);
            [[maybe_unused]] const ssize_t written = ::write(fd, content.data(), content.size());
            ::close(fd);
        }
        break;
    }
    case 1: // removed, whatever it is
        fs::remove_all(a, ignored);
        break;
    case 2: // renamed over another
        ::rename(a.c_str(), b.c_str());
        break;
    case 3: // two names swapped in one step
    case 4:
        swap_names(a, b);
        break;
    case 5: // a folder with a file in it, in place of what stood there
        fs::remove_all(a, ignored);
        if (::mkdir(a.c_str(), 0755) == 0) {
            test::write_file(a / pick(kInner), "inner " + std::to_string(n));
        }
        break;
    case 6: { // a link: to another name, inside by its full path, out of the folder, or nowhere
        fs::remove_all(a, ignored);
        const fs::path targets[] = {b.filename(), b, outside, outside / "X", folder / "missing"};
        ::symlink(targets[random() % std::size(targets)].c_str(), a.c_str());
        break;
    }
    case 7: // a file made or removed in a folder
        if (a_is_folder) {
            const fs::path inner = a / pick(kInner);
            if (random() % 2 == 0) {
                test::write_file(inner, "inner " + std::to_string(n));
            } else {
                fs::remove(inner, ignored);
            }
        }
        break;
    case 8: // a folder moved away and a link to it put in its place
        if (a_is_folder && a != b && ::rename(a.c_str(), b.c_str()) == 0) {
            ::symlink(b.filename().c_str(), a.c_str());
        }
        break;
    }
}

// A second thread changes the folder at random in batches, while this thread keeps looking up
// names; after each batch the changes pause and every lookup is compared with the folder.
TEST_F(DriveChanges, EveryLookupIsWhatTheFolderSaysWhileOthersChangeItAtRandom) {
    constexpr int kBatches = 120;
    constexpr int kChangesPerBatch = 25;
    const fs::path folder = sd() / "F";
    fs::create_directories(folder);

    std::mutex mutex;
    std::condition_variable cv;
    int asked = 0;
    std::atomic<int> done{0};
    bool stop = false;
    std::thread changer([&] {
        std::mt19937 random(20261215);
        uint64_t n = 0;
        for (int batch = 1;; ++batch) {
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stop || asked >= batch; });
                if (stop) {
                    return;
                }
            }
            for (int i = 0; i < kChangesPerBatch; ++i) {
                change_at_random(random, folder, outside_, ++n);
            }
            done = batch;
            cv.notify_all();
        }
    });

    std::mt19937 asking(7);
    auto some_name = [&] {
        std::vector<std::string> components = {"F", kNames[asking() % kNames.size()]};
        if (asking() % 3 == 0) {
            components.push_back(kInner[asking() % kInner.size()]);
        }
        return components;
    };
    try {
        for (int batch = 1; batch <= kBatches && !HasFailure(); ++batch) {
            {
                std::lock_guard lock(mutex);
                asked = batch;
            }
            cv.notify_all();
            // Lookups while the folder changes: any answer may come, but never what lies outside.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (done < batch && !HasFailure()) {
                if (std::chrono::steady_clock::now() > give_up) {
                    ADD_FAILURE() << "the changes of batch " << batch << " never ended";
                    break;
                }
                const std::string name = c_name(some_name());
                FileExists(name);
                DirectoryExists(name);
                platform::existing_name(name);
                try {
                    EXPECT_NE(platform::load_file(name), kOutside) << name;
                } catch (const platform::Error&) {
                }
            }
            if (HasFailure()) {
                break;
            }
            // Paused: every name in every case, and the search.
            const std::string when = "after batch " + std::to_string(batch);
            for (const std::string& name : kNames) {
                for (const std::string& asked_as : {name, upper(name), platform::folded(name)}) {
                    expect_as_the_folder_says(sd(), {"F", asked_as}, when);
                    for (const std::string& inner : {kInner[0], kInner[1]}) {
                        expect_as_the_folder_says(sd(), {"F", asked_as, inner}, when);
                    }
                }
            }
            EXPECT_EQ(search("C:\\F\\*.*"), truth_listing(sd(), folder)) << when;
            // A save among them: it replaces the entry the name matches, under the name passed.
            std::vector<std::string> saved = some_name();
            const Truth before = truth_of(sd(), saved);
            const Truth parent = truth_of(sd(), {saved.begin(), saved.end() - 1});
            const std::string content = "saved " + std::to_string(batch);
            if (before.refused || before.folder() || !parent.folder()) {
                EXPECT_THROW(platform::save_file(c_name(saved), content.data(), content.size()),
                             platform::Error)
                    << when << ": " << c_name(saved);
            } else {
                platform::save_file(c_name(saved), content.data(), content.size());
                const Truth after = truth_of(sd(), saved);
                EXPECT_EQ(after.entry, saved.back()) << when;
                EXPECT_EQ(test::read_file(after.host), content) << when;
            }
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what(); // the changes stop below all the same
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_all();
    changer.join();
    EXPECT_EQ(test::read_file(outside_ / "inner.txt"), kOutside);
    EXPECT_EQ(test::read_file(outside_ / "X"), kOutside);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 2);
}

// Two names swapped in one step (files, folders, a file and a folder): both stay, each with
// what it holds now, and a save replaces the file the name shows, keeping its mode.
TEST_F(DriveChanges, ASwapOfTwoNamesLeavesBothNames) {
    const fs::path drive = sd() / "DRIVE";
    test::write_file(drive / "one.txt", "1");
    test::write_file(drive / "Two.txt", "2");
    ::chmod((drive / "one.txt").c_str(), 0600);
    ::chmod((drive / "Two.txt").c_str(), 0640);
    test::write_file(drive / "D1" / "f", "in D1");
    test::write_file(drive / "d2" / "g", "in d2");
    for (const char* name : {"ONE.TXT", "two.txt", "d1\\F", "D2\\G"}) {
        ASSERT_TRUE(FileExists(std::string("C:\\DRIVE\\") + name)) << name;
    }
    if (!swap_names(drive / "one.txt", drive / "Two.txt")) {
        GTEST_SKIP() << "the file system of " << drive << " cannot swap two names";
    }
    ASSERT_TRUE(swap_names(drive / "D1", drive / "d2"));
    EXPECT_EQ(platform::load_file("C:\\DRIVE\\ONE.TXT"), "2");
    EXPECT_EQ(platform::load_file("C:\\DRIVE\\two.txt"), "1");
    EXPECT_EQ(platform::load_file("C:\\DRIVE\\d1\\G"), "in d2");
    EXPECT_EQ(platform::load_file("C:\\DRIVE\\D2\\f"), "in D1");
    EXPECT_EQ(platform::existing_name("C:\\DRIVE\\ONE.TXT"), "one.txt");

    platform::save_file("C:\\DRIVE\\ONE.TXT", "x", 1);
    platform::save_file("C:\\DRIVE\\D1\\new", "n", 1);
    EXPECT_EQ(test::read_file(drive / "ONE.TXT"), "x");
    EXPECT_EQ(fs::status(drive / "ONE.TXT").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(test::read_file(drive / "D1" / "new"), "n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(drive)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"D1", "ONE.TXT", "Two.txt", "d2"}));

    ASSERT_TRUE(swap_names(drive / "ONE.TXT", drive / "D1"));
    for (const char* name : {"ONE.TXT", "one.txt", "D1", "d1", "Two.txt", "d2"}) {
        expect_as_the_folder_says(sd(), {"DRIVE", name}, "a file swapped with a folder");
    }
    EXPECT_EQ(platform::load_file("C:\\DRIVE\\one.txt\\new"), "n");
}

// More changes than the kernel queues notices of, some of them real among many that undo
// themselves: every lookup afterwards is what the folder says.
TEST_F(DriveChanges, AFloodOfChangesLosesNoName) {
    int64_t most_queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> most_queued;
    const fs::path drive = sd() / "DRIVE";
    const std::vector<std::string> names = {"Keep", "Moved", "Gone", "twin", "flood"};
    for (const char* name : {"Keep", "Moved", "Gone"}) {
        test::write_file(drive / name, name);
    }
    for (const std::string& name : names) {
        expect_as_the_folder_says(sd(), {"DRIVE", upper(name)}, "indexed");
    }
    const uint64_t overflows = platform::FolderIndexes::shared().overflows();
    for (int64_t i = 0; i <= most_queued / 2 + 64; ++i) {
        if (i == most_queued / 4) {
            fs::rename(drive / "Moved", drive / "MOVED2");
            fs::remove(drive / "Gone");
            test::write_file(drive / "TWIN", "twin");
        }
        test::write_file(drive / "flood", "");
        fs::remove(drive / "flood");
    }
    test::write_file(drive / "Twin", "twin 2");
    for (const std::string name : {"Keep", "Moved", "MOVED2", "Gone", "twin", "Twin", "TWIN", "flood"}) {
        expect_as_the_folder_says(sd(), {"DRIVE", name}, "after the flood");
        expect_as_the_folder_says(sd(), {"DRIVE", platform::folded(name)}, "after the flood");
    }
    EXPECT_GT(platform::FolderIndexes::shared().overflows(), overflows);
}

} // namespace
