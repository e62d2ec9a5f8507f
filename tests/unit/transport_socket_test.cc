// The client side of the socket transport against agents that answer well, badly or not at
// all: every way an exchange can end maps to its agent-client result, within the deadline.
#include <gtest/gtest.h>
#include <libnvpair.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_agent.h"
#include "raw_frames.h"
#include "socket_transport.h"
#include "temp_files.h"

namespace kelvara {
namespace {

using testing::Bytes;
using testing::concat;
using testing::FakeAgent;
using testing::FakeAgentScript;
using testing::frameHeader;
using testing::packList;
using testing::replyFrame;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

const AgentRequest kRequest{"dom1", {"SB3", "SB5"}, 1};

// Puts a correct reply header, version 1 and kind 2 with the true length, before any body, so that
// a refusal can only come from decoding the body.
Bytes withBody(const Bytes &body)
{
    return concat(frameHeader(1, 2, static_cast<uint32_t>(body.size())), body);
}

// A transport to run each test over. The address is made by a plain function pointer, to which the
// lambdas below convert only as long as they capture nothing.
struct Transport {
    const char *name;
    std::string (*listenAddress)(const TempDir &);
};

// Port 0 lets the kernel pick a free port, so the address passed to the agent is not one to
// connect to; the tests ask agent.address() for the real one.
const Transport kTransports[] = {
    {"unix", [](const TempDir &dir) { return "unix:" + dir.path() + "/agent.sock"; }},
    {"tcp", [](const TempDir &) { return std::string("tcp:127.0.0.1:0"); }},
};

TEST(TransportSocket, ReplyReachesTheCaller)
{
    for (const Transport &transport : kTransports) {
        TempDir dir;
        // The length 8 counts the leading zero, six letters and \xff. Without it the string would
        // end at the zero and be empty.
        std::string answer("\0packed\xff", 8);
        FakeAgent agent(transport.listenAddress(dir), {true, replyFrame(42, 3, answer), true});
        AgentReply reply;
        // Must be overwritten by the agent's 42. The function's own return value is a separate
        // matter: 0 says that the exchange worked, whatever result the agent reports.
        reply.result = 99;
        EXPECT_EQ(exchangeOverSocket(agent.address(), 5000, kRequest, reply), 0) << transport.name;
        EXPECT_EQ(reply.result, 42) << transport.name;
        EXPECT_EQ(reply.requestError, 3) << transport.name;
        EXPECT_EQ(std::string(reply.packed.begin(), reply.packed.end()), answer) << transport.name;
    }
}

TEST(TransportSocket, BadRepliesAndEarlyCloses)
{
    Bytes good = replyFrame(0, 0, "answer");
    // The body of a good reply without its header. Under a header of kind 1 it makes a frame in
    // which nothing but the kind is wrong.
    Bytes goodBody(good.begin() + frame::kHeaderSize, good.end());
    struct Case {
        const char *what;
        FakeAgentScript script;
        int expected;
    };
    // A script says whether the agent reads the request, what it sends, and whether it then
    // closes. A reply that breaks the format gives 507, a connection that ends before a whole
    // frame gives -1. The two bad lengths leave the connection open, so they have to be refused
    // from the header alone, without waiting for a body.
    const Case cases[] = {
        {"text instead of a frame", {true, Bytes{'H', 'E', 'L', 'L', 'O', '\n'}, true}, 507},
        // The wrong magic is enough: the client does not wait for a header that never comes.
        {"three wrong bytes, then silence", {true, Bytes{'x', 'y', 'z'}, false}, 507},
        {"version 2", {true, concat(frameHeader(2, 2, 6), Bytes(6, 0)), true}, 507},
        {"a request frame",
         {true, concat(frameHeader(1, 1, static_cast<uint32_t>(goodBody.size())), goodBody), true},
         507},
        {"length 0", {true, frameHeader(1, 2, 0), false}, 507},
        {"length past the limit", {true, frameHeader(1, 2, frame::kMaxReplyBody + 1), false}, 507},
        {"body that does not unpack", {true, withBody(Bytes(32, 0xee)), true}, 507},
        {"native encoding",
         {true,
          withBody(packList(
              [](nvlist_t *l) {
                  nvlist_add_int32(l, "result", 0);
                  nvlist_add_int32(l, "requestError", 0);
                  nvlist_add_byte_array(l, "answer", nullptr, 0);
              },
              NV_ENCODE_NATIVE)),
          true},
         507},
        {"body without its answer",
         {true, withBody(packList([](nvlist_t *l) {
              nvlist_add_int32(l, "result", 0);
              nvlist_add_int32(l, "requestError", 0);
          })),
          true},
         507},
        {"closes without a word", {true, {}, true}, -1},
        {"closes before reading the request", {false, {}, true}, -1},
        {"closes inside the header", {true, Bytes(good.begin(), good.begin() + 7), true}, -1},
        {"closes inside the body", {true, Bytes(good.begin(), good.end() - 1), true}, -1},
    };
    for (const Transport &transport : kTransports) {
        for (const Case &c : cases) {
            // Declared before the agent so that it is destroyed after it: the unix socket lies in
            // this directory.
            TempDir dir;
            FakeAgent agent(transport.listenAddress(dir), c.script);
            AgentReply reply;
            // Left over from before, to show that a failed exchange resets the reply.
            reply.requestError = 5;
            Clock::time_point start = Clock::now();
            EXPECT_EQ(exchangeOverSocket(agent.address(), 10000, kRequest, reply), c.expected)
                << transport.name << ": " << c.what;
            // Half of the 10 s deadline: a client that noticed the bad reply or the close only by
            // running out of time would fail here.
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5))
                << transport.name << ": " << c.what;
            EXPECT_EQ(reply.result, 0) << c.what;
            EXPECT_EQ(reply.requestError, 0) << c.what;
            EXPECT_TRUE(reply.packed.empty()) << c.what;
        }
    }
}

TEST(TransportSocket, SilentAgentTimesOutOnTime)
{
    Bytes good = replyFrame(0, 0, "answer");
    struct Case {
        const char *what;
        FakeAgentScript script;
    };
    // Nothing here closes the connection. The cut frames are like those that give -1 in
    // BadRepliesAndEarlyCloses, but with the connection still open more could come, so the
    // deadline decides and the result is 508.
    const Case cases[] = {
        {"never answers", {true, {}, false}},
        {"never reads the request", {false, {}, false}},
        {"stops inside the header", {true, Bytes(good.begin(), good.begin() + 5), false}},
        {"stops inside the body", {true, Bytes(good.begin(), good.end() - 2), false}},
    };
    const int timeoutMs = 400;
    for (const Transport &transport : kTransports) {
        for (const Case &c : cases) {
            TempDir dir;
            FakeAgent agent(transport.listenAddress(dir), c.script);
            AgentReply reply;
            Clock::time_point start = Clock::now();
            EXPECT_EQ(exchangeOverSocket(agent.address(), timeoutMs, kRequest, reply), 508)
                << transport.name << ": " << c.what;
            auto took = Clock::now() - start;
            // The accepted span is 390 ms to just under 1900 ms: 10 ms early for rounding, 1.5 s
            // late for a busy machine. Giving up early is as wrong as hanging.
            EXPECT_GE(took, std::chrono::milliseconds(timeoutMs - 10)) << c.what;
            EXPECT_LT(took, std::chrono::milliseconds(timeoutMs + 1500)) << c.what;
        }
    }
}

// An exchange whose run no longer wants the reply ends at once, whatever its deadline: the
// agent's silence would otherwise give 508 only after it.
TEST(TransportSocket, ReadableCancelDescriptorEndsTheExchange)
{
    // A starting count of 1 makes the descriptor readable from the outset, and it stays so until
    // someone reads it. Both transports share it, so the exchange must neither read nor close it;
    // otherwise the second pass would wait out its 20 s.
    int cancel = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    for (const Transport &transport : kTransports) {
        TempDir dir;
        FakeAgent agent(transport.listenAddress(dir), {true, {}, false});
        AgentReply reply;
        EXPECT_EQ(exchangeOverSocket(agent.address(), 20000, kRequest, reply, cancel), -1)
            << transport.name;
        EXPECT_TRUE(reply.packed.empty());
    }
    close(cancel);
}

TEST(TransportSocket, UnreachableAgentsAreSocketErrors)
{
    TempDir dir;
    // A socket file that nobody listens on any more, as a killed agent leaves it.
    std::string stalePath = dir.file("stale.sock");
    ASSERT_TRUE(testing::leaveStaleSocket(stalePath));
    // A TCP port that was free a moment ago.
    std::string closedPort;
    {
        // The block ends the agent and with it the listener. Its address, scheme and port
        // included, is copied out first.
        FakeAgent brief("tcp:127.0.0.1:0", {});
        closedPort = brief.address();
    }
    // The first three are well formed but have no listener. The others fail as addresses: 200
    // characters do not fit a unix socket path, 65536 is one above the highest port, and an IPv6
    // host needs both of its brackets.
    const std::string addresses[] = {
        "unix:" + dir.path() + "/nothing.sock",
        "unix:" + stalePath,
        closedPort,
        "",
        "unix:",
        "unix:" + std::string(200, 'p'),
        "tcp:127.0.0.1",
        "tcp:127.0.0.1:",
        "tcp:127.0.0.1:65536",
        "tcp:127.0.0.1:-1",
        "tcp::7000",
        "tcp:::1:7000",
        "tcp:[::1:7000",
        "udp:127.0.0.1:7000",
    };
    for (const std::string &address : addresses) {
        AgentReply reply;
        reply.requestError = 1;
        EXPECT_EQ(exchangeOverSocket(address, 2000, kRequest, reply), -1) << address;
        EXPECT_EQ(reply.requestError, 0) << address;
    }
}

TEST(TransportSocket, RequestThatCannotBeSentIsASocketError)
{
    TempDir dir;
    FakeAgent agent("unix:" + dir.path() + "/agent.sock", {true, replyFrame(0, 0, "x"), true});
    // 17 boards, one more than the encoder takes. The agent is ready with a good reply, so the -1
    // can only come from the request.
    AgentRequest tooMany{"dom1", std::vector<std::string>(17, "SB1"), 0};
    AgentReply reply;
    EXPECT_EQ(exchangeOverSocket(agent.address(), 2000, tooMany, reply), -1);
    EXPECT_EQ(agent.connectionsTaken(), 0) << "refused before connecting";
}

}  // namespace
}  // namespace kelvara
