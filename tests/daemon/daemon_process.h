// rhm-agent and kelvara as processes of a test: a running daemon, kelvara's command and
// environment, and raw connections to the daemon. Shared by the daemon's test programs.
#ifndef KELVARA_TESTS_DAEMON_PROCESS_H
#define KELVARA_TESTS_DAEMON_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "frame_codec.h"
#include "socket_address.h"
#include "child_process.h"
#include "raw_frames.h"
#include "temp_files.h"
#include "deadline_io.h"
#include "unique_fd.h"

namespace kelvara::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

inline std::size_t countOf(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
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

// Waits until the file holds text at least count times. The daemon's log is written by a
// thread of its own, so a line may come a little after what the line tells of.
inline bool waitForText(const std::string &path, const std::string &text, std::size_t count = 1,
                        Milliseconds timeout = 10s)
{
    Clock::time_point end = Clock::now() + timeout;
    while (countOf(readFile(path), text) < count) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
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
        return waitForText(logPath_, text, count, timeout);
    }

    std::optional<int> stop(int signal = SIGTERM, Milliseconds timeout = 15s)
    {
        kill(child_->pid(), signal);
        return child_->wait(timeout);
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
    // The daemon may close before it has all; that is what is tested.
    std::size_t sent = 0;
    (void)writeBefore(fd, bytes.data(), bytes.size(), sent, Deadline(10000));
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

}  // namespace kelvara::testing

#endif
