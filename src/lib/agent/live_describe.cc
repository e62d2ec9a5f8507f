#include "live_describe.h"

#include <nlohmann/json.hpp>

namespace kelvara {

std::string describeLiveHost(const std::string &domain, const std::vector<int> &nodes,
                             const std::optional<std::string> &root)
{
    nlohmann::ordered_json agent = {{"source", "live"}};
    if (root)
        agent["root"] = *root;
    nlohmann::ordered_json platform = {
        {"domains", nlohmann::ordered_json::array({{{"name", domain}, {"boards", nodes}}})},
        {"agents", {{domain, agent}}},
    };
    // The name is printable ASCII already; "replace" only keeps dump() from throwing.
    return platform.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kelvara
