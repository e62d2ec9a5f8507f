#include "socket_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "frame_codec.h"
#include "frame_exchange.h"
#include "socket_address.h"
#include "unique_fd.h"

namespace kelvara {

namespace {

// The result code of a transfer that ended as io says: the agent closing early is a socket error
// like any failed send or receive.
int resultOf(IoStatus io)
{
    return io == IoStatus::Done ? 0 : io == IoStatus::Late ? kResultTimeout : kResultSocketError;
}

}  // namespace

int waitFor(int fd, short events, const Deadline &deadline)
{
    return resultOf(waitReady(fd, events, deadline));
}

namespace {

// Connects to the first address that takes the connection. Only a refusal moves on to the
// next address; running out of time ends the attempt.
int connectBefore(const std::vector<SocketAddress> &targets, const Deadline &deadline,
                  UniqueFd &connection)
{
    for (const SocketAddress &target : targets) {
        UniqueFd fd(socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd)
            return kResultSocketError;
        if (connect(fd.get(), target.get(), target.length) == 0) {
            connection = std::move(fd);
            return 0;
        }
        if (errno != EINPROGRESS && errno != EINTR)
            continue;
        if (int rc = waitFor(fd.get(), POLLOUT, deadline); rc != 0)
            return rc;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return kResultSocketError;
        if (error == 0) {
            connection = std::move(fd);
            return 0;
        }
    }
    return kResultSocketError;
}

// An agent that has gone away is a socket error, not a SIGPIPE: the socket is written with
// MSG_NOSIGNAL.
int sendAll(int fd, const std::vector<unsigned char> &frame, const Deadline &deadline)
{
    std::size_t sent = 0;
    return resultOf(writeBefore(fd, frame.data(), frame.size(), sent, deadline));
}

int receiveReply(int fd, const Deadline &deadline, AgentReply &reply)
{
    unsigned char header[frame::kHeaderSize];
    std::size_t got = 0;
    frame::HeaderCheck check;
    while (check.status == frame::HeaderStatus::Incomplete) {
        int rc = resultOf(readBefore(fd, header, sizeof header, got, deadline, false));
        if (rc != 0)
            return rc;
        check = frame::checkFrameHeader(header, got, frame::Kind::Reply, frame::kMaxReplyBody);
    }
    if (check.status != frame::HeaderStatus::Complete)
        return kResultMalformed;

    std::vector<unsigned char> body(check.bodyLength);
    got = 0;
    if (int rc = resultOf(readBefore(fd, body.data(), body.size(), got, deadline)); rc != 0)
        return rc;
    std::string why;
    if (!frame::decodeReplyBody(body.data(), body.size(), reply, why))
        return kResultMalformed;
    return 0;
}

}  // namespace

int exchangeFrames(int fd, const std::vector<unsigned char> &frame, const Deadline &deadline,
                   AgentReply &reply)
{
    int rc = sendAll(fd, frame, deadline);
    if (rc == 0)
        rc = receiveReply(fd, deadline, reply);
    if (rc != 0)
        reply = AgentReply{};
    return rc;
}

int exchangeOverSocket(const std::string &address, int timeoutMs, const AgentRequest &request,
                       AgentReply &reply, int cancelFd)
{
    reply = AgentReply{};
    Deadline deadline(timeoutMs, cancelFd);

    std::string why;
    AgentAddress parsed;
    std::vector<SocketAddress> targets;
    std::vector<unsigned char> frame;
    if (!parseAgentAddress(address, parsed, why) ||
        !resolveAgentAddress(parsed, false, targets, why) ||
        !frame::encodeRequestFrame(request, frame, why))
        return kResultSocketError;

    UniqueFd connection;
    int rc = connectBefore(targets, deadline, connection);
    if (rc != 0)
        return rc;
    return exchangeFrames(connection.get(), frame, deadline, reply);
}

}  // namespace kelvara
