// One request frame out and one reply frame back over a connected stream socket, within a
// deadline: the part of the agent client's exchange that every transport shares.
#ifndef KELVARA_TRANSPORT_FRAME_EXCHANGE_H
#define KELVARA_TRANSPORT_FRAME_EXCHANGE_H

#include <vector>

#include "agent_messages.h"
#include "deadline_io.h"

namespace kelvara {

// One deadline (deadline_io.h) covers the whole exchange, from its start (a connect, or ssh's
// start) to the last byte of the reply; its cancel descriptor, when given, ends the wait before it
// (the run no longer wants the reply).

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
