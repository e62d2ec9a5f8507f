// rhm-agent facing clients that may be hostile: who may connect, what a domain's agent answers
// for, connections and memory held within bounds, a log that neither lies nor blocks, a stop
// and a reload that lose nothing unsaid, and the daemon started the ways a service manager and
// a shell start it.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>

#include "agent_addresses.h"
#include "daemon_process.h"
#include "platform_file.h"
#include "socket_transport.h"

namespace kelvara {
namespace {

using namespace testing;

// Small boards of two domains; board 6 of "big" is large (some 500 KB packed), board 7 larger
// (some 2 MB), so that 16 copies of it could not fit a reply frame but 6 can. Without the
// large boards, for a kelvara that must start quickly (it reads the whole file).
std::string guardPlatform(bool large = true)
{
    auto cpus = [](int count, int base) {
        std::string text;
        for (int i = 0; i < count; i++) {
            text += std::string(i ? "," : "") + R"({"conf": {"ri.cpu_id": )" +
                    std::to_string(base + i) +
                    R"(, "ri.cpu_state": "online", "ri.cpu_speed": 1800, "ri.cpu_ecache": 8},
                        "clients": [{"usage": {"ri.client_rsrc": "cpu)" + std::to_string(i) +
                    R"(", "ri.client_usage": "pset 1 (batch) of a long usage text"}}]})";
        }
        return text;
    };
    return R"({"domains": [{"name": "dom1", "boards": [0]}, {"name": "dom3", "boards": [3]},
                           {"name": "big", "boards": [6, 7]}],
               "boards": {"0": {"cpus": [)" + cpus(1, 0) + R"(], "mems": [], "ios": []},
                          "3": {"cpus": [)" + cpus(2, 96) + R"(], "mems": [], "ios": []},
                          "6": {"cpus": [)" + cpus(large ? 1440 : 1, 1000) +
           R"(], "mems": [], "ios": []},
                          "7": {"cpus": [)" + cpus(large ? 5900 : 1, 3000) +
           R"(], "mems": [], "ios": []}}})";
}

// The test's process may need more descriptors than a default soft limit gives.
void raiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The reply a raw connection received, decoded; nothing when it is not a whole reply frame.
std::optional<AgentReply> decodeReply(const Bytes &bytes)
{
    if (bytes.size() < frame::kHeaderSize)
        return std::nullopt;
    frame::HeaderCheck check = frame::checkFrameHeader(bytes.data(), bytes.size(),
                                                       frame::Kind::Reply, frame::kMaxReplyBody);
    if (check.status != frame::HeaderStatus::Complete ||
        bytes.size() != frame::kHeaderSize + check.bodyLength)
        return std::nullopt;
    AgentReply reply;
    std::string why;
    if (!frame::decodeReplyBody(bytes.data() + frame::kHeaderSize, check.bodyLength, reply, why))
        return std::nullopt;
    return reply;
}

// What each connection received until the daemon closed it; a connection still open when the
// time is up keeps what it had.
std::vector<Bytes> readAllUntilClosed(const std::vector<UniqueFd> &connections,
                                      Milliseconds timeout)
{
    std::vector<Bytes> received(connections.size());
    std::vector<bool> open(connections.size(), true);
    std::size_t left = connections.size();
    Clock::time_point end = Clock::now() + timeout;
    while (left > 0 && Clock::now() < end) {
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < connections.size(); i++)
            fds.push_back({open[i] ? connections[i].get() : -1, POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < connections.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            unsigned char buffer[65536];
            ssize_t n = recv(connections[i].get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                std::size_t had = received[i].size();
                received[i].resize(had + static_cast<std::size_t>(n));
                std::memcpy(received[i].data() + had, buffer, static_cast<std::size_t>(n));
            } else {
                open[i] = false;
                left--;
            }
        }
    }
    return received;
}

std::size_t peakMemoryKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6));
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        raiseDescriptorLimit();
        platformPath_ = dir_.file("platform.json");
        writeFile(platformPath_, guardPlatform());
        platform_ = parsePlatform(guardPlatform(), reason_);
        ASSERT_TRUE(platform_) << reason_;
    }

    TempDir dir_;
    std::string platformPath_;
    std::string reason_;
    std::optional<Platform> platform_;
};

// ---- Who may ask ----

// A child process as another user connects and asks; its exit status tells what it got:
// 0 answered, 1 a socket error (refused or closed), 2 anything else.
int askAs(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, const std::string &address)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
        AgentReply reply;
        int rc = exchangeOverSocket(address, 5000, {"dom1", {"SB0"}, 0}, reply);
        _exit(rc == 0 && !reply.packed.empty() ? 0 : rc == -1 ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(GuardTest, UnixSocketServesItsOwnerRootAndTheAllowedGroupOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    group *allowed = getgrnam("users");
    if (allowed == nullptr)
        GTEST_SKIP() << "no group 'users'";
    const gid_t users = allowed->gr_gid;
    // Others may reach the socket's folder: only the socket and the daemon stand in the way.
    chmod(dir_.path().c_str(), 0755);
    chmod(platformPath_.c_str(), 0644);

    Daemon owner(dir_, platformPath_, "unix:" + dir_.file("owner.sock"));
    ASSERT_TRUE(owner.started()) << owner.log();
    EXPECT_EQ(askAs(0, 0, {}, owner.address()), 0) << "root is served";
    EXPECT_EQ(askAs(nobody, nogroup, {}, owner.address()), 1) << "the socket file refuses";
    // A socket file opened up by mistake still refuses: the daemon checks the peer itself.
    ASSERT_EQ(chmod(dir_.file("owner.sock").c_str(), 0666), 0);
    EXPECT_EQ(askAs(nobody, nogroup, {users}, owner.address()), 1);
    EXPECT_TRUE(owner.waitForLog("uid=65534 refused: only the daemon's user, root may connect"))
        << owner.log();

    Daemon grouped(dir_, platformPath_, "unix:" + dir_.file("group.sock"),
                   {"--allow-group", "users"});
    ASSERT_TRUE(grouped.started()) << grouped.log();
    struct stat st {};
    ASSERT_EQ(lstat(dir_.file("group.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, users);
    struct Case {
        const char *who;
        gid_t gid;
        std::vector<gid_t> groups;
        int status;
    } cases[] = {
        {"the group as a supplementary group", nogroup, {users}, 0},
        {"the group as the primary group", users, {}, 0},
        {"not in the group", nogroup, {}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(askAs(nobody, c.gid, c.groups, grouped.address()), c.status) << c.who;
    // Past the socket file's mode, the daemon's own check refuses the same.
    ASSERT_EQ(chmod(dir_.file("group.sock").c_str(), 0666), 0);
    EXPECT_EQ(askAs(nobody, nogroup, {}, grouped.address()), 1);
    EXPECT_TRUE(grouped.waitForLog("uid=65534 refused: only the daemon's user, root and group "
                                   "users may connect"))
        << grouped.log();
}

// Over TCP loopback a peer is the user that owns its socket, as the kernel tells: the same
// users are served as on a Unix socket, the group by the user database (the groups a process
// gives itself count for nothing here). A peer whose user cannot be told, one whose socket is
// closed before the daemon takes it, is refused unless --allow-remote.
TEST_F(GuardTest, TcpLoopbackServesItsOwnerRootAndTheAllowedGroupOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    if (getgrgid(65534) == nullptr || getgrgid(1) == nullptr)
        GTEST_SKIP() << "no groups 65534 and 1";
    chmod(dir_.path().c_str(), 0755);
    chmod(platformPath_.c_str(), 0644);
    const std::string nogroup = getgrgid(65534)->gr_name;
    struct Case {
        const char *who;
        std::vector<std::string> options;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        int status;
    } cases[] = {
        {"root", {}, 0, 0, {}, 0},
        {"another user", {}, 65534, 65534, {}, 1},
        {"a user whose primary group is let in", {"--allow-group", nogroup}, 65534, 65534, {}, 0},
        {"a user that took the group for itself", {"--allow-group", nogroup}, 1, 65534, {65534},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        Daemon daemon(dir_, platformPath_, "tcp:127.0.0.1:0", c.options);
        ASSERT_TRUE(daemon.started()) << daemon.log();
        EXPECT_EQ(askAs(c.uid, c.gid, c.groups, daemon.address()), c.status);
        if (c.status != 0) {
            EXPECT_TRUE(daemon.waitForLog(" uid=" + std::to_string(c.uid) +
                                          " refused: only the daemon's user, root"))
                << daemon.log();
        }
    }
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "--allow-remote" : "loopback only");
        Daemon daemon(dir_, platformPath_, "tcp:127.0.0.1:0",
                      remote ? std::vector<std::string>{"--allow-remote"}
                             : std::vector<std::string>{});
        ASSERT_TRUE(daemon.started()) << daemon.log();
        // Closed while the daemon cannot take it: its socket is gone when the daemon asks.
        ASSERT_EQ(kill(daemon.process().pid(), SIGSTOP), 0);
        connectRaw(daemon.address()).reset();
        ASSERT_EQ(kill(daemon.process().pid(), SIGCONT), 0);
        EXPECT_TRUE(daemon.waitForLog(
            remote ? "the client closed the connection without a request"
                   : "refused: its user cannot be told (its socket is no longer open); only "
                     "--allow-remote lets such a peer in"))
            << daemon.log();
    }
}

TEST_F(GuardTest, AnAgentAnswersForItsOwnDomainsBoardsOnly)
{
    Daemon daemon(dir_, platformPath_, "unix:" + dir_.file("agent.sock"));
    ASSERT_TRUE(daemon.started()) << daemon.log();
    struct Case {
        AgentRequest request;
        int32_t requestError;
    } cases[] = {
        {{"dom1", {"SB3"}, 0}, kRequestErrorNotDomainBoard},  // only dom3 holds board 3
        {{"dom1", {"SB0", "SB3"}, 0}, kRequestErrorNotDomainBoard},
        {{"nobody", {"SB0"}, 0}, kRequestErrorNotDomainBoard},
        {{"dom3", {"SB3"}, 0}, 0},
        // The program itself may name a board twice: still its own.
        {{"dom1", {"SB0", "SB00"}, 0}, 0},
    };
    for (const Case &c : cases) {
        AgentReply reply;
        ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, c.request, reply), 0);
        EXPECT_EQ(reply.result, 0) << c.request.domain;
        EXPECT_EQ(reply.requestError, c.requestError) << c.request.domain;
        EXPECT_EQ(reply.packed.empty(), c.requestError != 0) << c.request.domain;
        // Exactly what the in-process agent answers.
        EXPECT_EQ(reply.packed, answerRequest(*platform_, c.request).packed);
    }
}

// ---- Bounded resources ----

// A child process as another user that opens connections and holds them until the test
// closes its end of the pipe; it writes one byte once they are all open. Over TCP its
// connections come from the loopback addresses given, in turn.
class HostileUser {
public:
    HostileUser(uid_t uid, gid_t gid, const std::string &address, int connections,
                const std::vector<std::string> &sources = {})
    {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(3);
            std::vector<UniqueFd> held;
            for (int i = 0; i < connections; i++) {
                held.push_back(connectRaw(
                    address, sources.empty() ? "" : sources[static_cast<std::size_t>(i) %
                                                            sources.size()]));
                if (i % 8 == 0)
                    sendRaw(held.back().get(), Bytes{'R'});
            }
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1 || read(hold[0], &byte, 1) < 0)
                _exit(4);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        ready_.reset(ready[0]);
        hold_.reset(hold[1]);
    }

    ~HostileUser()
    {
        hold_.reset();
        waitpid(pid_, nullptr, 0);
    }

    HostileUser(const HostileUser &) = delete;
    HostileUser &operator=(const HostileUser &) = delete;

    bool waitReady()
    {
        char byte = 0;
        return read(ready_.get(), &byte, 1) == 1;
    }

private:
    pid_t pid_ = -1;
    UniqueFd ready_;
    UniqueFd hold_;
};

// 1,256 connections of one user, held open, some with a first byte, most silent: a kelvara of
// another user is answered within 2 s. The hostile user is 65534, whose group (its primary
// group, in the user database and as it connects) the daemon lets in; over TCP its connections come from 16 loopback addresses, which make it no more peers
// than one. Its refusals take the log a few lines and a count.
TEST_F(GuardTest, OnePeersConnectionsHoldUpNoOtherPeer)
{
    group *nogroup = getgrgid(65534);
    if (geteuid() != 0 || nogroup == nullptr)
        GTEST_SKIP() << "needs root and a group 65534 to connect as another user";
    const std::string allowed = nogroup->gr_name;
    std::string small = dir_.file("small.json");
    writeFile(small, guardPlatform(false));
    chmod(dir_.path().c_str(), 0755);
    chmod(small.c_str(), 0644);
    std::vector<std::string> sources;
    for (int i = 2; i < 18; i++)
        sources.push_back("127.0.0." + std::to_string(i));
    for (const char *transport : {"tcp", "unix"}) {
        SCOPED_TRACE(transport);
        bool unix = std::string(transport) == "unix";
        Daemon daemon(dir_, small,
                      unix ? "unix:" + dir_.file("agent.sock") : std::string("tcp:127.0.0.1:0"),
                      {"--allow-group", allowed});
        ASSERT_TRUE(daemon.started()) << daemon.log();
        std::string addressed = dir_.file(std::string("addressed-") + transport + ".json");
        std::string text;
        ASSERT_EQ(addAgentAddresses(guardPlatform(false), daemon.address(), text),
                  Addressing::Done);
        writeFile(addressed, text);

        const int connections = 1256;
        HostileUser user(65534, 65534, daemon.address(), connections,
                         unix ? std::vector<std::string>{} : sources);
        ASSERT_TRUE(user.waitReady());
        // 16 served, 256 waiting for their turn, the rest closed at once.
        const std::string refused =
            "uid=65534 refused: its peer already has 16 connections and 256 waiting";
        EXPECT_TRUE(daemon.waitForLog(refused)) << "the hostile user was never held to its slots";

        RunResult run = runProgram(dir_, kelvaraCommand({"-d", "dom1"}),
                                   kelvaraEnvironment(addressed), 10s);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_LT(run.took, 2s);
        EXPECT_NE(run.out.find("SB0"), std::string::npos) << run.out;

        // The 984 refusals and those that follow them: five lines, then how many more.
        ASSERT_TRUE(daemon.waitForLog(" more refusals from uid 65534 in 10 s", 1, 20s))
            << daemon.log();
        std::string log = daemon.log();
        EXPECT_EQ(countOf(log, refused), 5u) << log;
        std::size_t at = log.find("rhm-agent: ... and ");
        ASSERT_NE(at, std::string::npos) << log;
        std::string count = log.substr(at + 19, log.find(' ', at + 19) - at - 19);
        count.erase(std::remove(count.begin(), count.end(), ','), count.end());
        EXPECT_GE(std::stoul(count), static_cast<unsigned long>(connections - 16 - 256 - 5))
            << log;
    }
}

TEST_F(GuardTest, ManyLargeAnswersAtOnceStayWithinTheMemoryBound)
{
    // The bound that rhm-agent(8) gives: its size at the start, and the reply memory and a
    // quarter more for small answers, and ten times the answer that is built alone when its
    // building alone needs more than the reply memory (as here, an answer of 8 MB). The
    // sanitizers' shadow memory and quarantine come on top.
    const std::size_t budgetMiB = 64;
    const std::size_t answerMiB = 8;
    Daemon daemon(dir_, platformPath_, "tcp:127.0.0.1:0",
                  {"--reply-memory", std::to_string(budgetMiB), "--max-per-peer", "256"});
    ASSERT_TRUE(daemon.started()) << daemon.log();
    std::size_t startKiB = peakMemoryKiB(daemon.process().pid());
    const std::size_t boundKiB =
        startKiB + (budgetMiB * 5 / 4 + 10 * answerMiB) * 1024 * (kSanitized ? 4 : 1);

    // 300 requests for 16 copies of board 6 (answers of some 8 MB), 15 different ones among
    // them, from 20 addresses of one user that may have 256 served at once: the daemon builds
    // 15 answers and serves 300.
    const int requests = 300;
    std::vector<UniqueFd> clients;
    for (int i = 0; i < requests; i++) {
        clients.push_back(connectRaw(daemon.address(), "127.0.0." + std::to_string(10 + i % 20)));
        sendRaw(clients.back().get(),
                requestFrame({"big", std::vector<std::string>(16, "SB6"), i % 15}));
    }
    std::vector<Bytes> received = readAllUntilClosed(clients, 120s);
    std::set<std::size_t> sizes;
    for (int i = 0; i < requests; i++) {
        std::optional<AgentReply> reply = decodeReply(received[i]);
        ASSERT_TRUE(reply) << "request " << i << " got no whole reply";
        EXPECT_EQ(reply->result, 0);
        sizes.insert(reply->packed.size());
    }
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_GT(*sizes.begin(), std::size_t{7} << 20) << "not the large answer of the bound";
    EXPECT_LT(*sizes.begin(), answerMiB << 20);
    std::size_t peakKiB = peakMemoryKiB(daemon.process().pid());
    EXPECT_LT(peakKiB, boundKiB) << "started at " << startKiB << " KiB";
    std::cout << "[ MEMORY   ] start " << startKiB << " KiB, peak " << peakKiB << " KiB, bound "
              << boundKiB << " KiB\n";
}

TEST_F(GuardTest, AnAnswerTooLargeForAFrameIsReportedAsSuch)
{
    Daemon daemon(dir_, platformPath_, "unix:" + dir_.file("agent.sock"));
    ASSERT_TRUE(daemon.started()) << daemon.log();
    // 16 names of board 7 would be some 32 MB: refused before it is built.
    AgentReply reply;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000,
                                 {"big", std::vector<std::string>(16, "SB7"), 0}, reply),
              0);
    EXPECT_EQ(reply.result, kResultAnswerTooLarge);
    EXPECT_TRUE(reply.packed.empty());
    EXPECT_TRUE(daemon.waitForLog("result=509 requestError=0 answer=0 bytes; the answer of "));

    // kelvara reports the domain whose answer is too large as a communication error: a record
    // that names board 7 ten times, which a platform file within its size limit can hold.
    std::string repeated = guardPlatform();
    const std::string record = R"({"name": "big", "boards": [6, 7]})";
    ASSERT_NE(repeated.find(record), std::string::npos);
    repeated.replace(repeated.find(record), record.size(),
                     R"({"name": "big", "boards": [7, 7, 7, 7, 7, 7, 7, 7, 7, 7]})");
    std::string addressed = dir_.file("addressed.json");
    std::string text;
    ASSERT_EQ(addAgentAddresses(repeated, daemon.address(), text), Addressing::Done);
    writeFile(addressed, text);
    RunResult run = runProgram(dir_, kelvaraCommand({"-d", "big"}), kelvaraEnvironment(addressed));
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.err, "RHM communication error.\n");
}

// A small answer is never held behind large ones: with every worker but one building a large
// answer, a small request is answered before the large ones are done.
TEST_F(GuardTest, ASmallAnswerOvertakesLargeOnes)
{
    Daemon daemon(dir_, platformPath_, "tcp:127.0.0.1:0", {"--workers", "2"});
    ASSERT_TRUE(daemon.started()) << daemon.log();
    const std::size_t largeRequests = 6;
    std::vector<UniqueFd> large;
    for (std::size_t i = 0; i < largeRequests; i++) {
        large.push_back(connectRaw(daemon.address(), "127.0.0." + std::to_string(10 + i)));
        sendRaw(large.back().get(),
                requestFrame({"big", std::vector<std::string>(6, "SB7"), static_cast<int>(i)}));
    }
    AgentReply reply;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 30000, {"dom1", {"SB0"}, 0}, reply), 0);
    EXPECT_FALSE(reply.packed.empty());
    std::size_t largeAnswered = countOf(daemon.log(), "domain=big");
    EXPECT_LT(largeAnswered, largeRequests) << "the small request came last";
    for (UniqueFd &fd : large)
        ASSERT_TRUE(readUntilClosed(fd.get(), 60s).has_value());
}

// ---- Logging, stop and reload ----

TEST_F(GuardTest, ClientTextInTheLogIsEscaped)
{
    Daemon daemon(dir_, platformPath_, "unix:" + dir_.file("agent.sock"));
    ASSERT_TRUE(daemon.started()) << daemon.log();
    Bytes body = packList([](nvlist_t *list) {
        addGoodRequestFields(list);
        nvlist_add_string(list, "x\nrhm-agent: forged\x1b]0;t\x07", "");
    });
    UniqueFd connection = connectRaw(daemon.address());
    Bytes header = frameHeader(1, 1, static_cast<uint32_t>(body.size()));
    sendRaw(connection.get(), header);
    sendRaw(connection.get(), body);
    ASSERT_TRUE(readUntilClosed(connection.get(), 5s).has_value());
    ASSERT_TRUE(daemon.waitForLog("refused: unknown field"));
    std::string log = daemon.log();
    EXPECT_NE(log.find("unknown field \"x\\x0arhm-agent: forged\\x1b]0;t\\x07\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\nrhm-agent: forged"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// With nobody reading its standard error, the daemon serves on and counts what it could not
// log; once the reader catches up it says how many lines it dropped.
TEST_F(GuardTest, AStalledLogReaderStallsNothing)
{
    std::string fifo = dir_.file("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    std::string socketPath = dir_.file("agent.sock");
    // Every request's line logged, past the budget of a peer's window.
    Child daemon({RHM_AGENT_PATH, "--listen", "unix:" + socketPath, "--request-lines", "100000"},
                 environmentWith({{"KELVARA_PLATFORM", platformPath_}}), "/dev/null", fifo);
    std::string address = "unix:" + socketPath;
    AgentReply reply;
    Clock::time_point end = Clock::now() + 20s;
    while (exchangeOverSocket(address, 1000, {"dom1", {"SB0"}, 0}, reply) != 0) {
        ASSERT_LT(Clock::now(), end) << "the daemon never listened";
        std::this_thread::sleep_for(20ms);
    }
    // Far more lines than the pipe and the log queue hold together.
    for (int i = 0; i < 8000; i++)
        ASSERT_EQ(exchangeOverSocket(address, 5000, {"dom1", {"SB0"}, i}, reply), 0) << i;

    std::string log;
    end = Clock::now() + 20s;
    while (log.find("log lines dropped") == std::string::npos && Clock::now() < end) {
        char buffer[65536];
        ssize_t n = read(reader.get(), buffer, sizeof buffer);
        if (n > 0)
            log.append(buffer, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(log.find(" log lines dropped: standard error did not keep up\n"), std::string::npos);
    kill(daemon.pid(), SIGTERM);
    // Its last lines go out while the test keeps reading.
    std::optional<int> status;
    end = Clock::now() + 20s;
    while (!(status = daemon.wait(10ms)) && Clock::now() < end) {
        char buffer[65536];
        while (read(reader.get(), buffer, sizeof buffer) > 0) {
        }
    }
    EXPECT_EQ(status, std::optional<int>(0));
}

// At SIGTERM every request already received is logged as answered or as dropped, with a grace
// period long enough to answer them all and with none at all.
TEST_F(GuardTest, StopLogsEveryRequestAsAnsweredOrDropped)
{
    for (const char *grace : {"60000", "0"}) {
        SCOPED_TRACE(std::string("--grace-ms ") + grace);
        Daemon daemon(dir_, platformPath_, "tcp:127.0.0.1:0",
                      {"--grace-ms", grace, "--io-timeout", "60000", "--first-bytes-timeout",
                       "60000"});
        ASSERT_TRUE(daemon.started()) << daemon.log();
        const int requests = 8;
        std::vector<UniqueFd> clients;
        for (int i = 0; i < requests; i++) {
            clients.push_back(connectRaw(daemon.address(), "127.0.0." + std::to_string(10 + i)));
            sendRaw(clients.back().get(),
                    requestFrame({"big", std::vector<std::string>(6, "SB7"), i}));
        }
        UniqueFd idle = connectRaw(daemon.address());
        std::vector<Bytes> received;
        std::thread reader([&] { received = readAllUntilClosed(clients, 120s); });
        // Once the first large answer is out, every request has long been read: each takes
        // its builder a good while.
        EXPECT_TRUE(daemon.waitForLog("domain=big", 1, 60s)) << daemon.log();
        // With the long grace, every large answer is built before the daemon exits: slow under
        // the sanitizers on a loaded machine.
        EXPECT_EQ(daemon.stop(SIGTERM, 100s), 0);
        reader.join();
        std::size_t whole = 0;
        for (const Bytes &bytes : received)
            whole += decodeReply(bytes).has_value() ? 1 : 0;
        std::string log = daemon.log();
        std::size_t answered = countOf(log, "flags=") - countOf(log, ": dropped: ");
        EXPECT_EQ(countOf(log, "domain=big"), static_cast<std::size_t>(requests)) << log;
        if (std::string(grace) == "0") {
            EXPECT_GT(countOf(log, ": dropped: the daemon stopped before it was answered"), 0u)
                << log;
        } else {
            EXPECT_EQ(answered, static_cast<std::size_t>(requests)) << log;
        }
        EXPECT_EQ(whole, answered) << "a reply logged as answered did not arrive, or the reverse";
        EXPECT_NE(log.find("closed without a request: the daemon is stopping"), std::string::npos)
            << log;
        EXPECT_NE(log.find("rhm-agent: stopping on SIGTERM\n"), std::string::npos);
    }
}

TEST_F(GuardTest, SighupReadsThePlatformAgainAndKeepsItWhenTheFileIsBad)
{
    Daemon daemon(dir_, platformPath_, "unix:" + dir_.file("agent.sock"));
    ASSERT_TRUE(daemon.started()) << daemon.log();
    AgentRequest request{"dom1", {"SB0"}, 0};
    AgentReply before;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, request, before), 0);
    ASSERT_EQ(before.packed, answerRequest(*platform_, request).packed);

    // Board 0 gets three CPUs; the cached answer of the old platform must go.
    std::string changed = guardPlatform();
    std::string oldBoard = R"("0": {"cpus": [)";
    changed.replace(changed.find(oldBoard), oldBoard.size(),
                    oldBoard + R"({"conf": {"ri.cpu_id": 90}}, {"conf": {"ri.cpu_id": 91}}, )");
    std::optional<Platform> fresh = parsePlatform(changed, reason_);
    ASSERT_TRUE(fresh) << reason_;
    writeFile(platformPath_, changed);
    kill(daemon.process().pid(), SIGHUP);
    ASSERT_TRUE(daemon.waitForLog("SIGHUP: platform read again (generation 2)")) << daemon.log();
    AgentReply after;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, request, after), 0);
    EXPECT_EQ(after.packed, answerRequest(*fresh, request).packed);
    EXPECT_NE(after.packed, before.packed);

    writeFile(platformPath_, "{\"domains\": [");
    kill(daemon.process().pid(), SIGHUP);
    ASSERT_TRUE(daemon.waitForLog("SIGHUP: platform not read again: platform file " +
                                  platformPath_ + ": invalid JSON"))
        << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("; serving the one read before"));
    AgentReply kept;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, request, kept), 0);
    EXPECT_EQ(kept.packed, after.packed);
}

// ---- Started by a service manager or a shell ----

// A datagram socket that stands in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }

    // The next message, or nothing within the time.
    std::optional<std::string> next(Milliseconds timeout)
    {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    const std::string &path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

TEST_F(GuardTest, SocketActivationAndReadinessAsUnderSystemd)
{
    std::string activator = "/usr/bin/systemd-socket-activate";
    if (access(activator.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no systemd-socket-activate";
    NotifySocket notify(dir_.file("notify"));
    std::string socketPath = dir_.file("activated.sock");
    std::string logPath = dir_.file("activated.log");
    Child child({activator, "--listen=" + socketPath, "--setenv=KELVARA_PLATFORM=" + platformPath_,
                 "--setenv=NOTIFY_SOCKET=" + notify.path(), "--setenv=ASAN_OPTIONS=detect_leaks=1",
                 RHM_AGENT_PATH},
                environmentWith({}), "/dev/null", logPath);
    Clock::time_point end = Clock::now() + 20s;
    struct stat st {};
    while (lstat(socketPath.c_str(), &st) != 0) {
        ASSERT_LT(Clock::now(), end) << readFile(logPath);
        std::this_thread::sleep_for(10ms);
    }
    // The first connection starts the daemon on the socket it inherits.
    AgentRequest request{"dom1", {"SB0"}, 0};
    AgentReply reply;
    ASSERT_EQ(exchangeOverSocket("unix:" + socketPath, 20000, request, reply), 0)
        << readFile(logPath);
    EXPECT_EQ(reply.packed, answerRequest(*platform_, request).packed);
    std::optional<std::string> ready = notify.next(10s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->find("READY=1\n"), 0u) << *ready;
    EXPECT_NE(ready->find("MAINPID=" + std::to_string(child.pid())), std::string::npos) << *ready;
    EXPECT_TRUE(waitForText(logPath, "rhm-agent: listening on unix:" + socketPath + "\n"))
        << readFile(logPath);

    kill(child.pid(), SIGHUP);
    EXPECT_EQ(notify.next(10s), std::optional<std::string>("RELOADING=1"));
    EXPECT_EQ(notify.next(10s), std::optional<std::string>("READY=1"));
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(notify.next(10s), std::optional<std::string>("STOPPING=1"));
    EXPECT_EQ(child.wait(15s), std::optional<int>(0)) << readFile(logPath);
}

// A shell goes on once the daemon listens: --background returns only then, so the first
// request right after it is served, every time.
TEST_F(GuardTest, BackgroundReturnsOnceListening)
{
    for (int i = 0; i < 10; i++) {
        std::string socketPath = dir_.file("bg" + std::to_string(i) + ".sock");
        RunResult run = runProgram(dir_, {RHM_AGENT_PATH, "--listen", "unix:" + socketPath,
                                          "--background"},
                                   environmentWith({{"KELVARA_PLATFORM", platformPath_}}), 20s);
        ASSERT_EQ(run.status, 0) << run.err;
        pid_t pid = static_cast<pid_t>(std::stol(run.out));
        ASSERT_GT(pid, 1);
        AgentReply reply;
        EXPECT_EQ(exchangeOverSocket("unix:" + socketPath, 10000, {"dom1", {"SB0"}, 0}, reply), 0)
            << "run " << i;
        EXPECT_FALSE(reply.packed.empty());
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        // Not this process's child: its end shows in its socket file going away.
        Clock::time_point end = Clock::now() + 15s;
        struct stat st {};
        while (lstat(socketPath.c_str(), &st) == 0 && Clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(lstat(socketPath.c_str(), &st), 0) << "the daemon did not stop";
    }
}

}  // namespace
}  // namespace kelvara
