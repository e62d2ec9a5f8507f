// The socket side of rhm-agent: a listening socket and a poll loop that serves many clients at
// once, one request and one reply per connection.
#ifndef KELVARA_RHM_AGENT_AGENT_SERVER_H
#define KELVARA_RHM_AGENT_AGENT_SERVER_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_messages.h"
#include "socket_address.h"
#include "unique_fd.h"

namespace kelvara {

// A listening socket. A Unix socket file is created for its owner only, and removed again when
// the listener goes, unless something else has taken its place meanwhile.
class Listener {
public:
    // Throws std::runtime_error with the reason when the address cannot be listened on. A Unix
    // socket file left behind by an agent that died is replaced; one that an agent still
    // listens on, or a file that is not a socket, is left alone.
    explicit Listener(const AgentAddress &address);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int fd() const { return fd_.get(); }
    // The address as the platform file would write it, with the port that TCP port 0 got.
    const std::string &description() const { return description_; }
    bool isUnix() const { return !unixPath_.empty(); }

private:
    void listenUnix(const std::string &path);
    void listenTcp(const AgentAddress &address);

    UniqueFd fd_;
    std::string description_;
    std::string unixPath_;
    dev_t unixDevice_ = 0;
    ino_t unixInode_ = 0;
};

using RequestHandler = std::function<AgentReply(const AgentRequest &)>;

struct ServerLimits {
    // A client has this long to send its whole request, and again to take its whole reply.
    std::chrono::milliseconds ioTimeout{10000};
    // Connections served at once; more wait in the listen queue.
    std::size_t maxConnections = 256;
};

class Connection;

class AgentServer {
public:
    AgentServer(Listener &listener, RequestHandler handler, ServerLimits limits);
    ~AgentServer();
    AgentServer(const AgentServer &) = delete;
    AgentServer &operator=(const AgentServer &) = delete;

    // Serves until stopFd becomes readable; returns the byte read from it (the signal number).
    int run(int stopFd);

private:
    void acceptClients();

    Listener &listener_;
    RequestHandler handler_;
    ServerLimits limits_;
    std::vector<std::unique_ptr<Connection>> connections_;
    unsigned long nextId_ = 1;
    // Set when accept() ran out of descriptors: the listener is left alone until then.
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
};

// Writes "rhm-agent: TEXT" as one line on standard error.
void logLine(const std::string &text);

// Text from a client, made safe for a one-line log: bytes outside printable ASCII as \xNN.
std::string printable(const std::string &text);

// "domain=NAME boards=B1,B2 flags=N", the request as a log line shows it, escaped.
std::string describeRequest(const AgentRequest &request);

}  // namespace kelvara

#endif
