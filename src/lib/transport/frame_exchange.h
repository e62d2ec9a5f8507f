// One request frame out and one reply frame back over a connected stream socket, within a
// deadline: the part of the agent client's exchange that every transport shares.
#ifndef KELVARA_TRANSPORT_FRAME_EXCHANGE_H
#define KELVARA_TRANSPORT_FRAME_EXCHANGE_H

#include <chrono>
#include <vector>

#include "agent_messages.h"

namespace kelvara {

// One deadline covers the whole exchange, from its start (a connect, or ssh's start) to the
// last byte of the reply. A descriptor that becomes readable, when one is given, ends the wait
// before it (the run no longer wants the reply).
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(int timeoutMs, int cancelFd = -1)
        : end_(Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0)),
          cancelFd_(cancelFd)
    {
    }

    int cancelFd() const { return cancelFd_; }

    int remainingMs() const
    {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    Clock::time_point end_;
    int cancelFd_;
};

// Waits for fd to be ready: 0, or the result code of running out of time or of a failed poll;
// a socket error when the deadline's cancelling descriptor is readable.
int waitFor(int fd, short events, const Deadline &deadline);

// Sends frame on the non-blocking socket fd and reads the reply. Returns an agent-client result
// code: 0 with reply filled, -1 when a send or receive fails or the peer closes before the reply
// is complete, 507 for a malformed reply, 508 when the deadline passes first.
int exchangeFrames(int fd, const std::vector<unsigned char> &frame, const Deadline &deadline,
                   AgentReply &reply);

}  // namespace kelvara

#endif
