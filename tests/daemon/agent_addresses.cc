/*
 * Parses a platform text, edits it as a JSON tree and prints it again. addAgentAddresses() parses
 * with exceptions off and hands the tree to addressAgents(), which changes it in place; the
 * per-agent changes are merged last, so they win over both the address and the shared settings.
 * The output string is written only on success.
 */
#include "agent_addresses.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace kelvara::testing {

namespace {

using Json = nlohmann::ordered_json;

Addressing addressAgents(Json &platform, const std::string &address, const Json &everyAgent)
{
    if (!platform.is_object())
        return Addressing::NotAPlatform;
    // Adds a null member when the key is absent. The later lookups use find(): ordered_json keeps
    // members in a vector, so inserting another key into platform could leave this reference
    // dangling.
    Json &agents = platform["agents"];
    if (agents.is_null())
        agents = Json::object();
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
    // Names are copied out first because the loop below may insert into agents, which would
    // invalidate an iteration over it.
    for (const auto &agent : agents.items())
        names.push_back(agent.key());

    // A name listed twice, say as domain and generation, just gets the same settings again.
    for (const std::string &name : names) {
        Json &agent = agents[name];
        if (agent.is_null())
            agent = Json::object();
        if (!agent.is_object())
            return Addressing::NotAPlatform;
        agent["address"] = address;
        // Merge patch: a null in everyAgent removes that key, and an "address" there replaces the
        // one just set.
        if (everyAgent.is_object())
            agent.merge_patch(everyAgent);
    }
    return Addressing::Done;
}

}  // namespace

Addressing addAgentAddresses(const std::string &platform, const std::string &address,
                             std::string &addressed, const std::string &agentChanges,
                             const std::string &everyAgent)
{
    Json parsed = Json::parse(platform, nullptr, false);
    Json settings = everyAgent.empty() ? Json() : Json::parse(everyAgent, nullptr, false);
    if (parsed.is_discarded() || settings.is_discarded())
        return Addressing::NotJson;
    Addressing result = addressAgents(parsed, address, settings);
    if (result != Addressing::Done)
        return result;
    if (!agentChanges.empty()) {
        Json changes = Json::parse(agentChanges, nullptr, false);
        if (changes.is_discarded() || !changes.is_object())
            return Addressing::NotJson;
        // {"dom1": null} would drop dom1's settings altogether.
        parsed["agents"].merge_patch(changes);
    }
    addressed = parsed.dump(2) + "\n";
    return Addressing::Done;
}

}  // namespace kelvara::testing
