// The RHM agent of a simulated domain: what it answers to a resource-information request.
// The in-process agent client and the rhm-agent daemon both answer through answerRequest(), so a
// report reads the same whichever way the agent is reached.
#ifndef KELVARA_PLATFORM_AGENT_H
#define KELVARA_PLATFORM_AGENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kelvara {

struct Platform;

struct AgentRequest {
    std::string domain;               // the domain whose agent is asked
    std::vector<std::string> boards;  // board names exactly as the request spells them
    int32_t flags = 0;                // the report flags, passed through unchanged
};

struct AgentReply {
    int32_t result = 0;        // nonzero: the failure of a lower layer, returned by the client
    int32_t requestError = 0;  // nonzero: the agent refused the request
    std::vector<char> packed;  // the XDR-packed answer (empty when refused)
};

// Answers the request as the domain's agent would, its configured faults included.
AgentReply answerRequest(const Platform &platform, const AgentRequest &request);

}  // namespace kelvara

#endif
