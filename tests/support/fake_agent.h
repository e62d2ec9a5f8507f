// An agent that misbehaves on purpose: it listens like rhm-agent, takes each connection in turn,
// optionally reads the whole request frame, sends scripted bytes and then closes or falls
// silent. Tests point the agent client at it to see what a broken or hostile agent does to
// the client. It runs on a thread of the test and stops when it goes out of scope.
#ifndef KELVARA_TESTS_SUPPORT_FAKE_AGENT_H
#define KELVARA_TESTS_SUPPORT_FAKE_AGENT_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "raw_frames.h"
#include "socket_address.h"
#include "deadline_io.h"
#include "unique_fd.h"

namespace kelvara::testing {

struct FakeAgentScript {
    bool readRequest = true;           // read one whole request frame before answering
    std::vector<unsigned char> reply;  // then send these bytes
    bool closeAfterReply = true;       // then close, or else hold the connection until stopped
};

// A well-formed reply frame, to build scripts from (whole, cut short or with bytes changed).
inline Bytes replyFrame(int32_t result, int32_t requestError, const std::string &answer)
{
    AgentReply reply;
    reply.result = result;
    reply.requestError = requestError;
    reply.packed.assign(answer.begin(), answer.end());
    return replyFrame(reply);
}

class FakeAgent {
public:
    // listenAddress: "unix:PATH" or "tcp:127.0.0.1:0" (a free port is taken).
    FakeAgent(const std::string &listenAddress, FakeAgentScript script) : script_(std::move(script))
    {
        AgentAddress parsed;
        std::vector<SocketAddress> resolved;
        std::string why;
        if (!parseAgentAddress(listenAddress, parsed, why) ||
            !resolveAgentAddress(parsed, true, resolved, why))
            throw std::runtime_error(why);
        const SocketAddress &target = resolved.front();
        listener_.reset(socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener_ || bind(listener_.get(), target.get(), target.length) != 0 ||
            listen(listener_.get(), 64) != 0)
            throw std::runtime_error("fake agent cannot listen on " + listenAddress);
        if (parsed.kind == AgentAddress::Kind::Unix) {
            address_ = listenAddress;
            unixPath_ = parsed.path;
        } else {
            SocketAddress bound;
            bound.length = sizeof bound.storage;
            getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&bound.storage),
                        &bound.length);
            address_ = "tcp:" + describeSocketAddress(bound.get(), bound.length);
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        stopRead_.reset(fds[0]);
        stopWrite_.reset(fds[1]);
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeAgent()
    {
        stopWrite_.reset();  // the read end sees end-of-file: every wait below ends
        thread_.join();
        if (!unixPath_.empty())
            unlink(unixPath_.c_str());
    }

    FakeAgent(const FakeAgent &) = delete;
    FakeAgent &operator=(const FakeAgent &) = delete;

    const std::string &address() const { return address_; }
    int connectionsTaken() const { return taken_.load(); }

private:
    // Waits for fd to be readable; false when the agent is being stopped.
    bool waitReadable(int fd)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        return fds[1].revents == 0;
    }

    bool readExactly(int fd, unsigned char *into, std::size_t count)
    {
        std::size_t got = 0;
        while (got < count) {
            if (!waitReadable(fd))
                return false;
            ssize_t n = recv(fd, into + got, count - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serveOne(int fd)
    {
        if (script_.readRequest) {
            unsigned char header[frame::kHeaderSize];
            if (!readExactly(fd, header, sizeof header))
                return;
            frame::HeaderCheck check = frame::checkFrameHeader(
                header, sizeof header, frame::Kind::Request, frame::kMaxRequestBody);
            std::vector<unsigned char> body(check.bodyLength);
            if (check.status != frame::HeaderStatus::Complete ||
                !readExactly(fd, body.data(), body.size()))
                return;
        }
        std::size_t sent = 0;
        if (writeBefore(fd, script_.reply.data(), script_.reply.size(), sent, Deadline(10000)) !=
            IoStatus::Done)
            return;
        if (!script_.closeAfterReply) {
            // Silent from here on; what the client sends is drained so that it never blocks.
            unsigned char sink[4096];
            while (waitReadable(fd) && recv(fd, sink, sizeof sink, 0) > 0) {
            }
        }
    }

    void serve()
    {
        for (;;) {
            if (!waitReadable(listener_.get()))
                return;
            UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                continue;
            taken_++;
            serveOne(connection.get());
        }
    }

    FakeAgentScript script_;
    UniqueFd listener_;
    std::string address_;
    std::string unixPath_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::atomic<int> taken_{0};
    std::thread thread_;
};

}  // namespace kelvara::testing

#endif
