// The agent client and the in-process agent: result codes and faults, the request log, reading
// the caller's request within its bounds, and which board each requested name stands for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "agent_client.h"
#include "platform_file.h"
#include "resource_info.h"
#include "temp_files.h"

namespace {

class AgentClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string path = std::string(KELVARA_TEST_DATA_DIR) + "/platform/answers.json";
        setenv("KELVARA_PLATFORM", path.c_str(), 1);
        kelvara::resetLoadedPlatform();
    }

    void TearDown() override
    {
        unsetenv("KELVARA_PLATFORM");
        unsetenv("KELVARA_REQUEST_LOG");
        kelvara::resetLoadedPlatform();
    }

    struct Call {
        int result;
        int requestError;
        uint32_t size;
        char *answer;
    };

    // Sends a request the way the program does: 16 board-name buffers of 5 bytes and a domain
    // entry that begins with the domain name.
    static Call send(const std::string &domain, const std::vector<std::string> &boards, int flags = 0)
    {
        char names[RI_REQ_MAX_BOARDS][RI_REQ_BOARD_NAME_SIZE] = {};
        char *pointers[RI_REQ_MAX_BOARDS];
        for (int i = 0; i < RI_REQ_MAX_BOARDS; ++i)
            pointers[i] = names[i];
        for (std::size_t i = 0; i < boards.size(); ++i)
            std::snprintf(names[i], sizeof names[i], "%s", boards[i].c_str());
        char entry[RI_REQ_DOMAIN_NAME_SIZE] = {};
        std::snprintf(entry, sizeof entry, "%s", domain.c_str());
        RiInitRequest request = {static_cast<int32_t>(boards.size()), pointers, flags, 0, entry};
        static char unset;
        Call call = {-99, 12345, 777, &unset};
        call.result = RHMApp_handleRiInitRequest(&request, &call.size, &call.answer, &call.requestError);
        return call;
    }

    static std::vector<std::string> apIds(const Call &call)
    {
        ri_hdl_t *handle = nullptr;
        EXPECT_EQ(ri_unpack(call.answer, call.size, &handle), 0);
        std::vector<std::string> ids;
        for (ri_ap_t *ap = ri_ap_next(handle, nullptr); ap != nullptr; ap = ri_ap_next(handle, ap)) {
            char *id = nullptr;
            nvlist_t *conf = ri_ap_conf_props(ap);
            EXPECT_NE(conf, nullptr);
            ids.push_back(nvlist_lookup_string(conf, RI_AP_REQ_ID, &id) == 0 ? id : "(none)");
        }
        return ids;
    }

    std::string logFile()
    {
        std::string path = dir_.file("requests");
        setenv("KELVARA_REQUEST_LOG", path.c_str(), 1);
        return path;
    }

private:
    kelvara::testing::TempDir dir_;
};

TEST_F(AgentClientTest, InProcessAgentAnswersEveryRequestedBoard)
{
    Call call = send("dom1", {"SB4", "SB3"});
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.requestError, 0);
    EXPECT_EQ(apIds(call), (std::vector<std::string>{"SB4", "SB3"}));

    // An agent answers for the boards of its own domain only, a domain that the platform does
    // not list has none; a request with no boards names none that are not its own.
    const struct {
        const char *domain;
        std::vector<std::string> boards;
    } foreign[] = {
        {"nobody", {"SB3"}},
        {"dom1", {"SB3", "SB7"}},
        {"dom1", {"SB3", "S"}},
        {"garbled", {"SB3"}},
    };
    for (const auto &request : foreign) {
        call = send(request.domain, request.boards);
        EXPECT_EQ(call.result, 0) << request.domain;
        EXPECT_EQ(call.requestError, kelvara::kRequestErrorNotDomainBoard) << request.domain;
        EXPECT_EQ(call.answer, nullptr) << request.domain;
    }
    call = send("nobody", {});
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.requestError, 0);
    EXPECT_EQ(apIds(call), std::vector<std::string>{});
}

TEST_F(AgentClientTest, FaultsOfTheAgentSettings)
{
    struct Expected {
        const char *domain;
        int result;
        int requestError;
    } cases[] = {
        {"refuses", 0, 3},
        {"failing", 42, 0},
        {"both", 506, 3},
        {"remote", RHM_SOCKET_ERROR, 0},  // nothing listens at its address
    };
    for (const Expected &expected : cases) {
        SCOPED_TRACE(expected.domain);
        Call call = send(expected.domain, {"SB5"});
        EXPECT_EQ(call.result, expected.result);
        EXPECT_EQ(call.requestError, expected.requestError);
    }

    Call garbled = send("garbled", {"SB8"});
    ASSERT_EQ(garbled.result, 0);
    EXPECT_EQ(garbled.requestError, 0);
    ri_hdl_t *handle = nullptr;
    EXPECT_NE(ri_unpack(garbled.answer, garbled.size, &handle), 0);
}

TEST_F(AgentClientTest, ScriptedAnswerWhateverTheRequestNames)
{
    Call call = send("scripted", {"SB9", "SB09", "SB9"});
    ASSERT_EQ(call.result, 0);
    EXPECT_EQ(apIds(call), (std::vector<std::string>{"SB1", "(none)"}));
    ri_hdl_t *handle = nullptr;
    ASSERT_EQ(ri_unpack(call.answer, call.size, &handle), 0);
    ri_ap_t *second = ri_ap_next(handle, ri_ap_next(handle, nullptr));
    EXPECT_EQ(nvlist_next_nvpair(ri_ap_conf_props(second), nullptr), nullptr);
    EXPECT_NE(ri_io_next(second, nullptr), nullptr);
}

TEST_F(AgentClientTest, RequestLogHasOneLinePerRequestFailedOnesToo)
{
    std::string log = logFile();
    send("dom1", {"SB3", "SB03"}, RI_REQ_QUERY | RI_REQ_FORCE);
    send("dom1", {}, 0);
    send("remote", {"SB10"}, RI_REQ_VERBOSE);
    send("refuses", {"SB5"}, 1);
    // Names are escaped as rhm-agent logs them: a newline cannot start a line of its own.
    send("evil\nkelvara: forged\\ \xe2\x80\xae\xc3\xa9", {"SB\x1b"}, 0);
    EXPECT_EQ(kelvara::testing::readFile(log),
              "domain=dom1 boards=SB3,SB03 flags=5\n"
              "domain=dom1 boards= flags=0\n"
              "domain=remote boards=SB10 flags=2\n"
              "domain=refuses boards=SB5 flags=1\n"
              "domain=evil\\x0akelvara: forged\\x5c \\xe2\\x80\\xae\xc3\xa9 boards=SB\\x1b flags=0\n");
}

// kelvara and kelvara-export take a result the same way: a refusal first, then the results
// above the socket errors' range as communication errors.
TEST(ExchangeOutcome, RefusalThenCommunicationThenSocketErrors)
{
    const struct {
        int result;
        int requestError;
        RhmOutcome outcome;
    } cases[] = {
        {0, 0, RHM_OUTCOME_ANSWER},
        {0, 3, RHM_OUTCOME_REFUSED},
        {RHM_COMM_TIMEOUT, 3, RHM_OUTCOME_REFUSED},
        {RHM_SOCKET_ERROR, 0, RHM_OUTCOME_SOCKET_ERROR},
        {42, 0, RHM_OUTCOME_SOCKET_ERROR},
        {506, 0, RHM_OUTCOME_SOCKET_ERROR},
        {RHM_COMM_MALFORMED, 0, RHM_OUTCOME_COMM_ERROR},
        {RHM_COMM_TIMEOUT, 0, RHM_OUTCOME_COMM_ERROR},
        {509, 0, RHM_OUTCOME_COMM_ERROR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RHMApp_outcomeOf(c.result, c.requestError), c.outcome)
            << c.result << " " << c.requestError;
}

// A request log that is a FIFO is refused without waiting on it: one with no reader (whose open
// would block) and one with a reader (whose writes would block once it stops reading). The
// request is still served, and the refusal is said once per name. A character device such as
// /dev/null is a log that takes every line at once, and is kept without a word.
TEST_F(AgentClientTest, RequestLogThatIsNotARegularFileIsRefusedWithoutWaiting)
{
    std::string fifo = logFile();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    alarm(10);  // a hang ends the test program instead of stalling the suite
    for (bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "FIFO with a reader" : "FIFO without a reader");
        int reader = withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(send("dom1", {"SB3"}).result, 0);
        EXPECT_EQ(send("dom1", {"SB4"}).result, 0);
        std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, withReader ? "" : "kelvara: request log " + fifo + ": not a regular file\n");
        if (withReader) {
            char byte;
            EXPECT_EQ(read(reader, &byte, 1), 0) << "a line went into the FIFO";
            close(reader);
        }
    }
    setenv("KELVARA_REQUEST_LOG", "/dev/null", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(send("dom1", {"SB3"}).result, 0);
    EXPECT_EQ(send("dom1", {"SB4"}).result, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    alarm(0);
}

TEST_F(AgentClientTest, MalformedRequestIsASocketErrorNotACrash)
{
    char name[RI_REQ_BOARD_NAME_SIZE] = "SB3";
    char *names[RI_REQ_MAX_BOARDS] = {name};
    char *missing[RI_REQ_MAX_BOARDS] = {nullptr};
    const char entry[] = "dom1";
    const RiInitRequest requests[] = {
        {-1, names, 0, 0, entry},
        {17, names, 0, 0, entry},
        {1, nullptr, 0, 0, entry},
        {1, missing, 0, 0, entry},
        {1, names, 0, 0, nullptr},
    };
    std::string log = logFile();
    for (RiInitRequest request : requests) {
        uint32_t size = 7;
        char *answer = name;
        int requestError = 12345;
        EXPECT_EQ(RHMApp_handleRiInitRequest(&request, &size, &answer, &requestError), RHM_SOCKET_ERROR)
            << "boardCount " << request.boardCount;
        EXPECT_EQ(requestError, 0);
    }
    uint32_t size;
    char *answer;
    int requestError = 12345;
    EXPECT_EQ(RHMApp_handleRiInitRequest(nullptr, &size, &answer, &requestError), RHM_SOCKET_ERROR);
    EXPECT_EQ(requestError, 0);
    RiInitRequest good = {1, names, 0, 0, entry};
    EXPECT_EQ(RHMApp_handleRiInitRequest(&good, nullptr, &answer, &requestError), RHM_SOCKET_ERROR);
    EXPECT_EQ(RHMApp_handleRiInitRequest(&good, &size, nullptr, &requestError), RHM_SOCKET_ERROR);
    EXPECT_EQ(RHMApp_handleRiInitRequest(&good, &size, &answer, nullptr), RHM_SOCKET_ERROR);
    EXPECT_EQ(kelvara::testing::readFile(log), "") << "no request was sent";
}

TEST_F(AgentClientTest, NamesWithoutTheirNulAreReadWithinTheirBuffers)
{
    // Heap blocks of exactly the declared sizes, so that a read past them is caught.
    std::vector<char *> names(RI_REQ_MAX_BOARDS);
    for (char *&name : names) {
        name = static_cast<char *>(std::malloc(RI_REQ_BOARD_NAME_SIZE));
        std::memcpy(name, "SB123", RI_REQ_BOARD_NAME_SIZE);
    }
    char *entry = static_cast<char *>(std::malloc(RI_REQ_DOMAIN_NAME_SIZE));
    std::memset(entry, 'd', RI_REQ_DOMAIN_NAME_SIZE);
    std::string log = logFile();
    RiInitRequest request = {RI_REQ_MAX_BOARDS, names.data(), 0, 0, entry};
    uint32_t size;
    char *answer;
    int requestError;
    EXPECT_EQ(RHMApp_handleRiInitRequest(&request, &size, &answer, &requestError), 0);
    std::string boards = "SB123";
    for (int i = 1; i < RI_REQ_MAX_BOARDS; ++i)
        boards += ",SB123";
    EXPECT_EQ(kelvara::testing::readFile(log), "domain=" + std::string(RI_REQ_DOMAIN_NAME_SIZE, 'd') + " boards=" +
                                   boards + " flags=0\n");
    for (char *name : names)
        std::free(name);
    std::free(entry);
}

class AgentAnswerTest : public AgentClientTest {
protected:
    static int cpusOfAp(const std::string &name)
    {
        const kelvara::Platform *platform = kelvara::loadedPlatform();
        EXPECT_NE(platform, nullptr);
        kelvara::AgentRequest request;
        request.domain = "dom1";
        request.boards = {name};
        kelvara::AgentReply reply = kelvara::answerRequest(*platform, request);
        if (reply.requestError != 0)
            return -1;
        ri_hdl_t *handle = nullptr;
        EXPECT_EQ(ri_unpack(reply.packed.data(), reply.packed.size(), &handle), 0);
        ri_ap_t *ap = ri_ap_next(handle, nullptr);
        int count = 0;
        for (ri_dev_t *cpu = ri_cpu_next(ap, nullptr); cpu != nullptr; cpu = ri_cpu_next(ap, cpu))
            ++count;
        return count;
    }
};

TEST_F(AgentAnswerTest, BoardIsTheNumberAfterTheFirstTwoCharacters)
{
    // answers.json: board 3 has two CPUs, board 0 one, board 4 none; dom1's two records hold
    // boards 3, 4, 0 and 9. A name that stands for no board of dom1 is refused (-1).
    struct Case {
        const char *name;
        int cpus;
    } cases[] = {
        {"SB3", 2},  {"SB03", 2}, {"XY3", 2},   {"SB3x", 2},  {"SB", 1},
        {"SB0", 1},  {"SB4", 0},  {"SB9", 0},   {"S", -1},    {"", -1},
        {"SB99", -1}, {"SB-3", -1}, {"SB5", -1}, {"SB99999999999", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cpusOfAp(c.name), c.cpus) << '"' << c.name << '"';
}

TEST_F(AgentAnswerTest, FlagsDoNotChangeTheAnswer)
{
    const kelvara::Platform *platform = kelvara::loadedPlatform();
    ASSERT_NE(platform, nullptr);
    kelvara::AgentRequest request;
    request.domain = "dom1";
    request.boards = {"SB3", "SB4"};
    std::vector<char> plain = kelvara::answerRequest(*platform, request).packed;
    for (int32_t flags : {RI_REQ_QUERY, RI_REQ_VERBOSE, RI_REQ_QUERY | RI_REQ_FORCE, -1}) {
        request.flags = flags;
        EXPECT_EQ(kelvara::answerRequest(*platform, request).packed, plain) << flags;
    }
}

}  // namespace
