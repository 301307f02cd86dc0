// A card of another file system, mounted through FUSE on an empty folder for one test: an exFAT
// image (exfat-fuse, through a loop device), a FAT32 image (fusefat), or a folder served with
// Linux vfat's name rules (tests/support/vfat_rule_fs.py), with FUSE's inode numbers or with
// numbers drawn from each entry's path. Each matches names without case; all but the last give
// each name its own inode number. The mount needs root, /dev/fuse and the tools; missing() says
// what is missing, and the test skips with it. The card goes with the object:
// the daemon gets SIGTERM (it then unmounts), SIGKILL when it has not ended after a few seconds,
// and a mount still standing is detached. A daemon whose test process dies gets SIGTERM from the
// kernel.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/file_rights.h"
#include "support/test_board.h"

extern char** environ;

namespace test {

enum class CardKind { Exfat, Fat32, VfatRule, VfatRuleInodesByPath };

inline const char* card_title(CardKind kind) {
    switch (kind) {
    case CardKind::Exfat:
        return "Exfat";
    case CardKind::Fat32:
        return "Fat32";
    case CardKind::VfatRule:
        return "VfatRule";
    case CardKind::VfatRuleInodesByPath:
        return "VfatRuleInodesByPath";
    }
    return "?";
}

class FuseCard {
  public:
    // Mounts a card of that kind on mount_point, an empty folder.
    FuseCard(CardKind kind, const std::filesystem::path& mount_point) : mount_point_(mount_point) {
        missing_ = prerequisites(kind);
        if (missing_.empty()) {
            work_ = make_temp_dir("vantrel-card");
            mount(kind);
        }
    }
    ~FuseCard() { take_away(); }
    FuseCard(const FuseCard&) = delete;
    FuseCard& operator=(const FuseCard&) = delete;

    // What this machine lacks to mount the card; empty when it is mounted.
    const std::string& missing() const { return missing_; }
    // Why a mount that should have worked failed (with the daemon's output); empty when none.
    const std::string& failure() const { return failure_; }
    // The folder a vfat-rule card serves, whose files are the card's; empty for an image.
    std::filesystem::path backing() const {
        return work_.empty() || !std::filesystem::is_directory(work_ / "backing") ? std::filesystem::path()
                                                                                  : work_ / "backing";
    }

  private:
    static constexpr auto kMountTimeout = std::chrono::seconds(20);
    static constexpr auto kToolTimeout = std::chrono::seconds(30);
    static constexpr auto kEndTimeout = std::chrono::seconds(5);
    static constexpr uint64_t kImageBytes = 64ull << 20;

    static std::optional<std::string> tool(const std::string& name) { return program_on_path(name); }

    static std::string script() { return std::string(VANTREL_SOURCE_DIR) + "/tests/support/vfat_rule_fs.py"; }

    static std::string prerequisites(CardKind kind) {
        if (::geteuid() != 0) {
            return "mounting a FUSE card needs root";
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            return "/dev/fuse is missing";
        }
        std::vector<std::pair<std::string, std::string>> tools; // tool, Debian package
        switch (kind) {
        case CardKind::Exfat:
            if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
                return "loop devices are missing (/dev/loop-control)";
            }
            tools = {{"mkfs.exfat", "exfatprogs"}, {"mount.exfat-fuse", "exfat-fuse"}};
            break;
        case CardKind::Fat32:
            tools = {{"mkfs.fat", "dosfstools"}, {"fusefat", "fusefat"}};
            break;
        case CardKind::VfatRule:
        case CardKind::VfatRuleInodesByPath:
            if (::access("/usr/bin/python3", X_OK) != 0 ||
                run({"/usr/bin/python3", "-c", "import fusepy"}, "/dev/null") != 0) {
                return "/usr/bin/python3 with fusepy is missing (Debian package python3-fusepy)";
            }
            break;
        }
        for (const auto& [name, package] : tools) {
            if (!tool(name)) {
                return name + " is missing (Debian package " + package + ")";
            }
        }
        return {};
    }

    // Runs a program to its end with its output in log; its exit status, -1 when it could not
    // run or did not end in time (it is killed then).
    static int run(const std::vector<std::string>& args, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            return -1;
        }
        const std::optional<int> status = wait_for_end(child, kToolTimeout);
        if (!status) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return -1;
        }
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // Waits up to timeout for the child to end; its wait status, nullopt when it still runs.
    static std::optional<int> wait_for_end(pid_t child, std::chrono::steady_clock::duration timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(child, &status, WNOHANG);
            if (ended == child || (ended < 0 && errno != EINTR)) {
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool mounted() const {
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);) {
            std::stringstream fields(line);
            std::string field;
            for (int i = 0; i < 5 && fields >> field; ++i) {
            }
            if (field == mount_point_.string()) {
                return true;
            }
        }
        return false;
    }

    std::string log_text() const { return read_file(work_ / "log"); }

    // A loop device over the image, which goes by itself once its last user closed it (the
    // daemon, after the unmount). Its descriptor stays open here until the card is mounted.
    bool attach_loop(const std::filesystem::path& image) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        for (int attempt = 0; attempt < 50 && control >= 0 && backing >= 0 && loop_ < 0; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                break;
            }
            loop_device_ = "/dev/loop" + std::to_string(number);
            const int loop = ::open(loop_device_.c_str(), O_RDWR | O_CLOEXEC);
            if (loop < 0) {
                continue;
            }
            loop_config config{};
            config.fd = static_cast<uint32_t>(backing);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
                loop_ = loop; // another test may have taken the device meanwhile: then the next
            } else {
                ::close(loop);
            }
        }
        if (control >= 0) {
            ::close(control);
        }
        if (backing >= 0) {
            ::close(backing);
        }
        return loop_ >= 0;
    }

    // Starts the daemon in the foreground; it gets SIGTERM when this process ends.
    void start_daemon(const std::vector<std::string>& args) {
        const std::string log = (work_ / "log").string();
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Only calls that are safe between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        daemon_ = child;
    }

    void mount(CardKind kind) {
        const std::string log = (work_ / "log").string();
        const std::filesystem::path image = work_ / "card.img";
        if (kind == CardKind::Exfat || kind == CardKind::Fat32) {
            std::ofstream(image).close();
            std::filesystem::resize_file(image, kImageBytes);
        }
        switch (kind) {
        case CardKind::Exfat:
            if (run({*tool("mkfs.exfat"), image.string()}, log) != 0) {
                failure_ = "mkfs.exfat failed: " + log_text();
                return;
            }
            if (!attach_loop(image)) {
                failure_ = std::string("no loop device could be attached: ") + std::strerror(errno);
                return;
            }
            // -d keeps it in the foreground (its debug output goes to the log).
            start_daemon({*tool("mount.exfat-fuse"), "-d", loop_device_, mount_point_.string()});
            break;
        case CardKind::Fat32:
            if (run({*tool("mkfs.fat"), "-F", "32", image.string()}, log) != 0) {
                failure_ = "mkfs.fat failed: " + log_text();
                return;
            }
            start_daemon({*tool("fusefat"), "-f", "-o", "rw+", image.string(), mount_point_.string()});
            break;
        case CardKind::VfatRule:
            std::filesystem::create_directory(work_ / "backing");
            start_daemon({"/usr/bin/python3", script(), (work_ / "backing").string(), mount_point_.string()});
            break;
        case CardKind::VfatRuleInodesByPath:
            std::filesystem::create_directory(work_ / "backing");
            start_daemon({"/usr/bin/python3", script(), "--inodes-by-path", (work_ / "backing").string(),
                          mount_point_.string()});
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + kMountTimeout;
        while (!mounted()) {
            if (wait_for_end(daemon_, std::chrono::milliseconds(20))) {
                daemon_ = -1;
                failure_ = "the FUSE daemon ended before the card was mounted: " + log_text();
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                failure_ = "the card was not mounted within 20 s: " + log_text();
                break;
            }
        }
        if (kind == CardKind::Exfat && loop_ >= 0) {
            ::close(loop_); // the daemon holds the device now
            loop_ = -1;
        }
    }

    void take_away() {
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            if (!wait_for_end(daemon_, kEndTimeout)) {
                ::kill(daemon_, SIGKILL);
                ::waitpid(daemon_, nullptr, 0);
            }
            daemon_ = -1;
        }
        if (!work_.empty() && mounted()) {
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        }
        if (loop_ >= 0) {
            ::close(loop_);
            loop_ = -1;
        }
        if (!work_.empty() && !mounted()) {
            std::error_code ignored;
            std::filesystem::remove_all(work_, ignored);
        }
    }

    std::filesystem::path mount_point_;
    std::filesystem::path work_; // the image or the backing folder, and the daemon's log
    std::string missing_;
    std::string failure_;
    std::string loop_device_;
    int loop_ = -1;
    pid_t daemon_ = -1;
};

} // namespace test
