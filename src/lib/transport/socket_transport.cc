#include "socket_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "frame_codec.h"
#include "frame_exchange.h"
#include "socket_address.h"
#include "unique_fd.h"

namespace kelvara {

int waitFor(int fd, short events, const Deadline &deadline)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {deadline.cancelFd(), POLLIN, 0}};
        int n = poll(p, deadline.cancelFd() >= 0 ? 2 : 1, deadline.remainingMs());
        if (n > 0)
            return deadline.cancelFd() >= 0 && p[1].revents != 0 ? kResultSocketError : 0;
        if (n == 0)
            return kResultTimeout;
        if (errno != EINTR)
            return kResultSocketError;
    }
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

int sendAll(int fd, const std::vector<unsigned char> &frame, const Deadline &deadline)
{
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL: an agent that has gone away is a socket error, not a SIGPIPE.
        ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return kResultSocketError;
        if (int rc = waitFor(fd, POLLOUT, deadline); rc != 0)
            return rc;
    }
    return 0;
}

// Reads up to want bytes into buffer. 0 when some arrived (count is advanced), otherwise the
// result code: the agent closing early is a socket error like any failed receive.
int receiveSome(int fd, unsigned char *buffer, std::size_t want, std::size_t &count,
                const Deadline &deadline)
{
    for (;;) {
        ssize_t n = recv(fd, buffer, want, 0);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            return 0;
        }
        if (n == 0)
            return kResultSocketError;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return kResultSocketError;
        if (int rc = waitFor(fd, POLLIN, deadline); rc != 0)
            return rc;
    }
}

int receiveReply(int fd, const Deadline &deadline, AgentReply &reply)
{
    unsigned char header[frame::kHeaderSize];
    std::size_t got = 0;
    frame::HeaderCheck check;
    while (check.status == frame::HeaderStatus::Incomplete) {
        int rc = receiveSome(fd, header + got, sizeof header - got, got, deadline);
        if (rc != 0)
            return rc;
        check = frame::checkFrameHeader(header, got, frame::Kind::Reply, frame::kMaxReplyBody);
    }
    if (check.status != frame::HeaderStatus::Complete)
        return kResultMalformed;

    std::vector<unsigned char> body(check.bodyLength);
    got = 0;
    while (got < body.size()) {
        int rc = receiveSome(fd, body.data() + got, body.size() - got, got, deadline);
        if (rc != 0)
            return rc;
    }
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
