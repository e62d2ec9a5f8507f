// The socket side of the agent client: carries one request to an rhm-agent daemon and waits for
// its reply.
#ifndef KELVARA_TRANSPORT_SOCKET_TRANSPORT_H
#define KELVARA_TRANSPORT_SOCKET_TRANSPORT_H

#include <string>

#include "agent_messages.h"

namespace kelvara {

// Sends the request to the agent at address ("unix:PATH" or "tcp:HOST:PORT") and waits at most
// timeoutMs for the reply. Returns 0 with reply filled, kResultSocketError when the agent cannot be
// reached or the request sent, kResultMalformed for a malformed reply, kResultTimeout when no
// complete reply came in time. When cancelFd (unless -1) becomes readable meanwhile, the
// exchange ends at once as a socket error.
int exchangeOverSocket(const std::string &address, int timeoutMs, const AgentRequest &request,
                       AgentReply &reply, int cancelFd = -1);

}  // namespace kelvara

#endif
