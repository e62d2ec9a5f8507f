// The report's own state: the query-state words, the collated lists and what their appends keep,
// the board walks' position and checks, and the guards that stop the run on a missing argument
// or exhausted memory.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "answer.h"
#include "kelvara.h"

namespace {

std::vector<std::string> listTexts(const PrintDataNode *head)
{
    std::vector<std::string> texts;
    for (const PrintDataNode *node = head; node->text != nullptr; node = node->next)
        texts.emplace_back(node->text);
    return texts;
}

const PrintDataNode *finalNode(const PrintDataNode *head)
{
    while (head->next != nullptr)
        head = head->next;
    return head;
}

TEST(ReportQueryState, WordForEachState)
{
    struct Case {
        int state;
        const char *word;
    } cases[] = {
        {0, "ok"}, {1, "fail"}, {-1, "-"}, {2, "-"}, {INT_MIN, "-"}, {INT_MAX, "-"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(getQstate(c.state), c.word) << "state " << c.state;
}

// A list of one's own, so that the invariants can be checked node by node.
class ReportList : public testing::Test {
protected:
    PrintDataNode head{nullptr, nullptr};
    PrintDataNode *tail = &head;
};

TEST_F(ReportList, EmptyListIsOneEmptyNode)
{
    EXPECT_EQ(head.text, nullptr);
    EXPECT_EQ(head.next, nullptr);
    testing::internal::CaptureStdout();
    printData(&head);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ReportList, AppendsKeepOrderAndEndInOneEmptyNode)
{
    const char *lines[] = {"first\n", "second\n", "third\n"};
    for (const char *line : lines) {
        saveResourceInfoData(line, &tail);
        EXPECT_EQ(tail, finalNode(&head)) << "the tail designates the final node";
        EXPECT_EQ(tail->text, nullptr);
        EXPECT_EQ(tail->next, nullptr);
    }
    EXPECT_STREQ(head.text, "first\n") << "the first line goes into the head node itself";

    size_t nodes = 0;
    for (const PrintDataNode *node = &head; node != nullptr; node = node->next)
        nodes++;
    EXPECT_EQ(nodes, 4u);
    EXPECT_EQ(listTexts(&head), (std::vector<std::string>{"first\n", "second\n", "third\n"}));

    testing::internal::CaptureStdout();
    printData(&head);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nsecond\nthird\n");
}

TEST_F(ReportList, LineIsCopiedToExactlyItsSize)
{
    char buffer[64] = "caller's line\n";
    saveResourceInfoData(buffer, &tail);
    strcpy(buffer, "overwritten\n");
    EXPECT_NE(head.text, buffer);
    EXPECT_STREQ(head.text, "caller's line\n");

    // A line far longer than any line buffer is kept whole.
    std::string longLine(5000, 'x');
    longLine += "\n";
    saveResourceInfoData(longLine.c_str(), &tail);
    EXPECT_EQ(listTexts(&head).back(), longLine);
}

TEST_F(ReportList, PrintingStopsAtTheFirstEmptyNode)
{
    // A node past the empty one is never reached, whatever it holds.
    char stray[] = "not printed\n";
    PrintDataNode beyond{stray, nullptr};
    char only[] = "printed\n";
    PrintDataNode empty{nullptr, &beyond};
    PrintDataNode first{only, &empty};
    testing::internal::CaptureStdout();
    printData(&first);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed\n");
}

// The collated lists are process-wide and never emptied, so these tests look only at what they
// themselves appended, at the end of each list.
struct CollatedList {
    const char *name;
    void (*append)(const char *);
    PrintDataNode *head;
};

const CollatedList kCollatedLists[] = {
    {"CPU", bufferCollateCpuText, &CpuPrintData},
    {"memory", bufferCollateMemText, &MemPrintData},
    {"I/O", bufferCollateIoText, &IoPrintData},
};

TEST(ReportCollatedLists, EachAppendGoesToItsOwnListWhateverTheCallerDoesWithItsBuffer)
{
    for (const CollatedList &list : kCollatedLists) {
        std::vector<std::vector<std::string>> before;
        for (const CollatedList &other : kCollatedLists)
            before.push_back(listTexts(other.head));

        char buffer[256];
        snprintf(buffer, sizeof(buffer), "%s line one\n", list.name);
        list.append(buffer);
        snprintf(buffer, sizeof(buffer), "%s line two\n", list.name);
        list.append(buffer);
        memset(buffer, 'z', sizeof(buffer) - 1);

        for (size_t i = 0; i < 3; i++) {
            std::vector<std::string> expected = before[i];
            if (kCollatedLists[i].head == list.head) {
                expected.push_back(std::string(list.name) + " line one\n");
                expected.push_back(std::string(list.name) + " line two\n");
            }
            EXPECT_EQ(listTexts(kCollatedLists[i].head), expected)
                << "after appending to the " << list.name << " list";
        }
    }
}

TEST(ReportCollatedLists, AppendNeverWalksFromTheHead)
{
    bufferCollateIoText("io before\n");
    bufferCollateIoText("io before, too\n");

    // Divert the head to a decoy: an append that walked from the head would land in it.
    PrintDataNode decoy{nullptr, nullptr};
    PrintDataNode *rest = IoPrintData.next;
    IoPrintData.next = &decoy;
    bufferCollateIoText("io after\n");
    IoPrintData.next = rest;

    EXPECT_EQ(decoy.text, nullptr);
    EXPECT_EQ(decoy.next, nullptr);
    std::vector<std::string> texts = listTexts(&IoPrintData);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"io before\n", "io before, too\n", "io after\n"}));
}

// Each guard names its function and stops the run with status 7.
TEST(ReportGuardsDeathTest, NullArgumentsStopTheRun)
{
    DomainBrdEntry entry{};
    strcpy(entry.domainName, "dom1");
    entry.boardCount = 1;
    strcpy(entry.boardNames[0], "SB0");
    // Never dereferenced: each guard runs before anything is read.
    ri_hdl_t *handle = reinterpret_cast<ri_hdl_t *>(&entry);
    ri_dev_t *dev = reinterpret_cast<ri_dev_t *>(&entry);
    PrintDataNode head{nullptr, nullptr};
    PrintDataNode *tail = &head;
    PrintDataNode *noTail = nullptr;

    EXPECT_EXIT(printData(nullptr), testing::ExitedWithCode(7),
                "^printData\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(saveResourceInfoData(nullptr, &tail), testing::ExitedWithCode(7),
                "^saveResourceInfoData\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(saveResourceInfoData("x\n", nullptr), testing::ExitedWithCode(7),
                "^saveResourceInfoData\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(saveResourceInfoData("x\n", &noTail), testing::ExitedWithCode(7),
                "^saveResourceInfoData\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(bufferCollateCpuText(nullptr), testing::ExitedWithCode(7),
                "^bufferCollateCpuText\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(bufferCollateMemText(nullptr), testing::ExitedWithCode(7),
                "^bufferCollateMemText\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(bufferCollateIoText(nullptr), testing::ExitedWithCode(7),
                "^bufferCollateIoText\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(extractCPUMemInfo(nullptr, handle, 1, 0), testing::ExitedWithCode(7),
                "^extractCPUMemInfo\\(\\): Null pointer encountered.\n$");
    EXPECT_EXIT(extractCPUMemInfo(&entry, nullptr, 1, 0), testing::ExitedWithCode(7),
                "^extractCPUMemInfo\\(\\): Null pointer encountered.\n$");

    struct DeviceCall {
        const char *domain;
        ri_dev_t *dev;
        const char *apReqId;
    } calls[] = {{nullptr, dev, "SB0"}, {"dom1", nullptr, "SB0"}, {"dom1", dev, nullptr}};
    for (const DeviceCall &c : calls) {
        EXPECT_EXIT(generateCPUText(c.domain, c.dev, c.apReqId, 0), testing::ExitedWithCode(7),
                    "^generateCPUText\\(\\): Null pointer encountered.\n$");
        EXPECT_EXIT(generateMemText(c.domain, c.dev, c.apReqId, 0), testing::ExitedWithCode(7),
                    "^generateMemText\\(\\): Null pointer encountered.\n$");
        EXPECT_EXIT(generateIOText(c.domain, c.dev, c.apReqId, 0), testing::ExitedWithCode(7),
                    "^generateIOText\\(\\): Null pointer encountered.\n$");
    }
}

TEST(ReportGuards, ExtractIOInfoPassesOverMissingArgumentsSilently)
{
    DomainBrdEntry entry{};
    ri_hdl_t *handle = reinterpret_cast<ri_hdl_t *>(&entry);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(extractIOInfo(nullptr, handle, 0), 0);
    EXPECT_EQ(extractIOInfo(&entry, nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

#if defined(__SANITIZE_ADDRESS__)
#define REPORT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REPORT_UNDER_ASAN 1
#endif
#endif

#ifndef REPORT_UNDER_ASAN
// Holds the process to the address space it already has, so that any large allocation fails.
void limitAddressSpace()
{
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1)
        _exit(99);
    fclose(statm);
    rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    struct rlimit limit = {size + (1u << 20), size + (1u << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(99);
}
#endif

// Not built under the sanitizers: the sanitizer's allocator aborts instead of returning null.
#ifndef REPORT_UNDER_ASAN
TEST(ReportGuardsDeathTest, ExhaustedMemoryStopsTheRun)
{
    // A line larger than what is left: its copy cannot be allocated.
    std::string line(64u << 20, 'x');
    line += "\n";
    PrintDataNode head{nullptr, nullptr};
    PrintDataNode *tail = &head;
    EXPECT_EXIT(
        {
            limitAddressSpace();
            saveResourceInfoData(line.c_str(), &tail);
        },
        testing::ExitedWithCode(7), "^Unable to allocate memory\n$");
    EXPECT_EXIT(
        {
            limitAddressSpace();
            bufferCollateCpuText(line.c_str());
        },
        testing::ExitedWithCode(7), "^Unable to allocate memory\n$");
}
#endif

// Answers as an agent packs them, unpacked by the resource-information library.
kelvara::Property stringProperty(const char *key, const char *value)
{
    kelvara::Property property;
    property.key = key;
    property.type = kelvara::Property::Type::String;
    property.stringValue = value;
    return property;
}

kelvara::Property int32Property(const char *key, int32_t value)
{
    kelvara::Property property;
    property.key = key;
    property.type = kelvara::Property::Type::Int32;
    property.int32Value = value;
    return property;
}

// Boards holding one CPU and one I/O device each, for the APs of the answers below.
const kelvara::Devices &boardDevices()
{
    static const kelvara::Devices devices = [] {
        kelvara::Devices d;
        d.cpus.push_back({kelvara::Properties{int32Property(RI_CPU_ID, 7)}, {}});
        d.ios.push_back({kelvara::Properties{stringProperty(RI_IO_DRV_INST, "bge0")}, {}});
        return d;
    }();
    return devices;
}

// An answer with one AP per request id; the handle lives until the process ends, as in a run.
ri_hdl_t *answerWithAps(const std::vector<const char *> &apReqIds)
{
    static std::deque<std::vector<char>> packedAnswers;
    std::vector<kelvara::AnswerAp> aps;
    for (const char *id : apReqIds)
        aps.push_back({kelvara::Properties{stringProperty(RI_AP_REQ_ID, id)}, &boardDevices()});
    packedAnswers.push_back(kelvara::packAnswer(aps));
    std::vector<char> &packed = packedAnswers.back();
    EXPECT_FALSE(packed.empty());
    ri_hdl_t *handle = nullptr;
    EXPECT_EQ(ri_unpack(packed.data(), packed.size(), &handle), 0);
    return handle;
}

DomainBrdEntry entryWithBoards(const std::vector<const char *> &boards)
{
    DomainBrdEntry entry{};
    strcpy(entry.domainName, "dom1");
    entry.boardCount = static_cast<int32_t>(boards.size());
    for (size_t i = 0; i < boards.size(); i++)
        strcpy(entry.boardNames[i], boards[i]);
    return entry;
}

// The report type is process-wide; each test sets its own and leaves the default behind.
class ReportWalk : public testing::Test {
protected:
    void TearDown() override { displayControl = DISPLAY_BY_DEVICE; }
};

std::vector<std::string> bannerLines(const std::string &output)
{
    std::vector<std::string> banners;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("\tBoard ", 0) == 0)
            banners.push_back(line);
    return banners;
}

// In the by-board report each board is a request of its own; the banner names the board the
// walk has reached in the domain's list, whatever the answers hold.
TEST_F(ReportWalk, ByBoardBannerNamesTheBoardTheWalkHasReached)
{
    struct Case {
        const char *what;
        std::vector<const char *> firstAnswer;
        int secondIsFirstRequest;
        std::vector<std::string> banners;
    } cases[] = {
        {"one AP per answer", {"SB1"}, 0, {"\tBoard SB1 - Domain dom1", "\tBoard SB4 - Domain dom1"}},
        {"first answer without an AP", {}, 0, {"\tBoard SB1 - Domain dom1"}},
        {"second request restarts the domain", {"SB1"}, 1,
         {"\tBoard SB1 - Domain dom1", "\tBoard SB1 - Domain dom1"}},
    };
    for (const Case &c : cases) {
        displayControl = DISPLAY_BY_BOARD;
        DomainBrdEntry entry = entryWithBoards({"SB1", "SB4"});
        ri_hdl_t *first = answerWithAps(c.firstAnswer);
        ri_hdl_t *second = answerWithAps({"SB4"});
        testing::internal::CaptureStdout();
        extractCPUMemInfo(&entry, first, 1, 0);
        extractCPUMemInfo(&entry, second, c.secondIsFirstRequest, 0);
        EXPECT_EQ(bannerLines(testing::internal::GetCapturedStdout()), c.banners) << c.what;
    }
}

// The retrieval never hands the I/O walk an answer that the CPU walk would refuse, so its own
// checks are only reachable here: they end the table, not the run.
TEST_F(ReportWalk, IoWalkEndsItsTableOnAnAnswerThatDoesNotFitTheBoards)
{
    struct Case {
        const char *what;
        std::vector<const char *> boards;
        const char *message;
    } cases[] = {
        {"more APs than boards", {"SB1"}, "More board data than domain boards.\n"},
        {"empty board-name slot", {"SB1", ""}, "Board name does not exist in board list.\n"},
    };
    for (const Case &c : cases) {
        DomainBrdEntry entry = entryWithBoards(c.boards);
        ri_hdl_t *handle = answerWithAps({"SB1", "SB4"});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(extractIOInfo(&entry, handle, 0), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        // The first AP's device is rendered; no closing empty line follows.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "IO Devices\n"
                  "----------\n"
                  "domain    board  device     resource               usage\n"
                  "dom1      SB1    bge0       \n")
            << c.what;
    }
}

// The usage texts as the by-device report prints them: one I/O device with one client per text.
std::vector<std::string> shownUsages(const std::vector<std::string> &usages)
{
    kelvara::Devices devices;
    kelvara::Device io;
    io.conf() = kelvara::Properties{stringProperty(RI_IO_DRV_INST, "bge0")};
    for (const std::string &usage : usages) {
        kelvara::Client client;
        client.usage = kelvara::Properties{stringProperty(RI_CLIENT_USAGE, usage.c_str())};
        io.clients().push_back(client);
    }
    devices.ios.push_back(io);
    std::vector<char> packed =
        kelvara::packAnswer({{kelvara::Properties{stringProperty(RI_AP_REQ_ID, "SB0")}, &devices}});
    ri_hdl_t *handle = nullptr;
    EXPECT_EQ(ri_unpack(packed.data(), packed.size(), &handle), 0);
    ri_dev_t *dev = handle != nullptr ? ri_io_next(ri_ap_next(handle, nullptr), nullptr) : nullptr;
    if (dev == nullptr)
        return {};

    testing::internal::CaptureStdout();
    EXPECT_EQ(generateIOText("dom1", dev, "SB0", 0), 0);
    std::istringstream lines(testing::internal::GetCapturedStdout());
    const std::string devicePart = "dom1      SB0    bge0       -                      ";
    std::vector<std::string> shown;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.compare(0, devicePart.size(), devicePart), 0) << line;
        shown.push_back(line.substr(std::min(devicePart.size(), line.size())));
    }
    return shown;
}

std::string shownUsage(const std::string &usage)
{
    std::vector<std::string> shown = shownUsages({usage});
    return shown.size() == 1 ? shown[0] : "(not one line)";
}

// The bytes a platform file cannot carry (it holds JSON, so well-formed UTF-8 only) reach the
// report through an answer packed here: each text is shown with every byte that is a control
// or not part of well-formed, printable UTF-8 as \xNN, and with the rest as it is.
TEST_F(ReportWalk, AnswerTextsShowEveryByteThatIsNotPrintableUtf8Escaped)
{
    struct Case {
        const char *what;
        const char *usage;
        const char *shown;
    } cases[] = {
        {"printable ASCII, backslash included", "mounted /u01 \\x41 ~", "mounted /u01 \\x41 ~"},
        {"printable UTF-8 of 2, 3 and 4 bytes, U+00A0 and U+10FFFF",
         "na\xc3\xafve \xe6\xbc\xa2 \xf0\x9f\x99\x82 \xc2\xa0 \xf4\x8f\xbf\xbf",
         "na\xc3\xafve \xe6\xbc\xa2 \xf0\x9f\x99\x82 \xc2\xa0 \xf4\x8f\xbf\xbf"},
        {"C0, tab, newline and DEL", "\x01\t\n\x1b]0;x\x07\x7f", "\\x01\\x09\\x0a\\x1b]0;x\\x07\\x7f"},
        {"C1 in UTF-8, both bytes", "a\xc2\x80\xc2\x9b\xc2\x9fz", "a\\xc2\\x80\\xc2\\x9b\\xc2\\x9fz"},
        {"a lone C1 byte and a lone continuation", "\x9b[2J\xbf", "\\x9b[2J\\xbf"},
        {"overlong forms", "\xc0\x80\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
         "\\xc0\\x80\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"a surrogate and a code point past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"bytes that never start a character", "\xf5\xfe\xff", "\\xf5\\xfe\\xff"},
        {"a sequence cut short, then printable", "\xe6\xbc-\xe6", "\\xe6\\xbc-\\xe6"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shownUsage(c.usage), c.shown) << c.what;
}

// Texts are first scanned eight bytes at a time: a byte that needs escaping is found wherever it
// stands in a word, and a text that ends inside a word is scanned to its end.
TEST_F(ReportWalk, EveryByteIsCheckedWhereverItStands)
{
    std::vector<std::string> usages, expected;
    for (int byte = 1; byte < 256; byte++) {
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        std::string shown = byte >= 0x20 && byte < 0x7f ? std::string(1, static_cast<char>(byte)) : escaped;
        for (size_t before = 0; before <= 16; before++) {
            for (size_t after : {0, 1, 7, 8, 9}) {
                std::string head(before, 'a'), tail(after, 'z');
                usages.push_back(head + static_cast<char>(byte) + tail);
                expected.push_back(head + shown + tail);
            }
        }
    }
    std::vector<std::string> shown = shownUsages(usages);
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < shown.size(); i++)
        EXPECT_EQ(shown[i], expected[i]) << "text " << i;
}

TEST(ReportWalkDeathTest, CpuWalkStopsTheRunOnAnEmptyBoardNameSlot)
{
    DomainBrdEntry entry = entryWithBoards({"SB1", ""});
    ri_hdl_t *handle = answerWithAps({"SB1", "SB4"});
    EXPECT_EXIT(
        {
            // The first AP's lines are printed before the check stops the run.
            if (freopen("/dev/null", "w", stdout) == nullptr)
                _exit(99);
            extractCPUMemInfo(&entry, handle, 1, 0);
        },
        testing::ExitedWithCode(6), "^Board name does not exist in board list.\n$");
}

}  // namespace
