// Who may do what with a file, seen through real processes: another user trying to open it, and
// its ACL as Debian's acl tools (setfacl, getfacl) set and show it.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test {

// A user of its own, in no group but its own, that owns nothing of a test's files.
constexpr uid_t kStranger = 54321;

// Opens path for reading as the user (and group) id in a child process, with no other groups:
// 0 when it could, else the errno (255: the child could not become that user).
inline int open_as(uid_t user, gid_t group, const std::filesystem::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(user, user, user) != 0) {
            ::_exit(255);
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    if (child < 0) {
        return 255;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

inline int open_as_stranger(const std::filesystem::path& path) {
    return open_as(kStranger, kStranger, path);
}

// The program of that name on PATH (or in the usual folders); nullopt when there is none.
inline std::optional<std::string> program_on_path(const std::string& name) {
    std::string dirs = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char* path = std::getenv("PATH")) {
        dirs = std::string(path) + ":" + dirs;
    }
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Runs a program to its end with its standard output in *output (errors too); its exit status,
// -1 when it could not run.
inline int run_program(const std::vector<std::string>& args, std::string* output = nullptr) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_ends[0]);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What is missing to set and show ACLs here; empty when setfacl and getfacl are there.
inline std::string acl_tools_missing() {
    if (!program_on_path("setfacl") || !program_on_path("getfacl")) {
        return "setfacl and getfacl are missing (Debian package acl)";
    }
    return {};
}

// Changes the ACL of path as `setfacl -m spec` does (with -d its default ACL); the tool's
// complaint, empty when it worked.
inline std::string set_acl(const std::filesystem::path& path, const std::string& spec,
                           bool default_acl = false) {
    std::vector<std::string> args = {*program_on_path("setfacl")};
    if (default_acl) {
        args.push_back("-d");
    }
    args.insert(args.end(), {"-m", spec, path.string()});
    std::string output;
    if (run_program(args, &output) != 0) {
        return output.empty() ? "setfacl failed" : output;
    }
    return {};
}

// The ACL of path as getfacl shows it, with numeric ids and no header: one entry a line (the
// default ACL's entries too).
inline std::string acl_of(const std::filesystem::path& path) {
    std::string output;
    if (run_program(
            {*program_on_path("getfacl"), "--omit-header", "--numeric", "--absolute-names", path.string()},
            &output) != 0) {
        return "getfacl failed: " + output;
    }
    return output;
}

} // namespace test
