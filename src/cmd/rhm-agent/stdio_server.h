// rhm-agent --stdio: requests on standard input and their replies on standard output, until the
// input ends, as ssh, inetd or a socket unit with Accept=yes run the agent.
#ifndef KELVARA_RHM_AGENT_STDIO_SERVER_H
#define KELVARA_RHM_AGENT_STDIO_SERVER_H

#include <chrono>

#include "reply_builder.h"

namespace kelvara {

// Reads request frames from descriptor in, one after the other until the input ends, answers
// each from the served platform as the daemon does (an answer too large for a frame is replied
// as such) and writes its reply frame to out, and logs one line per request. Each request must
// be complete within ioTimeout of the reply before it (of the start, for the first), and each
// reply written within ioTimeout. Returns the exit status: 0 when the input ends after a
// reply, 1 when it ends without any request, or a request is malformed, incomplete or late, or
// a reply cannot be written.
int serveRequests(int in, int out, const ServedPlatform &served,
                  std::chrono::milliseconds ioTimeout);

}  // namespace kelvara

#endif
