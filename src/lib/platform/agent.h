// The RHM agent of a simulated domain: what it answers to a resource-information request.
// The in-process agent client and the rhm-agent daemon both answer through answerRequest(), so a
// report reads the same whichever way the agent is reached.
#ifndef KELVARA_PLATFORM_AGENT_H
#define KELVARA_PLATFORM_AGENT_H

#include <cstddef>
#include <cstdint>
#include <map>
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

// The requestError of a request that names a board no record of its domain holds (or a name
// that stands for no board number at all): an agent answers for its own domain only.
inline constexpr int32_t kRequestErrorNotDomainBoard = 1001;

// The result with which rhm-agent replies when the answer would not fit a reply frame; above
// the socket errors' range, so that the agent client's caller reports a communication error.
inline constexpr int32_t kResultAnswerTooLarge = 509;

// Answers the request as the domain's agent would, its configured faults included.
AgentReply answerRequest(const Platform &platform, const AgentRequest &request);

// The packed size of the answer to a request, known before the answer is built: each board's
// AP and each scripted answer is packed once when the sizes are made. Never below the size of
// the answer answerRequest() packs; 0 for a refused request. The platform must outlive it.
class AnswerSizes {
public:
    explicit AnswerSizes(const Platform &platform);
    std::size_t estimate(const AgentRequest &request) const;

private:
    const Platform &platform_;
    std::map<int, std::size_t> boards_;
    std::map<std::string, std::size_t> scripted_;
    std::size_t emptyAp_ = 0;
};

}  // namespace kelvara

#endif
