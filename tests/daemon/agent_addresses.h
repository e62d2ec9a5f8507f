// Puts the agents of a platform file behind one rhm-agent: every domain name that the file
// knows (a domain record, a generation or agent settings) gets that daemon's address in its
// agent settings, and every other setting stays as it was.
//
// Kept free of the JSON library's headers: the libnvpair headers that the daemon tests also
// include define a "fallthrough" macro that breaks it.
#ifndef KELVARA_TESTS_AGENT_ADDRESSES_H
#define KELVARA_TESTS_AGENT_ADDRESSES_H

#include <string>

namespace kelvara::testing {

enum class Addressing {
    Done,
    NotJson,
    AlreadyAddressed,  // some agent has an address of its own: the file is about sockets itself
    NotAPlatform,      // not an object, or domains or agents of the wrong kind
};

// Writes to addressed the platform text with every agent at address. agentChanges, when given,
// is a JSON object merged into "agents" afterwards ({"dom1": {"timeout_ms": 500}});
// everyAgent, when given, a JSON object merged into the settings of every agent addressed
// ({"ssh_options": [...]}).
Addressing addAgentAddresses(const std::string &platform, const std::string &address,
                             std::string &addressed, const std::string &agentChanges = "",
                             const std::string &everyAgent = "");

}  // namespace kelvara::testing

#endif
