// A request as the logs show it: the request log of the agent client and the lines of rhm-agent
// say it in the same words.
#ifndef KELVARA_WIRE_REQUEST_TEXT_H
#define KELVARA_WIRE_REQUEST_TEXT_H

#include <string>

#include "agent_messages.h"
#include "escape_text.h"

namespace kelvara {

// "domain=NAME boards=SB0,SB1 flags=N", its names as they came and escaped (the backslash too), so
// that a name never breaks the line or forges another.
inline std::string describeRequest(const AgentRequest &request)
{
    std::string text = "domain=" + escapedText(request.domain, kEscapeBackslash) + " boards=";
    for (std::size_t i = 0; i < request.boards.size(); i++) {
        if (i > 0)
            text += ",";
        text += escapedText(request.boards[i], kEscapeBackslash);
    }
    return text + " flags=" + std::to_string(request.flags);
}

}  // namespace kelvara

#endif
