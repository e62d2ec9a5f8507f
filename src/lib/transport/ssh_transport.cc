#include "ssh_transport.h"

#include <fcntl.h>
#include <poll.h>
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
// A session ended before its replies came (the run is ending) gets this long to close by
// itself, which takes a round trip once it is logged in.
constexpr auto kCancelGrace = 100ms;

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

namespace {

// Replies as they come in on a stream: bytes are added as received, and each whole reply frame
// is taken off the front.
class ReplyStream {
public:
    enum class Next { Reply, More, Malformed };

    // Reads what is there into the stream: true while the peer is open (or nothing was there
    // yet), false once it has closed or the read fails.
    bool receive(int fd)
    {
        unsigned char chunk[64 * 1024];
        for (;;) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                bytes_.insert(bytes_.end(), chunk, chunk + n);
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // The next whole reply, if it has come.
    Next take(AgentReply &reply)
    {
        frame::HeaderCheck check =
            frame::checkFrameHeader(bytes_.data(), bytes_.size(), frame::Kind::Reply,
                                    frame::kMaxReplyBody);
        if (check.status == frame::HeaderStatus::Incomplete)
            return Next::More;
        if (check.status != frame::HeaderStatus::Complete)
            return Next::Malformed;
        std::size_t length = frame::kHeaderSize + check.bodyLength;
        if (bytes_.size() < length)
            return Next::More;
        std::string why;
        if (!frame::decodeReplyBody(bytes_.data() + frame::kHeaderSize, check.bodyLength, reply,
                                    why))
            return Next::Malformed;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
        return Next::Reply;
    }

private:
    std::vector<unsigned char> bytes_;
};

enum class Wait { Ready, Late, Cancelled, Failed };

Wait waitForSession(int fd, short events, const Deadline &deadline, int cancelFd)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        int n = poll(p, cancelFd >= 0 ? 2 : 1, deadline.remainingMs());
        if (n > 0)
            return cancelFd >= 0 && p[1].revents != 0 ? Wait::Cancelled : Wait::Ready;
        if (n == 0)
            return Wait::Late;
        if (errno != EINTR)
            return Wait::Failed;
    }
}

}  // namespace

void exchangeInSshSession(const std::string &address, const SshSettings &settings,
                          int timeoutMs, const std::vector<AgentRequest> &requests,
                          const ReplySink &sink, int cancelFd)
{
    std::size_t index = 0;
    // Hands the failure to the request whose reply was awaited; the later ones get nothing.
    auto fail = [&](int rc) {
        AgentReply none;
        if (index < requests.size())
            sink(index, rc, none);
    };
    if (requests.empty())
        return;
    Deadline deadline(timeoutMs);

    std::string why;
    AgentAddress parsed;
    std::vector<unsigned char> pending;
    if (!parseAgentAddress(address, parsed, why) || parsed.kind != AgentAddress::Kind::Ssh)
        return fail(kResultSocketError);
    // Every request goes out at once: the agent reads them in turn, so that all of a domain's
    // replies take one round trip, not one each.
    for (const AgentRequest &request : requests) {
        std::vector<unsigned char> frame;
        if (!frame::encodeRequestFrame(request, frame, why))
            return fail(kResultSocketError);
        pending.insert(pending.end(), frame.begin(), frame.end());
    }

    // One socket pair carries both directions: a send on our end never raises SIGPIPE
    // (MSG_NOSIGNAL), and ssh's end is one descriptor for its stdin and stdout.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return fail(kResultSocketError);
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    int flags = fcntl(ours.get(), F_GETFL);
    if (flags < 0 || fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(kResultSocketError);

    SshProcess ssh;
    if (!ssh.start(sshCommandLine(parsed, settings), theirs.get()))
        return fail(kResultSocketError);
    // Only ssh holds its end now, so its exit shows here as the end of the stream.
    theirs.reset();

    ReplyStream stream;
    std::size_t sent = 0;
    int rc = 0;
    bool cancelled = false;
    while (index < requests.size()) {
        AgentReply reply;
        ReplyStream::Next next = stream.take(reply);
        if (next == ReplyStream::Next::Malformed) {
            rc = kResultMalformed;
            break;
        }
        if (next == ReplyStream::Next::Reply) {
            bool goOn = sink(index, 0, reply);
            index++;
            // The agent may take timeoutMs for each reply, counted from the one before.
            deadline = Deadline(timeoutMs);
            if (!goOn)
                break;
            continue;
        }
        short events = POLLIN;
        if (sent < pending.size())
            events |= POLLOUT;
        Wait waited = waitForSession(ours.get(), events, deadline, cancelFd);
        if (waited == Wait::Cancelled) {
            cancelled = true;
            break;
        }
        if (waited != Wait::Ready) {
            rc = waited == Wait::Late ? kResultTimeout : kResultSocketError;
            break;
        }
        if (!stream.receive(ours.get())) {
            // What came before the end may still hold whole replies.
            while (index < requests.size() && stream.take(reply) == ReplyStream::Next::Reply) {
                bool goOn = sink(index, 0, reply);
                index++;
                if (!goOn)
                    break;
            }
            if (index < requests.size())
                rc = stream.take(reply) == ReplyStream::Next::Malformed ? kResultMalformed
                                                                        : kResultSocketError;
            break;
        }
        if (sent < pending.size()) {
            ssize_t n = send(ours.get(), pending.data() + sent, pending.size() - sent,
                             MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            // ssh has gone: the replies it passed on are still to be read, up to the end.
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                pending.clear();
        }
    }
    if (rc != 0 && !cancelled)
        fail(rc);

    // The end of ssh's input ends the agent on the far side, and then ssh.
    ours.reset();
    if (rc == kResultTimeout)
        ssh.end(0ms);
    else if (cancelled)
        ssh.end(kCancelGrace);
    else
        ssh.end(std::min<std::chrono::milliseconds>(
            kExitGrace, std::chrono::milliseconds(deadline.remainingMs())));
}

int exchangeOverSsh(const std::string &address, const SshSettings &settings, int timeoutMs,
                    const AgentRequest &request, AgentReply &reply)
{
    reply = AgentReply{};
    int result = kResultSocketError;
    exchangeInSshSession(address, settings, timeoutMs, {request},
                         [&](std::size_t, int rc, AgentReply &got) {
                             result = rc;
                             reply = std::move(got);
                             return false;
                         });
    return result;
}

}  // namespace kelvara
