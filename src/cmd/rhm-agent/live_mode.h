// rhm-agent --live: serving, describing and listing the files of the machine it runs on (or of a
// host captured under --root), with no platform file.
#ifndef KELVARA_RHM_AGENT_LIVE_MODE_H
#define KELVARA_RHM_AGENT_LIVE_MODE_H

#include <optional>
#include <string>

#include "agent.h"
#include "platform_file.h"

namespace kelvara {

struct LiveOptions {
    bool live = false;
    bool describe = false;   // --describe: print the platform file for kelvara
    bool listFiles = false;  // --list-files: print what the reader reads, for a capture
    std::string domain;      // --domain; empty: the host name
    std::string root;        // --root; empty: "/"
};

// The domain the live agent serves: --domain, or the host's name. Empty with why set when
// there is none or it is longer than a platform file allows.
std::string liveDomain(const LiveOptions &options, std::string &why);

// A platform of the one live domain, whose agent reads the host under the root; nothing, with
// why set, for a host that fits no board map.
std::optional<Platform> livePlatform(const std::string &domain, const LiveOptions &options,
                                     std::string &why);

// --describe and --list-files: write to standard output; the exit status.
int describeLive(const std::string &domain, const LiveOptions &options);
int listLiveFiles(const LiveOptions &options);

}  // namespace kelvara

#endif
