// The RHM agent of a simulated domain: what it answers to a resource-information request.
// The in-process agent client and the rhm-agent daemon both answer through answerRequest(), so a
// report reads the same whichever way the agent is reached.
#ifndef KELVARA_PLATFORM_AGENT_H
#define KELVARA_PLATFORM_AGENT_H

#include "agent_messages.h"

namespace kelvara {

struct Platform;

// Answers the request as the domain's agent would, its configured faults included.
AgentReply answerRequest(const Platform &platform, const AgentRequest &request);

}  // namespace kelvara

#endif
