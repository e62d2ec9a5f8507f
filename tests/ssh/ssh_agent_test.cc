// kelvara reaching its agents through ssh, end to end: a real sshd on 127.0.0.1 with a host key
// and a user key made for the test, rhm-agent --stdio as the remote command, and ssh failing in
// each way it can. rhm-agent --stdio on its own, over pipes, as ssh or inetd runs it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_messages.h"
#include "agent.h"
#include "agent_addresses.h"
#include "child_process.h"
#include "frame_codec.h"
#include "platform_file.h"
#include "ssh_transport.h"
#include "raw_frames.h"
#include "temp_files.h"
#include "unique_fd.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::environmentWith;
using testing::readFile;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

const char kSshd[] = "/usr/sbin/sshd";
const char kSshKeygen[] = "/usr/bin/ssh-keygen";

bool isProgram(const char *path)
{
    return access(path, X_OK) == 0;
}

bool sshFound()
{
    return isProgram(kSshd) && isProgram(kSshKeygen) && isProgram("/usr/bin/ssh");
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.good())
        throw std::runtime_error("cannot write " + path);
}

// One word for the remote user's shell, whatever the path holds.
std::string shellQuoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string jsonString(const std::string &text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

int freeLoopbackPort()
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    return ntohs(address.sin_port);
}

bool hasIpv6Loopback()
{
    UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return fd && bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

bool acceptsConnections(int port, bool ipv6 = false)
{
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in;
    }
    UniqueFd fd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && connect(fd.get(), reinterpret_cast<sockaddr *>(&storage), length) == 0;
}

int runQuietly(const TempDir &dir, const std::vector<std::string> &argv)
{
    Child child(argv, environmentWith({}), dir.file("quiet.out"), dir.file("quiet.err"));
    return child.wait(30s).value_or(-1);
}

// An sshd of the test's own on a free loopback port, in the foreground, for the user who runs
// the test: keys, config, pid file and known hosts all in a temporary folder.
class SshServer {
public:
    explicit SshServer(const TempDir &dir) : dir_(dir)
    {
        const passwd *me = getpwuid(getuid());
        if (me == nullptr)
            throw std::runtime_error("the test's user has no name");
        user_ = me->pw_name;
        for (const char *key : {"host_key", "user_key", "other_key"}) {
            if (runQuietly(dir, {kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "kelvara test",
                                 "-f", dir.file(key)}) != 0)
                throw std::runtime_error(std::string("ssh-keygen failed for ") + key);
        }
        writeFile(dir.file("authorized_keys"), readFile(dir.file("user_key.pub")));
        // sshd started by root wants its privilege separation folder.
        if (getuid() == 0)
            mkdir("/run/sshd", 0755);

        for (int attempt = 0; attempt < 5 && !sshd_; attempt++)
            start(freeLoopbackPort());
        if (!sshd_)
            throw std::runtime_error("sshd did not start:\n" + readFile(dir.file("sshd.log")));
        // What an earlier login to this host and port left in the known hosts.
        std::string hostKey = readFile(dir.file("host_key.pub"));
        writeFile(knownHosts(), "[127.0.0.1]:" + std::to_string(port_) + " " + hostKey +
                                    "[::1]:" + std::to_string(port_) + " " + hostKey);
        writeFile(dir.file("empty_known_hosts"), "");
    }

    ~SshServer()
    {
        kill(sshd_->pid(), SIGTERM);
        if (!sshd_->wait(10s))
            ADD_FAILURE() << "sshd did not stop on SIGTERM";
    }

    SshServer(const SshServer &) = delete;
    SshServer &operator=(const SshServer &) = delete;

    std::string address() const { return "ssh:" + user_ + "@127.0.0.1:" + std::to_string(port_); }
    // The same server on the IPv6 loopback address, when this host has one; else nothing.
    std::optional<std::string> ipv6Address() const
    {
        if (!ipv6_)
            return std::nullopt;
        return "ssh:" + user_ + "@[::1]:" + std::to_string(port_);
    }
    std::string knownHosts() const { return dir_.file("known_hosts"); }
    std::string key(const char *name = "user_key") const { return dir_.file(name); }
    std::string log() const { return readFile(dir_.file("sshd.log")); }

    // What the client needs to log in to this server and to nothing else: this key, these
    // known hosts, and none of the user's own ssh config.
    std::vector<std::string> clientOptions(const std::string &keyFile,
                                           const std::string &knownHostsFile) const
    {
        return {"-F", "/dev/null", "-i", keyFile, "-o", "IdentitiesOnly=yes",
                "-o", "UserKnownHostsFile=" + knownHostsFile,
                "-o", "GlobalKnownHostsFile=/dev/null"};
    }

private:
    void start(int port)
    {
        ipv6_ = hasIpv6Loopback();
        std::string config = std::string(ipv6_ ? "ListenAddress [::1]\n" : "") +
                             "ListenAddress 127.0.0.1\n"
                             "Port " + std::to_string(port) + "\n"
                             "HostKey " + dir_.file("host_key") + "\n"
                             "PidFile " + dir_.file("sshd.pid") + "\n"
                             "AuthorizedKeysFile " + dir_.file("authorized_keys") + "\n"
                             "UsePAM no\n"
                             // The temporary folder is not laid out as a home's .ssh would be.
                             "StrictModes no\n"
                             "PermitRootLogin prohibit-password\n"
                             "PasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\n"
                             "AllowUsers " + user_ + "\n"
                             // The remote user's bash reads no ~/.bashrc (it does at the first
                             // level only): what that file does would queue the concurrent
                             // sessions of the tests.
                             "SetEnv SHLVL=1\n"
                             "LogLevel VERBOSE\n";
        writeFile(dir_.file("sshd_config"), config);
        auto sshd = std::make_unique<Child>(
            std::vector<std::string>{kSshd, "-D", "-e", "-f", dir_.file("sshd_config")},
            environmentWith({}), "/dev/null", dir_.file("sshd.log"));
        Clock::time_point end = Clock::now() + 10s;
        while (Clock::now() < end) {
            if (sshd->wait(0ms))
                return;  // the port was taken meanwhile, or the config refused: try again
            if (acceptsConnections(port)) {
                // The port may have been free on one address only.
                ipv6_ = ipv6_ && acceptsConnections(port, true);
                sshd_ = std::move(sshd);
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    const TempDir &dir_;
    std::string user_;
    int port_ = 0;
    bool ipv6_ = false;
    std::unique_ptr<Child> sshd_;
};

struct RunResult {
    int status = -1;  // -1: killed when it ran past its time
    std::string out;
    std::string err;
    Milliseconds took{0};
};

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> split;
    std::string::size_type at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        std::string::size_type end = text.find(' ', at);
        split.push_back(text.substr(at, end - at));
        at = end;
    }
    return split;
}

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    std::string name;
    char state;  // 'Z': ended and not yet reaped
};

// Every process that /proc shows, running or not yet reaped.
std::vector<ProcessEntry> processTable()
{
    std::vector<ProcessEntry> table;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    while (dirent *entry = proc ? readdir(proc.get()) : nullptr) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        // "PID (NAME) STATE PPID ...", where NAME may hold spaces and parentheses.
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        std::string::size_type open = stat.find('(');
        std::string::size_type close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::vector<std::string> fields = words(stat.substr(close + 1));
        if (fields.size() > 1)
            table.push_back({pid, static_cast<pid_t>(std::atoi(fields[1].c_str())),
                             stat.substr(open + 1, close - open - 1), fields[0][0]});
    }
    return table;
}

std::vector<pid_t> sshChildrenOf(pid_t parent)
{
    std::vector<pid_t> found;
    for (const ProcessEntry &entry : processTable()) {
        if (entry.parent == parent && entry.name == "ssh")
            found.push_back(entry.pid);
    }
    return found;
}

std::string commandLineOf(pid_t pid)
{
    std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &c : line)
        c = c == '\0' ? ' ' : c;
    return line;
}

// The rhm-agent processes whose environment names marker (the test's folder, which the remote
// commands put in KELVARA_PLATFORM): the far side of the test's sessions.
std::vector<pid_t> agentsMentioning(const std::string &marker)
{
    std::vector<pid_t> found;
    for (const ProcessEntry &entry : processTable()) {
        if (entry.name == "rhm-agent" &&
            readFile("/proc/" + std::to_string(entry.pid) + "/environ").find(marker) !=
                std::string::npos)
            found.push_back(entry.pid);
    }
    return found;
}

// Ends whatever the test started and left running: sessions that sshd had not closed yet and
// remote commands still waiting.
void endDescendants()
{
    // A process whose parent is killed comes to this one (a subreaper): go round until none is left.
    for (int round = 0; round < 100; round++) {
        std::vector<ProcessEntry> table = processTable();
        std::vector<pid_t> ours{getpid()};
        for (std::size_t i = 0; i < ours.size(); i++) {
            for (const ProcessEntry &entry : table) {
                if (entry.parent == ours[i])
                    ours.push_back(entry.pid);
            }
        }
        if (ours.size() == 1)
            return;
        for (std::size_t i = 1; i < ours.size(); i++)
            kill(ours[i], SIGKILL);
        for (const ProcessEntry &entry : table) {
            if (entry.parent == getpid())
                waitpid(entry.pid, nullptr, 0);
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "processes of the test outlived it";
}

class SshAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sshFound())
            GTEST_SKIP() << "openssh-server and openssh-client are not installed";
        // Processes that kelvara leaves behind come to this process, where the test sees them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        server_ = std::make_unique<SshServer>(dir_);
        sample_ = readFile(KELVARA_SAMPLE_PLATFORM);
    }

    void TearDown() override
    {
        server_.reset();
        endDescendants();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // The sample platform with these agent settings, for kelvara in-process and for the
    // agent on the far side of ssh.
    std::string servedPlatform(const std::string &agents)
    {
        std::string text = sample_;
        if (agents != "{}")
            text.insert(text.find('{') + 1, "\n  \"agents\": " + agents + ",");
        std::string path = dir_.file("served" + std::to_string(files_++) + ".json");
        writeFile(path, text);
        return path;
    }

    // The served platform for kelvara with every domain's agent at address, reached with
    // these ssh options and remote command (default: rhm-agent --stdio serving served).
    std::string sshPlatform(const std::string &served, const std::string &address,
                            const std::vector<std::string> &options,
                            const std::optional<std::string> &remoteCommand = std::nullopt,
                            int timeoutMs = 10000)
    {
        std::string command = remoteCommand.value_or(
            "env " + shellQuoted("KELVARA_PLATFORM=" + served) + " " +
            shellQuoted(RHM_AGENT_PATH) + " --stdio");
        std::string settings = "{\"timeout_ms\": " + std::to_string(timeoutMs) +
                               ", \"remote_command\": " + jsonString(command) + ", \"ssh_options\": [";
        for (std::size_t i = 0; i < options.size(); i++)
            settings += (i == 0 ? "" : ", ") + jsonString(options[i]);
        settings += "]}";

        std::string text = readFile(served);
        std::string reason;
        std::optional<Platform> platform = parsePlatform(text, reason);
        if (!platform || !platform->domains)
            throw std::runtime_error("the served platform is refused: " + reason);
        std::string changes = "{";
        for (const DomainRecord &record : *platform->domains)
            changes += (changes.size() == 1 ? "" : ", ") + jsonString(record.name) + ": " + settings;
        changes += "}";
        std::string addressed;
        if (testing::addAgentAddresses(text, address, addressed, changes) !=
            testing::Addressing::Done)
            throw std::runtime_error("cannot address the served platform");
        std::string path = dir_.file("ssh" + std::to_string(files_++) + ".json");
        writeFile(path, addressed);
        return path;
    }

    // The served platform for kelvara with every domain's agent behind the test's sshd, with
    // these options; a domain named in before runs that shell text first, then rhm-agent --stdio
    // serving served.
    std::string sshPlatformWith(const std::string &served,
                                const std::map<std::string, std::string> &before,
                                const std::vector<std::string> &options, int timeoutMs)
    {
        std::string agent = "exec env " + shellQuoted("KELVARA_PLATFORM=" + served) + " " +
                            shellQuoted(RHM_AGENT_PATH) + " --stdio";
        std::string optionList = "[";
        for (std::size_t i = 0; i < options.size(); i++)
            optionList += (i == 0 ? "" : ", ") + jsonString(options[i]);
        optionList += "]";
        std::string reason;
        std::optional<Platform> platform = parsePlatform(readFile(served), reason);
        if (!platform || !platform->domains)
            throw std::runtime_error("the served platform is refused: " + reason);
        std::string changes = "{";
        for (const DomainRecord &record : *platform->domains) {
            auto first = before.find(record.name);
            std::string command = (first == before.end() ? "" : first->second) + agent;
            changes += (changes.size() == 1 ? "" : ", ") + jsonString(record.name) +
                       ": {\"timeout_ms\": " + std::to_string(timeoutMs) +
                       ", \"remote_command\": " + jsonString(command) +
                       ", \"ssh_options\": " + optionList + "}";
        }
        changes += "}";
        std::string addressed;
        if (testing::addAgentAddresses(readFile(served), server_->address(), addressed, changes) !=
            testing::Addressing::Done)
            throw std::runtime_error("cannot address the served platform");
        std::string path = dir_.file("ssh" + std::to_string(files_++) + ".json");
        writeFile(path, addressed);
        return path;
    }

    std::vector<std::string> goodOptions() const
    {
        return server_->clientOptions(server_->key(), server_->knownHosts());
    }

    // Runs kelvara as the golden runner does; duringRun, when given, is called once it runs.
    RunResult runKelvara(const std::string &platform, const std::string &args,
                         const std::map<std::string, std::optional<std::string>> &env = {},
                         const std::function<void(pid_t)> &duringRun = nullptr,
                         const char *program = KELVARA_PATH)
    {
        std::vector<std::string> argv{program};
        for (const std::string &word : words(args))
            argv.push_back(word);
        std::map<std::string, std::optional<std::string>> changes{
            {"KELVARA_PLATFORM", platform}, {"KELVARA_REQUEST_LOG", std::nullopt},
            {"LC_ALL", "C"}, {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
        for (const auto &[name, value] : env)
            changes[name] = value;
        std::string stem = dir_.file("run" + std::to_string(runs_++));
        RunResult result;
        Clock::time_point start = Clock::now();
        {
            Child child(argv, environmentWith(changes), stem + ".out", stem + ".err");
            if (duringRun)
                duringRun(child.pid());
            result.status = child.wait(60s).value_or(-1);
        }
        result.took = std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
        result.out = readFile(stem + ".out");
        result.err = readFile(stem + ".err");
        // An ssh that kelvara left running or unreaped has come to this process. A master
        // connection that the ssh options asked to persist is the operator's, not kelvara's; so
        // is the process that ssh forks to detach it, which ends at once and, with no one to
        // reap it but this process, stays as a zombie here.
        if (masterMayPersist_) {
            for (const ProcessEntry &entry : processTable()) {
                if (entry.parent == getpid() && entry.name == "ssh" && entry.state == 'Z')
                    waitpid(entry.pid, nullptr, 0);
            }
        }
        std::vector<pid_t> left;
        for (pid_t pid : sshChildrenOf(getpid())) {
            if (commandLineOf(pid).find("[mux]") == std::string::npos)
                left.push_back(pid);
        }
        EXPECT_TRUE(left.empty()) << "kelvara left " << left.size() << " ssh process(es) behind: "
                                  << (left.empty() ? "" : commandLineOf(left.front()));
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // The far side's agents end once their sessions have closed.
        Clock::time_point end = Clock::now() + 10s;
        while (!agentsMentioning(dir_.path()).empty() && Clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(agentsMentioning(dir_.path()).empty())
            << "rhm-agent still runs on the far side after kelvara";
        return result;
    }

    TempDir dir_;
    std::unique_ptr<SshServer> server_;
    bool masterMayPersist_ = false;
    std::string sample_;
    int files_ = 0;
    int runs_ = 0;
};

// A report through ssh reads as the in-process report does, byte for byte, for every kind of
// report and with an agent that refuses its domain's requests.
TEST_F(SshAgentTest, ReportsReadAsInProcess)
{
    struct Case {
        const char *what;
        const char *args;
        const char *agents;
        int status;  // as in-process, checked so that a case cannot pass by failing both ways
    };
    const Case cases[] = {
        {"by device, one board", "sb0", "{}", 0},
        {"by device, a domain", "-d dom2", "{}", 0},
        {"by device, boards of several domains", "sb1 sb5 sb7 sb10", "{}", 0},
        {"by board", "-p byboard -d dom1", "{}", 0},
        {"query", "-p query sb0", "{}", 0},
        {"force", "-p force sb4", "{}", 0},
        {"one agent refusing", "sb1 sb5 sb7", R"({"dom3": {"request_error": 12}})", 6},
        {"one agent failing", "sb1 sb5 sb7", R"({"dom2": {"result": 507}})", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string served = servedPlatform(c.agents);
        RunResult inProcess = runKelvara(served, c.args);
        RunResult overSsh = runKelvara(sshPlatform(served, server_->address(), goodOptions()), c.args);
        EXPECT_EQ(inProcess.status, c.status) << inProcess.err;
        EXPECT_EQ(overSsh.status, inProcess.status) << overSsh.err;
        EXPECT_EQ(overSsh.out, inProcess.out);
        EXPECT_EQ(overSsh.err, inProcess.err);
        EXPECT_EQ(inProcess.out.empty(), c.status != 0);
    }
    // An IPv6 host, in brackets as the address writes it.
    if (std::optional<std::string> address = server_->ipv6Address()) {
        std::string served = servedPlatform("{}");
        RunResult inProcess = runKelvara(served, "-d dom1");
        RunResult overSsh = runKelvara(sshPlatform(served, *address, goodOptions()), "-d dom1");
        EXPECT_EQ(overSsh.status, 0) << overSsh.err;
        EXPECT_EQ(overSsh.out, inProcess.out);
    }
    // The reports were served on the far side: sshd let the test's key in.
    EXPECT_NE(server_->log().find("Accepted publickey"), std::string::npos) << server_->log();
}

// The sessions of all remote domains start together: the first domain's agent waits until the
// last domain's session has started, which asking one domain after the other would never see.
// The report and the request log are those of asking in turn; kelvara-export's document too.
TEST_F(SshAgentTest, RemoteDomainsAreAskedAtOnceAndReportedInListOrder)
{
    const std::string started = dir_.file("last-started");
    std::string served = servedPlatform("{}");
    std::map<std::string, std::string> before{
        {"dom1", "i=0; while [ ! -e " + shellQuoted(started) +
                     " ]; do [ $i -lt 200 ] || exit 3; i=$((i+1)); sleep 0.05; done; "},
        {"dom3", "touch " + shellQuoted(started) + "; "}};
    std::string platform = sshPlatformWith(served, before, goodOptions(), 20000);
    for (const char *args : {"sb0 sb4 sb7", "-p byboard sb0 sb1 sb7 sb8"}) {
        SCOPED_TRACE(args);
        unlink(started.c_str());
        std::string inProcessLog = dir_.file("in-process.log");
        std::string sshLog = dir_.file("ssh.log");
        unlink(inProcessLog.c_str());
        unlink(sshLog.c_str());
        RunResult inProcess = runKelvara(served, args, {{"KELVARA_REQUEST_LOG", inProcessLog}});
        RunResult overSsh = runKelvara(platform, args, {{"KELVARA_REQUEST_LOG", sshLog}});
        ASSERT_EQ(inProcess.status, 0) << inProcess.err;
        EXPECT_EQ(overSsh.status, 0) << overSsh.err;
        EXPECT_EQ(overSsh.out, inProcess.out);
        EXPECT_EQ(overSsh.err, inProcess.err);
        EXPECT_EQ(readFile(sshLog), readFile(inProcessLog));
        // kelvara-export asks as kelvara does, and writes the same document.
        unlink(started.c_str());
        RunResult exportedInProcess = runKelvara(served, args, {}, nullptr, KELVARA_EXPORT_PATH);
        RunResult exportedOverSsh = runKelvara(platform, args, {}, nullptr, KELVARA_EXPORT_PATH);
        EXPECT_EQ(exportedInProcess.status, 0) << exportedInProcess.err;
        EXPECT_EQ(exportedOverSsh.status, 0) << exportedOverSsh.err;
        EXPECT_EQ(exportedOverSsh.out, exportedInProcess.out);
    }
}

// When a domain fails, kelvara ends as asking in turn would have ended, at once: a later
// domain's exchange still waiting for its agent is ended, its ssh reaped, and its agent on the
// far side ends with the session.
TEST_F(SshAgentTest, AFailingDomainEndsTheExchangesStillRunning)
{
    const std::string started = dir_.file("last-started");
    const std::string lastLog = dir_.file("last.log");
    std::string served = servedPlatform(R"({"dom2": {"request_error": 12}})");
    std::map<std::string, std::string> before{
        // dom2 answers once dom3's session has started; dom3's agent takes its time.
        {"dom2", "i=0; while [ ! -e " + shellQuoted(started) +
                     " ]; do [ $i -lt 200 ] || exit 3; i=$((i+1)); sleep 0.05; done; "},
        {"dom3", "touch " + shellQuoted(started) + "; sleep 3; exec 2>" + shellQuoted(lastLog) +
                     "; "}};
    std::string platform = sshPlatformWith(served, before, goodOptions(), 20000);
    RunResult inProcess = runKelvara(served, "-p byboard sb0 sb4 sb7");
    RunResult overSsh = runKelvara(platform, "-p byboard sb0 sb4 sb7");
    ASSERT_EQ(inProcess.status, 6) << inProcess.err;
    EXPECT_EQ(overSsh.status, inProcess.status) << overSsh.err;
    EXPECT_EQ(overSsh.out, inProcess.out);
    EXPECT_EQ(overSsh.err, inProcess.err);
    EXPECT_NE(overSsh.out.find("Board SB0 - Domain dom1"), std::string::npos);
    EXPECT_EQ(access(started.c_str(), F_OK), 0) << "dom3 was not asked before dom2 answered";
    // Not held up by dom3's agent, which would have answered after its sleep: kelvara had
    // closed the session by then, and the far side ended with it.
    EXPECT_EQ(readFile(lastLog).find("domain=dom3"), std::string::npos) << readFile(lastLog);
}

// An operator's master connection (ControlMaster, ControlPersist) carries the sessions of later
// runs: they read as ever, and sshd sees no new login.
TEST_F(SshAgentTest, AMasterConnectionCarriesTheSessionsOfLaterRuns)
{
    std::vector<std::string> options = goodOptions();
    const std::string controlPath = dir_.file("cm-%C");
    for (const std::string &option :
         std::vector<std::string>{"ControlMaster=auto", "ControlPath=" + controlPath,
                                  "ControlPersist=60"}) {
        options.push_back("-o");
        options.push_back(option);
    }
    std::string served = servedPlatform("{}");
    std::string platform = sshPlatform(served, server_->address(), options);
    masterMayPersist_ = true;
    RunResult inProcess = runKelvara(served, "sb0 sb4");
    auto logins = [this] {
        std::string log = server_->log();
        std::size_t count = 0;
        for (std::size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos;
             at++)
            count++;
        return count;
    };
    RunResult first = runKelvara(platform, "sb0 sb4");
    std::size_t afterFirst = logins();
    RunResult second = runKelvara(platform, "sb0 sb4");
    for (const RunResult *run : {&first, &second}) {
        EXPECT_EQ(run->status, 0) << run->err;
        EXPECT_EQ(run->out, inProcess.out);
    }
    EXPECT_GE(afterFirst, 1u);
    EXPECT_EQ(logins(), afterFirst) << "the second run logged in again";

    // The master stays until told to go, as the operator's configuration asked.
    std::vector<std::string> exit{"/usr/bin/ssh"};
    exit.insert(exit.end(), options.begin(), options.end());
    for (const char *word : {"-O", "exit", "-p"})
        exit.push_back(word);
    std::string address = server_->address();
    exit.push_back(address.substr(address.rfind(':') + 1));
    exit.push_back("127.0.0.1");
    EXPECT_EQ(runQuietly(dir_, exit), 0) << readFile(dir_.file("quiet.err"));
}

// Every way ssh can fail ends in the agent client's documented result, so kelvara's message
// for it, within timeout_ms and a second.
TEST_F(SshAgentTest, SshFailuresGiveTheirResult)
{
    const std::string socketError = "libqtp socket error.\n";        // -1
    const std::string communication = "RHM communication error.\n";  // 507 and 508
    const std::string marker = dir_.file("remote-started");
    const std::string slowCommand = "touch " + shellQuoted(marker) + "; exec sleep 30";
    struct Case {
        const char *what;
        std::string address;
        std::vector<std::string> options;
        std::optional<std::string> remoteCommand;
        int timeoutMs;
        std::string message;
        std::map<std::string, std::optional<std::string>> env;
        bool killSsh;
    };
    const Case cases[] = {
        {"no such host", "ssh:nobody@no-such-host.invalid", goodOptions(), std::nullopt, 5000,
         socketError, {}, false},
        {"key not authorized", server_->address(),
         server_->clientOptions(server_->key("other_key"), server_->knownHosts()), std::nullopt,
         5000, socketError, {}, false},
        {"host key not known", server_->address(),
         server_->clientOptions(server_->key(), dir_.file("empty_known_hosts")), std::nullopt,
         5000, socketError, {}, false},
        {"remote command missing", server_->address(), goodOptions(),
         std::string("/nonexistent/rhm-agent --stdio"), 5000, socketError, {}, false},
        {"ssh not on PATH", server_->address(), goodOptions(), std::nullopt, 5000, socketError,
         {{"PATH", dir_.path()}}, false},
        {"reply malformed", server_->address(), goodOptions(), std::string("printf garbage"), 5000,
         communication, {}, false},
        {"no reply in time", server_->address(), goodOptions(), slowCommand, 1500, communication,
         {}, false},
        {"ssh killed mid-exchange", server_->address(), goodOptions(), slowCommand, 20000,
         socketError, {}, true},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A host that takes the connection and never says a word: ssh's start counts too.
    UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in silentAddress{};
    silentAddress.sin_family = AF_INET;
    silentAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof silentAddress;
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr *>(&silentAddress), length), 0);
    ASSERT_EQ(listen(silent.get(), 8), 0);
    ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr *>(&silentAddress), &length), 0);
    all.push_back({"host silent at login",
                   "ssh:nobody@127.0.0.1:" + std::to_string(ntohs(silentAddress.sin_port)),
                   goodOptions(), std::nullopt, 1500, communication, {}, false});

    std::string served = servedPlatform("{}");
    for (const Case &c : all) {
        SCOPED_TRACE(c.what);
        unlink(marker.c_str());
        std::string platform = sshPlatform(served, c.address, c.options, c.remoteCommand,
                                           c.timeoutMs);
        bool killed = false;
        auto killSsh = [&](pid_t kelvara) {
            // Once the remote command runs, ssh is logged in and waits for the reply.
            Clock::time_point end = Clock::now() + 10s;
            while (Clock::now() < end && access(marker.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(10ms);
            for (pid_t pid : sshChildrenOf(kelvara))
                killed = kill(pid, SIGKILL) == 0;
        };
        RunResult run = runKelvara(platform, "sb0", c.env,
                                   c.killSsh ? std::function<void(pid_t)>(killSsh) : nullptr);
        EXPECT_EQ(run.status, 5) << run.err;
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, "");
        EXPECT_LT(run.took, Milliseconds(c.timeoutMs + 1000));
        if (c.timeoutMs < 5000) {
            EXPECT_GE(run.took, Milliseconds(c.timeoutMs));
        }
        if (c.killSsh) {
            EXPECT_TRUE(killed) << "no ssh process to kill";
            EXPECT_LT(run.took, 10s);
        }
    }
}

// The exchange in this process, for each result code: ssh is reaped and no descriptor stays
// open, whether the reply came, was bad, never came or ssh ended first.
TEST_F(SshAgentTest, ExchangeResultsLeaveNoProcessOrDescriptor)
{
    auto openDescriptors = [] {
        std::size_t count = 0;
        std::unique_ptr<DIR, int (*)(DIR *)> fds(opendir("/proc/self/fd"), closedir);
        while (fds && readdir(fds.get()) != nullptr)
            count++;
        return count;
    };
    std::string served = servedPlatform("{}");
    std::string reason;
    std::optional<Platform> platform = parsePlatform(readFile(served), reason);
    ASSERT_TRUE(platform) << reason;
    const AgentRequest request{"dom1", {"SB0", "SB2"}, 0};
    struct Case {
        const char *what;
        std::string remoteCommand;
        int timeoutMs;
        int result;
    };
    const Case cases[] = {
        {"answered",
         "env " + shellQuoted("KELVARA_PLATFORM=" + served) + " " + shellQuoted(RHM_AGENT_PATH) +
             " --stdio",
         10000, 0},
        {"garbage", "printf garbage", 10000, 507},
        {"a request for a reply", "head -c 12", 10000, 507},
        {"ends first", "exit 3", 10000, -1},
        {"silent", "exec sleep 30", 1000, 508},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = openDescriptors();
        AgentReply reply;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(exchangeOverSsh(server_->address(), {goodOptions(), c.remoteCommand},
                                  c.timeoutMs, request, reply),
                  c.result);
        EXPECT_LT(Clock::now() - start, Milliseconds(c.timeoutMs + 1000));
        EXPECT_EQ(reply.packed, c.result == 0 ? answerRequest(*platform, request).packed
                                              : decltype(reply.packed){});
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_TRUE(sshChildrenOf(getpid()).empty());
    }
}

// rhm-agent --stdio with its standard input from a file or a pipe and its output in a file.
class StdioAgentTest : public ::testing::Test {
protected:
    struct Served {
        std::optional<int> status;
        std::string out;
        std::string log;
    };

    Served serve(const std::string &inPath, const std::vector<std::string> &options = {},
                 Milliseconds timeout = 20s)
    {
        std::vector<std::string> argv{RHM_AGENT_PATH, "--stdio"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string stem = dir_.file("stdio" + std::to_string(runs_++));
        Served served;
        {
            Child agent(argv,
                               environmentWith({{"KELVARA_PLATFORM", platformPath()},
                                                {"ASAN_OPTIONS", "detect_leaks=1"}}),
                               stem + ".out", stem + ".err", inPath);
            served.status = agent.wait(timeout);
        }
        served.out = readFile(stem + ".out");
        served.log = readFile(stem + ".err");
        return served;
    }

    // Whether out is exactly one whole reply frame; its reply.
    static ::testing::AssertionResult replyOf(const std::string &out, AgentReply &reply)
    {
        const auto *bytes = reinterpret_cast<const unsigned char *>(out.data());
        frame::HeaderCheck check =
            frame::checkFrameHeader(bytes, out.size(), frame::Kind::Reply, frame::kMaxReplyBody);
        if (check.status != frame::HeaderStatus::Complete ||
            out.size() != frame::kHeaderSize + check.bodyLength)
            return ::testing::AssertionFailure() << "not one whole reply frame: " << out.size()
                                                 << " bytes";
        std::string why;
        if (!frame::decodeReplyBody(bytes + frame::kHeaderSize, check.bodyLength, reply, why))
            return ::testing::AssertionFailure() << why;
        return ::testing::AssertionSuccess();
    }

    std::string inputFile(const testing::Bytes &bytes)
    {
        std::string path = dir_.file("in" + std::to_string(runs_++));
        writeFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    std::string platformPath()
    {
        std::string path = dir_.file("platform.json");
        if (access(path.c_str(), F_OK) != 0)
            writeFile(path, readFile(KELVARA_SAMPLE_PLATFORM));
        return path;
    }

    TempDir dir_;
    int runs_ = 0;
};

// Requests one after the other until the input ends, each answered as the in-process agent
// answers it, with a log line each.
TEST_F(StdioAgentTest, AnswersRequestsUntilTheInputEndsAsTheInProcessAgent)
{
    const std::vector<AgentRequest> requests{
        {"dom2", {"SB4", "SB06"}, 3}, {"dom1", {"SB0"}, 0}, {"dom2", {}, 1}};
    std::vector<unsigned char> input;
    for (const AgentRequest &request : requests) {
        std::vector<unsigned char> frame;
        std::string why;
        ASSERT_TRUE(frame::encodeRequestFrame(request, frame, why)) << why;
        input.insert(input.end(), frame.begin(), frame.end());
    }
    Served served = serve(inputFile(input));
    ASSERT_EQ(served.status, 0) << served.log;
    std::string reason;
    std::optional<Platform> platform = parsePlatform(readFile(platformPath()), reason);
    ASSERT_TRUE(platform) << reason;
    std::string out = served.out;
    std::string log;
    for (const AgentRequest &request : requests) {
        SCOPED_TRACE(request.domain);
        const auto *bytes = reinterpret_cast<const unsigned char *>(out.data());
        frame::HeaderCheck check =
            frame::checkFrameHeader(bytes, out.size(), frame::Kind::Reply, frame::kMaxReplyBody);
        ASSERT_EQ(check.status, frame::HeaderStatus::Complete);
        std::size_t length = frame::kHeaderSize + check.bodyLength;
        ASSERT_LE(length, out.size());
        AgentReply reply;
        ASSERT_TRUE(replyOf(out.substr(0, length), reply));
        out.erase(0, length);
        AgentReply expected = answerRequest(*platform, request);
        EXPECT_EQ(reply.packed, expected.packed);
        EXPECT_EQ(reply.result, expected.result);
        EXPECT_EQ(reply.requestError, expected.requestError);
        std::string boards;
        for (const std::string &board : request.boards)
            boards += (boards.empty() ? "" : ",") + board;
        log += "rhm-agent: stdio domain=" + request.domain + " boards=" + boards +
               " flags=" + std::to_string(request.flags) +
               ": result=0 requestError=0 answer=" + std::to_string(expected.packed.size()) +
               " bytes\n";
    }
    EXPECT_EQ(out, "") << "more than one reply per request";
    EXPECT_EQ(served.log, log);
}

// A session that goes quiet after its replies is ended after the idle bound; a request cut short
// after good ones is refused as it would be first.
TEST_F(StdioAgentTest, IdleOrCutShortAfterARequestEndsTheSession)
{
    std::vector<unsigned char> frame;
    std::string why;
    ASSERT_TRUE(frame::encodeRequestFrame({"dom1", {"SB0"}, 0}, frame, why)) << why;
    // A pipe that holds one request and whose writer then stays open and says nothing.
    std::string fifo = dir_.file("quiet");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd held(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(write(held.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    Served quiet = serve(fifo, {"--io-timeout", "300"}, 10s);
    EXPECT_EQ(quiet.status, 1);
    AgentReply reply;
    EXPECT_TRUE(replyOf(quiet.out, reply));
    EXPECT_NE(quiet.log.find("stdio no further request within 300 ms"), std::string::npos)
        << quiet.log;

    std::vector<unsigned char> input = frame;
    input.insert(input.end(), frame.begin(), frame.begin() + 7);
    Served cut = serve(inputFile(input));
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(replyOf(cut.out, reply));
    EXPECT_NE(cut.log.find("standard input ended after 7 of 12"), std::string::npos) << cut.log;
}

// As the daemon does: an answer that no reply frame can carry is replied as such, so that
// kelvara over ssh says what went wrong.
TEST_F(StdioAgentTest, AnAnswerTooLargeForAFrameIsRepliedAsSuch)
{
    // A board of some 2 MB packed, named the 16 times a request may name it.
    std::string cpus;
    for (int i = 0; i < 4800; i++)
        cpus += std::string(i ? "," : "") + R"({"conf": {"ri.cpu_id": )" + std::to_string(i) +
                R"(, "ri.cpu_state": "online"}, "clients": [{"usage": {"ri.client_rsrc": "cpu)" +
                std::to_string(i) + R"(", "ri.client_usage": "pset 1 (batch) of a long usage"}}]})";
    writeFile(platformPath(), R"({"domains": [{"name": "big", "boards": [7]}],
                                  "boards": {"7": {"cpus": [)" + cpus + "]}}}");
    const AgentRequest request{"big", std::vector<std::string>(16, "SB7"), 0};
    std::vector<unsigned char> frame;
    std::string why;
    ASSERT_TRUE(frame::encodeRequestFrame(request, frame, why)) << why;
    Served served = serve(inputFile(frame));
    ASSERT_EQ(served.status, 0) << served.log;
    AgentReply reply;
    ASSERT_TRUE(replyOf(served.out, reply));
    EXPECT_EQ(reply.result, kResultAnswerTooLarge);
    EXPECT_TRUE(reply.packed.empty());
    EXPECT_NE(served.log.find("result=509 requestError=0 answer=0 bytes; the answer of "),
              std::string::npos)
        << served.log;
}

TEST_F(StdioAgentTest, RefusesWhatIsMalformedIncompleteOrLate)
{
    using testing::Bytes;
    struct Case {
        const char *what;
        Bytes input;
        const char *logged;
    };
    std::vector<Case> cases = {
        {"nothing", {}, "standard input ended without a request"},
        {"not a frame", Bytes{'G', 'E', 'T', ' ', '/'}, "refused: "},
        {"a reply frame", testing::frameHeader(1, 2, 4), "refused: "},
        {"too long a body", testing::frameHeader(1, 1, frame::kMaxRequestBody + 1), "refused: "},
        {"half a header", Bytes{'R', 'H', 'M', 'F', 0}, "standard input ended after 5 of 12"},
        {"body cut short", testing::concat(testing::frameHeader(1, 1, 100), Bytes(10, 0)),
         "standard input ended after 10 of 100 body bytes"},
    };
    // A field's name is the client's: it cannot start a log line or reach a terminal raw.
    Bytes forged = testing::packList([](nvlist_t *list) {
        testing::addGoodRequestFields(list);
        nvlist_add_string(list, "x\nrhm-agent: forged\x1b]0;t\x07\xe2\x80\xae", "");
    });
    cases.push_back(
        {"a forged field name",
         testing::concat(testing::frameHeader(1, 1, static_cast<uint32_t>(forged.size())), forged),
         "refused: unknown field \"x\\x0arhm-agent: forged\\x1b]0;t\\x07\\xe2\\x80\\xae\""});
    for (const testing::MalformedBody &body : testing::malformedRequestBodies())
        cases.push_back({body.what,
                         testing::concat(testing::frameHeader(1, 1, static_cast<uint32_t>(
                                                                       body.body.size())),
                                         body.body),
                         body.reason});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Served served = serve(inputFile(c.input));
        EXPECT_EQ(served.status, 1);
        EXPECT_EQ(served.out, "");
        EXPECT_NE(served.log.find(c.logged), std::string::npos) << served.log;
        EXPECT_EQ(served.log.find('\n'), served.log.size() - 1) << "one log line:\n" << served.log;
        EXPECT_EQ(served.log.find('\x1b'), std::string::npos) << served.log;
    }
}

TEST_F(StdioAgentTest, SilentPeerIsLeftAfterTheIoTimeout)
{
    // A pipe whose writer stays open and says nothing.
    std::string fifo = dir_.file("silent");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd held(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    Clock::time_point start = Clock::now();
    Served served = serve(fifo, {"--io-timeout", "300"}, 10s);
    EXPECT_EQ(served.status, 1);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_NE(served.log.find("no complete request within 300 ms"), std::string::npos)
        << served.log;
}

}  // namespace
}  // namespace kelvara
