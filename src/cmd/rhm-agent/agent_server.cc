#include "agent_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "agent_text.h"
#include "deadline_io.h"
#include "frame_codec.h"
#include "line_gate.h"
#include "peer_uid.h"

namespace kelvara {

using Clock = std::chrono::steady_clock;

namespace {

// A build is counted at this many times its answer's packed size: the lists it packs (copied
// once more into the list arrays that hold them) and the copies on the way to a frame. Measured:
// 9.3 times for an answer of 8 MB made of 19,200 small devices.
constexpr std::size_t kBuildCostFactor = 10;
// Answers up to this size are built by any worker, the one kept for small answers included.
constexpr std::size_t kSmallAnswer = 256 * 1024;
constexpr std::size_t kMaxCacheEntries = 4096;
// Connections that wait for a slot of their peer, of all peers together.
constexpr std::size_t kMaxParked = 1024;

std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// What the one server a process runs logs at a bounded rate: its refusals, and the requests it
// answered, each kind within bounds of its own.
struct LogGates {
    LineGate refusals;
    LineGate requests;
};

LogGates &logGates()
{
    static LogGates gates;
    return gates;
}

void logGated(LineGate &gate, const std::string &peer, const std::string &line)
{
    for (const std::string &text : gate.admit(peer, line, Clock::now()))
        logLine(text);
}

void logRefusal(const std::string &peer, const std::string &line)
{
    logGated(logGates().refusals, peer, line);
}

// Logs the counts of the windows that have ended by now; returns when the next one ends.
Clock::time_point logEndedWindows(Clock::time_point now)
{
    Clock::time_point next = Clock::time_point::max();
    for (LineGate *gate : {&logGates().refusals, &logGates().requests}) {
        for (const std::string &line : gate->expire(now))
            logLine(line);
        next = std::min(next, gate->nextExpiry());
    }
    return next;
}

// How long what the user database says of a user's groups is taken as it stands.
constexpr std::chrono::seconds kGroupsKeptFor{10};

}  // namespace

bool isLoopbackAddress(const sockaddr *address, socklen_t length)
{
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// ---- Listener ----

Listener::Listener(const AgentAddress &address, std::optional<gid_t> group)
{
    if (address.kind == AgentAddress::Kind::Unix)
        listenUnix(address.path, group);
    else
        listenTcp(address);
}

Listener::Listener(UniqueFd inherited) : fd_(std::move(inherited))
{
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&bound.storage), &bound.length) != 0)
        throw std::runtime_error(errnoText(agentText("the socket from the service manager")));
    unix_ = bound.family() == AF_UNIX;
    if (unix_) {
        description_ = "unix:" + describeSocketAddress(bound.get(), bound.length);
    } else {
        description_ = "tcp:" + describeSocketAddress(bound.get(), bound.length);
        loopbackOnly_ = isLoopbackAddress(bound.get(), bound.length);
    }
    int flags = fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(errnoText(agentText("the socket from the service manager")));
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

void Listener::listenUnix(const std::string &path, std::optional<gid_t> group)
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
    // there is no moment in which others could connect. A group is let in only after the
    // file has that group.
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
    std::string failure;
    if (group && (chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0 ||
                  chmod(path.c_str(), 0660) != 0))
        failure =
            errnoText(formatText(agentText("cannot give %s to its group"), path.c_str()).c_str());
    else if (lstat(path.c_str(), &st) != 0 || listen(fd_.get(), SOMAXCONN) != 0)
        failure = errnoText(formatText(agentText("cannot listen on %s"), path.c_str()).c_str());
    if (!failure.empty()) {
        unlink(path.c_str());
        throw std::runtime_error(failure);
    }
    unix_ = true;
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
            std::string shown = describeSocketAddress(target.get(), target.length);
            failure = errnoText(formatText(agentText("cannot bind %s"), shown.c_str()).c_str());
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
        loopbackOnly_ = isLoopbackAddress(bound.get(), bound.length);
        return;
    }
    throw std::runtime_error(failure);
}

// ---- Connection ----

// One client: its request is read, answered and the reply written, then the connection ends
// with one log line that tells how.
class Connection {
public:
    // Parked: taken while its peer had all its slots; it waits for one of them, unread.
    enum class State { Parked, ReadingHeader, ReadingBody, Waiting, Writing, Finished };

    Connection(UniqueFd fd, unsigned long id, std::string name, std::string peer,
               const ServerLimits &limits, bool parked)
        : fd_(std::move(fd)), id_(id), name_(std::move(name)), peer_(std::move(peer)),
          limits_(limits)
    {
        if (parked) {
            state_ = State::Parked;
            deadline_ = Clock::now() + limits.ioTimeout;
        } else {
            activate();
        }
    }

    // From here on its deadlines run.
    void activate()
    {
        state_ = State::ReadingHeader;
        opened_ = Clock::now();
        deadline_ = opened_ + std::min(limits_.firstBytesTimeout, limits_.ioTimeout);
    }

    int fd() const { return fd_.get(); }
    unsigned long id() const { return id_; }
    const std::string &peer() const { return peer_; }
    State state() const { return state_; }
    bool finished() const { return state_ == State::Finished; }
    bool hasRequest() const { return !requestText_.empty(); }
    bool stillReading() const
    {
        return state_ == State::Parked || state_ == State::ReadingHeader ||
               state_ == State::ReadingBody;
    }
    bool receivedNothing() const
    {
        return state_ == State::Parked || (state_ == State::ReadingHeader && got_ == 0);
    }
    short events() const { return state_ == State::Writing ? POLLOUT : POLLIN; }
    bool polled() const
    {
        return state_ != State::Parked && state_ != State::Waiting && state_ != State::Finished;
    }
    Clock::time_point deadline() const
    {
        return state_ == State::Waiting ? Clock::time_point::max() : deadline_;
    }

    // Reads what has arrived; the request once it is whole.
    std::optional<AgentRequest> onReadable()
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
            // What has arrived; the serving loop calls again once more arrives.
            std::size_t n = 0;
            IoStatus io = readBefore(fd_.get(), into, want, n, Deadline::passed(), false);
            if (io == IoStatus::Late)
                return std::nullopt;
            if (io == IoStatus::Failed) {
                refuse(errnoText("receive failed") + "; connection closed");
                return std::nullopt;
            }
            if (io == IoStatus::Closed) {
                refuse(describeAbandoned());
                return std::nullopt;
            }
            if (state_ == State::ReadingHeader && got_ == 0)
                deadline_ = opened_ + limits_.ioTimeout;
            got_ += n;

            if (state_ == State::ReadingHeader) {
                frame::HeaderCheck check = frame::checkFrameHeader(
                    header_, got_, frame::Kind::Request, frame::kMaxRequestBody);
                if (check.status == frame::HeaderStatus::Incomplete)
                    continue;
                if (check.status != frame::HeaderStatus::Complete) {
                    refuse(std::string("refused: ") + frame::describeHeaderStatus(check.status) +
                           "; connection closed");
                    return std::nullopt;
                }
                body_.resize(check.bodyLength);
                got_ = 0;
                state_ = State::ReadingBody;
            } else if (got_ == body_.size()) {
                AgentRequest request;
                std::string why;
                bool decoded = frame::decodeRequestBody(body_.data(), body_.size(), request, why);
                body_ = {};
                if (!decoded) {
                    // The reason may quote the client's field names.
                    refuse("refused: " + printable(why) + "; connection closed");
                    return std::nullopt;
                }
                requestText_ = describeRequest(request);
                state_ = State::Waiting;
                return request;
            }
        }
    }

    void sendReply(std::shared_ptr<const BuiltReply> reply)
    {
        reply_ = std::move(reply);
        outcome_ = describeOutcome(*reply_);
        if (!reply_->failure.empty()) {
            answered(requestText_ + ": " + outcome_ + "; reply not sent: " + reply_->failure);
            return;
        }
        state_ = State::Writing;
        deadline_ = Clock::now() + limits_.ioTimeout;
        onWritable();
    }

    void onWritable()
    {
        // What the socket takes now; the serving loop calls again once it takes more.
        const std::vector<unsigned char> &out = reply_->frame();
        IoStatus io = writeBefore(fd_.get(), out.data(), out.size(), sent_, Deadline::passed());
        if (io == IoStatus::Late)
            return;
        if (io != IoStatus::Done) {
            refuse(requestText_ + ": " + outcome_ + "; " + errnoText("reply not delivered"));
            return;
        }
        answered(requestText_ + ": " + outcome_);
    }

    void onDeadline()
    {
        if (state_ == State::Parked) {
            refuse("waited " + std::to_string(limits_.ioTimeout.count()) +
                   " ms for one of its peer's slots; connection closed");
        } else if (state_ == State::Writing) {
            refuse(requestText_ + ": " + outcome_ + "; the client took no reply within " +
                   std::to_string(limits_.ioTimeout.count()) + " ms");
        } else if (receivedNothing()) {
            auto limit = std::min(limits_.firstBytesTimeout, limits_.ioTimeout);
            refuse("no request began within " + std::to_string(limit.count()) +
                   " ms; connection closed");
        } else {
            refuse("no complete request within " + std::to_string(limits_.ioTimeout.count()) +
                   " ms; connection closed");
        }
    }

    // The end of a connection that the stop did not let finish.
    void drop(const std::string &why)
    {
        if (hasRequest())
            finish(requestText_ + ": dropped: " + why);
        else if (receivedNothing())
            finish("closed without a request: " + why);
        else
            finish("dropped before its request was complete: " + why);
    }

    // Only at a stop, once a connection: logged whole.
    void finish(const std::string &text)
    {
        logLine(name_ + " " + text);
        closeNow();
    }

    // The end of a connection whose request was answered: logged at the rate of requests.
    void answered(const std::string &text)
    {
        logGated(logGates().requests, peer_, name_ + " " + text);
        closeNow();
    }

    // The end of a connection that its client brought about: logged at the rate of refusals.
    void refuse(const std::string &text)
    {
        logRefusal(peer_, name_ + " " + text);
        closeNow();
    }

    void closeNow()
    {
        fd_.reset();
        reply_.reset();
        state_ = State::Finished;
    }

private:
    std::string describeAbandoned() const
    {
        if (state_ == State::ReadingHeader && got_ == 0)
            return "the client closed the connection without a request";
        std::size_t of = state_ == State::ReadingHeader ? sizeof header_ : body_.size();
        return std::string("the client closed the connection after ") + std::to_string(got_) +
               " of " + std::to_string(of) +
               (state_ == State::ReadingHeader ? " header bytes" : " body bytes");
    }

    UniqueFd fd_;
    unsigned long id_;
    std::string name_;
    std::string peer_;
    const ServerLimits &limits_;
    Clock::time_point opened_{};
    Clock::time_point deadline_{};
    State state_ = State::ReadingHeader;

    unsigned char header_[frame::kHeaderSize] = {};
    std::vector<unsigned char> body_;
    std::size_t got_ = 0;

    std::string requestText_;
    std::string outcome_;
    std::shared_ptr<const BuiltReply> reply_;
    std::size_t sent_ = 0;
};

// ---- AgentServer ----

AgentServer::AgentServer(Listener &listener, std::shared_ptr<const ServedPlatform> served,
                         PlatformLoader reload, ServerLimits limits, PeerPolicy policy,
                         StateNotifier notify)
    : listener_(listener), served_(std::move(served)), reload_(std::move(reload)),
      limits_(limits), policy_(std::move(policy)), notify_(std::move(notify)),
      builder_(limits.workers),
      // Half the budget at most, so that the replies being sent have the other half.
      cache_(limits.replyMemory / 2, kMaxCacheEntries)
{
    logGates() = {LineGate(limits_.refusals), LineGate(limits_.requests)};
}

AgentServer::~AgentServer() = default;

int AgentServer::run(int signalFd)
{
    std::vector<pollfd> fds;
    std::vector<Connection *> polled;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (stopping_ && (connections_.empty() || now >= stopBy_)) {
            for (auto &[id, connection] : connections_)
                connection->drop("the daemon stopped before it was answered, " +
                                 std::to_string(limits_.grace.count()) + " ms after " +
                                 (stopSignal_ == SIGINT ? "SIGINT" : "SIGTERM"));
            connections_.clear();
            // The counts of lines not logged yet, whose windows the stop cuts short.
            logEndedWindows(Clock::time_point::max());
            return stopSignal_;
        }
        bool room = connections_.size() < limits_.maxConnections;
        bool accepting = !stopping_ && room && now >= acceptPausedUntil_;
        Clock::time_point wake = Clock::time_point::max();
        if (!stopping_ && room && !accepting)
            wake = acceptPausedUntil_;
        if (stopping_)
            wake = stopBy_;
        expireParked(now, wake);
        wake = std::min(wake, logEndedWindows(now));

        fds.clear();
        polled.clear();
        fds.push_back({signalFd, POLLIN, 0});
        fds.push_back({builder_.fd(), POLLIN, 0});
        // poll() skips a negative descriptor: a full server leaves new clients queued.
        fds.push_back({accepting ? listener_.fd() : -1, POLLIN, 0});
        fds.push_back({reloading_ ? reloading_->fd() : -1, POLLIN, 0});
        for (const auto &[id, connection] : connections_) {
            if (!connection->polled())
                continue;
            fds.push_back({connection->fd(), connection->events(), 0});
            polled.push_back(connection.get());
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
            unsigned char signals[16];
            ssize_t n = read(signalFd, signals, sizeof signals);
            for (ssize_t i = 0; i < n; i++) {
                if (signals[i] == SIGHUP)
                    reloadPlatform();
                else if (!stopping_)
                    beginStop(signals[i]);
            }
        }
        if (fds[1].revents != 0)
            takeBuilds();
        if (fds[3].revents != 0)
            takeReloaded();

        now = Clock::now();
        for (std::size_t i = 0; i < polled.size(); i++) {
            Connection &connection = *polled[i];
            if (fds[i + 4].revents != 0 && !connection.finished()) {
                if (connection.state() == Connection::State::Writing) {
                    connection.onWritable();
                } else if (std::optional<AgentRequest> request = connection.onReadable()) {
                    onRequest(connection, std::move(*request));
                }
            }
            if (!connection.finished() && now >= connection.deadline())
                connection.onDeadline();
        }
        removeFinished();
        // Replies sent and freed may make room for builds that wait.
        if (!pendingBuilds_.empty())
            startBuilds();
        if (fds[2].revents != 0)
            acceptClients();
    }
}

void AgentServer::removeFinished()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->second->finished()) {
            ++it;
            continue;
        }
        std::string peer = it->second->peer();
        it = connections_.erase(it);
        // The slot goes to the peer's next connection that waits for one.
        auto queue = parked_.find(peer);
        if (!stopping_ && queue != parked_.end()) {
            std::unique_ptr<Connection> next = std::move(queue->second.front());
            queue->second.pop_front();
            parkedCount_--;
            if (queue->second.empty())
                parked_.erase(queue);
            next->activate();
            connections_.emplace(next->id(), std::move(next));
            continue;
        }
        auto held = perPeer_.find(peer);
        if (held != perPeer_.end() && --held->second == 0)
            perPeer_.erase(held);
    }
}

bool AgentServer::peerAllowed(int fd, uid_t &uid)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    uid = cred.uid;
    if (cred.uid == geteuid() || cred.uid == 0)
        return true;
    if (!policy_.group)
        return false;
    if (cred.gid == *policy_.group)
        return true;
    // The groups the peer had when it connected, as the kernel recorded them.
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size() || groups.size() > 65536)
            return false;
        groups.resize(bytes / sizeof(gid_t));
    }
    return std::find(groups.begin(), groups.end(), *policy_.group) != groups.end();
}

bool AgentServer::userAllowed(uid_t uid)
{
    if (uid == geteuid() || uid == 0)
        return true;
    if (!policy_.group)
        return false;
    Clock::time_point now = Clock::now();
    auto known = groupsKnown_.find(uid);
    if (known == groupsKnown_.end() || now >= known->second.second + kGroupsKeptFor) {
        // A peer is one of the users of this host: the table stays small, and is cleared
        // should it not.
        if (groupsKnown_.size() >= 4096)
            groupsKnown_.clear();
        known = groupsKnown_.insert_or_assign(uid, std::make_pair(
                                                       userHasGroup(uid, *policy_.group), now))
                    .first;
    }
    return known->second.first;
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
        UniqueFd connection(fd);
        std::string name = "#" + std::to_string(nextId_);
        std::string peerKey;
        std::optional<uid_t> user;
        bool allowed = true;
        if (listener_.isUnix()) {
            uid_t uid = static_cast<uid_t>(-1);
            allowed = peerAllowed(fd, uid);
            user = uid;
            name += " uid=" + std::to_string(uid);
        } else {
            std::string address =
                describeSocketAddress(reinterpret_cast<sockaddr *>(&peer), length);
            name += " " + address;
            // A peer on this host is its user, whichever address and port it comes from.
            std::string why;
            user = tcpPeers_.uidOf(fd, why);
            if (user) {
                name += " uid=" + std::to_string(*user);
                allowed = userAllowed(*user);
            } else if (!policy_.allowRemote) {
                nextId_++;
                logRefusal(address.substr(0, address.rfind(':')),
                           name + " refused: its user cannot be told (" + why +
                               "); only --allow-remote lets such a peer in");
                continue;
            } else {
                // A remote peer is its host, whatever its port.
                peerKey = address.substr(0, address.rfind(':'));
            }
        }
        if (user) {
            peerKey = "uid " + std::to_string(*user);
            if (!allowed) {
                nextId_++;
                logRefusal(peerKey, name + " refused: only the daemon's user, root" +
                                        (policy_.group ? " and group " +
                                                             printable(policy_.groupName)
                                                       : "") +
                                        " may connect");
                continue;
            }
        }
        std::size_t &held = perPeer_[peerKey];
        unsigned long id = nextId_++;
        if (held < limits_.maxPerPeer) {
            held++;
            connections_.emplace(id, std::make_unique<Connection>(std::move(connection), id,
                                                                  std::move(name), peerKey,
                                                                  limits_, false));
            continue;
        }
        // Its peer has all its slots: it waits for one of them, within bounds of its own.
        std::deque<std::unique_ptr<Connection>> &queue = parked_[peerKey];
        if (parkedCount_ >= kMaxParked || queue.size() >= limits_.maxConnections) {
            if (queue.empty())
                parked_.erase(peerKey);
            logRefusal(peerKey, name + " refused: its peer already has " + std::to_string(held) +
                                    " connections and " + std::to_string(queue.size()) +
                                    " waiting");
            continue;
        }
        queue.push_back(std::make_unique<Connection>(std::move(connection), id, std::move(name),
                                                     peerKey, limits_, true));
        parkedCount_++;
    }
}

void AgentServer::expireParked(Clock::time_point now, Clock::time_point &wake)
{
    for (auto it = parked_.begin(); it != parked_.end();) {
        std::deque<std::unique_ptr<Connection>> &queue = it->second;
        while (!queue.empty() && (stopping_ || now >= queue.front()->deadline())) {
            if (stopping_)
                queue.front()->drop("the daemon is stopping");
            else
                queue.front()->onDeadline();
            queue.pop_front();
            parkedCount_--;
        }
        if (queue.empty()) {
            it = parked_.erase(it);
        } else {
            wake = std::min(wake, queue.front()->deadline());
            ++it;
        }
    }
}

void AgentServer::onRequest(Connection &connection, AgentRequest request)
{
    std::string key = ReplyCache::keyOf(served_->generation, request);
    if (std::shared_ptr<const BuiltReply> hit = cache_.find(key)) {
        connection.sendReply(std::move(hit));
        return;
    }
    auto building = builds_.find(key);
    if (building != builds_.end()) {
        building->second.waiting.push_back(connection.id());
        return;
    }
    std::size_t estimate = served_->sizes.estimate(request);
    if (!fitsReplyFrame(estimate)) {
        // Known too large without building it: many names of one large board, say.
        std::shared_ptr<const BuiltReply> reply = answerTooLargeReply(estimate);
        cache_.store(key, reply);
        connection.sendReply(std::move(reply));
        return;
    }
    Build &build = builds_[key];
    build.waiting.push_back(connection.id());
    build.reserved = std::max<std::size_t>(estimate, 1) * kBuildCostFactor;
    build.request = std::move(request);
    build.served = served_;
    pendingBuilds_.push_back(key);
    startBuilds();
}

void AgentServer::startBuilds()
{
    for (auto it = pendingBuilds_.begin(); it != pendingBuilds_.end();) {
        Build &build = builds_.at(*it);
        bool small = build.reserved <= kSmallAnswer * kBuildCostFactor;
        bool fits = false;
        if (small) {
            // Small answers have a quarter of the budget to themselves, so that no large
            // answer holds them up.
            fits = reservedSmall_ + build.reserved <= limits_.replyMemory / 4;
        } else {
            // Cached replies go first to make room. An answer whose building takes more than
            // the budget is built alone, once the replies being sent hold no more than a
            // quarter of it, so that every request is served.
            std::size_t held = 0;
            for (;;) {
                held = BuiltReply::liveBytes() + reservedSmall_;
                fits = held + reservedLarge_ + build.reserved <= limits_.replyMemory;
                if (fits || !cache_.evictOne())
                    break;
            }
            fits = fits || (reservedLarge_ == 0 && held <= limits_.replyMemory / 4);
        }
        if (!fits) {
            ++it;  // a smaller build further on may fit
            continue;
        }
        (small ? reservedSmall_ : reservedLarge_) += build.reserved;
        build.started = true;
        build.small = small;
        builder_.submit({*it, build.request, build.served, small});
        it = pendingBuilds_.erase(it);
    }
}

void AgentServer::takeBuilds()
{
    for (ReplyBuilder::Done &done : builder_.takeDone()) {
        auto found = builds_.find(done.key);
        if (found == builds_.end())
            continue;
        Build &build = found->second;
        (build.small ? reservedSmall_ : reservedLarge_) -= build.reserved;
        if (build.served->generation == served_->generation && done.reply->failure.empty() &&
            build.served->cacheable(build.request))
            cache_.store(done.key, done.reply);
        for (unsigned long id : build.waiting) {
            auto connection = connections_.find(id);
            if (connection != connections_.end() &&
                connection->second->state() == Connection::State::Waiting)
                connection->second->sendReply(done.reply);
        }
        builds_.erase(found);
    }
    startBuilds();
}

void AgentServer::reloadPlatform()
{
    if (reloading_) {
        reloadAgain_ = true;
        return;
    }
    notify_("RELOADING=1");
    // Counted like a large build: builds that would not fit beside it wait for it.
    reloadReserved_ = PlatformReload::expectedCost();
    reservedLarge_ += reloadReserved_;
    reloading_ = std::make_unique<PlatformReload>(reload_, served_->generation + 1);
}

// The platform read again is served from here on; until now the one before was.
void AgentServer::takeReloaded()
{
    std::string why;
    std::shared_ptr<const ServedPlatform> fresh = reloading_->take(why);
    reloading_.reset();
    reservedLarge_ -= reloadReserved_;
    reloadReserved_ = 0;
    if (fresh) {
        served_ = std::move(fresh);
        cache_.clear();
        logLine("SIGHUP: platform read again (generation " + std::to_string(served_->generation) +
                "); cached answers dropped");
    } else {
        logLine("SIGHUP: platform not read again: " + why + "; serving the one read before");
    }
    notify_("READY=1");
    if (reloadAgain_) {
        reloadAgain_ = false;
        reloadPlatform();
    }
    startBuilds();
}

void AgentServer::beginStop(int signal)
{
    stopping_ = true;
    stopSignal_ = signal;
    stopBy_ = Clock::now() + limits_.grace;
    notify_("STOPPING=1");
    // The grace is for requests received whole; a client still sending its request, or one
    // that sent nothing, has it no more than one that has not connected yet.
    for (auto &[id, connection] : connections_) {
        if (connection->stillReading())
            connection->drop("the daemon is stopping");
    }
    std::size_t left = 0;
    for (auto &[id, connection] : connections_)
        left += connection->finished() ? 0 : 1;
    logLine(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") +
            ": no more connections taken; " + std::to_string(left) +
            " in progress, given " + std::to_string(limits_.grace.count()) + " ms to finish");
    // The connections closed here are removed by the loop, which still holds them.
}

}  // namespace kelvara
