#include "agent_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "agent_text.h"
#include "frame_codec.h"

namespace kelvara {

using Clock = std::chrono::steady_clock;

void logLine(const std::string &text)
{
    // One write per line, so that lines from a busy server never interleave with others.
    std::string line = "rhm-agent: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string describeRequest(const AgentRequest &request)
{
    std::string text = "domain=" + printable(request.domain) + " boards=";
    for (std::size_t i = 0; i < request.boards.size(); i++) {
        if (i > 0)
            text += ",";
        text += printable(request.boards[i]);
    }
    return text + " flags=" + std::to_string(request.flags);
}

namespace {

std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// ---- Listener ----

Listener::Listener(const AgentAddress &address)
{
    if (address.kind == AgentAddress::Kind::Unix)
        listenUnix(address.path);
    else
        listenTcp(address);
}

Listener::~Listener()
{
    if (unixPath_.empty())
        return;
    // Remove the socket file only while it is still the one this listener made.
    struct stat st {};
    if (lstat(unixPath_.c_str(), &st) == 0 && st.st_dev == unixDevice_ && st.st_ino == unixInode_)
        unlink(unixPath_.c_str());
}

void Listener::listenUnix(const std::string &path)
{
    std::vector<SocketAddress> resolved;
    std::string why;
    AgentAddress address;
    address.kind = AgentAddress::Kind::Unix;
    address.path = path;
    if (!resolveAgentAddress(address, true, resolved, why))
        throw std::runtime_error(why);
    const SocketAddress &target = resolved.front();

    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(
                formatText(agentText("%s exists and is not a socket"), path.c_str()));
        // A socket file nobody listens on is what a killed agent leaves behind. A probe that
        // does not block tells the two apart even when a live agent's queue is full.
        UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!probe)
            throw std::runtime_error(errnoText("socket"));
        if (connect(probe.get(), target.get(), target.length) == 0 || errno == EAGAIN ||
            errno == EINPROGRESS)
            throw std::runtime_error(
                formatText(agentText("an agent is already listening on %s"), path.c_str()));
        if (errno != ECONNREFUSED)
            throw std::runtime_error(
                errnoText(formatText(agentText("cannot probe %s"), path.c_str()).c_str()));
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error(errnoText(
                formatText(agentText("cannot remove the stale socket %s"), path.c_str()).c_str()));
        logLine("removed the stale socket " + printable(path));
    } else if (errno != ENOENT) {
        throw std::runtime_error(errnoText(path.c_str()));
    }

    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_)
        throw std::runtime_error(errnoText("socket"));
    // The socket file takes its mode from the umask at bind(): owner only from the start, so
    // there is no moment in which others could connect.
    mode_t oldMask = umask(0177);
    int rc = bind(fd_.get(), target.get(), target.length);
    int bindErrno = errno;
    umask(oldMask);
    if (rc != 0) {
        errno = bindErrno;
        throw std::runtime_error(
            errnoText(formatText(agentText("cannot bind %s"), path.c_str()).c_str()));
    }
    // A constructor that throws runs no destructor: the file just made is removed here.
    if (lstat(path.c_str(), &st) != 0 || listen(fd_.get(), SOMAXCONN) != 0) {
        std::string failure =
            errnoText(formatText(agentText("cannot listen on %s"), path.c_str()).c_str());
        unlink(path.c_str());
        throw std::runtime_error(failure);
    }
    unixPath_ = path;
    unixDevice_ = st.st_dev;
    unixInode_ = st.st_ino;
    description_ = "unix:" + path;
}

void Listener::listenTcp(const AgentAddress &address)
{
    std::vector<SocketAddress> resolved;
    std::string why;
    if (!resolveAgentAddress(address, true, resolved, why))
        throw std::runtime_error(why);
    std::string failure;
    for (const SocketAddress &target : resolved) {
        UniqueFd fd(socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            failure = errnoText("socket");
            continue;
        }
        int on = 1;
        // A restarted agent must not wait for the old connections' TIME_WAIT to end.
        if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            throw std::runtime_error(errnoText("SO_REUSEADDR"));
        if (bind(fd.get(), target.get(), target.length) != 0) {
            failure = errnoText(formatText(agentText("cannot bind %s"),
                                           describeSocketAddress(target.get(), target.length).c_str())
                                    .c_str());
            continue;
        }
        if (listen(fd.get(), SOMAXCONN) != 0)
            throw std::runtime_error(errnoText("listen"));
        SocketAddress bound;
        bound.length = sizeof bound.storage;
        if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound.storage), &bound.length) != 0)
            throw std::runtime_error(errnoText("getsockname"));
        fd_ = std::move(fd);
        description_ = "tcp:" + describeSocketAddress(bound.get(), bound.length);
        return;
    }
    throw std::runtime_error(failure);
}

// ---- Connection ----

// One client: its request is read, answered and the reply written, then the connection ends
// with one log line that tells how.
class Connection {
public:
    Connection(UniqueFd fd, std::string name, Clock::time_point deadline)
        : fd_(std::move(fd)), name_(std::move(name)), deadline_(deadline)
    {}

    int fd() const { return fd_.get(); }
    short events() const { return state_ == State::Writing ? POLLOUT : POLLIN; }
    bool finished() const { return state_ == State::Finished; }
    Clock::time_point deadline() const { return deadline_; }

    void onReady(const RequestHandler &handler, std::chrono::milliseconds ioTimeout)
    {
        if (state_ == State::Writing)
            writeReply();
        else
            readRequest(handler, ioTimeout);
    }

    void onDeadline(std::chrono::milliseconds ioTimeout)
    {
        std::string limit = std::to_string(ioTimeout.count()) + " ms";
        if (state_ == State::Writing)
            finish(requestText_ + ": " + outcome_ + "; the client took no reply within " + limit);
        else
            finish("no complete request within " + limit + "; connection closed");
    }

private:
    enum class State { ReadingHeader, ReadingBody, Writing, Finished };

    void readRequest(const RequestHandler &handler, std::chrono::milliseconds ioTimeout)
    {
        for (;;) {
            unsigned char *into;
            std::size_t want;
            if (state_ == State::ReadingHeader) {
                into = header_ + got_;
                want = sizeof header_ - got_;
            } else {
                into = body_.data() + got_;
                want = body_.size() - got_;
            }
            ssize_t n = recv(fd_.get(), into, want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n < 0) {
                finish(errnoText("receive failed") + "; connection closed");
                return;
            }
            if (n == 0) {
                finish(describeAbandoned());
                return;
            }
            got_ += static_cast<std::size_t>(n);

            if (state_ == State::ReadingHeader) {
                frame::HeaderCheck check = frame::checkFrameHeader(
                    header_, got_, frame::Kind::Request, frame::kMaxRequestBody);
                if (check.status == frame::HeaderStatus::Incomplete)
                    continue;
                if (check.status != frame::HeaderStatus::Complete) {
                    finish(std::string("refused: ") + frame::describeHeaderStatus(check.status) +
                           "; connection closed");
                    return;
                }
                body_.resize(check.bodyLength);
                got_ = 0;
                state_ = State::ReadingBody;
            } else if (got_ == body_.size()) {
                serve(handler, ioTimeout);
                return;
            }
        }
    }

    std::string describeAbandoned() const
    {
        if (state_ == State::ReadingHeader && got_ == 0)
            return "the client closed the connection without a request";
        std::size_t of = state_ == State::ReadingHeader ? sizeof header_ : body_.size();
        return std::string("the client closed the connection after ") + std::to_string(got_) +
               " of " + std::to_string(of) +
               (state_ == State::ReadingHeader ? " header bytes" : " body bytes");
    }

    void serve(const RequestHandler &handler, std::chrono::milliseconds ioTimeout)
    {
        AgentRequest request;
        std::string why;
        if (!frame::decodeRequestBody(body_.data(), body_.size(), request, why)) {
            finish("refused: " + why + "; connection closed");
            return;
        }
        body_ = {};
        requestText_ = describeRequest(request);

        AgentReply reply;
        try {
            reply = handler(request);
        } catch (const std::exception &e) {
            finish(requestText_ + ": the agent failed: " + e.what() + "; connection closed");
            return;
        }
        outcome_ = "result=" + std::to_string(reply.result) +
                   " requestError=" + std::to_string(reply.requestError) +
                   " answer=" + std::to_string(reply.packed.size()) + " bytes";
        if (!frame::encodeReplyFrame(reply, out_, why)) {
            finish(requestText_ + ": " + outcome_ + "; reply not sent: " + why);
            return;
        }
        state_ = State::Writing;
        deadline_ = Clock::now() + ioTimeout;
        writeReply();
    }

    void writeReply()
    {
        while (sent_ < out_.size()) {
            ssize_t n = send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            finish(requestText_ + ": " + outcome_ + "; " + errnoText("reply not delivered"));
            return;
        }
        finish(requestText_ + ": " + outcome_);
    }

    void finish(const std::string &text)
    {
        logLine(name_ + " " + text);
        fd_.reset();
        state_ = State::Finished;
    }

    UniqueFd fd_;
    std::string name_;
    Clock::time_point deadline_;
    State state_ = State::ReadingHeader;

    unsigned char header_[frame::kHeaderSize] = {};
    std::vector<unsigned char> body_;
    std::size_t got_ = 0;

    std::string requestText_;
    std::string outcome_;
    std::vector<unsigned char> out_;
    std::size_t sent_ = 0;
};

// ---- AgentServer ----

AgentServer::AgentServer(Listener &listener, RequestHandler handler, ServerLimits limits)
    : listener_(listener), handler_(std::move(handler)), limits_(limits)
{}

AgentServer::~AgentServer() = default;

int AgentServer::run(int stopFd)
{
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        bool accepting = connections_.size() < limits_.maxConnections && now >= acceptPausedUntil_;
        Clock::time_point wake = Clock::time_point::max();
        if (connections_.size() < limits_.maxConnections && !accepting)
            wake = acceptPausedUntil_;

        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        // poll() skips a negative descriptor: a full server leaves new clients queued.
        fds.push_back({accepting ? listener_.fd() : -1, POLLIN, 0});
        for (const auto &connection : connections_) {
            fds.push_back({connection->fd(), connection->events(), 0});
            wake = std::min(wake, connection->deadline());
        }
        int timeoutMs = -1;
        if (wake != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        }

        if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(errnoText("poll"));
        }
        if (fds[0].revents != 0) {
            unsigned char signal = 0;
            if (read(stopFd, &signal, 1) != 1)
                signal = 0;
            return signal;
        }

        now = Clock::now();
        for (std::size_t i = 0; i < connections_.size(); i++) {
            Connection &connection = *connections_[i];
            if (fds[i + 2].revents != 0)
                connection.onReady(handler_, limits_.ioTimeout);
            if (!connection.finished() && now >= connection.deadline())
                connection.onDeadline(limits_.ioTimeout);
        }
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const auto &c) { return c->finished(); }),
                           connections_.end());
        if (fds[1].revents != 0)
            acceptClients();
    }
}

void AgentServer::acceptClients()
{
    while (connections_.size() < limits_.maxConnections) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener_.fd(), reinterpret_cast<sockaddr *>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return;
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;  // that client gave up before it was taken; the next may not have
            // Out of descriptors or memory: the listener would stay readable and spin the
            // loop, so it is left alone for a while.
            default:
                logLine(errnoText("cannot accept a client") + "; pausing for a second");
                acceptPausedUntil_ = Clock::now() + std::chrono::seconds(1);
                return;
            }
        }
        std::string name = "#" + std::to_string(nextId_++);
        if (!listener_.isUnix())
            name += " " + describeSocketAddress(reinterpret_cast<sockaddr *>(&peer), length);
        connections_.push_back(std::make_unique<Connection>(UniqueFd(fd), std::move(name),
                                                            Clock::now() + limits_.ioTimeout));
    }
}

}  // namespace kelvara
