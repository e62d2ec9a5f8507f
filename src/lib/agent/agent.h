// The RHM agent of a simulated domain: what it answers to a resource-information request.
// The in-process agent client and the rhm-agent daemon both answer through answerRequest(), so a
// report reads the same whichever way the agent is reached.
#ifndef KELVARA_AGENT_AGENT_H
#define KELVARA_AGENT_AGENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "agent_messages.h"

namespace kelvara {

struct Platform;

// The requestError of a request that names a board no record of its domain holds (or a name
// that stands for no board number at all): an agent answers for its own domain only.
inline constexpr int32_t kRequestErrorNotDomainBoard = 1001;

// Answers the request as the domain's agent would, its configured faults included.
AgentReply answerRequest(const Platform &platform, const AgentRequest &request);

// The packed size of the answer to a request, known before the answer is built: each board's
// AP and each scripted answer is packed once when the sizes are made. Never below the size of
// the answer answerRequest() packs; 0 for a refused request. The platform must outlive it.
// A board or scripted answer whose devices alone pack into more than beyond bytes is not
// packed (millions of devices would take gigabytes): its size is then a lower bound, itself
// past beyond, which is all that a caller with a limit of beyond needs to know.
class AnswerSizes {
public:
    explicit AnswerSizes(const Platform &platform, std::size_t beyond = SIZE_MAX);
    std::size_t estimate(const AgentRequest &request) const;

private:
    const Platform &platform_;
    std::map<int, std::size_t> boards_;
    std::map<std::string, std::size_t> scripted_;
    std::size_t emptyAp_ = 0;
};

}  // namespace kelvara

#endif
