// What the window tests need around the program: child processes that are always ended, a
// virtual X server (Xvfb), and the X tools that find, focus, type into, grab and close a
// window (xdotool, xwd). Every wait polls with a time-out.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test::x {

// Polls pred every 10 ms until it is true or timeout passes.
inline bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The full path of a program found in PATH, or empty.
inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

// The output of a shell command and its exit status (-1 when it could not run).
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult run_shell(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A child process. It is killed and reaped when it still runs at destruction.
class Child {
  public:
    // argv[0] with no '/' is looked up in PATH. env: "NAME=value" entries that replace this
    // process's, "NAME" alone removes one. output: the file for stdout and stderr. keep_fd:
    // a file descriptor the child gets as descriptor 3.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& output, int keep_fd = -1) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const std::string& change : env) {
                replaced = replaced || change.substr(0, change.find('=')) == name;
            }
            if (!replaced) {
                environment.push_back(text);
            }
        }
        for (const std::string& change : env) {
            if (change.find('=') != std::string::npos) {
                environment.push_back(change);
            }
        }
        // The child is killed when this process dies, even by a crash or a time-out's kill.
        std::vector<std::string> command = argv;
        if (static const std::string setpriv = find_program("setpriv"); !setpriv.empty()) {
            command.insert(command.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
        }
        std::vector<char*> args;
        for (const std::string& arg : command) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (keep_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
        }
        // Its own process group, so that ending it ends whatever it started.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            error_ = std::strerror(error);
        }
    }
    ~Child() { kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // True while the child has not ended.
    bool running() {
        reap(WNOHANG);
        return pid_ > 0 && !status_;
    }

    // Waits up to timeout for the child to end by itself; its exit code, or nullopt when it
    // still runs or was ended by a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        poll_until([this] { return !running(); }, timeout);
        if (status_ && WIFEXITED(*status_)) {
            return WEXITSTATUS(*status_);
        }
        return std::nullopt;
    }
    // How the child ended, for messages.
    std::string how_it_ended() {
        if (running()) {
            return "still running";
        }
        if (!status_) {
            return "never started: " + error_;
        }
        if (WIFEXITED(*status_)) {
            return "exit status " + std::to_string(WEXITSTATUS(*status_));
        }
        return "killed by signal " + std::to_string(WTERMSIG(*status_));
    }

    void signal(int number) {
        if (running()) {
            ::kill(pid_, number);
        }
    }

    // Kills the child's process group and reaps the child.
    void kill() {
        if (running()) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }

  private:
    void reap(int options) {
        if (pid_ <= 0 || status_) {
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, options) == pid_) {
            status_ = status;
        }
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string error_;
};

// A virtual X server on a display number it chooses itself.
class VirtualDisplay {
  public:
    // Starts Xvfb with one screen of width x height pixels; on failure name() is empty and
    // problem() says why.
    VirtualDisplay(const std::filesystem::path& log, uint32_t width_px, uint32_t height_px) {
        if (find_program("Xvfb").empty()) {
            problem_ = "Xvfb is not installed (Debian package xvfb), so no X server can be started";
            return;
        }
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            problem_ = "no pipe for Xvfb's display number";
            return;
        }
        // Descriptors above 3, so that handing the write end over as 3 clears its close-on-exec.
        const int read_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
        const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        ::close(fds[0]);
        ::close(fds[1]);
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                     std::to_string(width_px) + "x" + std::to_string(height_px) + "x24",
                                     "-nolisten", "tcp", "-noreset"},
            std::vector<std::string>{}, log, write_end);
        ::close(write_end);
        if (!server_->started()) {
            problem_ = "Xvfb did not start: " + server_->error();
            ::close(read_end);
            return;
        }
        // Xvfb writes its display number once it takes connections.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{read_end, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            if (::read(read_end, &c, 1) != 1) {
                break; // Xvfb ended
            }
            if (c == '\n') {
                break;
            }
            number += c;
        }
        ::close(read_end);
        if (number.empty()) {
            problem_ = "Xvfb did not come up (" + server_->how_it_ended() + "); its log is " + log.string();
            server_.reset();
            return;
        }
        name_ = ":" + number;
    }

    const std::string& name() const { return name_; }
    const std::string& problem() const { return problem_; }

  private:
    std::unique_ptr<Child> server_;
    std::string name_;
    std::string problem_;
};

// Asks the window to close as a window manager does when its close button is pressed
// (WM_DELETE_WINDOW). False when the X library could not be used.
bool request_window_close(const std::string& display, unsigned long window);

} // namespace test::x
