// rhm-agent's own texts (its usage, its usage errors and what ends it before or while it starts)
// are the text domain rhm-agent, looked up by dgettext() as the platform layer looks up its own,
// so that the process's domain stays untouched. The lines it logs while it serves (where it
// listens, each request, each refused client, the signal it stops on) stay English: they are a
// record that scripts and tests read.
#ifndef KELVARA_RHM_AGENT_AGENT_TEXT_H
#define KELVARA_RHM_AGENT_AGENT_TEXT_H

#include <libintl.h>

#include "platform_text.h"

namespace kelvara {

constexpr char kAgentTextDomain[] = "rhm-agent";

// The catalogue's text for text; xgettext knows agentText as a keyword of the domain.
__attribute__((format_arg(1))) inline const char *agentText(const char *text)
{
    return dgettext(kAgentTextDomain, text);
}

// Marks a text for the catalogue where it is defined; agentText() looks it up where it is used.
constexpr const char *markedText(const char *text)
{
    return text;
}

}  // namespace kelvara

#endif
