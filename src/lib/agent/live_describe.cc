/*
 * Builds the agent object first, then wraps it with the domain record under the same domain name,
 * and dumps keys in insertion order.
 */
#include "live_describe.h"

#include <nlohmann/json.hpp>

namespace kelvara {

std::string describeLiveHost(const std::string &domain, const std::map<int, std::vector<int>> &boards,
                             const std::optional<std::string> &root)
{
    nlohmann::ordered_json agent = {{"source", "live"}};
    // Without a root the key is left out, not written as null.
    if (root)
        agent["root"] = *root;
    std::vector<int> ids;
    nlohmann::ordered_json nodes = nlohmann::ordered_json::object();
    // One pass fills both, so they name the same boards in ascending order: {0: [0, 1], 2: [3]}
    // gives ids [0, 2] and nodes SB0 and SB2.
    for (const auto &[board, inside] : boards) {
        ids.push_back(board);
        nodes["SB" + std::to_string(board)] = inside;
    }
    agent["nodes"] = nodes;
    nlohmann::ordered_json platform = {
        {"domains", nlohmann::ordered_json::array({{{"name", domain}, {"boards", ids}}})},
        {"agents", {{domain, agent}}},
    };
    // The name is printable ASCII already; "replace" only keeps dump() from throwing.
    return platform.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kelvara
