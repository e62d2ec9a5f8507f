// The requests of a run to agents on sockets and on other hosts, asked all at once: each such
// domain's requests go out in order in an exchange of its own (one ssh session carries all of
// a domain's; a daemon takes one connection per request), every domain's at the same time, and
// each outcome waits until the program asks for that request in its turn.
#ifndef KELVARA_PLATFORM_REMOTE_REQUESTS_H
#define KELVARA_PLATFORM_REMOTE_REQUESTS_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent_messages.h"
#include "platform_file.h"
#include "unique_fd.h"

namespace kelvara {

class RemoteRequests {
public:
    // Starts the requests, given in the order the program will make them, of every domain whose
    // agent has an address; the others are left to the in-process agent, asked in turn.
    RemoteRequests(const Platform &platform, const std::vector<AgentRequest> &requests);
    // Ends the exchanges still running, as end() does.
    ~RemoteRequests();
    RemoteRequests(const RemoteRequests &) = delete;
    RemoteRequests &operator=(const RemoteRequests &) = delete;

    // When request is the next one of its domain that was started, waits for its outcome and
    // gives it: the result code, with reply filled on 0. Nothing for any other request, which
    // the caller then sends itself.
    std::optional<int> take(const AgentRequest &request, AgentReply &reply);

    // Ends every exchange still running (ssh's input closed, then ssh ended and reaped) and
    // waits until all have ended. Outcomes not taken are dropped.
    void end();

private:
    struct Domain;
    void run(Domain &domain);

    std::mutex lock_;
    std::condition_variable changed_;
    UniqueFd cancel_;  // readable once the exchanges are to end
    std::atomic<bool> cancelled_{false};
    std::vector<std::unique_ptr<Domain>> domains_;
};

}  // namespace kelvara

#endif
