// The platform file that names a live host as one domain of its nodes, for
// "rhm-agent --live --describe".
#ifndef KELVARA_AGENT_LIVE_DESCRIBE_H
#define KELVARA_AGENT_LIVE_DESCRIBE_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

// A domain name a platform file can hold: 1 to 255 bytes.
constexpr std::size_t kDomainNameLimit = 255;

// JSON text: the domain with its boards, and its live agent (with root when set) with the
// nodes of each board ("nodes": {"SB0": [0, 1]}), which the loader takes as a note.
std::string describeLiveHost(const std::string &domain, const std::map<int, std::vector<int>> &boards,
                             const std::optional<std::string> &root);

}  // namespace kelvara

#endif
