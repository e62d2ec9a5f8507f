// The socket side of rhm-agent: a listening socket and a poll loop that serves many clients at
// once, one request and one reply per connection. Who may connect is checked at accept, each
// peer's connections are capped, replies are built by a worker pool and kept in a cache, and
// the memory of replies in flight stays within a budget.
#ifndef KELVARA_RHM_AGENT_AGENT_SERVER_H
#define KELVARA_RHM_AGENT_AGENT_SERVER_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent.h"
#include "line_gate.h"
#include "log_queue.h"
#include "peer_uid.h"
#include "platform_reload.h"
#include "reply_builder.h"
#include "reply_cache.h"
#include "request_text.h"
#include "socket_address.h"
#include "unique_fd.h"

namespace kelvara {

// A listening socket. A Unix socket file is created for its owner only (or, given a group, for
// its owner and that group), and removed again when the listener goes, unless something else
// has taken its place meanwhile.
class Listener {
public:
    // Throws std::runtime_error with the reason when the address cannot be listened on. A Unix
    // socket file left behind by an agent that died is replaced; one that an agent still
    // listens on, or a file that is not a socket, is left alone.
    Listener(const AgentAddress &address, std::optional<gid_t> group);
    // A listening socket handed over by the service manager; it is not removed at the end.
    explicit Listener(UniqueFd inherited);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int fd() const { return fd_.get(); }
    // The address as the platform file would write it, with the port that TCP port 0 got.
    const std::string &description() const { return description_; }
    bool isUnix() const { return unix_; }
    // For TCP: whether every address it listens on is a loopback address.
    bool loopbackOnly() const { return loopbackOnly_; }
    // Lets the socket file stay when the listener goes (the parent of a daemon that forked).
    void keepSocketFile() { unixPath_.clear(); }

private:
    void listenUnix(const std::string &path, std::optional<gid_t> group);
    void listenTcp(const AgentAddress &address);

    UniqueFd fd_;
    std::string description_;
    bool unix_ = false;
    bool loopbackOnly_ = true;
    std::string unixPath_;
    dev_t unixDevice_ = 0;
    ino_t unixInode_ = 0;
};

// Whether the socket address is a loopback address (127.0.0.0/8, ::1, or 127/8 mapped in IPv6).
bool isLoopbackAddress(const sockaddr *address, socklen_t length);

struct ServerLimits {
    // A client has this long to send its whole request, and again to take its whole reply.
    std::chrono::milliseconds ioTimeout{10000};
    // A new connection has this long to send its first bytes.
    std::chrono::milliseconds firstBytesTimeout{2000};
    // Connections served at once; more wait in the listen queue.
    std::size_t maxConnections = 256;
    // Connections of one peer (a user; the host of a TCP peer whose user cannot be told)
    // served at once, so that the other slots stay for other peers; more of its connections
    // wait, unread, for one of its slots (up to maxConnections of them, 1024 of all peers, and each for
    // ioTimeout at most), and past that are closed at once.
    std::size_t maxPerPeer = 16;
    // Bytes of reply frames held at once, cached or being sent, and of answers being built
    // (counted at ten times their packed size, which their building takes). A quarter of it is
    // kept for building answers of up to 256 KiB, which no large answer holds up; one large
    // answer whose building alone takes more than the budget is built alone.
    std::size_t replyMemory = 64u << 20;
    // Threads that build answers (at least 2).
    std::size_t workers = 4;
    // On SIGINT or SIGTERM, how long requests already received may take to be answered.
    std::chrono::milliseconds grace{5000};
    // How many refusals are logged, of each peer and of all; and how many requests answered.
    LineBounds refusals;
    LineBounds requests = requestLineBounds();
};

// Who may connect besides the daemon's own user and root. A TCP peer is the user that owns
// its socket, when that socket is on this host; one whose user cannot be told is served only
// with allowRemote.
struct PeerPolicy {
    std::optional<gid_t> group;
    std::string groupName;
    bool allowRemote = false;
};

// Tells the service manager about the server's state ("READY=1", "RELOADING=1", ...).
using StateNotifier = std::function<void(const char *state)>;

class Connection;

class AgentServer {
public:
    AgentServer(Listener &listener, std::shared_ptr<const ServedPlatform> served,
                PlatformLoader reload, ServerLimits limits, PeerPolicy policy,
                StateNotifier notify);
    ~AgentServer();
    AgentServer(const AgentServer &) = delete;
    AgentServer &operator=(const AgentServer &) = delete;

    // Serves until a stop signal's number is read from signalFd, SIGHUP meanwhile reloading
    // the platform; then finishes the requests received within the grace period. Returns the
    // stop signal's number.
    int run(int signalFd);

private:
    struct Build {
        std::vector<unsigned long> waiting;  // connections that wait for this reply
        std::size_t reserved = 0;            // bytes counted against the budget while it builds
        bool started = false;
        bool small = false;                  // built by any worker, within the small budget
        AgentRequest request;
        std::shared_ptr<const ServedPlatform> served;
    };

    void acceptClients();
    bool peerAllowed(int fd, uid_t &uid);
    // For a TCP peer: the daemon's user, root, or a user of the group by the user database.
    bool userAllowed(uid_t uid);
    void onRequest(Connection &connection, AgentRequest request);
    void startBuilds();
    void takeBuilds();
    void reloadPlatform();
    void takeReloaded();
    void beginStop(int signal);
    void removeFinished();
    void expireParked(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point &wake);

    Listener &listener_;
    std::shared_ptr<const ServedPlatform> served_;
    PlatformLoader reload_;
    ServerLimits limits_;
    PeerPolicy policy_;
    StateNotifier notify_;
    ReplyBuilder builder_;

    std::map<unsigned long, std::unique_ptr<Connection>> connections_;
    TcpPeerLookup tcpPeers_;
    // Whether a user is in the allowed group, and since when that is known.
    std::map<uid_t, std::pair<bool, std::chrono::steady_clock::time_point>> groupsKnown_;
    std::map<std::string, std::size_t> perPeer_;  // connections served, by peer
    std::map<std::string, std::deque<std::unique_ptr<Connection>>> parked_;
    std::size_t parkedCount_ = 0;
    unsigned long nextId_ = 1;
    // Set when accept() ran out of descriptors: the listener is left alone until then.
    std::chrono::steady_clock::time_point acceptPausedUntil_{};

    std::map<std::string, Build> builds_;
    std::deque<std::string> pendingBuilds_;  // keys of builds waiting for room in the budget
    std::size_t reservedSmall_ = 0;  // counted for the builds in progress, small answers
    std::size_t reservedLarge_ = 0;  // and large ones

    ReplyCache cache_;

    // The reload in progress, its memory counted with the large builds'; a SIGHUP meanwhile
    // reads the file once more when it is done.
    std::unique_ptr<PlatformReload> reloading_;
    std::size_t reloadReserved_ = 0;
    bool reloadAgain_ = false;

    bool stopping_ = false;
    int stopSignal_ = 0;
    std::chrono::steady_clock::time_point stopBy_{};
};

}  // namespace kelvara

#endif
