// Programs run by tests as a user would run them: a child process with its standard output and
// error in files, an environment changed from this process's own, and a whole run collected.
#ifndef KELVARA_TESTS_SUPPORT_CHILD_PROCESS_H
#define KELVARA_TESTS_SUPPORT_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_files.h"

extern char **environ;

namespace kelvara::testing {

// This process's environment with some variables set, or removed where the value is empty.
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

// A child process with its standard output and error in files; killed if still running when
// it goes out of scope, so that no test leaves a process behind.
class Child {
public:
    // Standard input from inPath, /dev/null unless given.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &outPath, const std::string &errPath,
          const std::string &inPath = "/dev/null")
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

    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // The exit status (128 + N after signal N), or nothing while the child still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout)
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
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct RunResult {
    int status = -1;  // -1: killed when it ran past its time
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

// Runs the program to its end, or kills it after timeout; its output files go into dir.
inline RunResult runProgram(const TempDir &dir, const std::vector<std::string> &argv,
                            const std::vector<std::string> &env,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    static int runs = 0;
    std::string stem = dir.file("run" + std::to_string(runs++));
    RunResult result;
    auto start = std::chrono::steady_clock::now();
    {
        Child child(argv, env, stem + ".out", stem + ".err");
        result.status = child.wait(timeout).value_or(-1);
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    result.out = readFile(stem + ".out");
    result.err = readFile(stem + ".err");
    return result;
}

}  // namespace kelvara::testing

#endif
