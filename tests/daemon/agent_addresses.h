// Puts the agents of a platform file behind one rhm-agent: every domain name that the file
// knows (a domain record, a generation or agent settings) gets that daemon's address in its
// agent settings, and every other setting stays as it was.
#ifndef KELVARA_TESTS_AGENT_ADDRESSES_H
#define KELVARA_TESTS_AGENT_ADDRESSES_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvara::testing {

enum class Addressing {
    Done,
    AlreadyAddressed,  // some agent has an address of its own: the file is about sockets itself
    NotAPlatform,      // not an object, or domains or agents of the wrong kind
};

inline Addressing addAgentAddresses(nlohmann::ordered_json &platform, const std::string &address)
{
    if (!platform.is_object())
        return Addressing::NotAPlatform;
    nlohmann::ordered_json &agents = platform["agents"];
    if (agents.is_null())
        agents = nlohmann::ordered_json::object();
    if (!agents.is_object())
        return Addressing::NotAPlatform;
    for (const auto &agent : agents) {
        if (agent.is_object() && agent.contains("address"))
            return Addressing::AlreadyAddressed;
    }
    // kelvara asks the agent of a listed domain, or with -d of any name that has a generation.
    std::vector<std::string> names;
    const auto domains = platform.find("domains");
    if (domains != platform.end() && !domains->is_null()) {
        if (!domains->is_array())
            return Addressing::NotAPlatform;
        for (const auto &domain : *domains) {
            if (!domain.is_object() || !domain.contains("name") || !domain["name"].is_string())
                return Addressing::NotAPlatform;
            names.push_back(domain["name"].get<std::string>());
        }
    }
    const auto generations = platform.find("generations");
    if (generations != platform.end() && generations->is_object()) {
        for (const auto &generation : generations->items())
            names.push_back(generation.key());
    }
    for (const auto &agent : agents.items())
        names.push_back(agent.key());

    for (const std::string &name : names) {
        nlohmann::ordered_json &agent = agents[name];
        if (agent.is_null())
            agent = nlohmann::ordered_json::object();
        if (!agent.is_object())
            return Addressing::NotAPlatform;
        agent["address"] = address;
    }
    return Addressing::Done;
}

}  // namespace kelvara::testing

#endif
