// rhm-agent --stdio: one request on standard input and its reply on standard output, as ssh,
// inetd or a socket unit with Accept=yes run the agent.
#ifndef KELVARA_RHM_AGENT_STDIO_SERVER_H
#define KELVARA_RHM_AGENT_STDIO_SERVER_H

#include <chrono>

#include "reply_builder.h"

namespace kelvara {

// Reads one request frame from descriptor in, answers it from the served platform as the
// daemon does (an answer too large for a frame is replied as such) and writes the reply frame
// to out, each within ioTimeout, and logs one line. Returns the exit status: 0 once the
// reply is written, 1 when the request is malformed, incomplete or late, or the reply cannot
// be written.
int serveOneRequest(int in, int out, const ServedPlatform &served,
                    std::chrono::milliseconds ioTimeout);

}  // namespace kelvara

#endif
