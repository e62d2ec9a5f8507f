// The answer sizes rhm-agent counts against its memory bound before it builds an answer: the
// estimate must never come in below the answer's packed size, whatever the platform holds and
// whatever a request names; and for a board too large for any limit given, a bound past that
// limit found without packing it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent.h"
#include "frame_codec.h"
#include "large_platform_file.h"
#include "platform_file.h"
#include "property_keys.h"

namespace {

using kelvara::Property;

class RandomPlatform {
public:
    explicit RandomPlatform(unsigned seed) : random_(seed) {}

    kelvara::Platform make()
    {
        kelvara::Platform platform;
        platform.domains.emplace();
        int domains = upTo(3) + 1;
        for (int d = 0; d < domains; ++d) {
            kelvara::DomainRecord record{"dom" + std::to_string(d), {}};
            for (int board = 0; board < 16; ++board)
                if (upTo(2) == 0)
                    record.boards.push_back(board);
            platform.domains->push_back(record);
        }
        for (int board = 0; board < 16; ++board)
            if (upTo(3) != 0)
                platform.boards[board] = devices();
        // Now and then a domain answers a script of its own instead.
        if (upTo(3) == 0) {
            std::vector<kelvara::ScriptedAp> script(upTo(4));
            for (kelvara::ScriptedAp &ap : script) {
                ap.conf() = properties();
                ap.devices() = devices();
            }
            platform.agents["dom0"].answer = script;
        }
        return platform;
    }

    // A request for some of the domain's boards (repeated, spelled in other ways, with names up
    // to the longest a request may give), or of no board at all.
    kelvara::AgentRequest request(const kelvara::Platform &platform)
    {
        const kelvara::DomainRecord &record = (*platform.domains)[upTo(platform.domains->size())];
        kelvara::AgentRequest request{record.name, {}, static_cast<int32_t>(upTo(8))};
        if (record.boards.empty())
            return request;
        int names = upTo(20);
        for (int i = 0; i < names; ++i) {
            int board = record.boards[upTo(record.boards.size())];
            std::string name = (upTo(2) ? "SB" : "sb") + std::to_string(board);
            if (upTo(4) == 0)
                name += std::string(upTo(255 - name.size() + 1), 'x');
            request.boards.push_back(name);
        }
        return request;
    }

private:
    int upTo(std::size_t bound) { return std::uniform_int_distribution<int>(0, int(bound) - 1)(random_); }

    std::string text()
    {
        // Empty, short or long, and now and then bytes an escaper would meet.
        std::string value(upTo(4) == 0 ? upTo(300) : upTo(12), 'a');
        for (char &c : value)
            c = static_cast<char>(upTo(256));
        return value;
    }

    kelvara::Properties properties()
    {
        kelvara::Properties list;
        int count = upTo(6);
        for (int i = 0; i < count; ++i) {
            const kelvara::PropertyKey &key = kelvara::kPropertyKeys[upTo(kelvara::kPropertyKeyCount)];
            Property property;
            property.key = key.name;
            property.type = key.type;
            property.int32Value = static_cast<int32_t>(random_());
            property.uint64Value = (uint64_t(random_()) << 32) | random_();
            if (key.type == Property::Type::String)
                property.stringValue = text();
            list.push_back(property);
        }
        return list;
    }

    std::vector<kelvara::Device> deviceList()
    {
        std::vector<kelvara::Device> list(upTo(5));
        for (kelvara::Device &device : list) {
            if (upTo(4) != 0)
                device.conf() = properties();
            device.clients().resize(upTo(4));
            for (kelvara::Client &client : device.clients())
                if (upTo(3) != 0)
                    client.usage = properties();
        }
        return list;
    }

    kelvara::Devices devices() { return {deviceList(), deviceList(), deviceList()}; }

    std::mt19937 random_;
};

TEST(AnswerSizes, EstimateIsNeverBelowThePackedAnswer)
{
    int compared = 0;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        RandomPlatform random(seed);
        kelvara::Platform platform = random.make();
        kelvara::AnswerSizes sizes(platform);
        for (int i = 0; i < 20; ++i) {
            kelvara::AgentRequest request = random.request(platform);
            kelvara::AgentReply reply = kelvara::answerRequest(platform, request);
            if (reply.requestError != 0 || reply.result != 0)
                continue;
            ASSERT_GE(sizes.estimate(request), reply.packed.size())
                << "seed " << seed << ", request " << i << " of " << request.domain << " ("
                << request.boards.size() << " boards)";
            ++compared;
        }
    }
    // The seeds must have reached answers at all, or the loop above proved nothing.
    EXPECT_GT(compared, 1000);
}

TEST(AnswerSizes, EstimateCoversTheBuiltInPlatformAndTheLongestNames)
{
    kelvara::Platform platform = kelvara::makeBuiltinPlatform();
    kelvara::AnswerSizes sizes(platform);
    int compared = 0;
    for (const kelvara::DomainRecord &record : *platform.domains) {
        for (std::size_t nameLength : {std::size_t(3), std::size_t(4), std::size_t(255)}) {
            kelvara::AgentRequest request{record.name, {}, 0};
            // Every board of the domain, twice, each name as long as asked.
            for (int pass = 0; pass < 2; ++pass)
                for (int32_t board : record.boards) {
                    std::string name = "SB" + std::to_string(board);
                    name.resize(std::max(nameLength, name.size()), 'x');
                    request.boards.push_back(name);
                }
            kelvara::AgentReply reply = kelvara::answerRequest(platform, request);
            if (reply.requestError != 0 || reply.result != 0)
                continue;
            EXPECT_GE(sizes.estimate(request), reply.packed.size()) << record.name;
            ++compared;
        }
        kelvara::AgentRequest none{record.name, {}, 0};
        kelvara::AgentReply reply = kelvara::answerRequest(platform, none);
        if (reply.requestError == 0 && reply.result == 0) {
            EXPECT_GE(sizes.estimate(none), reply.packed.size()) << record.name;
        }
    }
    EXPECT_GT(compared, 0);
}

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

// An answer that no reply frame could carry is refused without being built, in-process as by the
// daemon; one below the bound is answered.
TEST(AnswerSizes, AnswerPastTheReplyFrameIsRefusedUnbuilt)
{
    const kelvara::AgentRequest request{"d", {"SB0"}, 0};
    const int pastTheFrame = int(kelvara::frame::kMaxReplyBody / 44) + 1;
    const struct {
        int count;
        int32_t result;
    } cases[] = {{1000, 0}, {pastTheFrame, kelvara::kResultAnswerTooLarge}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        kelvara::AgentReply reply = kelvara::answerRequest(boardOf(c.count, "{}"), request);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.packed.empty(), c.result != 0);
    }
}

}  // namespace
