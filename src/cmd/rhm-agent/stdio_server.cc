#include "stdio_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent_server.h"
#include "deadline_io.h"
#include "frame_codec.h"
#include "log_queue.h"

namespace kelvara {

namespace {

using Clock = std::chrono::steady_clock;

// Non-blocking for as long as the request is served, so that a peer that stops reading or
// writing meets the deadline instead of a blocked read() or write(). The descriptors may be
// shared with whoever started us (a terminal, inetd's socket): their flags are put back.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL))
    {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0)
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking()
    {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0)
            fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking &) = delete;
    NonBlocking &operator=(const NonBlocking &) = delete;

private:
    int fd_;
    int flags_;
};

using Io = IoStatus;

// Reads exactly length bytes; got tells how many came when it ends otherwise.
Io readExactly(int fd, unsigned char *into, std::size_t length, std::size_t &got,
               Clock::time_point deadline)
{
    got = 0;
    return readBefore(fd, into, length, got, Deadline(deadline));
}

// Who is asking, as far as this side can tell: the peer of a socket (inetd, a socket unit),
// else the client that sshd names.
std::string peerName(int fd)
{
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer.storage), &peer.length) == 0 &&
        (peer.family() == AF_INET || peer.family() == AF_INET6))
        return "stdio " + describeSocketAddress(peer.get(), peer.length);
    const char *client = std::getenv("SSH_CLIENT");
    if (client != nullptr && *client != '\0') {
        std::string text = client;
        return "stdio ssh from " + printable(text.substr(0, text.find(' ')));
    }
    return "stdio";
}

std::string describeFailure(Io io, const char *what, std::size_t got, std::size_t of,
                            std::chrono::milliseconds ioTimeout)
{
    switch (io) {
    case Io::Late:
        return std::string("no complete ") + what + " within " +
               std::to_string(ioTimeout.count()) + " ms";
    case Io::Closed:
        if (got == 0 && std::strcmp(what, "request") == 0)
            return "standard input ended without a request";
        return std::string("standard input ended after ") + std::to_string(got) + " of " +
               std::to_string(of) + " " + what + " bytes";
    case Io::Failed:
    default:
        return std::string("cannot read the ") + what + ": " + std::strerror(errno);
    }
}

// How one request of a session went.
enum class Served { Replied, InputEnded, Failed };

// Reads one request within ioTimeout of the call, answers it and writes the reply within
// ioTimeout again. The wait for the request is the idle bound between two requests too. The end
// of the input before any byte of a request ends the session: cleanly after an earlier request,
// as a failure when it is the session's first.
Served serveRequest(int in, int out, const std::string &name, const ServedPlatform &served,
                    std::chrono::milliseconds ioTimeout, bool first)
{
    Clock::time_point deadline = Clock::now() + ioTimeout;

    unsigned char header[frame::kHeaderSize];
    std::size_t got = 0;
    Io io = readExactly(in, header, sizeof header, got, deadline);
    if (!first && got == 0 && io == Io::Closed)
        return Served::InputEnded;
    frame::HeaderCheck check =
        frame::checkFrameHeader(header, got, frame::Kind::Request, frame::kMaxRequestBody);
    // A wrong magic shows before the whole header has come: refused at once.
    if (check.status != frame::HeaderStatus::Complete &&
        check.status != frame::HeaderStatus::Incomplete) {
        logLine(name + " refused: " + frame::describeHeaderStatus(check.status));
        return Served::Failed;
    }
    if (io != Io::Done) {
        if (!first && got == 0 && io == Io::Late)
            logLine(name + " no further request within " + std::to_string(ioTimeout.count()) +
                    " ms");
        else
            logLine(name + " " + describeFailure(io, "request", got, sizeof header, ioTimeout));
        return Served::Failed;
    }

    std::vector<unsigned char> body(check.bodyLength);
    io = readExactly(in, body.data(), body.size(), got, deadline);
    if (io != Io::Done) {
        logLine(name + " " + describeFailure(io, "body", got, body.size(), ioTimeout));
        return Served::Failed;
    }
    AgentRequest request;
    std::string why;
    if (!frame::decodeRequestBody(body.data(), body.size(), request, why)) {
        // The reason may quote the client's field names.
        logLine(name + " refused: " + printable(why));
        return Served::Failed;
    }
    const std::string requestText = describeRequest(request);

    std::shared_ptr<const BuiltReply> reply;
    try {
        reply = buildReply(served, request);
    } catch (const std::exception &e) {
        logLine(name + " " + requestText + ": the agent failed: " + e.what());
        return Served::Failed;
    }
    const std::string outcome = describeOutcome(*reply);
    if (!reply->failure.empty()) {
        logLine(name + " " + requestText + ": " + outcome + "; reply not sent: " + reply->failure);
        return Served::Failed;
    }
    std::size_t sent = 0;
    io = writeBefore(out, reply->frame().data(), reply->frame().size(), sent,
                     Deadline(Clock::now() + ioTimeout));
    if (io != Io::Done) {
        std::string failure = io == Io::Late ? "the client took no reply within " +
                                                   std::to_string(ioTimeout.count()) + " ms"
                                             : std::string("reply not delivered: ") +
                                                   std::strerror(errno);
        logLine(name + " " + requestText + ": " + outcome + "; " + failure);
        return Served::Failed;
    }
    logLine(name + " " + requestText + ": " + outcome);
    return Served::Replied;
}

}  // namespace

int serveRequests(int in, int out, const ServedPlatform &served,
                  std::chrono::milliseconds ioTimeout)
{
    // A peer that has gone away is a failed write, not the end of the agent by a signal.
    signal(SIGPIPE, SIG_IGN);
    NonBlocking inMode(in);
    NonBlocking outMode(out);
    const std::string name = peerName(in);
    for (bool first = true;; first = false) {
        switch (serveRequest(in, out, name, served, ioTimeout, first)) {
        case Served::Replied:
            continue;
        case Served::InputEnded:
            return 0;
        case Served::Failed:
            return 1;
        }
    }
}

}  // namespace kelvara
