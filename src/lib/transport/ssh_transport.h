// The ssh side of the agent client: runs ssh to reach an rhm-agent --stdio on another host and
// carries requests and their replies over ssh's standard input and output, all of a domain's
// in one session. ssh does the login
// and the encryption, with the user's own keys, config and known hosts.
#ifndef KELVARA_TRANSPORT_SSH_TRANSPORT_H
#define KELVARA_TRANSPORT_SSH_TRANSPORT_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_messages.h"
#include "socket_address.h"

namespace kelvara {

struct SshSettings {
    std::vector<std::string> options;          // passed to ssh before the host
    std::optional<std::string> remoteCommand;  // absent: rhm-agent --stdio
};

// The command line that reaches the agent at an ssh: address, "ssh" first. Batch mode is
// given first, so that options cannot turn it off (ssh keeps the first value of an option),
// and "--" stands before the host, so that nothing after it is read as an option.
std::vector<std::string> sshCommandLine(const AgentAddress &address, const SshSettings &settings);

// What a session hands each reply to as it comes: the index of its request, the result code (0
// with reply filled, else the failure that ended the session, with reply empty) and the reply,
// which the sink may take. The sink says whether the session goes on to the next reply.
using ReplySink = std::function<bool(std::size_t index, int result, AgentReply &reply)>;

// Sends the requests, in order, to the agent at address ("ssh:[USER@]HOST[:PORT]") in one ssh
// session, and hands each reply to sink as it comes. The first reply may take timeoutMs from
// ssh's start, each next one timeoutMs from the one before. The first failure (result codes as
// for exchangeOverSsh()) is handed to the request it hit and ends the session; so does a sink
// that says no. When cancelFd (unless -1) becomes readable the session ends and nothing more
// is handed. ssh has ended and been reaped when this returns.
void exchangeInSshSession(const std::string &address, const SshSettings &settings,
                          int timeoutMs, const std::vector<AgentRequest> &requests,
                          const ReplySink &sink, int cancelFd = -1);

// Sends the request to the agent at address ("ssh:[USER@]HOST[:PORT]") and waits at most
// timeoutMs, ssh's start included, for the reply. Returns an agent-client result code: 0 with
// reply filled; -1 when ssh cannot be started, cannot log in or ends before the reply is
// complete; 507 for a malformed reply; 508 when no complete reply came in time. ssh has ended
// and been reaped when this returns.
int exchangeOverSsh(const std::string &address, const SshSettings &settings, int timeoutMs,
                    const AgentRequest &request, AgentReply &reply);

}  // namespace kelvara

#endif
