// What the platform file's loader takes of the heap, for files of 4 MiB of the smallest objects
// each place of the file holds: at most a small multiple of the file, whatever its shape; what
// is only parsed (an unknown key's value, a file refused early) takes next to nothing.
#include <gtest/gtest.h>

#include <string>

#include "heap_count.h"
#include "platform_file.h"

namespace {

constexpr std::size_t kFileBytes = std::size_t(4) << 20;

// head, then copies of item ('#' replaced by the copy's number) separated by commas up to about
// kFileBytes, then tail.
std::string fileOf(const std::string &head, const std::string &item, const std::string &tail)
{
    std::string text = head;
    for (std::size_t i = 0; text.size() + item.size() + tail.size() + 8 < kFileBytes; ++i) {
        std::string copy = item;
        std::size_t mark = copy.find('#');
        if (mark != std::string::npos)
            copy.replace(mark, 1, std::to_string(i));
        text += (i == 0 ? "" : ",") + copy;
    }
    return text + tail;
}

TEST(PlatformLoadMemory, ASmallMultipleOfTheFile)
{
    const struct {
        const char *shape;
        const char *head, *item, *tail;
        bool accepted;
        double atMost;  // times the file's size
    } cases[] = {
        {"empty devices", R"({"boards": {"0": {"cpus": [)", "{}", "]}}}", true, 8},
        {"empty clients", R"({"boards": {"0": {"ios": [{"clients": [)", "{}", "]}]}}}", true, 8},
        {"empty usage lists", R"({"boards": {"0": {"ios": [{"clients": [)", R"({"usage": {}})", "]}]}}}",
         true, 8},
        {"memory units with a property", R"({"boards": {"1": {"mems": [)",
         R"({"conf": {"ri.mem_targ": "d#"}})", "]}}}", true, 8},
        {"domain records", R"({"domains": [)", R"({"name": "d#", "boards": [1]})", "]}", true, 8},
        {"empty APs of a scripted answer", R"({"agents": {"a": {"answer": [)", "{}", "]}}}", true, 8},
        {"generations", R"({"generations": {)", R"("d#": 1)", "}}", true, 8},
        {"agents that set nothing", R"({"agents": {)", R"("d#": {})", "}}", true, 16},
        {"an unknown key's objects", R"({"bogus": [)", "{}", "]}", false, 2},
        {"an unknown key's arrays", R"({"bogus": [)", "[[]]", "]}", false, 2},
        {"devices after a fault", R"({"boards": {"0": {"cpus": [{"bogus": 1},)", "{}", "]}}}", false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        const std::string text = fileOf(c.head, c.item, c.tail);
        std::string reason;
        kelvara::testing::resetHeapPeak();
        const std::size_t before = kelvara::testing::heapInUse();
        {
            std::optional<kelvara::Platform> platform = kelvara::parsePlatform(text, reason);
            EXPECT_EQ(platform.has_value(), c.accepted) << reason;
        }
        const double peak = double(kelvara::testing::heapPeak() - before);
        EXPECT_LE(peak, c.atMost * double(text.size()))
            << "peak " << peak / double(text.size()) << " times the file's " << text.size() << " bytes";
    }
}

}  // namespace
