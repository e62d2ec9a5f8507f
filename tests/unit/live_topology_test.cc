// The topology of a live host: boards for any set of node ids, CPUs placed however the kernel
// offers them, memory policies read from numa_maps, and what cannot be read never free.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_client.h"
#include "live_host.h"
#include "live_topology.h"

namespace {

namespace fs = std::filesystem;
using kelvara::live::Topology;

// Builds Topology values by hand, or reads them from the host directories under kHosts, and checks
// what the live code derives from them: board maps, memory policies and query answers. The first
// test calls mapBoards on made-up maps, while the host tests go through readTopology, readLiveHost
// and liveBoards on a HostRoot and so cover the reading of files as well. Tests that damage a host
// work on a Copy in the temporary directory, which leaves the fixtures as they are. A refused
// topology shows as an empty board map together with a reason.
const std::string kHosts = KELVARA_TEST_DATA_DIR "/hosts";

// The CPU list comes from the keys of cpuNode, so it is ascending and without repeats. A CPU that
// cpuPackage leaves out is still listed, which is how the case of a CPU without a package is made.
// The board maps and the refusal are left for mapBoards to fill.
Topology topologyOf(const std::vector<int> &nodes, const std::map<int, int> &cpuNode,
                    const std::map<int, int> &cpuPackage, const std::map<int, int> &nodePackage = {})
{
    Topology topology;
    topology.nodes = nodes;
    topology.cpuNode = cpuNode;
    for (const auto &[cpu, node] : cpuNode)
        topology.cpus.push_back(cpu);
    topology.cpuPackage = cpuPackage;
    topology.nodePackage = nodePackage;
    return topology;
}

// n nodes of one CPU each (CPU i on node ids[i]), in packages of perPackage nodes.
Topology nodesOf(const std::vector<int> &ids, int perPackage)
{
    std::map<int, int> cpuNode, cpuPackage;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        cpuNode[static_cast<int>(i)] = ids[i];
        // Integer division groups neighbours: with perPackage 5, CPUs 0 to 4 fall in package 0 and
        // CPU 19 in package 3. perPackage must not be 0.
        cpuPackage[static_cast<int>(i)] = static_cast<int>(i) / perPackage;
    }
    return topologyOf(ids, cpuNode, cpuPackage);
}

// Half-open: range(100, 116) gives the 16 ids 100 to 115, and from >= to gives none.
std::vector<int> range(int from, int to)
{
    std::vector<int> ids;
    for (int i = from; i < to; ++i)
        ids.push_back(i);
    return ids;
}

// Three rules are at work: ids that are all below 16 keep their number and may leave gaps, up to
// 16 nodes with higher ids are numbered in ascending order, and more than 16 nodes take the board
// of their package. The last rule needs one package for every node and CPU, and at most 16
// packages.
TEST(LiveTopology, BoardsForAnyNodeIds)
{
    struct Case {
        const char *what;
        Topology topology;
        std::map<int, int> nodeBoard;  // empty: refused
        const char *refusal;           // part of the reason
    };
    // A sparse id maps to its position in the order, so node 252, the fifth, is on board 4.
    std::map<int, int> sixteen, twentyByPackage, sparse{{0, 0}, {8, 1}, {16, 2}, {24, 3}, {252, 4}};
    for (int n = 0; n < 16; ++n)
        sixteen[n] = n;
    // Five nodes to a package, as nodesOf(range(0, 20), 5) lays them out: node 7 is on board 7 / 5
    // = 1.
    for (int n = 0; n < 20; ++n)
        twentyByPackage[n] = n / 5;
    std::map<int, int> high;
    for (int n = 0; n < 16; ++n)
        high[100 + n] = n;
    // The refusals all have 17 nodes, one too many for a board each, so packages decide. Node 0 is
    // refused when its CPUs 0 and 1 lie in packages 0 and 1. Node 16 has no CPU to tell its
    // package and is refused until nodePackage supplies one. In the last case nodes 2 to 16 have
    // no package either, yet the reason names CPU 1, so CPUs are checked ahead of CPU-less nodes.
    const Case cases[] = {
        {"node N is SBN below 16", nodesOf({0, 2, 5}, 1), {{0, 0}, {2, 2}, {5, 5}}, ""},
        {"all 16 ids below 16", nodesOf(range(0, 16), 1), sixteen, ""},
        {"sparse ids in order", nodesOf({0, 8, 16, 24, 252}, 1), sparse, ""},
        {"16 high ids in order", nodesOf(range(100, 116), 1), high, ""},
        {"20 nodes by package", nodesOf(range(0, 20), 5), twentyByPackage, ""},
        {"17 nodes in 17 packages", nodesOf(range(0, 17), 1), {}, "17 NUMA nodes in 17 packages"},
        {"a node in two packages",
         topologyOf(range(0, 17), {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7},
                                   {9, 8}, {10, 9}, {11, 10}, {12, 11}, {13, 12}, {14, 13}, {15, 14},
                                   {16, 15}, {17, 16}},
                    {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1},
                     {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1}}),
         {},
         "node 0 spans packages 0-1"},
        {"a CPU-less node in no package",
         topologyOf(range(0, 17), {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8},
                                   {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}},
                    {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 1}, {9, 1},
                     {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}}),
         {},
         "node 16 lies in no package"},
        {"a CPU-less node in its package",
         topologyOf(range(0, 17), {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8},
                                   {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}},
                    {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 1}, {9, 1},
                     {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}},
                    {{16, 1}}),
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 1}, {9, 1}, {10, 1},
          {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}},
         ""},
        {"a CPU without a package",
         topologyOf(range(0, 17), {{0, 0}, {1, 1}}, {{0, 0}}), {}, "CPU 1 has no package"},
    };
    // Taken by value because mapBoards writes its result into the topology it is given, and the
    // table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        kelvara::live::mapBoards(c.topology);
        EXPECT_EQ(c.topology.nodeBoard, c.nodeBoard);
        // A refusal must leave cpuBoard empty too, so that no CPU stays placed on a host without
        // boards.
        if (c.nodeBoard.empty()) {
            EXPECT_NE(c.topology.refusal.find(c.refusal), std::string::npos) << c.topology.refusal;
            EXPECT_TRUE(c.topology.cpuBoard.empty());
            continue;
        }
        EXPECT_EQ(c.topology.refusal, "");
        // Every CPU is on one board, and on that of its node.
        EXPECT_EQ(c.topology.cpuBoard.size(), c.topology.cpus.size());
        for (const auto &[cpu, board] : c.topology.cpuBoard) {
            EXPECT_LT(board, kelvara::live::kBoardLimit);
            // at() throws for a CPU or node that is missing, where operator[] would add an entry
            // for node or board 0 and could hide the gap.
            EXPECT_EQ(board, c.nodeBoard.at(c.topology.cpuNode.at(cpu))) << "CPU " << cpu;
        }
    }
}

// The hand-made hosts, read by libhwloc: every CPU on the board of its node (or package).
TEST(LiveTopology, HostsPlaceEveryCpuOnce)
{
    struct Case {
        const char *host;
        std::vector<int> nodes;
        std::map<int, int> cpuBoard;
    };
    // Twenty nodes are too many for a board each, so boards follow the packages, ten CPUs to each:
    // CPU 9 is on board 0, CPU 10 on board 1 and CPU 39 on board 3.
    std::map<int, int> twenty;
    for (int cpu = 0; cpu < 40; ++cpu)
        twenty[cpu] = cpu / 10;
    const Case cases[] = {
        // Only cpumap in the node directories and no links in the CPUs'.
        {"cpumap-nodes", {0, 2, 3}, {{0, 0}, {1, 0}, {2, 2}, {3, 2}, {4, 3}, {5, 3}}},
        {"sparse-nodes",
         {0, 8, 16, 24, 252},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {9, 4}}},
        {"twenty-nodes", range(0, 20), twenty},
        // An offline CPU, which libhwloc leaves out, on its node by its link.
        {"numa-srv",
         {0, 1, 2},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 2}, {9, 2}, {10, 2}, {11, 2}}},
        {"single-node", {0}, {{0, 0}, {1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        kelvara::HostRoot host(kHosts + "/" + c.host);
        Topology topology = kelvara::live::readTopology(host);
        EXPECT_EQ(topology.refusal, "");
        EXPECT_EQ(topology.nodes, c.nodes);
        EXPECT_EQ(topology.cpuBoard, c.cpuBoard);
        // The same host by the path that builds devices. The CPU devices of all boards are added
        // up, so a CPU that is dropped or listed on two boards changes the total.
        std::map<int, kelvara::Devices> devices = kelvara::readLiveHost(host, 0);
        std::size_t cpus = 0;
        for (const auto &[board, inside] : devices)
            cpus += inside.cpus.size();
        EXPECT_EQ(cpus, c.cpuBoard.size());
    }
}

// An empty node list is expected both for a line without a policy and for a malformed one; the
// flag tells them apart.
TEST(LiveTopology, MemoryPolicyOfANumaMapsLine)
{
    struct Case {
        const char *line;
        std::vector<int> nodes;  // empty: no policy
        const char *mode;
        bool malformed;
    };
    // A flag after '=' is dropped from the mode, so "bind=static:0-1" gives "bind" and nodes 0 and
    // 1, while the space in "prefer (many)" belongs to the mode. The colon in a file name must not
    // be taken for the start of a node list, and "bindery" must not pass as "bind".
    const Case cases[] = {
        {"7f12a0000000 default anon=4 dirty=4 N0=4 kernelpagesize_kB=4", {}, "", false},
        {"7f12a0000000 default file=/lib/x:y.so mapped=1 N0=1", {}, "", false},
        {"7f12a0000000 local anon=1 N1=1", {}, "", false},
        {"7f12a0000000 bind:1 anon=4 N1=4", {1}, "bind", false},
        {"7f12a0000000 bind=static:0-1 anon=4", {0, 1}, "bind", false},
        {"7f12a0000000 prefer:2 stack anon=3", {2}, "prefer", false},
        {"7f12a0000000 prefer (many):1,3 anon=3", {1, 3}, "prefer (many)", false},
        {"7f12a0000000 interleave:0-3 anon=8", {0, 1, 2, 3}, "interleave", false},
        {"7f12a0000000 interleave=relative:0,2", {0, 2}, "interleave", false},
        {"7f12a0000000 weighted interleave:0-1 anon=2", {0, 1}, "weighted interleave", false},
        {"7f12a0000000 bind:", {}, "", true},
        {"7f12a0000000 bind:x", {}, "", true},
        {"7f12a0000000 bindery:1", {}, "", true},
        {"7f12a0000000 strange:1", {}, "", true},
        {"7f12a0000000", {}, "", true},
        {"", {}, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Both outputs start afresh for each line, so a value left by the line before cannot
        // satisfy the checks. The mode has to stay empty when there is no policy.
        std::string mode;
        bool malformed = false;
        std::optional<std::vector<int>> nodes = kelvara::live::policyNodes(c.line, mode, malformed);
        EXPECT_EQ(malformed, c.malformed);
        EXPECT_EQ(nodes.value_or(std::vector<int>{}), c.nodes);
        EXPECT_EQ(mode, c.mode);
    }
}

// Gives the first property with the key, or null. The pointer leads into list and is valid only
// while list lives unchanged.
const kelvara::Property *findProperty(const kelvara::Properties &list, const std::string &key)
{
    for (const kelvara::Property &property : list)
        if (property.key == key)
            return &property;
    return nullptr;
}

// The query answers of a node's memory: state and reason of each client.
std::vector<std::string> memoryAnswers(const std::string &root, int board)
{
    kelvara::HostRoot host(root);
    std::map<int, kelvara::Devices> devices = kelvara::readLiveHost(host, RI_REQ_QUERY);
    std::vector<std::string> answers;
    // operator[] adds an empty entry for a board the host does not have, so such a board yields no
    // answers instead of an error.
    for (const kelvara::Device &mem : devices[board].mems)
        for (const kelvara::Client &client : mem.clients()) {
            const kelvara::Property *state = findProperty(*client.usage, "ri.query_state");
            const kelvara::Property *reason = findProperty(*client.usage, "ri.query_err");
            const kelvara::Property *usage = findProperty(*client.usage, "ri.client_usage");
            // A missing or zero state counts as "ok". The text is the reason if there is one, else
            // the usage, else empty.
            answers.push_back(std::string(state && state->int32Value ? "fail " : "ok ") +
                              (reason ? reason->stringValue : usage ? usage->stringValue : ""));
        }
    return answers;
}

// A private copy of a fixture host, removed with the object. The directory name joins the process
// id and the test name, so other processes and tests get other directories, but two copies alive
// in one test would share theirs. It has to be made inside a running test, since it asks
// GoogleTest for the current one.
class Copy {
public:
    explicit Copy(const std::string &host)
        : root_(fs::path(::testing::TempDir()) / ("kelvara-topology-" + std::to_string(getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        // fs::copy fails on files that already exist, so leftovers of the same name go first.
        fs::remove_all(root_);
        // Links stay links, so a relative one leads to its target within the copy.
        fs::copy(kHosts + "/" + host, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    ~Copy() { fs::remove_all(root_); }
    std::string root() const { return root_.string(); }
    void write(const std::string &relative, const std::string &text) const
    {
        // Removing first lets a file replace a directory, and keeps a link from being written
        // through to its target.
        fs::remove_all(root_ / relative);
        fs::create_directories((root_ / relative).parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete on return.
        std::ofstream(root_ / relative) << text;
    }

private:
    fs::path root_;
};

// What cannot be read whole is never free, and says what it was.
TEST(LiveTopology, UnreadableMemoryInputsFail)
{
    struct Case {
        const char *what;
        const char *path;  // written, or made a directory when text is null
        const char *text;
        int board;
        const char *reason;
    };
    const Case cases[] = {
        {"numa_maps with a line of no policy", "proc/900/numa_maps", "55d0c0a00000 bind:1 anon=1\n7f00 ???\n",
         0, "the memory policy of pid 900 (membind) cannot be read (/proc/900/numa_maps cannot be read: line 2"},
        {"numa_maps not a file", "proc/901/numa_maps", nullptr, 2,
         "the memory policy of pid 901 (preferred) cannot be read (/proc/901/numa_maps cannot be read: "},
        {"a memory block's state empty", "sys/devices/system/memory/memory8/state", "", 1,
         "/sys/devices/system/memory/memory8/state cannot be read: it is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew in each round: the copy of the round before is destroyed by then, so the
        // damage of one case does not reach the next.
        Copy copy("mem-policy");
        std::vector<std::string> before = memoryAnswers(copy.root(), c.board);
        // An empty text is not null: the third case writes an empty file and makes no directory.
        if (c.text) {
            copy.write(c.path, c.text);
        } else {
            fs::remove_all(fs::path(copy.root()) / c.path);
            fs::create_directories(fs::path(copy.root()) / c.path);
        }
        std::vector<std::string> after = memoryAnswers(copy.root(), c.board);
        bool found = false;
        // rfind from position 0 is a starts-with test. One client with the expected failure is
        // enough.
        for (const std::string &answer : after)
            found = found || answer.rfind(std::string("fail ") + c.reason, 0) == 0;
        EXPECT_TRUE(found) << ::testing::PrintToString(after);
        // The undamaged host must not give such a reason itself, or the check above would prove
        // nothing.
        for (const std::string &answer : before)
            EXPECT_EQ(answer.find("cannot be read"), std::string::npos) << answer;
    }
}

// A host whose topology cannot be read, or that fits no board map, has no boards: the reason
// says why, and nothing is answered as free.
TEST(LiveTopology, HostsWithoutBoardsAreRefused)
{
    Copy copy("single-node");
    fs::remove_all(fs::path(copy.root()) / "sys/devices/system/cpu/cpu0/topology");
    fs::remove_all(fs::path(copy.root()) / "sys/devices/system/cpu/cpu1/topology");
    kelvara::HostRoot host(copy.root());
    std::string refusal;
    EXPECT_TRUE(kelvara::readLiveHost(host, RI_REQ_QUERY, &refusal).empty());
    EXPECT_NE(refusal.find("cannot be read"), std::string::npos) << refusal;
    kelvara::LiveBoards boards = kelvara::liveBoards(host);
    EXPECT_TRUE(boards.nodes.empty());
    // Both entry points must give the same reason, word for word.
    EXPECT_EQ(boards.refusal, refusal);

    kelvara::HostRoot sparse(kHosts + "/sparse-nodes");
    boards = kelvara::liveBoards(sparse);
    EXPECT_EQ(boards.refusal, "");
    // Here the map runs from board to node ids, the reverse of nodeBoard. The outer parentheses
    // keep the macro from splitting its argument at the commas.
    EXPECT_EQ(boards.nodes, (std::map<int, std::vector<int>>{{0, {0}}, {1, {8}}, {2, {16}}, {3, {24}}, {4, {252}}}));
}

}  // namespace
