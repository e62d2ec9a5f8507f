// rhm-agent under a caller, a platform file and a timing that a hostile or careless operator
// could give it: standard descriptors left closed, a process id with nowhere to go, a platform
// file nested beyond reason, a reload that takes long, a stop that must not wait; and a client
// that is answered more often than any log should grow by.
//
// Some tests hold threads of the daemon still with ptrace(), which stops one thread while the
// others run: a build or a reload then takes as long as the test wants, with no timing at all.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>

#include <cctype>
#include <cstring>
#include <set>

#include "daemon_process.h"
#include "platform_file.h"
#include "socket_transport.h"

namespace kelvara {
namespace {

using namespace testing;

const char kPlatform[] = R"({"domains": [{"name": "dom1", "boards": [0]}],
    "boards": {"0": {"cpus": [{"conf": {"ri.cpu_id": 1}}]}}})";
const char kChangedPlatform[] = R"({"domains": [{"name": "dom1", "boards": [0]}],
    "boards": {"0": {"cpus": [{"conf": {"ri.cpu_id": 1}}, {"conf": {"ri.cpu_id": 2}}]}}})";

std::string deeplyNested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// The process whose command line names the address (a path of the test's own): a daemon in
// the background, whose listening socket its parent made, so that the socket does not tell.
pid_t processServing(const std::string &address)
{
    pid_t found = -1;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return found;
    while (dirent *entry = readdir(dir)) {
        std::string cmdline = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) &&
            cmdline.find(std::string(1, '\0') + address + '\0') != std::string::npos)
            found = static_cast<pid_t>(std::atol(entry->d_name));
    }
    closedir(dir);
    return found;
}

bool waitUntilGone(const std::string &path, Milliseconds timeout)
{
    Clock::time_point end = Clock::now() + timeout;
    struct stat st {};
    while (lstat(path.c_str(), &st) == 0) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Runs argv with descriptor closedFd closed and the others on files; its exit status.
int runWithClosed(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  int closedFd, const std::string &outPath, const std::string &errPath)
{
    std::vector<char *> args, envp;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string &entry : env)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string paths[] = {"/dev/null", outPath, errPath};
    for (int fd = 0; fd <= 2; fd++) {
        if (fd == closedFd)
            posix_spawn_file_actions_addclose(&actions, fd);
        else
            posix_spawn_file_actions_addopen(&actions, fd, paths[fd].c_str(),
                                             fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The threads of a process but its first, which runs the serving loop.
std::vector<pid_t> otherThreads(pid_t pid)
{
    std::vector<pid_t> found;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return found;
    while (dirent *entry = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
        if (tid > 0 && tid != pid)
            found.push_back(tid);
    }
    closedir(dir);
    return found;
}

// Threads of a child process held still under ptrace() until released (or until the process
// ends, when they are reaped here).
class HeldThreads {
public:
    ~HeldThreads() { release(); }

    bool hold(pid_t tid, long options = 0)
    {
        int status = 0;
        if (ptrace(PTRACE_SEIZE, tid, nullptr, options) != 0)
            return false;
        held_.insert(tid);
        return ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
               waitpid(tid, &status, __WALL) == tid;
    }

    // Takes a thread that a held thread started under PTRACE_O_TRACECLONE: it starts held.
    void adopt(pid_t tid)
    {
        int status = 0;
        waitpid(tid, &status, __WALL);
        held_.insert(tid);
    }

    void release()
    {
        for (pid_t tid : held_)
            ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        held_.clear();
    }

    void release(pid_t tid)
    {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        held_.erase(tid);
    }

    // The ends of held threads that a process's end took, which only their tracer collects
    // (and without which the process itself cannot be waited for).
    void reapEnded()
    {
        for (auto it = held_.begin(); it != held_.end();) {
            int status = 0;
            if (waitpid(*it, &status, __WALL | WNOHANG) == *it &&
                (WIFEXITED(status) || WIFSIGNALED(status)))
                it = held_.erase(it);
            else
                ++it;
        }
    }

private:
    std::set<pid_t> held_;
};

class BoundsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platformPath_ = dir_.file("platform.json");
        writeFile(platformPath_, kPlatform);
        std::string reason;
        platform_ = parsePlatform(kPlatform, reason);
        ASSERT_TRUE(platform_) << reason;
    }

    std::vector<unsigned char> answerOf(const Platform &platform)
    {
        AgentReply reply = answerRequest(platform, {"dom1", {"SB0"}, 0});
        return {reply.packed.begin(), reply.packed.end()};
    }

    TempDir dir_;
    std::string platformPath_;
    std::optional<Platform> platform_;
};

// A descriptor 0, 1 or 2 left closed is no descriptor for the daemon's own pipes and sockets:
// in the background it still stops on SIGTERM (its signal pipe is not overwritten) and answers.
TEST_F(BoundsTest, ClosedStandardDescriptorsAreNotTakenByTheDaemon)
{
    for (int closed = 0; closed <= 2; closed++) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        std::string socketPath = dir_.file("closed" + std::to_string(closed) + ".sock");
        int status = runWithClosed({RHM_AGENT_PATH, "--listen", "unix:" + socketPath,
                                    "--background"},
                                   environmentWith({{"KELVARA_PLATFORM", platformPath_}}), closed,
                                   dir_.file("out"), dir_.file("err"));
        struct stat st {};
        ASSERT_EQ(lstat(socketPath.c_str(), &st), 0) << readFile(dir_.file("err"));
        pid_t pid = processServing("unix:" + socketPath);
        ASSERT_GT(pid, 1);
        EXPECT_EQ(status, 0) << readFile(dir_.file("err"));
        AgentReply reply;
        EXPECT_EQ(exchangeOverSocket("unix:" + socketPath, 10000, {"dom1", {"SB0"}, 0}, reply), 0);
        EXPECT_EQ(std::vector<unsigned char>(reply.packed.begin(), reply.packed.end()),
                  answerOf(*platform_));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        bool stopped = waitUntilGone(socketPath, 15s);
        EXPECT_TRUE(stopped) << "the daemon did not stop on SIGTERM";
        if (!stopped)
            kill(pid, SIGKILL);
    }
}

// A daemon in the background whose process id cannot be written is one that nobody could stop:
// it is ended, its socket file removed, and the start fails.
TEST_F(BoundsTest, BackgroundEndsItsChildWhenThePidCannotBeTold)
{
    std::string socketPath = dir_.file("full.sock");
    std::string errPath = dir_.file("full.err");
    Child child({RHM_AGENT_PATH, "--listen", "unix:" + socketPath, "--background"},
                environmentWith({{"KELVARA_PLATFORM", platformPath_}}), "/dev/full", errPath);
    EXPECT_EQ(child.wait(20s), std::optional<int>(1));
    EXPECT_NE(readFile(errPath).find("rhm-agent: --background: cannot write the process id of "
                                     "the daemon: No space left on device"),
              std::string::npos)
        << readFile(errPath);
    struct stat st {};
    EXPECT_NE(lstat(socketPath.c_str(), &st), 0) << "a socket file was left, or a daemon runs";
}

// A platform file nested far beyond any platform is refused with that reason, at the start and
// at a reload, which keeps the platform read before.
TEST_F(BoundsTest, ADeeplyNestedPlatformFileIsRefusedWithItsReason)
{
    const std::string reason = ": nested more than 100 levels deep";
    std::string deepPath = dir_.file("deep.json");
    writeFile(deepPath, deeplyNested(100000));
    RunResult start = runProgram(dir_, {RHM_AGENT_PATH, "--listen", "unix:" + dir_.file("s")},
                                 environmentWith({{"KELVARA_PLATFORM", deepPath}, {"LC_ALL", "C"}}));
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("rhm-agent: platform file " + deepPath + reason + "\n"),
              std::string::npos)
        << start.err;

    Daemon daemon(dir_, platformPath_, "unix:" + dir_.file("agent.sock"));
    ASSERT_TRUE(daemon.started()) << daemon.log();
    writeFile(platformPath_, deeplyNested(100000));
    kill(daemon.process().pid(), SIGHUP);
    EXPECT_TRUE(daemon.waitForLog("SIGHUP: platform not read again: platform file " +
                                  platformPath_ + reason + "; serving the one read before"))
        << daemon.log();
    AgentReply reply;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, {"dom1", {"SB0"}, 0}, reply), 0);
    EXPECT_EQ(std::vector<unsigned char>(reply.packed.begin(), reply.packed.end()),
              answerOf(*platform_));
}

// SIGHUP reads the file on a thread of its own: while that thread is held still, the serving
// loop answers from the platform read before; once it goes on, from the new one.
TEST_F(BoundsTest, AReloadIsReadOffTheServingLoop)
{
    Daemon daemon(dir_, platformPath_, "unix:" + dir_.file("agent.sock"));
    ASSERT_TRUE(daemon.started()) << daemon.log();
    pid_t pid = daemon.process().pid();
    HeldThreads held;
    if (!held.hold(pid, PTRACE_O_TRACECLONE))
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    writeFile(platformPath_, kChangedPlatform);
    kill(pid, SIGHUP);
    ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);
    // The serving loop takes SIGHUP (handed on to it) and starts the thread that reads the file.
    pid_t reader = -1;
    for (Clock::time_point end = Clock::now() + 10s; reader < 0 && Clock::now() < end;) {
        int status = 0;
        pid_t stopped = waitpid(pid, &status, __WALL | WNOHANG);
        ASSERT_GE(stopped, 0);
        if (stopped == 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        ASSERT_TRUE(WIFSTOPPED(status));
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_CLONE << 8))) {
            unsigned long message = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message);
            reader = static_cast<pid_t>(message);
            break;  // the loop goes on when it is let go below
        }
        int signal = status >> 16 == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
        ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, signal), 0);
    }
    ASSERT_GT(reader, 0) << "SIGHUP started no thread";
    held.adopt(reader);
    held.release(pid);

    AgentReply during;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, {"dom1", {"SB0"}, 0}, during), 0);
    EXPECT_EQ(std::vector<unsigned char>(during.packed.begin(), during.packed.end()),
              answerOf(*platform_));
    EXPECT_EQ(countOf(daemon.log(), "SIGHUP"), 0u) << daemon.log();

    held.release(reader);
    ASSERT_TRUE(daemon.waitForLog("SIGHUP: platform read again (generation 2)")) << daemon.log();
    std::string reason;
    std::optional<Platform> changed = parsePlatform(kChangedPlatform, reason);
    ASSERT_TRUE(changed) << reason;
    AgentReply after;
    ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, {"dom1", {"SB0"}, 0}, after), 0);
    EXPECT_EQ(std::vector<unsigned char>(after.packed.begin(), after.packed.end()),
              answerOf(*changed));
}

// With no grace, the stop waits for no worker: with every thread but the serving loop held
// still (the workers, the log's writer), a request taken and its answer never built, SIGTERM
// still ends the daemon.
TEST_F(BoundsTest, NoGraceStopWaitsForNoWorker)
{
    // Without the leak check of the sanitizer builds, which cannot read the stacks of threads
    // that another tracer holds.
    std::string logPath = dir_.file("held.log");
    std::string socketPath = dir_.file("held.sock");
    Child daemon({RHM_AGENT_PATH, "--listen", "unix:" + socketPath, "--grace-ms", "0"},
                 environmentWith({{"KELVARA_PLATFORM", platformPath_},
                                  {"ASAN_OPTIONS", "detect_leaks=0"}}),
                 "/dev/null", logPath);
    ASSERT_TRUE(waitForText(logPath, "rhm-agent: listening on ")) << readFile(logPath);
    pid_t pid = daemon.pid();
    std::vector<pid_t> threads = otherThreads(pid);
    ASSERT_GE(threads.size(), 3u);
    HeldThreads held;
    for (pid_t thread : threads)
        if (!held.hold(thread))
            GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    UniqueFd client = connectRaw("unix:" + socketPath);
    sendRaw(client.get(), requestFrame({"dom1", {"SB0"}, 0}));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::optional<int> status;
    for (Clock::time_point end = Clock::now() + 20s; !status && Clock::now() < end;) {
        held.reapEnded();
        status = daemon.wait(10ms);
    }
    EXPECT_EQ(status, std::optional<int>(0)) << readFile(logPath);
}

// Answered requests past the budget of their peer's window take the log no more lines: they
// are counted, and the count is logged at the stop that cuts the window short. Refusals keep
// their own budget.
TEST_F(BoundsTest, AnsweredRequestsPastTheirBudgetAreCounted)
{
    Daemon daemon(dir_, platformPath_, "unix:" + dir_.file("agent.sock"),
                  {"--request-lines", "3"});
    ASSERT_TRUE(daemon.started()) << daemon.log();
    const int requests = 40;
    for (int i = 0; i < requests; i++) {
        AgentReply reply;
        ASSERT_EQ(exchangeOverSocket(daemon.address(), 10000, {"dom1", {"SB0"}, 0}, reply), 0)
            << i;
        EXPECT_FALSE(reply.packed.empty());
    }
    UniqueFd silent = connectRaw(daemon.address());
    silent.reset();
    EXPECT_TRUE(daemon.waitForLog("the client closed the connection without a request"))
        << daemon.log();
    ASSERT_EQ(daemon.stop(), 0);
    std::string log = daemon.log();
    EXPECT_EQ(countOf(log, " domain=dom1 boards=SB0 flags=0: result=0 "), 3u) << log;
    const std::string count = "rhm-agent: ... and " + std::to_string(requests - 3) +
                              " more requests from uid " + std::to_string(geteuid()) +
                              " in 10 s\n";
    EXPECT_EQ(countOf(log, count), 1u) << log;
    EXPECT_EQ(countOf(log, "rhm-agent: ... and "), 1u) << log;
}

}  // namespace
}  // namespace kelvara
