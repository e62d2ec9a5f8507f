#include "ssh_transport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "agent_messages.h"
#include "frame_codec.h"
#include "frame_exchange.h"
#include "unique_fd.h"

extern char **environ;

namespace kelvara {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After the exchange, ssh has this long to end by itself before it is told to; after
// SIGTERM, this long again before SIGKILL.
constexpr auto kExitGrace = 500ms;
constexpr auto kTermGrace = 200ms;

// The ssh process of one exchange. Whatever way the exchange ends, ssh is ended and reaped
// before this goes, so that no zombie stays behind.
class SshProcess {
public:
    // Starts ssh with stdin and stdout on the socket end given, and standard error on
    // /dev/null: its prompts and messages have no place between kelvara's lines (ssh's -E
    // option, in ssh_options, keeps them in a file). False when ssh cannot be started.
    bool start(const std::vector<std::string> &argv, int stdio)
    {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, stdio, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, stdio, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors that some library opened without O_CLOEXEC stay ours all the same.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
        // ssh starts as a program expects to: no signal blocked or ignored by kelvara.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        int rc = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

    ~SshProcess() { end(0ms); }

    SshProcess() = default;
    SshProcess(const SshProcess &) = delete;
    SshProcess &operator=(const SshProcess &) = delete;

    // Lets ssh end by itself within grace, then SIGTERM, then SIGKILL; reaps it either way.
    void end(std::chrono::milliseconds grace)
    {
        if (pid_ <= 0)
            return;
        if (reapWithin(grace))
            return;
        kill(pid_, SIGTERM);
        if (reapWithin(kTermGrace))
            return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    bool reapWithin(std::chrono::milliseconds grace)
    {
        Clock::time_point end = Clock::now() + grace;
        for (;;) {
            pid_t done = waitpid(pid_, nullptr, WNOHANG);
            // ECHILD: a caller that ignores SIGCHLD has it reaped already.
            if (done == pid_ || (done < 0 && errno == ECHILD)) {
                pid_ = -1;
                return true;
            }
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    pid_t pid_ = -1;
};

}  // namespace

std::vector<std::string> sshCommandLine(const AgentAddress &address, const SshSettings &settings)
{
    std::vector<std::string> argv{"ssh", "-o", "BatchMode=yes", "-T"};
    if (!address.user.empty()) {
        argv.push_back("-l");
        argv.push_back(address.user);
    }
    if (!address.port.empty()) {
        argv.push_back("-p");
        argv.push_back(address.port);
    }
    argv.insert(argv.end(), settings.options.begin(), settings.options.end());
    argv.push_back("--");
    argv.push_back(address.host);
    if (settings.remoteCommand) {
        argv.push_back(*settings.remoteCommand);
    } else {
        argv.push_back("rhm-agent");
        argv.push_back("--stdio");
    }
    return argv;
}

int exchangeOverSsh(const std::string &address, const SshSettings &settings, int timeoutMs,
                    const AgentRequest &request, AgentReply &reply)
{
    reply = AgentReply{};
    Deadline deadline(timeoutMs);

    std::string why;
    AgentAddress parsed;
    std::vector<unsigned char> frame;
    if (!parseAgentAddress(address, parsed, why) || parsed.kind != AgentAddress::Kind::Ssh ||
        !frame::encodeRequestFrame(request, frame, why))
        return kResultSocketError;

    // One socket pair carries both directions: a send on our end never raises SIGPIPE
    // (MSG_NOSIGNAL), and ssh's end is one descriptor for its stdin and stdout.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return kResultSocketError;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    int flags = fcntl(ours.get(), F_GETFL);
    if (flags < 0 || fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return kResultSocketError;

    SshProcess ssh;
    if (!ssh.start(sshCommandLine(parsed, settings), theirs.get()))
        return kResultSocketError;
    // Only ssh holds its end now, so its exit shows here as the end of the stream.
    theirs.reset();

    int rc = exchangeFrames(ours.get(), frame, deadline, reply);
    ours.reset();
    if (rc == kResultTimeout)
        ssh.end(0ms);
    else
        ssh.end(std::min<std::chrono::milliseconds>(
            kExitGrace, std::chrono::milliseconds(deadline.remainingMs())));
    return rc;
}

}  // namespace kelvara
