// Fuzz target: the answer of a domain's agent, which the service processor does not trust, as it
// reaches the program: through retrieveResourceInfo(), ri_unpack() and the three renderers, in
// every arrangement of the report, collated tables included.
//
// Input: byte 0 chooses the arrangement and the agent's reply, byte 1 the domains' boards, the
// rest is the packed answer that the agent returns for every request.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent_client.h"
#include "harness.h"
#include "kelvara.h"
#include "nvlist_mutator.h"
#include "resource_info_test_hooks.h"
#include "test_hooks.h"

namespace {

const uint8_t *answerBytes;
std::size_t answerSize;
int agentRequestError;
int agentResult;

// The answers handed out during the input, which the program keeps as it keeps the agent
// client's (the harness frees them after the input, and counts them as kept, not leaked).
char *volatile answersKept[MAX_DOMAIN_ENTRIES * MAX_ENTRY_BOARDS];
std::size_t answersKeptCount;

// Each domain entry's requests so far: the by-board report names its boards one by one.
int requestsOf[MAX_DOMAIN_ENTRIES];

// A domain name as long as a list entry holds (127 characters), to push every column to the
// right; made in LLVMFuzzerInitialize().
char longDomainName[DOMAIN_NAME_SIZE];

void setEntry(int index, const char *name, int boardCount)
{
    DomainBrdEntry *entry = &domainBrdList[index];
    memset(entry, 0, sizeof *entry);
    strcpy(entry->domainName, name);
    entry->boardCount = boardCount;
    for (int k = 0; k < boardCount; k++)
        snprintf(entry->boardNames[k], BOARD_NAME_SIZE, "SB%u", static_cast<unsigned>(k) & 15);
}

// main()'s part of a run: the retrieval, then the collated tables when there are any.
void runReport(void *context)
{
    retrieveResourceInfo(*static_cast<int *>(context));
    printCollatedTables();
}

}  // namespace

// Declared from the real one, so that the two cannot drift apart.
extern "C" decltype(RHMApp_handleRiInitRequest) __wrap_RHMApp_handleRiInitRequest;

// The agent client, as the program is linked here (-Wl,--wrap): it checks that the request names
// the boards of its domain entry, as the retrieval must, and hands back the input's answer in a
// block of exactly its size, so that a read past its end is caught.
extern "C" int __wrap_RHMApp_handleRiInitRequest(RiInitRequest *request, uint32_t *size,
                                                 char **packed, int *requestError)
{
    const DomainBrdEntry *entry = static_cast<const DomainBrdEntry *>(request->domainEntry);
    int index = static_cast<int>(entry - domainBrdList);
    if (index < 0 || index >= domainBrdListCnt)
        __builtin_trap();
    if (displayControl == DISPLAY_BY_BOARD) {
        int k = requestsOf[index]++;
        if (request->boardCount != 1 || k >= entry->boardCount ||
            strcmp(request->boardNames[0], entry->boardNames[k]) != 0)
            __builtin_trap();
    } else {
        if (request->boardCount != entry->boardCount || requestsOf[index]++ != 0)
            __builtin_trap();
        for (int k = 0; k < entry->boardCount; k++)
            if (strcmp(request->boardNames[k], entry->boardNames[k]) != 0)
                __builtin_trap();
    }

    *requestError = agentRequestError;
    if (agentResult != 0)
        return agentResult;
    char *copy = static_cast<char *>(malloc(answerSize > 0 ? answerSize : 1));
    if (copy == NULL)
        abort();
    if (answerSize > 0)
        memcpy(copy, answerBytes, answerSize);
    if (answersKeptCount < sizeof answersKept / sizeof answersKept[0])
        answersKept[answersKeptCount++] = copy;
    *packed = copy;
    *size = static_cast<uint32_t>(answerSize);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceProgramOutput();
    for (std::size_t i = 0; i + 1 < sizeof longDomainName; i++)
        longDomainName[i] = "partition-"[i % 10];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    unsigned arrangement = data[0] % 5;
    unsigned reply = data[0] / 5 % 8;
    int boards = data[1] % (MAX_ENTRY_BOARDS + 1);
    const char *firstName = data[1] / (MAX_ENTRY_BOARDS + 1) % 2 ? longDomainName : "dom1";
    answerBytes = data + 2;
    answerSize = size - 2;

    // Mostly a real answer; now and then a refusal or a failure of the exchange.
    static const int results[] = {-1, 506, 507, 508};
    agentRequestError = reply == 6 ? 1 : 0;
    agentResult = reply == 7 ? results[data[1] % 4] : 0;

    resetReportState();
    memset(domainBrdList, 0, sizeof domainBrdList);
    memset(requestsOf, 0, sizeof requestsOf);
    answersKeptCount = 0;
    int reportFlags = 0;
    switch (arrangement) {
    case 0:  // by device, one domain
    case 1:  // by device, two domains: collated
        displayControl = DISPLAY_BY_DEVICE;
        domainBrdListCnt = arrangement == 0 ? 1 : 2;
        break;
    case 2:  // by board, one domain
    case 3:  // by board, two domains: never collated
        displayControl = DISPLAY_BY_BOARD;
        domainBrdListCnt = arrangement == 2 ? 1 : 2;
        break;
    default:  // query or force: exactly one board
        displayControl = DISPLAY_QUERY;
        domainBrdListCnt = 1;
        boards = 1;
        reportFlags = reply % 2 ? REPORT_FLAG_QUERY | REPORT_FLAG_FORCE : REPORT_FLAG_QUERY;
        break;
    }
    setEntry(0, firstName, boards);
    if (domainBrdListCnt > 1)
        setEntry(1, "dom2", boards);

    (void)runProgramInput(runReport, &reportFlags);
    kelvara::releaseAnswers();
    return 0;
}

// The packed answer is mutated as a list, behind the two choice bytes (nvlist_mutator.h).
extern "C" std::size_t LLVMFuzzerCustomMutator(uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned seed)
{
    return mutateListInput(data, size, maxSize, seed, 2);
}
