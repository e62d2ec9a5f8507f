// How many refusals and requests answered reach the log, on a clock the test moves itself: a
// few lines of refusals, and many of requests, of each peer and of all peers in a window, the
// rest counted once the window ends, and a log whose size a minute stays bounded whatever the
// clients do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_gate.h"

namespace kelvara {
namespace {

using Clock = LineGate::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

void append(std::vector<std::string> &into, const std::vector<std::string> &lines)
{
    into.insert(into.end(), lines.begin(), lines.end());
}

TEST(LineGate, OnePeersRefusalFloodIsFiveLinesAndACount)
{
    LineGate gate;
    std::vector<std::string> log;
    for (int i = 0; i < 10417; i++)
        append(log, gate.admit("uid 1000", "#" + std::to_string(i) + " refused",
                               kStart + milliseconds(i / 2)));
    // Another peer still has lines of its own.
    append(log, gate.admit("uid 1001", "#x refused", kStart + seconds(6)));
    EXPECT_EQ(gate.nextExpiry(), kStart + seconds(10));
    append(log, gate.expire(kStart + seconds(10) - milliseconds(1)));
    EXPECT_EQ(log.size(), 6u);
    append(log, gate.expire(kStart + seconds(10)));
    std::vector<std::string> expected{"#0 refused", "#1 refused", "#2 refused", "#3 refused",
                                      "#4 refused", "#x refused",
                                      "... and 10,412 more refusals from uid 1000 in 10 s"};
    EXPECT_EQ(log, expected);
    // A new window for the first peer; the other's ends with nothing left out.
    log.clear();
    append(log, gate.admit("uid 1000", "#y refused", kStart + seconds(12)));
    append(log, gate.expire(kStart + seconds(17)));
    EXPECT_EQ(log, std::vector<std::string>{"#y refused"});
    EXPECT_EQ(gate.nextExpiry(), kStart + seconds(22));
    append(log, gate.expire(kStart + seconds(22)));
    EXPECT_EQ(gate.nextExpiry(), Clock::time_point::max());
    // A stop ends every window at once, and says what each left out.
    for (int i = 0; i < 7; i++)
        gate.admit("uid 7", "#z refused", kStart + seconds(30));
    EXPECT_EQ(gate.expire(Clock::time_point::max()),
              std::vector<std::string>{"... and 2 more refusals from uid 7 in 10 s"});
}

TEST(LineGate, AllPeersTogetherHaveABoundAndTheManyAreCountedAsOne)
{
    LineBounds bounds;
    LineGate gate(bounds);
    std::vector<std::string> log;
    // 1,000 peers once each: 50 lines, and the peers past 64 counted together.
    for (int i = 0; i < 1000; i++)
        append(log, gate.admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                               "refused " + std::to_string(i), kStart));
    EXPECT_EQ(log.size(), 50u);
    append(log, gate.expire(kStart + seconds(10)));
    EXPECT_EQ(log.size(), 50u + 64u - 50u + 1u);
    EXPECT_EQ(log.back(), "... and 936 more refusals from other peers in 10 s");
    EXPECT_EQ(log[50], "... and 1 more refusal from 10.0.0.50 in 10 s");
}

TEST(LineGate, ALongLineIsCut)
{
    LineGate gate;
    std::vector<std::string> log = gate.admit("uid 1", std::string(600, 'a'), kStart);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string(512, 'a') + "... (88 bytes more)");
}

// Requests answered have a budget of their own, far larger: 500 lines of a peer in a window
// and 5,000 of all peers, the rest counted per peer in the same words as refusals.
TEST(LineGate, RequestsPastTheirBudgetAreCountedPerPeer)
{
    // Peers uid first .. uid first+peers-1, each with lines requests at the time given.
    struct Burst {
        int first;
        int peers;
        int lines;
        int atMs;
    };
    struct Case {
        const char *what;
        std::vector<Burst> bursts;
        std::size_t logged;               // request lines that reach the log
        std::vector<std::string> counts;  // the counts, up to and at a stop
    } cases[] = {
        {"within the budget every line", {{1000, 1, 500, 0}}, 500, {}},
        {"past it the rest counted",
         {{1000, 1, 10912, 0}},
         500,
         {"... and 10,412 more requests from uid 1000 in 10 s"}},
        {"one past it", {{1000, 1, 501, 9999}}, 500, {"... and 1 more request from uid 1000 in 10 s"}},
        {"each peer its own window",
         {{1, 1, 600, 0}, {2, 1, 600, 5000}, {1, 1, 10, 10000}},
         1010,
         {"... and 100 more requests from uid 1 in 10 s",
          "... and 100 more requests from uid 2 in 10 s"}},
        {"all peers together ten times one's",
         {{0, 12, 500, 0}},
         5000,
         {"... and 500 more requests from uid 10 in 10 s",
          "... and 500 more requests from uid 11 in 10 s"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LineGate gate(requestLineBounds());
        std::vector<std::string> log;
        for (const Burst &burst : c.bursts) {
            for (int peer = burst.first; peer < burst.first + burst.peers; peer++) {
                for (int i = 0; i < burst.lines; i++)
                    append(log, gate.admit("uid " + std::to_string(peer),
                                           "#" + std::to_string(i) + " uid=" + std::to_string(peer) +
                                               " domain=dom1 boards=SB0 flags=0: result=0",
                                           kStart + milliseconds(burst.atMs)));
            }
        }
        append(log, gate.expire(Clock::time_point::max()));
        std::vector<std::string> counts;
        std::size_t logged = 0;
        for (const std::string &line : log) {
            if (line.rfind("... and ", 0) == 0)
                counts.push_back(line);
            else
                logged++;
        }
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(counts, c.counts);
    }
}

// Clients that change peers and pace however they like: in any minute the log takes no more
// than the bounds allow, 7 windows of the lines of all peers and of one count per peer counted
// apart; for refusals 50 lines a window, for requests answered 5,000.
TEST(LineGate, TheLogOfAMinuteIsBoundedWhateverTheClientsDo)
{
    struct Pattern {
        const char *what;
        int peers;
        int everyMs;
    } patterns[] = {
        {"one peer, very fast", 1, 0},
        {"many peers, very fast", 5000, 0},
        {"a peer a window", 64, 10000},
        {"many peers, paced just over the window", 500, 157},
    };
    for (const LineBounds &bounds : {LineBounds(), requestLineBounds()}) {
        for (const Pattern &p : patterns) {
            SCOPED_TRACE(bounds.noun + "s, " + p.what);
            LineGate gate(bounds);
            std::size_t lines = 0, bytes = 0;
            for (long i = 0; i < 400000; i++) {
                Clock::time_point now = kStart + milliseconds(i * p.everyMs / 64);
                if (now >= kStart + seconds(60))
                    break;
                for (const std::string &line : gate.admit("peer " + std::to_string(i % p.peers),
                                                          std::string(2000, 'x'), now)) {
                    lines++;
                    bytes += line.size();
                }
            }
            for (const std::string &line : gate.expire(kStart + seconds(60))) {
                lines++;
                bytes += line.size();
            }
            EXPECT_LE(lines, 7 * (bounds.inAll + bounds.peers + 1));
            EXPECT_LE(bytes, 7 * bounds.inAll * (bounds.lineBytes + 28) +
                                 7 * (bounds.peers + 1) * 80);
            EXPECT_GT(lines, 0u);
        }
    }
}

}  // namespace
}  // namespace kelvara
