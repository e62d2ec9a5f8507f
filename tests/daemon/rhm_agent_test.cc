// rhm-agent as a process, over a temporary Unix socket and over TCP on the loopback address: it
// answers as the in-process agent does, refuses what is malformed without harm to other
// clients, stops cleanly, and kelvara reports through it, also when an agent is missing,
// talks nonsense or falls silent.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "agent_addresses.h"
#include "child_process.h"
#include "daemon_process.h"
#include "fake_agent.h"
#include "frame_codec.h"
#include "platform_file.h"
#include "raw_frames.h"
#include "socket_address.h"
#include "socket_transport.h"
#include "temp_files.h"
#include "unique_fd.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Child;
using testing::environmentWith;
using testing::FakeAgent;
using testing::FakeAgentScript;
using testing::readFile;
using testing::requestFrame;
using testing::RunResult;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;
using namespace testing;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Two boards with a device of each kind, and one domain for each fault an agent can show.
const char kPlatform[] = R"json({
  "domains": [
    {"name": "dom1", "boards": [0, 1]},
    {"name": "refuses", "boards": [2]},
    {"name": "fails", "boards": [3]},
    {"name": "corrupt", "boards": [4]},
    {"name": "scripted", "boards": [5]}
  ],
  "boards": {
    "0": {
      "cpus": [{"conf": {"ri.cpu_id": 0, "ri.cpu_state": "online", "ri.cpu_speed": 1800, "ri.cpu_ecache": 8},
                "clients": [{"usage": {"ri.client_rsrc": "cpu0", "ri.client_usage": "pset 1 (batch)", "ri.query_state": 0}}]}],
      "mems": [{"conf": {"ri.mem_brd": 65536, "ri.mem_perm": 1024, "ri.mem_addr": "0x1c000000000", "ri.mem_domain": 196608},
                "clients": [{"usage": {"ri.client_rsrc": "kernel cage", "ri.client_usage": "permanent"}}]}],
      "ios": [{"conf": {"ri.io_drv_inst": "pci0"},
               "clients": [{"usage": {"ri.client_rsrc": "/dev/dsk/c0t0d0s0", "ri.client_usage": "mounted on /"}}]}]
    },
    "1": {
      "cpus": [{"conf": {"ri.cpu_id": 32, "ri.cpu_state": "offline", "ri.cpu_speed": 1800, "ri.cpu_ecache": 8}}],
      "mems": [], "ios": []
    }
  },
  "agents": {
    "refuses": {"request_error": 12},
    "fails": {"result": 600},
    "corrupt": {"corrupt_answer": true},
    "scripted": {"answer": [{"conf": {"ri.ap_req_id": "SB9"}}]}
  }
})json";

Platform parsedPlatform(const std::string &text)
{
    std::string reason;
    std::optional<Platform> platform = parsePlatform(text, reason);
    if (!platform)
        throw std::runtime_error("test platform refused: " + reason);
    return *platform;
}

// The test platform with every agent behind address, and agentChanges merged into its agents.
std::string addressedPlatform(const TempDir &dir, const std::string &address,
                              const std::string &agentChanges = "")
{
    std::string text;
    if (testing::addAgentAddresses(kPlatform, address, text, agentChanges) !=
        testing::Addressing::Done)
        throw std::runtime_error("cannot address the test platform");
    static int files = 0;
    std::string path = dir.file("addressed" + std::to_string(files++) + ".json");
    writeFile(path, text);
    return path;
}

// The requests of one daemon, as the log writes them: a connection number, for TCP the peer's
// address, then what was asked and what was answered.
std::string logTail(const AgentRequest &request, const AgentReply &reply)
{
    std::string boards;
    for (std::size_t i = 0; i < request.boards.size(); i++)
        boards += (i ? "," : "") + request.boards[i];
    return "domain=" + request.domain + " boards=" + boards +
           " flags=" + std::to_string(request.flags) + ": result=" + std::to_string(reply.result) +
           " requestError=" + std::to_string(reply.requestError) +
           " answer=" + std::to_string(reply.packed.size()) + " bytes\n";
}

struct Transport {
    const char *name;
    std::string (*listen)(const TempDir &);
};

void PrintTo(const Transport &transport, std::ostream *out)
{
    *out << transport.name;
}

const Transport kTransports[] = {
    {"unix", [](const TempDir &dir) { return "unix:" + dir.file("agent.sock"); }},
    {"tcp", [](const TempDir &) { return std::string("tcp:127.0.0.1:0"); }},
};

class DaemonTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override
    {
        platformPath_ = dir_.file("platform.json");
        writeFile(platformPath_, kPlatform);
    }

    std::unique_ptr<Daemon> startDaemon(const std::vector<std::string> &options = {})
    {
        auto daemon =
            std::make_unique<Daemon>(dir_, platformPath_, GetParam().listen(dir_), options);
        EXPECT_TRUE(daemon->started()) << daemon->log();
        return daemon;
    }

    TempDir dir_;
    std::string platformPath_;
};

TEST_P(DaemonTest, AnswersAsTheInProcessAgent)
{
    std::unique_ptr<Daemon> daemon = startDaemon();
    ASSERT_TRUE(daemon->started());
    if (std::string(GetParam().name) == "tcp") {
        EXPECT_EQ(daemon->address().find("tcp:127.0.0.1:"), 0u);
    }
    EXPECT_EQ(daemon->address().find(":0"), std::string::npos) << "port 0 is not a port to reach";

    Platform platform = parsedPlatform(kPlatform);
    const AgentRequest requests[] = {
        {"dom1", {"SB0", "SB1"}, 0},
        {"dom1", {}, 2},
        {"dom1", {"SB1", "SB0", "SB1"}, 7},
        {"refuses", {"SB2"}, 0},
        {"fails", {"SB3"}, 1},
        {"corrupt", {"SB4"}, 0},
        {"scripted", {"SB5"}, 0},
        {"nobody", {"SB0"}, 0},
        {"dom1", {"", "S", "SB", "SB99999999999999999999"}, 0},
        {std::string(255, 'd'), std::vector<std::string>(16, "SB15"), INT32_MIN},
    };
    for (const AgentRequest &request : requests) {
        AgentReply expected = answerRequest(platform, request);
        AgentReply reply;
        ASSERT_EQ(exchangeOverSocket(daemon->address(), 10000, request, reply), 0)
            << request.domain;
        EXPECT_EQ(reply.result, expected.result) << request.domain;
        EXPECT_EQ(reply.requestError, expected.requestError) << request.domain;
        EXPECT_EQ(reply.packed, expected.packed) << request.domain;
        EXPECT_TRUE(daemon->waitForLog(" " + logTail(request, expected))) << daemon->log();
    }
    EXPECT_EQ(countOf(daemon->log(), " domain="), std::size(requests)) << "one line per request";

    // Names come from the client: they cannot start a line of their own in the log.
    AgentRequest forged{"evil\nrhm-agent: forged", {"SB0\r"}, 0};
    AgentReply reply;
    ASSERT_EQ(exchangeOverSocket(daemon->address(), 10000, forged, reply), 0);
    EXPECT_TRUE(daemon->waitForLog("domain=evil\\x0arhm-agent: forged boards=SB0\\x0d flags=0"))
        << daemon->log();
    EXPECT_EQ(daemon->log().find("\nrhm-agent: forged"), std::string::npos);
}

TEST_P(DaemonTest, RefusesMalformedRequestsAndServesOn)
{
    // Every refusal logged: the test reads each one's line.
    std::unique_ptr<Daemon> daemon = startDaemon({"--refusal-lines", "100000"});
    ASSERT_TRUE(daemon->started());

    struct Case {
        std::string what;
        Bytes bytes;
        std::string reason;
    };
    Bytes good = requestFrame({"dom1", {"SB0"}, 0});
    Bytes goodBody(good.begin() + frame::kHeaderSize, good.end());
    std::vector<Case> cases = {
        {"text", Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}, "wrong frame magic"},
        {"version 2",
         testing::concat(testing::frameHeader(2, 1, static_cast<uint32_t>(goodBody.size())),
                         goodBody),
         "unsupported frame version"},
        {"a reply frame",
         testing::concat(testing::frameHeader(1, 2, static_cast<uint32_t>(goodBody.size())),
                         goodBody),
         "wrong frame kind"},
        {"empty body", testing::frameHeader(1, 1, 0), "impossible frame length"},
        // Refused on the header alone: the daemon does not wait for 64 KiB and one byte.
        {"one byte over the limit", testing::frameHeader(1, 1, frame::kMaxRequestBody + 1),
         "impossible frame length"},
        {"4 GiB", testing::frameHeader(1, 1, 0xffffffffu), "impossible frame length"},
    };
    for (const testing::MalformedBody &body : testing::malformedRequestBodies())
        cases.push_back(
            {body.what,
             testing::concat(testing::frameHeader(1, 1, static_cast<uint32_t>(body.body.size())),
                             body.body),
             body.reason});

    std::size_t refusals = 0;
    for (const Case &c : cases) {
        UniqueFd connection = connectRaw(daemon->address());
        sendRaw(connection.get(), c.bytes);
        std::optional<Bytes> received = readUntilClosed(connection.get(), 5s);
        ASSERT_TRUE(received.has_value()) << c.what << ": the daemon kept the connection open";
        EXPECT_TRUE(received->empty()) << c.what << ": the daemon answered";
        refusals++;
        ASSERT_TRUE(daemon->waitForLog("refused: ", refusals)) << c.what;
        std::string log = daemon->log();
        std::size_t line = log.rfind("refused: ");
        std::string last = log.substr(line, log.find('\n', line) - line);
        EXPECT_NE(last.find(c.reason), std::string::npos) << c.what << ": " << last;
    }

    AgentReply reply;
    EXPECT_EQ(exchangeOverSocket(daemon->address(), 10000, {"dom1", {"SB0"}, 0}, reply), 0);
    EXPECT_FALSE(reply.packed.empty());
    // The daemon logs a request once its reply is out, so the client may be first.
    EXPECT_TRUE(daemon->waitForLog(" domain="));
    EXPECT_EQ(countOf(daemon->log(), " domain="), 1u) << "refusals are no requests";
    EXPECT_FALSE(daemon->process().wait(0ms).has_value()) << "the daemon died";
}

TEST_P(DaemonTest, SlowSilentAndAbandonedClientsHoldUpNobody)
{
    const int ioTimeoutMs = 1500;
    // Over TCP a client gone before the daemon takes it has no user that can be told; with
    // --allow-remote it is taken all the same, and its line tells what it sent.
    std::vector<std::string> options{"--io-timeout", std::to_string(ioTimeoutMs),
                                     "--refusal-lines", "100000"};
    if (std::string(GetParam().name) == "tcp")
        options.push_back("--allow-remote");
    std::unique_ptr<Daemon> daemon = startDaemon(options);
    ASSERT_TRUE(daemon->started());

    Bytes good = requestFrame({"dom1", {"SB0"}, 0});
    Clock::time_point opened = Clock::now();
    UniqueFd silent = connectRaw(daemon->address());
    UniqueFd halfHeader = connectRaw(daemon->address());
    sendRaw(halfHeader.get(), Bytes(good.begin(), good.begin() + 5));
    UniqueFd halfBody = connectRaw(daemon->address());
    sendRaw(halfBody.get(), Bytes(good.begin(), good.end() - 3));
    {
        UniqueFd abandoned = connectRaw(daemon->address());
        sendRaw(abandoned.get(), Bytes(good.begin(), good.begin() + 7));
        UniqueFd empty = connectRaw(daemon->address());
        // Gone before the reply: writing it fails, and must not end the daemon (SIGPIPE).
        UniqueFd hitAndRun = connectRaw(daemon->address());
        sendRaw(hitAndRun.get(), good);
    }

    // Served at once while the others wait.
    for (int i = 0; i < 10; i++) {
        AgentReply reply;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(exchangeOverSocket(daemon->address(), 10000, {"dom1", {"SB1"}, 0}, reply), 0);
        EXPECT_LT(Clock::now() - start, 1s) << "request " << i << " waited";
    }

    // The stalled connections end after the daemon's deadline, not before and not never.
    for (int fd : {silent.get(), halfHeader.get(), halfBody.get()}) {
        std::optional<Bytes> received = readUntilClosed(fd, Milliseconds(ioTimeoutMs) + 10s);
        ASSERT_TRUE(received.has_value()) << "a silent client was never dropped";
        EXPECT_TRUE(received->empty());
    }
    EXPECT_GE(Clock::now() - opened, Milliseconds(ioTimeoutMs - 100));
    EXPECT_TRUE(daemon->waitForLog("no complete request within 1500 ms", 2));
    EXPECT_TRUE(daemon->waitForLog("no request began within 1500 ms", 1));
    std::string log = daemon->log();
    EXPECT_EQ(countOf(log, "no complete request within 1500 ms"), 2u) << log;
    EXPECT_EQ(countOf(log, "no request began within 1500 ms"), 1u) << log;
    EXPECT_EQ(countOf(log, "closed the connection after 7 of 12 header bytes"), 1u) << log;
    EXPECT_EQ(countOf(log, "closed the connection without a request"), 1u) << log;
    if (std::string(GetParam().name) == "unix") {
        EXPECT_EQ(countOf(log, "reply not delivered: Broken pipe"), 1u) << log;
    }

    AgentReply reply;
    EXPECT_EQ(exchangeOverSocket(daemon->address(), 10000, {"dom1", {"SB0"}, 0}, reply), 0);
}

// At its bound of 256 connections the daemon takes no more until one ends; the next client
// waits in the listen queue, within its own deadline, and is served then. (One peer may hold
// them all here; by default it could not.)
TEST_P(DaemonTest, ConnectionsBeyondTheBoundWaitTheirTurn)
{
    std::unique_ptr<Daemon> daemon = startDaemon(
        {"--io-timeout", "1000", "--max-per-peer", "256", "--refusal-lines", "100000"});
    ASSERT_TRUE(daemon->started());
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 256; i++)
        silent.push_back(connectRaw(daemon->address()));
    // Every one of them taken, so that the bound is what holds up the next.
    AgentReply reply;
    ASSERT_EQ(exchangeOverSocket(daemon->address(), 200, {"dom1", {"SB0"}, 0}, reply), 508);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(exchangeOverSocket(daemon->address(), 15000, {"dom1", {"SB0"}, 0}, reply), 0);
    EXPECT_FALSE(reply.packed.empty());
    EXPECT_GE(Clock::now() - start, 300ms) << "served past the bound";
    EXPECT_TRUE(daemon->waitForLog("no request began within 1000 ms", 256));
}

TEST_P(DaemonTest, StopsCleanlyOnSigintAndSigterm)
{
    for (int signal : {SIGINT, SIGTERM}) {
        std::unique_ptr<Daemon> daemon = startDaemon();
        ASSERT_TRUE(daemon->started());
        // A client in the middle of its request does not hold up the stop.
        UniqueFd pending = connectRaw(daemon->address());
        sendRaw(pending.get(), Bytes{'R', 'H'});
        // Time for the daemon to read the two bytes, so that the request is begun at the stop.
        std::this_thread::sleep_for(200ms);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(daemon->stop(signal), 0) << daemon->log();
        EXPECT_LT(Clock::now() - start, 4s) << "the stop waited for a request that never came whole";
        std::string log = daemon->log();
        EXPECT_NE(log.find("dropped before its request was complete: the daemon is stopping"),
                  std::string::npos)
            << log;
        const char *name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(log.find(std::string("rhm-agent: stopping on ") + name + "\n"), std::string::npos)
            << log;
        EXPECT_TRUE(readUntilClosed(pending.get(), 5s).has_value());
        if (std::string(GetParam().name) == "unix") {
            struct stat st {};
            EXPECT_NE(lstat(dir_.file("agent.sock").c_str(), &st), 0) << "socket file left behind";
        }
    }
}

// 50 kelvara runs at once against one daemon, a mix of reports and of agents' faults: each
// prints what the same run prints with its agents in-process.
TEST_P(DaemonTest, FiftyKelvaraRunsAtOnce)
{
    std::unique_ptr<Daemon> daemon = startDaemon();
    ASSERT_TRUE(daemon->started());
    std::string addressed = addressedPlatform(dir_, daemon->address());

    const std::vector<std::vector<std::string>> commands = {
        {"-d", "dom1"},
        {"sb0", "sb1"},
        {"-p", "byboard", "-d", "dom1"},
        {"-p", "query", "sb0"},
        {"-v", "sb1"},
        {"sb2"},
        {"sb3"},
        {"sb4"},
        {"sb5"},
        {"sb0", "sb5"},
    };
    std::vector<RunResult> expected;
    for (const auto &command : commands) {
        expected.push_back(
            runProgram(dir_, kelvaraCommand(command), kelvaraEnvironment(platformPath_)));
        ASSERT_NE(expected.back().status, -1);
    }

    const int runs = 50;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < runs; i++) {
        std::string stem = dir_.file("concurrent" + std::to_string(i));
        children.push_back(std::make_unique<Child>(
            kelvaraCommand(commands[i % commands.size()]),
            kelvaraEnvironment(addressed, stem + ".requests"), stem + ".out", stem + ".err"));
    }
    std::size_t requests = 0;
    for (int i = 0; i < runs; i++) {
        std::string stem = dir_.file("concurrent" + std::to_string(i));
        const RunResult &want = expected[i % commands.size()];
        EXPECT_EQ(children[i]->wait(60s), std::optional<int>(want.status)) << "run " << i;
        EXPECT_EQ(readFile(stem + ".out"), want.out) << "run " << i;
        EXPECT_EQ(readFile(stem + ".err"), want.err) << "run " << i;
        requests += countOf(readFile(stem + ".requests"), "\n");
    }
    EXPECT_GE(requests, static_cast<std::size_t>(runs));
    EXPECT_TRUE(daemon->waitForLog(" domain=", requests)) << "the daemon served fewer requests";
    EXPECT_EQ(countOf(daemon->log(), " domain="), requests);
}

// What kelvara says when the agent behind an address is missing, talks nonsense, falls silent
// or goes away mid-reply.
TEST_P(DaemonTest, KelvaraFacingBrokenAgents)
{
    const bool unix = std::string(GetParam().name) == "unix";
    Bytes good = testing::replyFrame(0, 0, "packed answer");
    struct Case {
        const char *what;
        std::optional<FakeAgentScript> agent;  // nothing: no agent listens at the address
        int timeoutMs;
        const char *message;
    };
    const Case cases[] = {
        {"agent not running", std::nullopt, 30000, "libqtp socket error.\n"},
        {"agent answering garbage",
         FakeAgentScript{true, Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '\n'}, true}, 30000,
         "RHM communication error.\n"},
        {"agent answering a frame of garbage",
         FakeAgentScript{true, testing::concat(testing::frameHeader(1, 2, 16), Bytes(16, 0xee)),
                         true},
         30000, "RHM communication error.\n"},
        {"agent that never answers", FakeAgentScript{true, {}, false}, 1000,
         "RHM communication error.\n"},
        {"agent going away mid-reply",
         FakeAgentScript{true, Bytes(good.begin(), good.end() - 4), true}, 30000,
         "libqtp socket error.\n"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<FakeAgent> agent;
        std::string address;
        if (c.agent) {
            agent = std::make_unique<FakeAgent>(GetParam().listen(dir_), *c.agent);
            address = agent->address();
        } else if (unix) {
            address = "unix:" + dir_.file("nobody.sock");
        } else {
            // A port that was free a moment ago.
            address = FakeAgent(GetParam().listen(dir_), {}).address();
        }
        std::string platform = addressedPlatform(
            dir_, address, R"({"dom1": {"timeout_ms": )" + std::to_string(c.timeoutMs) + "}}");
        RunResult run = runProgram(dir_, kelvaraCommand({"sb0"}), kelvaraEnvironment(platform));
        EXPECT_EQ(run.status, 5) << c.what << "\n" << run.err;
        EXPECT_EQ(run.err, c.message) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        // The deadline holds: never much past timeout_ms, however the agent behaves.
        EXPECT_LT(run.took, Milliseconds(c.timeoutMs == 30000 ? 10000 : c.timeoutMs + 3000))
            << c.what;
        if (c.timeoutMs < 30000) {
            EXPECT_GE(run.took, Milliseconds(c.timeoutMs)) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, DaemonTest, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport> &param) {
                             return param.param.name;
                         });

// A client that sends its request and never reads the reply: the daemon, blocked on a full
// socket, drops it after its deadline and meanwhile serves others. The reply must outgrow the
// socket buffers, which are small and fixed for a Unix socket.
TEST(DaemonUnixSocket, ClientThatTakesNoReplyIsDropped)
{
    TempDir dir;
    std::string platformPath = dir.file("big.json");
    writeFile(platformPath,
              R"({"domains": [{"name": "big", "boards": [6]}, {"name": "dom1", "boards": [0]}],
                  "boards": {"6": {"cpus": [{"conf": {"ri.cpu_id": 1, "ri.cpu_state": ")" +
                  std::string(4 << 20, 'x') + R"("}}], "mems": [], "ios": []}}})");
    Daemon daemon(dir, platformPath, "unix:" + dir.file("agent.sock"), {"--io-timeout", "1000"});
    ASSERT_TRUE(daemon.started()) << daemon.log();

    UniqueFd greedy = connectRaw(daemon.address());
    sendRaw(greedy.get(), requestFrame({"big", {"SB6"}, 0}));
    ASSERT_TRUE(daemon.waitForLog("took no reply within 1000 ms", 1, 15s)) << daemon.log();
    AgentReply reply;
    EXPECT_EQ(exchangeOverSocket(daemon.address(), 10000, {"dom1", {"SB0"}, 0}, reply), 0);
    std::optional<Bytes> received = readUntilClosed(greedy.get(), 10s);
    ASSERT_TRUE(received.has_value());
    EXPECT_LT(received->size(), std::size_t{4} << 20) << "the whole reply arrived after all";
}

TEST(DaemonUnixSocket, OwnerOnlyEvenUnderAPermissiveUmask)
{
    TempDir dir;
    std::string platform = dir.file("platform.json");
    writeFile(platform, kPlatform);
    mode_t old = umask(0);
    Daemon daemon(dir, platform, "unix:" + dir.file("agent.sock"));
    umask(old);
    ASSERT_TRUE(daemon.started()) << daemon.log();
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("agent.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DaemonUnixSocket, StaleSocketReplacedLiveSocketAndOtherFilesLeftAlone)
{
    TempDir dir;
    std::string platform = dir.file("platform.json");
    writeFile(platform, kPlatform);
    std::string path = dir.file("agent.sock");

    ASSERT_TRUE(testing::leaveStaleSocket(path));
    Daemon first(dir, platform, "unix:" + path);
    ASSERT_TRUE(first.started()) << first.log();
    EXPECT_NE(first.log().find("removed the stale socket " + path), std::string::npos);

    // A second agent on a live socket gives up and leaves the first one serving.
    Daemon second(dir, platform, "unix:" + path);
    EXPECT_FALSE(second.started());
    EXPECT_EQ(second.process().wait(10s), 1);
    EXPECT_NE(second.log().find("an agent is already listening on " + path), std::string::npos)
        << second.log();
    AgentReply reply;
    EXPECT_EQ(exchangeOverSocket(first.address(), 10000, {"dom1", {"SB0"}, 0}, reply), 0);

    // A file that is not a socket is never removed.
    std::string plain = dir.file("plain");
    writeFile(plain, "keep me");
    Daemon third(dir, platform, "unix:" + plain);
    EXPECT_EQ(third.process().wait(10s), 1);
    EXPECT_NE(third.log().find(plain + " exists and is not a socket"), std::string::npos)
        << third.log();
    EXPECT_EQ(readFile(plain), "keep me");

    // At its stop an agent removes its own socket file only, not one that took its place.
    ASSERT_EQ(unlink(path.c_str()), 0);
    writeFile(path, "someone else's");
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(readFile(path), "someone else's");
}

TEST(DaemonCommandLine, UsageErrorsAndStartFailures)
{
    TempDir dir;
    std::string platform = dir.file("platform.json");
    writeFile(platform, kPlatform);
    std::string bad = dir.file("bad.json");
    writeFile(bad, "{");
    std::string sock = "unix:" + dir.file("a.sock");

    // A TCP port that another agent holds.
    Daemon holder(dir, platform, "tcp:127.0.0.1:0");
    ASSERT_TRUE(holder.started()) << holder.log();

    struct Case {
        std::vector<std::string> args;
        std::string platform;
        int status;
        std::string stream;  // "out" or "err"
        std::string says;
    };
    const Case cases[] = {
        {{},
         platform,
         2,
         "err",
         "rhm-agent: --listen ADDRESS is required\nTry 'rhm-agent --help'.\n"},
        {{"--listen"}, platform, 2, "err", "option '--listen' needs an argument"},
        {{"--listen", "ftp:host"}, platform, 2, "err", "bad address 'ftp:host'"},
        {{"-l", "tcp:127.0.0.1:99999"}, platform, 2, "err", "not a number from 0 to 65535"},
        {{"-l", sock, "extra"}, platform, 2, "err", "unexpected argument 'extra'"},
        {{"--bogus"}, platform, 2, "err", "unknown option '--bogus'"},
        {{"-l", sock, "--io-timeout", "0"}, platform, 2, "err", "--io-timeout wants milliseconds"},
        {{"-l", sock, "-t", "12abc"}, platform, 2, "err", "--io-timeout wants milliseconds"},
        {{"--help"}, platform, 0, "out", "Usage: rhm-agent --listen unix:PATH|tcp:HOST:PORT"},
        {{"-l", "unix:" + dir.file("no/such/dir.sock")}, platform, 1, "err", "cannot bind"},
        {{"-l", holder.address()}, platform, 1, "err", "cannot bind 127.0.0.1:"},
        {{"-l", sock}, bad, 1, "err", "rhm-agent: no usable platform; not serving\n"},
        // Nothing tells who a client on another host is: other hosts only when asked for.
        {{"-l", "tcp:0.0.0.0:0"}, platform, 2, "err",
         "tcp:0.0.0.0:0 is not a loopback address; give --allow-remote to serve other hosts"},
        {{"-l", "tcp:[::]:0"}, platform, 2, "err", "is not a loopback address"},
        {{"-l", sock, "--allow-group", "no-such-group-here"}, platform, 2, "err",
         "--allow-group: no group 'no-such-group-here'"},
        {{"-l", sock, "--workers", "1"}, platform, 2, "err", "--workers wants a number from 2"},
        {{"-l", sock, "--refusal-lines", "0"}, platform, 2, "err",
         "--refusal-lines wants a number from 1 to 100000, not '0'"},
        {{"-l", sock, "--request-lines", "100001"}, platform, 2, "err",
         "--request-lines wants a number from 1 to 100000, not '100001'"},
        {{"-l", sock, "--reply-memory", "8"}, platform, 2, "err", "--reply-memory wants mebibytes"},
        {{"-l", sock, "--grace-ms", "-1"}, platform, 2, "err", "--grace-ms wants milliseconds"},
        {{"--version"}, platform, 0, "out", "rhm-agent (kelvara) " KELVARA_VERSION "\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{RHM_AGENT_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult run =
            runProgram(dir, argv, environmentWith({{"KELVARA_PLATFORM", c.platform}}), 20s);
        std::string what = c.args.empty() ? "(no arguments)" : c.args[0] + " ...";
        EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
        const std::string &text = c.stream == "out" ? run.out : run.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << what << ": " << text;
    }
    // With --allow-remote, any address; the log says what that means.
    Daemon remote(dir, platform, "tcp:0.0.0.0:0", {"--allow-remote"});
    ASSERT_TRUE(remote.started()) << remote.log();
    EXPECT_TRUE(remote.waitForLog("rhm-agent: --allow-remote: any host that reaches tcp:0.0.0.0:"))
        << remote.log();

    // The platform layer names the file it refused.
    RunResult run = runProgram(dir, {RHM_AGENT_PATH, "-l", sock},
                               environmentWith({{"KELVARA_PLATFORM", bad}}), 20s);
    EXPECT_EQ(run.err.find("rhm-agent: platform file " + bad + ": "), 0u) << run.err;
    struct stat st {};
    EXPECT_NE(lstat(dir.file("a.sock").c_str(), &st), 0) << "a refused start made a socket file";

    // What it says of the file's text keeps the characters that print (the reason may be in
    // the locale's words) and escapes a control, a C1 control and a byte that is no UTF-8.
    std::string oddKey = dir.file("odd-key-\xff.json");
    writeFile(oddKey, "{\"a\\u0001\u00fc\\u0085\": 1}");
    run = runProgram(dir, {RHM_AGENT_PATH, "-l", sock},
                     environmentWith({{"KELVARA_PLATFORM", oddKey}}), 20s);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("rhm-agent: platform file " + dir.file("odd-key-\\xff.json") +
                           ": a\\x01\u00fc\\xc2\\x85: unknown key\n"),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace kelvara
