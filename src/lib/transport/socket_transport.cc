#include "socket_transport.h"

namespace kelvara {

// No daemon transport yet: every socket agent is unreachable.
int exchangeOverSocket(const std::string &, int, const AgentRequest &, AgentReply &reply)
{
    reply = AgentReply{};
    return -1;
}

}  // namespace kelvara
