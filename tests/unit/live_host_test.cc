// The live host reader: it reads nothing outside its root, bounds every read and name, takes a
// vanished file for missing, and answers decisions only to a query.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_client.h"
#include "answer.h"
#include "live_host.h"
#include "live_root.h"
#include "platform_file.h"

namespace {

namespace fs = std::filesystem;

// Runs the live host reader on trees built for one test and on captured hosts kept with the test
// data. In the tree tests, Tree makes a scratch folder whose inner "tree" is opened as a
// kelvara::HostRoot, so that files beside it stand for what lies outside the root. The captured
// hosts go on through readLiveHost to devices, their clients and the packed answer. Whether paths
// are resolved by hand is one static switch for the whole process, so a test that changes it has
// to put it back. The platform file cases at the end need no folder, since they parse text held in
// the test.
class Tree {
public:
    // The process id and the test's name keep test processes that run at once apart, and
    // remove_all clears what an earlier run with the same id left behind. A parameterized test has
    // a slash in its name, as in NoPathLeadsOutsideTheRoot/0, so root_ is then two folders deep
    // and create_directories has to make both.
    Tree()
    {
        root_ = fs::path(::testing::TempDir()) /
                ("kelvara-live-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "tree");
    }
    ~Tree() { fs::remove_all(root_); }

    // Only this inner folder is handed to HostRoot. path() and file() start one level higher, so a
    // test writes "tree/x" for a file the host has and "outside/x" for one it must not reach.
    std::string tree() const { return (root_ / "tree").string(); }
    fs::path path(const std::string &relative) const { return root_ / relative; }

    // An ofstream does not create folders, so the parents are made first. The stream is a
    // temporary that closes at the end of its statement, so the text is in the file before a
    // reader opens it.
    void file(const std::string &relative, const std::string &text) const
    {
        fs::create_directories(path(relative).parent_path());
        std::ofstream(path(relative), std::ios::binary) << text;
    }

private:
    fs::path root_;
};

const std::string kHosts = KELVARA_TEST_DATA_DIR "/hosts";

// Gives the first match, or nullptr when the key is absent. The pointer leads into the list passed
// in, so it may be used only as long as that list lives.
const kelvara::Property *findProperty(const kelvara::Properties &list, const std::string &key)
{
    for (const kelvara::Property &property : list)
        if (property.key == key)
            return &property;
    return nullptr;
}

// With openat2 and, as on kernels before 5.6, resolved by hand.
class LiveRootResolution : public ::testing::TestWithParam<bool> {
protected:
    // Set before the test body runs, so the body's HostRoot is already built under the chosen way
    // of resolving. TearDown goes back to false, or the tests that run later in this process would
    // keep resolving by hand.
    void SetUp() override { kelvara::HostRoot::resolveByHandForTesting(GetParam()); }
    void TearDown() override { kelvara::HostRoot::resolveByHandForTesting(false); }
};

// Bool() yields false and then true, so a test of this fixture runs as /0 with openat2 and as /1
// by hand.
INSTANTIATE_TEST_SUITE_P(Both, LiveRootResolution, ::testing::Bool());

TEST_P(LiveRootResolution, NoPathLeadsOutsideTheRoot)
{
    Tree t;
    t.file("outside/secret", "secret\n");
    t.file("tree/sys/inside", "inside\n");
    // Seen from tree/, this target is the real secret file, and a plain open would read it. The
    // refusal below therefore comes from the root and not from a dangling link.
    fs::create_symlink("../outside/secret", t.path("tree/up"));
    // This target is the secret's true path on the machine running the test. Taken from the tree
    // as "/", it names a place the tree does not have.
    fs::create_symlink(t.path("outside/secret"), t.path("tree/absolute"));
    fs::create_symlink("/sys/inside", t.path("tree/rooted"));
    kelvara::HostRoot host(t.tree());
    ASSERT_TRUE(host.ok());
    EXPECT_FALSE(host.readFile("up"));
    EXPECT_FALSE(host.readFile("absolute"));
    EXPECT_FALSE(host.readFile("../outside/secret"));
    EXPECT_FALSE(host.readFile("/../outside/secret"));
    // An absolute link in a captured tree means the captured host's "/".
    EXPECT_EQ(host.readFile("rooted").value_or(""), "inside\n");
    EXPECT_EQ(host.readLine("sys/inside").value_or(""), "inside");
    // Reading a link gives its text without following it, so a link that leads out can still be
    // read. exists() does follow it, and reports "up" as absent below.
    EXPECT_EQ(host.readLink("up").value_or(""), "../outside/secret");
    EXPECT_TRUE(host.exists("sys"));
    EXPECT_FALSE(host.exists("up"));
}

TEST_P(LiveRootResolution, CapturedHostReadsTheSame)
{
    kelvara::HostRoot host(kHosts + "/numa-srv");
    auto packed = [&](bool byHand) {
        // The lambda sets the switch itself, whatever SetUp chose. The other way is packed first
        // and the parameter's way second, so the switch ends as SetUp left it.
        kelvara::HostRoot::resolveByHandForTesting(byHand);
        std::map<int, kelvara::Devices> devices = kelvara::readLiveHost(host, RI_REQ_QUERY);
        std::vector<kelvara::AnswerAp> aps;
        // AnswerAp keeps a pointer to the board inside the map, so the map has to stay alive and
        // unchanged until packAnswer has returned.
        for (const auto &[node, board] : devices)
            aps.push_back(kelvara::AnswerAp{{}, &board});
        return kelvara::packAnswer(aps);
    };
    std::vector<char> other = packed(!GetParam());
    std::vector<char> mine = packed(GetParam());
    // Two empty answers would also be equal; the size shows that the captured host was really
    // read.
    EXPECT_GT(mine.size(), 4000u);
    EXPECT_EQ(mine, other);
}

TEST(LiveRoot, ReadsAreBoundedAndNeverBlock)
{
    Tree t;
    // One byte over the limit, so the read must refuse the file and not return its first part.
    t.file("tree/big", std::string(kelvara::kLiveFileLimit + 1, 'x'));
    t.file("tree/dir/.keep", "");
    t.file("tree/dir/b", "");
    t.file("tree/dir/a", "");
    // Nothing ever writes to this fifo, so an ordinary open for reading would wait for a writer
    // without end.
    ASSERT_EQ(mkfifo(t.path("tree/fifo").c_str(), 0600), 0);
    kelvara::HostRoot host(t.tree());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(host.readFile("fifo"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(host.readFile("big"));
    EXPECT_FALSE(host.readFile("dir"));
    EXPECT_FALSE(host.readFile("missing"));
    std::vector<kelvara::HostRoot::Entry> entries = host.list("dir");
    // The folder holds three files, but the list leaves out .keep and is sorted by name, although
    // b was made before a.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[1].name, "b");
    EXPECT_TRUE(host.list("missing").empty());
}

// The capture list is what the capture script copies: every path in it is inside the root,
// one a line, whatever names and links the tree holds.
TEST(LiveRoot, CaptureListStaysInsideAndOneALine)
{
    Tree t;
    t.file("tree/a/file", "x");
    t.file("tree/a/new\nline", "x");
    fs::create_symlink("../../../../etc", t.path("tree/a/up"));
    // Written as it is, this target would break its record in two, and the second line would read
    // as a folder entry leading out of the root.
    fs::create_symlink("x\nd ../../evil", t.path("tree/a/bad"));
    fs::create_symlink("a", t.path("tree/b"));
    kelvara::HostRoot host(t.tree());
    // Recording has to start before the reads, since the list is made from what they touched.
    host.startRecording();
    host.list("b");
    host.readFile("b/file");
    host.readFile("b/new\nline");
    host.readLink("b/up");
    host.readLink("b/bad");
    std::vector<std::string> lines = host.captureList();
    // Sorting frees the comparison from the order of recording. All the reads go through the link
    // b, yet "l b a" is expected once, and the files appear under their real folder a.
    std::sort(lines.begin(), lines.end());
    // A newline or a blank in a name is written as its octal escape, so every entry is kept.
    EXPECT_EQ(lines, (std::vector<std::string>{"d a", "f a/file", "f a/new\\0012line",
                                               "l a/bad x\\0012d\\0040../../evil",
                                               "l a/up ../../../../etc", "l b a"}));
}

TEST(LiveRoot, IdListsAndNumbers)
{
    struct Case {
        const char *text;
        bool valid;
        const char *formatted;
    };
    // Order and duplicates do not matter: "3,1,1,2" becomes 1, 2, 3 and is written back as "1-3".
    // Empty text is a valid list of no ids, while a range that runs backwards is refused. The last
    // case names 65,537 ids, the highest 65536, and is refused as well.
    const Case cases[] = {
        {"0-3,8,10-11\n", true, "0-3,8,10-11"}, {"", true, ""},     {"5", true, "5"},
        {"3,1,1,2", true, "1-3"},               {"3-1", false, ""}, {"0-99999999", false, ""},
        {"a", false, ""},                       {"1,,2", false, ""}, {"-1", false, ""},
        {"0-65535,65536", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<std::vector<int>> ids = kelvara::parseIdList(c.text);
        ASSERT_EQ(ids.has_value(), c.valid);
        if (ids) {
            EXPECT_EQ(kelvara::formatIdList(*ids), c.formatted);
        }
    }
    // A missing number turns into 0, which differs from the expected values, so a failed parse
    // cannot pass here. The last text below is above the largest signed 64-bit number and must be
    // refused, not wrapped.
    EXPECT_EQ(kelvara::parseNumber(" 42\n").value_or(0), 42);
    EXPECT_EQ(kelvara::parseNumber("-1").value_or(0), -1);
    EXPECT_FALSE(kelvara::parseNumber("12x"));
    EXPECT_FALSE(kelvara::parseNumber("9999999999999999999"));
}

// A process name is the process's own choice: a terminal escape in it must not reach the report.
TEST(LiveHost, NamesFromTheHostArePrintableAndShort)
{
    Tree t;
    t.file("tree/sys/devices/system/cpu/online", "0-1\n");
    t.file("tree/sys/devices/system/cpu/cpu0/cache/index0/size", "32K\n");
    t.file("tree/sys/devices/system/cpu/cpu1/online", "1\n");
    // The topology that libhwloc needs to read the CPUs.
    for (const char *cpu : {"cpu0", "cpu1"}) {
        t.file(std::string("tree/sys/devices/system/cpu/") + cpu + "/topology/physical_package_id", "0\n");
        t.file(std::string("tree/sys/devices/system/cpu/") + cpu + "/topology/package_cpus", "3\n");
    }
    // The mask allows CPU 1 alone although 0 and 1 are online, which makes the process a client of
    // cpu1. Escape and bell each become "?", and the name is cut to 16 characters: "?", the eight
    // of "]0;owned", "?" and six of the hundred n.
    t.file("tree/proc/5/status", "Name:\t\x1b]0;owned\x07" + std::string(100, 'n') +
                                     "\nPid:\t5\nPPid:\t1\nCpus_allowed_list:\t1\n");
    kelvara::HostRoot host(t.tree());
    std::map<int, kelvara::Devices> devices = kelvara::readLiveHost(host, 0);
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].cpus.size(), 2u);
    const kelvara::Device &cpu1 = devices[0].cpus[1];
    ASSERT_EQ(cpu1.clients().size(), 1u);
    const kelvara::Property *usage = findProperty(*cpu1.clients()[0].usage, "ri.client_usage");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->stringValue, "bound: pid 5 (?]0;owned?nnnnnn)");
    // The boot CPU, without an online control, is a client of its own; a 32K cache is 1 MB.
    EXPECT_EQ(devices[0].cpus[0].clients().size(), 1u);
    EXPECT_EQ(findProperty(*devices[0].cpus[0].conf(), "ri.cpu_ecache")->int32Value, 1);
}

TEST(LiveHost, OnlyAQueryAnswerCarriesDecisionsAndForceOverridesSome)
{
    kelvara::HostRoot host(kHosts + "/numa-srv");
    ASSERT_TRUE(host.ok());
    // Walks every client of the CPUs, memories and I/O devices of all nodes, and counts those with
    // a query state and those whose state is 1, a failure. The counters are reset on entry, so the
    // variables can be reused between calls.
    auto count = [&](int32_t flags, int &clients, int &states, int &fails) {
        clients = states = fails = 0;
        for (const auto &[node, devices] : kelvara::readLiveHost(host, flags))
            for (const auto *kind : {&devices.cpus, &devices.mems, &devices.ios})
                for (const kelvara::Device &device : *kind)
                    for (const kelvara::Client &client : device.clients()) {
                        ++clients;
                        const kelvara::Property *state = findProperty(*client.usage, "ri.query_state");
                        states += state != nullptr;
                        bool failed = state != nullptr && state->int32Value == 1;
                        fails += failed;
                        // The error text has to be there exactly when the state is a failure.
                        // Without the query flag there is no state, so an error text would fail
                        // here too.
                        EXPECT_EQ(failed, findProperty(*client.usage, "ri.query_err") != nullptr);
                    }
    };
    int clients, states, fails;
    count(0, clients, states, fails);
    EXPECT_GT(clients, 20);
    EXPECT_EQ(states, 0);
    int queryClients, queryFails, forceFails;
    count(RI_REQ_QUERY, queryClients, states, queryFails);
    // Asking for decisions adds one state to each client and changes nothing in which clients
    // there are.
    EXPECT_EQ(queryClients, clients);
    EXPECT_EQ(states, clients);
    count(RI_REQ_QUERY | RI_REQ_FORCE, queryClients, states, forceFails);
    EXPECT_GT(forceFails, 0);
    // Force has to lift some refusals but not all of them: the count drops below the plain query's
    // and still stays above zero.
    EXPECT_LT(forceFails, queryFails);
}

TEST(LiveHost, NodesAndHostName)
{
    kelvara::HostRoot numa(kHosts + "/numa-srv");
    EXPECT_EQ(kelvara::liveNodes(numa), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(kelvara::liveHostName(numa).value_or(""), "numa-srv");
    kelvara::HostRoot single(kHosts + "/single-node");
    EXPECT_EQ(kelvara::liveNodes(single), (std::vector<int>{0}));
    kelvara::HostRoot missing(kHosts + "/no-such-host");
    EXPECT_FALSE(missing.ok());
}

TEST(LivePlatformFile, SourceAndRoot)
{
    struct Case {
        const char *agent;
        const char *reason;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"source": "live", "root": "hosts/a"})", ""},
        {R"({"source": "platform"})", ""},
        {R"({"source": "remote"})", "agents.h.source: must be \"platform\" or \"live\""},
        {R"({"source": 1})", "agents.h.source: must be a string"},
        {R"({"source": "live", "root": ""})", "agents.h.root: must not be empty"},
        {R"({"source": "live", "root": 7})", "agents.h.root: must be a string"},
        {R"({"root": "/x"})", "agents.h.root: only a live agent (\"source\": \"live\") has a root"},
    };
    // The agent's text is placed under the name h, which is why the reasons start with
    // "agents.h.". A platform comes back exactly when the reason stays empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.agent);
        std::string reason;
        std::optional<kelvara::Platform> platform =
            kelvara::parsePlatform(std::string(R"({"agents": {"h": )") + c.agent + "}}", reason);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(platform.has_value(), *c.reason == '\0');
    }
    // A relative root is relative to the folder of the platform file, and so is a relative
    // unix: address; absolute ones, and addresses of other kinds, stay.
    std::string reason;
    kelvara::Platform platform = *kelvara::parsePlatform(
        R"({"agents": {"a": {"source": "live", "root": "hosts/a"},
                       "b": {"source": "live", "root": "/abs"}, "c": {"source": "live"},
                       "d": {"address": "unix:run/d.sock"}, "e": {"address": "unix:/run/e.sock"},
                       "f": {"address": "tcp:127.0.0.1:7000"}}})",
        reason);
    ASSERT_EQ(reason, "");
    // The folder part of the path, "cases/x", is put before the relative names: "hosts/a" becomes
    // "cases/x/hosts/a", and in "unix:run/d.sock" it goes in after the "unix:". Agent c names no
    // root and ends up with "/".
    kelvara::anchorLiveRoots(platform, "cases/x/platform.json");
    EXPECT_EQ(platform.agents["a"].root, "cases/x/hosts/a");
    EXPECT_EQ(platform.agents["b"].root, "/abs");
    EXPECT_EQ(platform.agents["c"].root, "/");
    EXPECT_EQ(platform.agents["d"].address.copy(), "unix:cases/x/run/d.sock");
    EXPECT_EQ(platform.agents["e"].address.copy(), "unix:/run/e.sock");
    EXPECT_EQ(platform.agents["f"].address.copy(), "tcp:127.0.0.1:7000");
    // A file in the current folder keeps its relative names: they are already its folder's.
    kelvara::Platform here = *kelvara::parsePlatform(
        R"({"agents": {"d": {"address": "unix:d.sock"}}})", reason);
    kelvara::anchorLiveRoots(here, "platform.json");
    EXPECT_EQ(here.agents["d"].address.copy(), "unix:d.sock");
}

}  // namespace
