// The agent client: carries a resource-information request to the RHM agent of a domain, over a
// socket or through ssh when the platform file gives the agent an address, else to the
// in-process agent. A run that plans its requests has the remote ones asked at once
// (remote_requests.h) and takes each answer here in its turn.
#include "agent_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent.h"
#include "deadline_io.h"
#include "platform_file.h"
#include "program_platform.h"
#include "platform_text.h"
#include "remote_requests.h"
#include "request_text.h"
#include "socket_transport.h"
#include "ssh_transport.h"

// The program reads the result codes by its own macros: they must be the exchange's.
static_assert(RHM_SOCKET_ERROR == kelvara::kResultSocketError);
static_assert(RHM_COMM_MALFORMED == kelvara::kResultMalformed);
static_assert(RHM_COMM_TIMEOUT == kelvara::kResultTimeout);
static_assert(RHM_LAST_SOCKET_RESULT == kelvara::kLastSocketResult);
static_assert(RI_REQ_QUERY == kelvara::kFlagQuery);
static_assert(RI_REQ_VERBOSE == kelvara::kFlagVerbose);
static_assert(RI_REQ_FORCE == kelvara::kFlagForce);

namespace {

// Reads the caller's request record, trusting none of its pointers or counts further than
// the sizes the record's own declaration gives.
bool readRequest(const RiInitRequest *request, kelvara::AgentRequest &wanted)
{
    if (request == nullptr || request->domainEntry == nullptr)
        return false;
    if (request->boardCount < 0 || request->boardCount > RI_REQ_MAX_BOARDS)
        return false;
    if (request->boardCount > 0 && request->boardNames == nullptr)
        return false;
    for (int32_t i = 0; i < request->boardCount; ++i) {
        const char *name = request->boardNames[i];
        if (name == nullptr)
            return false;
        wanted.boards.emplace_back(name, strnlen(name, RI_REQ_BOARD_NAME_SIZE));
    }
    const char *domain = static_cast<const char *>(request->domainEntry);
    wanted.domain.assign(domain, strnlen(domain, RI_REQ_DOMAIN_NAME_SIZE));
    wanted.flags = request->reportFlags;
    return true;
}

// Says once per log name that the request log is not a regular file: whoever pointed it at a
// FIFO or a socket expects lines there, and they would otherwise go missing without a word.
void refuseRequestLog(const char *path)
{
    static std::mutex lock;
    static std::string refused;
    std::lock_guard<std::mutex> hold(lock);
    if (refused == path)
        return;
    refused = path;
    std::fprintf(stderr, kelvara::platformText("kelvara: request log %s: not a regular file\n"),
                 path);
}

// One line per request in KELVARA_REQUEST_LOG, written before the exchange so that a request
// that then fails is on record too. A log that cannot be opened or written is left alone. It is
// opened without blocking and kept only when it is a regular file or a character device: a FIFO
// with no reader would hang the open, and one whose reader stops would hang the write, while a
// device such as /dev/null (no log, said on purpose) or a terminal takes the line at once.
void logRequest(const kelvara::AgentRequest &wanted)
{
    const char *path = std::getenv("KELVARA_REQUEST_LOG");
    if (path == nullptr || *path == '\0')
        return;
    std::string line = kelvara::describeRequest(wanted) + "\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        // ENXIO: a FIFO that no one reads (or a device without its driver).
        if (errno == ENXIO)
            refuseRequestLog(path);
        return;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISCHR(status.st_mode))) {
        refuseRequestLog(path);
        close(fd);
        return;
    }
    // One write() per line keeps the lines of concurrent writers whole under O_APPEND.
    (void)kelvara::writeAll(fd, line.data(), line.size());
    close(fd);
}

// Answers are never freed: the caller keeps them until it exits. Listing them keeps them
// reachable, so that leak checkers do not report them.
std::vector<char *> &keptAnswers()
{
    static auto *kept = new std::vector<char *>;
    return *kept;
}

// While the exchanges run beside the program, a descriptor that they make must never take the
// place of a standard one that the program was started without: what it prints would go to an
// agent. A closed one is held by /dev/null opened the other way round, so that the program's
// reads and writes on it still fail with EBADF, as they would have.
void holdStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

// The remote exchanges that the run's plan started; never freed, so that nothing of it is torn
// down while the process exits.
kelvara::RemoteRequests *planned = nullptr;

void endPlannedRequests()
{
    if (planned != nullptr)
        planned->end();
}

}  // namespace

void RHMApp_planRiInitRequests(const RiInitRequest *requests, int count)
{
    try {
        // A plan of an earlier run in this process (tests make several) ends first.
        delete planned;
        planned = nullptr;
        const kelvara::Platform *platform = kelvara::loadedPlatform();
        if (platform == nullptr || requests == nullptr || count <= 0)
            return;
        std::vector<kelvara::AgentRequest> wanted;
        bool remote = false;
        for (int i = 0; i < count; i++) {
            kelvara::AgentRequest request;
            if (!readRequest(&requests[i], request))
                continue;
            remote = remote || kelvara::agentOf(*platform, request.domain).address.has_value();
            wanted.push_back(std::move(request));
        }
        if (!remote)
            return;
        holdStandardDescriptors();
        static bool endsAtExit = false;
        // Registered before the exchanges start, so that it runs before anything they use is
        // destroyed at exit.
        if (!endsAtExit && std::atexit(endPlannedRequests) != 0)
            return;
        endsAtExit = true;
        planned = new kelvara::RemoteRequests(*platform, wanted);
    } catch (const std::exception &) {
        // Memory ran out: the requests are then sent one after the other as they are made.
    }
}

int RHMApp_handleRiInitRequest(RiInitRequest *request, uint32_t *answerSize, char **packedAnswer,
                               int *requestError)
{
    const kelvara::Platform *platform = kelvara::programPlatform();
    if (requestError != nullptr)
        *requestError = 0;
    if (answerSize == nullptr || packedAnswer == nullptr || requestError == nullptr)
        return kelvara::kResultSocketError;
    *answerSize = 0;
    *packedAnswer = nullptr;

    kelvara::AgentRequest wanted;
    if (!readRequest(request, wanted))
        return kelvara::kResultSocketError;
    logRequest(wanted);
    // Without a configuration there is no domain, and so no agent to reach.
    if (platform == nullptr)
        return kelvara::kResultSocketError;

    const kelvara::Agent &agent = kelvara::agentOf(*platform, wanted.domain);
    kelvara::AgentReply reply;
    if (agent.address) {
        int result;
        std::optional<int> started = planned != nullptr ? planned->take(wanted, reply)
                                                        : std::nullopt;
        if (started)
            result = *started;
        else if (agent.address->compare(0, 4, "ssh:") == 0)
            result = kelvara::exchangeOverSsh(*agent.address,
                                              {agent.sshOptions, agent.remoteCommand.copy()},
                                              agent.timeoutMs, wanted, reply);
        else
            result = kelvara::exchangeOverSocket(*agent.address, agent.timeoutMs, wanted, reply);
        if (result != 0)
            return result;
    } else {
        reply = kelvara::answerRequest(*platform, wanted);
    }

    *requestError = reply.requestError;
    if (reply.result != 0)
        return reply.result;
    if (reply.requestError != 0)
        return 0;
    if (reply.packed.size() > UINT32_MAX)
        return kelvara::kResultMalformed;
    char *copy = static_cast<char *>(std::malloc(reply.packed.empty() ? 1 : reply.packed.size()));
    if (copy == nullptr)
        return kelvara::kResultSocketError;
    if (!reply.packed.empty())
        std::memcpy(copy, reply.packed.data(), reply.packed.size());
    keptAnswers().push_back(copy);
    *packedAnswer = copy;
    *answerSize = static_cast<uint32_t>(reply.packed.size());
    return 0;
}

RhmOutcome RHMApp_outcomeOf(int result, int requestError)
{
    switch (kelvara::classifyExchange(result, requestError)) {
    case kelvara::ExchangeOutcome::Answer:
        return RHM_OUTCOME_ANSWER;
    case kelvara::ExchangeOutcome::Refused:
        return RHM_OUTCOME_REFUSED;
    case kelvara::ExchangeOutcome::CommunicationError:
        return RHM_OUTCOME_COMM_ERROR;
    case kelvara::ExchangeOutcome::SocketError:
    default:
        return RHM_OUTCOME_SOCKET_ERROR;
    }
}
