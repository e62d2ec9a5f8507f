// rhm-agent and kelvara as processes of a test: files, child processes, a running daemon and
// raw connections to it. Shared by the daemon's test programs.
#ifndef KELVARA_TESTS_DAEMON_PROCESS_H
#define KELVARA_TESTS_DAEMON_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "frame_codec.h"
#include "socket_address.h"
#include "test_support.h"
#include "unique_fd.h"

extern char **environ;

namespace kelvara::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

inline std::size_t countOf(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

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
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &outPath, const std::string &errPath)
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
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
    std::optional<int> wait(Milliseconds timeout)
    {
        if (pid_ <= 0)
            return status_;
        Clock::time_point end = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (Clock::now() >= end)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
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
    Milliseconds took{0};
};

inline RunResult runProgram(const TempDir &dir, const std::vector<std::string> &argv,
                     const std::vector<std::string> &env, Milliseconds timeout = 60s)
{
    static int runs = 0;
    std::string stem = dir.file("run" + std::to_string(runs++));
    RunResult result;
    Clock::time_point start = Clock::now();
    {
        Child child(argv, env, stem + ".out", stem + ".err");
        result.status = child.wait(timeout).value_or(-1);
    }
    result.took = std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
    result.out = readFile(stem + ".out");
    result.err = readFile(stem + ".err");
    return result;
}

// kelvara as the golden runner runs it: C locale, the given platform, leaks by design.
inline std::vector<std::string> kelvaraEnvironment(const std::string &platform,
                                            const std::string &requestLog = "")
{
    return environmentWith(
        {{"KELVARA_PLATFORM", platform},
         {"KELVARA_REQUEST_LOG", requestLog.empty() ? std::nullopt : std::optional(requestLog)},
         {"LC_ALL", "C"},
         {"LANG", std::nullopt},
         {"LANGUAGE", std::nullopt},
         {"ASAN_OPTIONS", "detect_leaks=0"}});
}

inline std::vector<std::string> kelvaraCommand(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{KELVARA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A running rhm-agent. Its first log line names the address it listens on.
class Daemon {
public:
    Daemon(const TempDir &dir, const std::string &platform, const std::string &listen,
           const std::vector<std::string> &options = {})
    {
        static int daemons = 0;
        logPath_ = dir.file("rhm-agent" + std::to_string(daemons++) + ".log");
        std::vector<std::string> argv{RHM_AGENT_PATH, "--listen", listen};
        argv.insert(argv.end(), options.begin(), options.end());
        // Leak checking on (under the sanitizers): the daemon frees what each request takes.
        child_ = std::make_unique<Child>(
            argv,
            environmentWith({{"KELVARA_PLATFORM", platform}, {"ASAN_OPTIONS", "detect_leaks=1"}}),
            "/dev/null", logPath_);
        const std::string marker = "rhm-agent: listening on ";
        Clock::time_point end = Clock::now() + 20s;
        while (Clock::now() < end) {
            std::string text = log();
            std::size_t at = text.find(marker);
            std::size_t eol = at == std::string::npos ? at : text.find('\n', at);
            if (eol != std::string::npos) {
                address_ = text.substr(at + marker.size(), eol - at - marker.size());
                return;
            }
            if (child_->wait(0ms))
                return;
            std::this_thread::sleep_for(10ms);
        }
    }

    // A daemon that a test leaves running must still stop cleanly, leak check included.
    ~Daemon()
    {
        if (child_ && !child_->wait(0ms).has_value()) {
            EXPECT_EQ(stop(), 0) << "rhm-agent did not stop cleanly:\n" << log();
        }
    }

    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool started() const { return !address_.empty(); }
    const std::string &address() const { return address_; }
    std::string log() const { return readFile(logPath_); }
    Child &process() { return *child_; }

    // Waits until the log holds text at least count times.
    bool waitForLog(const std::string &text, std::size_t count = 1,
                    Milliseconds timeout = 10s) const
    {
        Clock::time_point end = Clock::now() + timeout;
        while (countOf(log(), text) < count) {
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::optional<int> stop(int signal = SIGTERM)
    {
        kill(child_->pid(), signal);
        return child_->wait(15s);
    }

private:
    std::string logPath_;
    std::string address_;
    std::unique_ptr<Child> child_;
};

// A raw connection for sending what no well-behaved client sends. A TCP connection may come
// from a loopback source address of its own (127.0.0.N is as local as 127.0.0.1, and a peer
// of its own to the daemon).
inline UniqueFd connectRaw(const std::string &address, const std::string &source = "")
{
    AgentAddress parsed;
    std::vector<SocketAddress> resolved;
    std::string why;
    if (!parseAgentAddress(address, parsed, why) ||
        !resolveAgentAddress(parsed, false, resolved, why))
        throw std::runtime_error(why);
    UniqueFd fd(socket(resolved[0].family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error("socket failed");
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(fd.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
            throw std::runtime_error("cannot bind " + source);
    }
    if (connect(fd.get(), resolved[0].get(), resolved[0].length) != 0)
        throw std::runtime_error("cannot connect to " + address);
    return fd;
}

inline void sendRaw(int fd, const Bytes &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;  // the daemon may close before it has all; that is what is tested
        sent += static_cast<std::size_t>(n);
    }
}

// What the peer sent until it closed the connection; nothing when it did not close in time.
inline std::optional<Bytes> readUntilClosed(int fd, Milliseconds timeout)
{
    Bytes received;
    Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        unsigned char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return received;
        received.insert(received.end(), buffer, buffer + n);
    }
}

inline Bytes requestFrame(const AgentRequest &request)
{
    Bytes frame;
    std::string why;
    if (!frame::encodeRequestFrame(request, frame, why))
        throw std::runtime_error(why);
    return frame;
}

}  // namespace kelvara::testing

#endif
