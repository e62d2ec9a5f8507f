// What the agent client and an RHM agent say to each other, whichever way the agent is reached:
// the request, the reply, and the result codes of the exchange. The frame codec carries these
// over a socket; the in-process agent hands them over directly.
#ifndef KELVARA_WIRE_AGENT_MESSAGES_H
#define KELVARA_WIRE_AGENT_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kelvara {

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

// Result codes of an exchange besides 0 and the agent's own. The program knows them by the
// macros of its agent_client.h; the agent client checks at compile time that both agree.
inline constexpr int kResultSocketError = -1;  // no agent reached, or the request not sent
inline constexpr int kResultMalformed = 507;   // a reply that breaks the frame rules
inline constexpr int kResultTimeout = 508;     // no complete reply in time
// rhm-agent's reply when the answer would not fit a reply frame; above the socket errors' range,
// so that the program reports a communication error.
inline constexpr int kResultAnswerTooLarge = 509;
// The last result that counts as a socket error: every nonzero result up to it is one, every
// result above it a communication error.
inline constexpr int kLastSocketResult = 506;

// What an exchange's result means to its caller, in the order the caller checks: a refusal by the
// agent goes before any result.
enum class ExchangeOutcome { Answer, Refused, CommunicationError, SocketError };

inline constexpr ExchangeOutcome classifyExchange(int result, int requestError)
{
    if (requestError != 0)
        return ExchangeOutcome::Refused;
    if (result > kLastSocketResult)
        return ExchangeOutcome::CommunicationError;
    return result != 0 ? ExchangeOutcome::SocketError : ExchangeOutcome::Answer;
}

// Bits of a request's flags that an agent reads: the program's report flags, tied to these the
// same way.
inline constexpr int32_t kFlagQuery = 1;
inline constexpr int32_t kFlagVerbose = 2;
inline constexpr int32_t kFlagForce = 4;

}  // namespace kelvara

#endif
