// Fuzz target: a platform file, as people write it, through parsePlatform(). A platform that
// the loader accepts must also be one whose agents can answer: every answer it gives for its
// domains' boards is packed and must unpack again with ri_unpack().
//
// Input: the text of the file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent.h"
#include "harness.h"
#include "platform_file.h"
#include "resource_info.h"
#include "resource_info_test_hooks.h"

namespace {

// The answers of one domain's agent to a request for the boards it lists, as the program
// would name them (at most 16, "SB" and the number).
void checkAnswers(const kelvara::Platform &platform, const std::string &domain,
                  const std::vector<int32_t> &boards)
{
    kelvara::AgentRequest request;
    request.domain = domain;
    for (int32_t board : boards) {
        if (request.boards.size() == 16)
            break;
        request.boards.push_back("SB" + std::to_string(board));
    }
    kelvara::AgentReply reply = kelvara::answerRequest(platform, request);
    if (reply.result != 0 || reply.requestError != 0 ||
        kelvara::agentOf(platform, domain).corruptAnswer)
        return;
    // An empty answer means that libnvpair could not allocate, which is not the input's doing.
    if (reply.packed.empty())
        return;
    ri_hdl_t *handle = nullptr;
    if (ri_unpack(reply.packed.data(), reply.packed.size(), &handle) != 0 || handle == nullptr)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string reason;
    std::optional<kelvara::Platform> platform = kelvara::parsePlatform(text, reason);
    if (!platform) {
        if (reason.empty())
            __builtin_trap();
        return 0;
    }
    if (platform->domains)
        for (const kelvara::DomainRecord &record : *platform->domains)
            checkAnswers(*platform, record.name, record.boards);
    for (const auto &agent : platform->agents)
        checkAnswers(*platform, agent.first, {0, 1, 2});
    kelvara::releaseAnswers();
    return 0;
}
