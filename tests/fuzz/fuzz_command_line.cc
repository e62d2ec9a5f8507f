// Fuzz target: a command line, as an operator types it, through parseCommandLine() and
// createDomainBrdList(), over a platform whose domains have long names, old generations, odd
// board numbers and no boards at all (command_line_platform.json).
//
// Input: the arguments after the program name, each ended by a NUL byte.
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "kelvara.h"
#include "platform_file.h"

namespace {

// More arguments than that add nothing that fewer do not reach.
constexpr std::size_t kMaxArguments = 40;

struct CommandLine {
    int argc;
    char **argv;
};

// main() holds the board ids until it exits; so does this, for the harness's leak check.
BoardId *volatile boardIdsKept;

// main()'s part of a run up to the retrieval.
void runCommandLine(void *context)
{
    const CommandLine *line = static_cast<const CommandLine *>(context);
    BoardId *boardIds = NULL;
    int reportFlags = 0;
    int rc = parseCommandLine(line->argc, line->argv, &boardIds, &reportFlags);
    boardIdsKept = boardIds;
    if (rc < 0) {
        if (rc == -3)
            printUsage();
        return;
    }
    createDomainBrdList(domain_id, boardIds);
}

bool terminatedWithin(const char *text, std::size_t size)
{
    return memchr(text, '\0', size) != NULL;
}

// What the retrieval and the report rely on, whatever the command line was.
void checkDomainList()
{
    if (domainBrdListCnt < 0 || domainBrdListCnt > MAX_DOMAIN_ENTRIES)
        __builtin_trap();
    for (int i = 0; i < domainBrdListCnt; i++) {
        const DomainBrdEntry &entry = domainBrdList[i];
        if (!terminatedWithin(entry.domainName, sizeof entry.domainName) ||
            entry.boardCount < 0 || entry.boardCount > MAX_ENTRY_BOARDS)
            __builtin_trap();
        for (int k = 0; k < entry.boardCount; k++)
            if (!terminatedWithin(entry.boardNames[k], BOARD_NAME_SIZE) ||
                entry.boardNames[k][0] == '\0')
                __builtin_trap();
    }
    if (!terminatedWithin(domain_id, sizeof domain_id))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceProgramOutput();
    if (setenv("KELVARA_PLATFORM", KELVARA_FUZZ_PLATFORM, 1) != 0 ||
        kelvara::loadedPlatform() == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::vector<std::string> arguments{"kelvara"};
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() <= kMaxArguments; i++) {
        if (data[i] == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() && arguments.size() <= kMaxArguments)
        arguments.push_back(current);

    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    CommandLine line = {static_cast<int>(arguments.size()), argv.data()};

    // The program's state as it starts; optind 0 makes glibc's getopt() start afresh.
    displayControl = DISPLAY_BY_DEVICE;
    memset(domain_id, 0, sizeof domain_id);
    memset(domainBrdList, 0, sizeof domainBrdList);
    domainBrdListCnt = 0;
    optind = 0;

    if (runProgramInput(runCommandLine, &line) == kReturned)
        checkDomainList();
    return 0;
}
