// The socket side of the agent client: carries one request to an rhm-agent daemon and waits for
// its reply.
#ifndef KELVARA_TRANSPORT_SOCKET_TRANSPORT_H
#define KELVARA_TRANSPORT_SOCKET_TRANSPORT_H

#include <string>

#include "agent.h"

namespace kelvara {

// Sends the request to the agent at address ("unix:PATH" or "tcp:HOST:PORT") and waits at most
// timeoutMs for the reply. Returns an agent-client result code: 0 with reply filled, -1 for a
// socket error, 507 for a malformed reply, 508 when no complete reply came in time.
int exchangeOverSocket(const std::string &address, int timeoutMs, const AgentRequest &request,
                       AgentReply &reply);

}  // namespace kelvara

#endif
