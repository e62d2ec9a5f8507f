// The sizes of answers known before they are built: never below the answer packed, and for a
// board too large for any limit given, a bound past that limit found without packing it.
#include <gtest/gtest.h>

#include <string>

#include "agent.h"
#include "large_platform_file.h"
#include "platform_file.h"

namespace {

kelvara::Platform boardOf(int count, const std::string &device)
{
    std::string text = kelvara::testing::largePlatformFile(
        R"({"domains": [{"name": "d", "boards": [0]}], "boards": {"0": {"cpus": [)", device, ",",
        count, "]}}}");
    std::string reason;
    std::optional<kelvara::Platform> platform = kelvara::parsePlatform(text, reason);
    if (!platform)
        throw std::runtime_error(reason);
    return std::move(*platform);
}

TEST(AnswerSizes, AtLeastTheAnswerAndPastALimitWithoutPacking)
{
    const kelvara::AgentRequest request{"d", {"SB0"}, 0};
    const std::size_t limit = 64 * 1024;
    const struct {
        int count;
        const char *device;
    } cases[] = {
        {0, "{}"},
        {1, "{\"conf\": {}}"},
        {1000, "{}"},
        {1000, "{\"conf\": {}}"},
        {1000, "{\"conf\": {\"ri.cpu_id\": 1}, \"clients\": [{\"usage\": {}}]}"},
        {5000, "{\"conf\": {}}"},
        {5000, "{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " of " + c.device);
        kelvara::Platform platform = boardOf(c.count, c.device);
        std::size_t packed = kelvara::answerRequest(platform, request).packed.size();
        kelvara::AnswerSizes exact(platform);
        EXPECT_GE(exact.estimate(request), packed);
        kelvara::AnswerSizes limited(platform, limit);
        if (packed <= limit)
            EXPECT_EQ(limited.estimate(request), exact.estimate(request));
        else
            EXPECT_GT(limited.estimate(request), limit);
    }
}

}  // namespace
