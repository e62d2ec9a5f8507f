// A program that a test runs: its environment, its standard streams in files, a bound on its
// time, and no process left behind when the test ends.
#ifndef KELVARA_TESTS_CHILD_PROCESS_H
#define KELVARA_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kelvara::testing {

inline std::string readWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's environment with some variables set, or removed where the value is nothing.
inline std::vector<std::string>
environmentWith(const std::map<std::string, std::optional<std::string>> &changes)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string text = *entry;
        if (changes.count(text.substr(0, text.find('='))) == 0)
            env.push_back(text);
    }
    for (const auto &[name, value] : changes) {
        if (value)
            env.push_back(name + "=" + *value);
    }
    return env;
}

class ChildProcess {
public:
    using Milliseconds = std::chrono::milliseconds;

    // stdin from inPath, stdout and stderr into outPath and errPath; argv[0] is a path.
    ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &inPath, const std::string &outPath, const std::string &errPath)
    {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &entry : env)
            envp.push_back(const_cast<char *>(entry.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }

    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }

    // The exit status (128 + N after signal N), or nothing while the child still runs.
    std::optional<int> wait(Milliseconds timeout)
    {
        if (pid_ <= 0)
            return status_;
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end)
                return std::nullopt;
            std::this_thread::sleep_for(Milliseconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace kelvara::testing

#endif
