// rhm-agent: serves the RHM agents of the simulated platform's domains over a socket, so that
// kelvara reaches them the way it reaches the agent of a real domain.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent.h"
#include "agent_server.h"
#include "agent_text.h"
#include "live_mode.h"
#include "live_root.h"
#include "log_queue.h"
#include "platform_file.h"
#include "reply_builder.h"
#include "socket_address.h"
#include "stdio_server.h"
#include "unique_fd.h"

namespace {

using kelvara::agentText;
using kelvara::formatText;

// This is initialized before main() sets the locale, so the text goes through agentText() only
// where --help prints it. The defaults it names are plain words, while the values in force are
// those ServerLimits starts with.
const char *const kUsage = kelvara::markedText(
    "Usage: rhm-agent --listen unix:PATH|tcp:HOST:PORT [OPTION...]\n"
    "       rhm-agent [OPTION...]   (on a socket from the service manager)\n"
    "       rhm-agent --stdio [--io-timeout MS] [--live ...]\n"
    "       rhm-agent --live [--domain NAME] [--root DIR] --listen ADDRESS\n"
    "       rhm-agent --live [--domain NAME] [--root DIR] --describe|--list-files\n"
    "Serves the RHM agent of every domain of the platform (the file KELVARA_PLATFORM\n"
    "names, or the built-in platform) on one socket, in the foreground, until SIGINT\n"
    "or SIGTERM; SIGHUP reads the platform again. Without --listen it serves the\n"
    "socket that the service manager hands over (LISTEN_FDS). Logs one line per\n"
    "request on standard error.\n"
    "\n"
    "  -l, --listen ADDRESS          unix:PATH, a socket file for its owner only, or\n"
"                                tcp:HOST:PORT on a loopback address\n"
"                                (tcp:127.0.0.1:0 takes a free port)\n"
"      --allow-group GROUP       let the members of GROUP connect too\n"
"      --allow-remote            let a TCP address other than loopback be\n"
"                                listened on, and serve peers whose user\n"
"                                cannot be told\n"
"  -t, --io-timeout MS           how long a client may take to send its request,\n"
"                                and again to take its reply (default 10000)\n"
"      --first-bytes-timeout MS  how long a new connection may stay silent\n"
"                                (default 2000)\n"
"      --max-per-peer N          connections of one user or host at once\n"
"                                (default 16)\n"
"      --refusal-lines N         refusals of one peer logged in 10 s\n"
"                                (default 5); of all peers, ten times as many;\n"
"                                the others are counted\n"
"      --request-lines N         answered requests of one peer logged in 10 s\n"
"                                (default 500); of all peers, ten times as\n"
"                                many; the others are counted\n"
"      --reply-memory MIB        memory for replies, cached, being sent or being\n"
"                                built (default 64)\n"
"      --workers N               threads that build answers, at least 2\n"
"                                (default 4)\n"
    "      --grace-ms MS             time that requests in progress get at a stop\n"
    "                                (default 5000)\n"
    "      --background              once listening, go on in a child process; print\n"
    "                                its process id on standard output and exit\n"
    "      --stdio                   serve requests on standard input and output\n"
    "                                until the input ends, as ssh or inetd runs the\n"
    "                                agent\n"
    "      --live                    serve this machine (or the host under --root) as\n"
    "                                the one domain NAME, default its host name, with\n"
    "                                no platform file\n"
    "      --domain NAME             the live domain's name\n"
    "      --root DIR                read DIR/sys and DIR/proc, a captured host, in\n"
    "                                place of /\n"
    "      --describe                print the platform file for kelvara and exit\n"
    "      --list-files              print the files the live agent reads and exit\n"
    "  -V, --version                 show the version and exit\n"
    "  -h, --help                    show this help and exit\n");


constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Ends the process through exit(), which does not unwind: destructors of the callers' local
// objects do not run. It is called only before a listener exists, so no socket file is left behind
// by it.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, agentText("rhm-agent: %s\nTry 'rhm-agent --help'.\n"), message.c_str());
    std::exit(kExitUsage);
}

[[noreturn]] void printAndExit(const char *text)
{
    std::fputs(text, stdout);
    // A write may fail only when the buffer is flushed, for example on a full disk, so the flush
    // and the stream's error flag both decide the status.
    std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitFailure);
}

// What the number of an option counts; each has a message of its own.
enum class Unit { Milliseconds, Number, Mebibytes };

std::string numberRefused(const char *option, Unit unit, const char *text, long min, long max)
{
    switch (unit) {
    case Unit::Milliseconds:
        return formatText(agentText("%s wants milliseconds from %ld to %ld, not '%s'"), option,
                          min, max, text);
    case Unit::Mebibytes:
        return formatText(agentText("%s wants mebibytes from %ld to %ld, not '%s'"), option, min,
                          max, text);
    case Unit::Number:
        break;
    }
    return formatText(agentText("%s wants a number from %ld to %ld, not '%s'"), option, min, max,
                      text);
}

// Returns the value only when text is a decimal number up to its end and lies within min and max,
// both included; otherwise the process ends with a usage error. For --workers, with its range of 2
// to 64, '2' is taken, '1' is out of range, and '4x' is refused because end stops at the 'x'.
long numberArgument(const char *option, Unit unit, const char *text, long min, long max)
{
    char *end = nullptr;
    // strtol() reports overflow through errno and does not reset it on success, so an old value
    // has to be cleared first.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        usageError(numberRefused(option, unit, text, min, max));
    return value;
}

struct Options {
    // Set only when --listen was given and parsed. Unset, outside --stdio and the two listings, it
    // means that the socket has to come from the service manager.
    std::optional<kelvara::AgentAddress> address;
    std::string addressText;
    bool stdio = false;
    kelvara::ServerLimits limits;
    kelvara::LiveOptions live;
    kelvara::PeerPolicy policy;
    bool allowRemote = false;
    bool background = false;
};

// Long options without a short form.
enum : int {
    // Starting at 256 keeps these values above every character code, so none can be taken for an
    // option's letter in the switch of parseOptions().
    kAllowGroup = 256,
    kAllowRemote,
    kFirstBytesTimeout,
    kMaxPerPeer,
    kReplyMemory,
    kWorkers,
    kGrace,
    kBackground,
    kRefusalLines,
    kRequestLines,
};

// Reads every option first and checks the combinations afterwards, so that their order on the
// command line does not matter. An error ends the process in usageError(). Of two --listen options
// the last one counts.
Options parseOptions(int argc, char **argv)
{
    // The letters S, L, D, R, P and F are only return values: the short option string below does
    // not list them, so --stdio works while -S is an unknown option.
    static const option kLongOptions[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"io-timeout", required_argument, nullptr, 't'},
        {"stdio", no_argument, nullptr, 'S'},
        {"allow-group", required_argument, nullptr, kAllowGroup},
        {"allow-remote", no_argument, nullptr, kAllowRemote},
        {"first-bytes-timeout", required_argument, nullptr, kFirstBytesTimeout},
        {"max-per-peer", required_argument, nullptr, kMaxPerPeer},
        {"reply-memory", required_argument, nullptr, kReplyMemory},
        {"workers", required_argument, nullptr, kWorkers},
        {"grace-ms", required_argument, nullptr, kGrace},
        {"background", no_argument, nullptr, kBackground},
        {"refusal-lines", required_argument, nullptr, kRefusalLines},
        {"request-lines", required_argument, nullptr, kRequestLines},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {"live", no_argument, nullptr, 'L'},
        {"domain", required_argument, nullptr, 'D'},
        {"root", required_argument, nullptr, 'R'},
        {"describe", no_argument, nullptr, 'P'},
        {"list-files", no_argument, nullptr, 'F'},
        {nullptr, 0, nullptr, 0},
    };
    using std::chrono::milliseconds;
    Options options;
    opterr = 0;
    int c;
    // The leading colon of the option string makes a missing argument come back as ':' and not as
    // '?', which tells the two error cases at the end of the switch apart.
    while ((c = getopt_long(argc, argv, ":l:t:Vh", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'l':
            options.addressText = optarg;
            break;
        case 'S':
            options.stdio = true;
            break;
        case 'L':
            options.live.live = true;
            break;
        case 'D':
            options.live.domain = optarg;
            break;
        case 'R':
            options.live.root = optarg;
            break;
        case 'P':
            options.live.describe = true;
            break;
        case 'F':
            options.live.listFiles = true;
            break;
        case 't':
            options.limits.ioTimeout =
                milliseconds(
                    numberArgument("--io-timeout", Unit::Milliseconds, optarg, 1, 3600000));
            break;
        case kFirstBytesTimeout:
            options.limits.firstBytesTimeout =
                milliseconds(numberArgument("--first-bytes-timeout", Unit::Milliseconds,
                                            optarg, 1, 3600000));
            break;
        case kAllowGroup: {
            group entry {};
            group *found = nullptr;
            // getgrnam_r() puts the strings that entry points to into this buffer. Both end with
            // this case, so the group's number is copied out and the name is taken from optarg.
            std::vector<char> buffer(65536);
            if (getgrnam_r(optarg, &entry, buffer.data(), buffer.size(), &found) != 0 ||
                found == nullptr)
                usageError(formatText(agentText("--allow-group: no group '%s'"), optarg));
            options.policy.group = found->gr_gid;
            options.policy.groupName = optarg;
            break;
        }
        case kAllowRemote:
            options.allowRemote = true;
            options.policy.allowRemote = true;
            break;
        case kMaxPerPeer:
            options.limits.maxPerPeer =
                static_cast<std::size_t>(numberArgument("--max-per-peer", Unit::Number, optarg, 1,
                                                        256));
            break;
        case kReplyMemory:
            // The cast applies before the shift, which turns mebibytes into bytes: 16, the
            // smallest accepted, becomes 16 * 1048576 = 16777216.
            options.limits.replyMemory =
                static_cast<std::size_t>(
                    numberArgument("--reply-memory", Unit::Mebibytes, optarg, 16, 65536))
                << 20;
            break;
        // Two is the least because ReplyBuilder keeps one worker for small answers only, and
        // another has to build the large ones.
        case kWorkers:
            options.limits.workers =
                static_cast<std::size_t>(numberArgument("--workers", Unit::Number, optarg, 2, 64));
            break;
        case kGrace:
            options.limits.grace =
                milliseconds(numberArgument("--grace-ms", Unit::Milliseconds, optarg, 0, 600000));
            break;
        case kBackground:
            options.background = true;
            break;
        case kRefusalLines:
            options.limits.refusals.setPerPeer(static_cast<std::size_t>(
                numberArgument("--refusal-lines", Unit::Number, optarg, 1, 100000)));
            break;
        case kRequestLines:
            options.limits.requests.setPerPeer(static_cast<std::size_t>(
                numberArgument("--request-lines", Unit::Number, optarg, 1, 100000)));
            break;
        case 'V':
            printAndExit("rhm-agent (kelvara) " KELVARA_VERSION "\n");
        case 'h':
            printAndExit(agentText(kUsage));
        case ':':
            usageError(formatText(agentText("option '%s' needs an argument"), argv[optind - 1]));
        default:
            usageError(formatText(agentText("unknown option '%s'"), argv[optind - 1]));
        }
    }
    if (optind < argc)
        usageError(formatText(agentText("unexpected argument '%s'"), argv[optind]));
    const kelvara::LiveOptions &live = options.live;
    if (options.stdio) {
        if (!options.addressText.empty())
            usageError(agentText("--stdio and --listen exclude each other"));
        if (options.background)
            usageError(agentText("--stdio and --background exclude each other"));
        if (live.describe || live.listFiles)
            usageError(agentText("--stdio goes with neither --describe nor --list-files"));
    }
    // Without this check a --domain or --root given alone would have no effect, since main() uses
    // them only under --live.
    if (!live.live && (live.describe || live.listFiles || !live.domain.empty() || !live.root.empty()))
        usageError(agentText("--domain, --root, --describe and --list-files go with --live"));
    if ((live.describe || live.listFiles) && (!options.addressText.empty() || (live.describe && live.listFiles)))
        usageError(agentText("--describe, --list-files and --listen go one at a time"));
    // These modes do not listen, and the checks above have made sure that addressText is empty, so
    // address stays unset.
    if (options.stdio || live.describe || live.listFiles)
        return options;
    // A missing address is not an error yet: whether a socket was handed over is known only in
    // makeListener(), which asks for --listen if there is none.
    if (!options.addressText.empty()) {
        kelvara::AgentAddress address;
        std::string why;
        if (!kelvara::parseAgentAddress(options.addressText, address, why))
            usageError(formatText(agentText("bad address '%s': %s"), options.addressText.c_str(),
                                  why.c_str()));
        if (address.kind == kelvara::AgentAddress::Kind::Ssh)
            usageError(
                agentText("cannot listen on an ssh: address; run 'rhm-agent --stdio' through ssh"));
        options.address = address;
    }
    return options;
}

// A TCP address must be a loopback address unless remote clients are allowed: the daemon
// cannot tell who a client on another host is.
void refuseRemoteAddress(const Options &options)
{
    if (!options.address || options.address->kind != kelvara::AgentAddress::Kind::Tcp ||
        options.allowRemote)
        return;
    std::vector<kelvara::SocketAddress> resolved;
    std::string why;
    if (!kelvara::resolveAgentAddress(*options.address, true, resolved, why))
        return;  // the listener says why
    for (const kelvara::SocketAddress &address : resolved) {
        if (!kelvara::isLoopbackAddress(address.get(), address.length))
            usageError(formatText(
                agentText("%s is not a loopback address; give --allow-remote to serve other hosts"),
                options.addressText.c_str()));
    }
}

// SIGINT, SIGTERM and SIGHUP reach the serving loop through a pipe, so that a signal that
// arrives just before poll() is not lost.
int gSignalWriteFd = -1;

// Runs as a signal handler at any point of the program, so it keeps to write(), which is
// async-signal-safe. The number of the signal fits the one byte: SIGTERM arrives in the pipe as
// 15.
extern "C" void onSignal(int signal)
{
    // A failed write() would change the errno of the interrupted code, which may be just about to
    // test it.
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    if (write(gSignalWriteFd, &byte, 1) < 0) {
        // The pipe is full: signals enough are pending.
    }
    errno = savedErrno;
}

// Owns the pipe and the handlers for as long as it lives. Only one may exist at a time:
// gSignalWriteFd is global, and a second object would take over the first one's signals.
class Signals {
public:
    Signals()
    {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        readEnd_.reset(fds[0]);
        writeEnd_.reset(fds[1]);
        // The handler writes to this descriptor, so it has to be set before sigaction() installs
        // onSignal.
        gSignalWriteFd = writeEnd_.get();

        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted calls are restarted where the system allows it; poll() is not among them and
        // returns with EINTR.
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaction(signal, &action, nullptr);
        // A client that goes away mid-reply is a failed send, never the end of the server.
        signal(SIGPIPE, SIG_IGN);
    }

    // The handlers go first, then the descriptor number, and the pipe closes last, as members are
    // destroyed after this body. In another order a late signal could write to a descriptor
    // already closed.
    ~Signals()
    {
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            signal(s, SIG_DFL);
        gSignalWriteFd = -1;
    }

    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;

    int fd() const { return readEnd_.get(); }

private:
    kelvara::UniqueFd readEnd_;
    kelvara::UniqueFd writeEnd_;
};

const char *signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "a signal";
    }
}

// Loads the platform file in the form that PlatformLoader asks for, so that main() can swap it for
// the live loader. A null result means failure, and why then holds the text to log. The generation
// is stored with the platform; ReplyCache::keyOf() takes such a number, which keeps replies of
// different loads apart.
std::shared_ptr<const kelvara::ServedPlatform> readServedPlatform(unsigned long generation,
                                                                  std::string &why)
{
    std::string source, reason;
    std::optional<kelvara::Platform> platform = kelvara::readPlatform(source, reason);
    if (!platform) {
        // The reason is in the locale's words, about what the file holds.
        why = formatText(agentText("platform file %s: %s"), kelvara::printableUtf8(source).c_str(),
                         kelvara::printableUtf8(reason).c_str());
        return nullptr;
    }
    return std::make_shared<const kelvara::ServedPlatform>(std::move(*platform), generation);
}

// Every connection takes a descriptor: as many as the hard limit allows.
void raiseDescriptorLimit()
{
    // Only the soft limit is raised, up to the hard one, which needs no privilege. If either call
    // fails, the server simply runs with the limit it has.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::unique_ptr<kelvara::Listener> makeListener(const Options &options)
{
    // The argument 1 removes the LISTEN_ variables from the environment, so that no child process
    // takes the socket for its own. The result is a count, or a negative errno, hence the sign
    // change for strerror().
    int inherited = sd_listen_fds(1);
    if (inherited < 0)
        throw std::runtime_error(std::string("LISTEN_FDS: ") + std::strerror(-inherited));
    if (inherited > 1)
        throw std::runtime_error(formatText(
            agentText("the service manager handed over %d sockets; rhm-agent serves one"),
            inherited));
    if (inherited == 1) {
        if (options.address)
            usageError(
                agentText("--listen and a socket from the service manager (LISTEN_FDS) at once"));
        // sd_is_socket() returns 0 for a socket of another kind and a negative number on an error,
        // so both are refused. AF_UNSPEC lets TCP and Unix sockets pass alike, and the final 1
        // demands that the socket is already listening.
        if (sd_is_socket(SD_LISTEN_FDS_START, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
            throw std::runtime_error(
                agentText("the socket from the service manager is not a listening stream socket"));
        fcntl(SD_LISTEN_FDS_START, F_SETFD, FD_CLOEXEC);
        auto listener = std::make_unique<kelvara::Listener>(kelvara::UniqueFd(SD_LISTEN_FDS_START));
        // refuseRemoteAddress() looks only at --listen, so the same rule is applied here to the
        // address that the inherited socket is bound to.
        if (!listener->isUnix() && !listener->loopbackOnly() && !options.allowRemote)
            throw std::runtime_error(formatText(
                agentText("%s is not a loopback address; give --allow-remote to serve other hosts"),
                listener->description().c_str()));
        return listener;
    }
    if (!options.address)
        usageError(agentText("--listen ADDRESS is required"));
    return std::make_unique<kelvara::Listener>(*options.address, options.policy.group);
}

// The parent waits for nothing more: the socket listens before the fork, so clients that
// connect once the parent has exited are queued for the child.
void goToBackground(kelvara::Listener &listener)
{
    // Output still buffered would be copied by fork() and could then be written by both processes.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child > 0) {
        // A daemon whose process id nobody got could not be stopped but by searching for it:
        // it is ended, and its socket file goes with the listener as this process unwinds.
        std::printf("%ld\n", static_cast<long>(child));
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            // Kept because kill() and waitpid() may change errno before the message is made.
            int error = errno;
            kill(child, SIGKILL);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            throw std::runtime_error(formatText(
                agentText("--background: cannot write the process id of the daemon: %s; "
                          "the daemon is stopped"),
                std::strerror(error)));
        }
        // The child goes on serving on the socket file, so this process must leave it in place.
        listener.keepSocketFile();
        _exit(0);
    }
    // A session of its own takes the child off the caller's terminal. Otherwise closing that
    // terminal could send it SIGHUP, which the server takes as a request to read the platform
    // again.
    setsid();
    // Whoever reads the parent's output (a shell's $(...)) must see it end.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        // openClosedStandardDescriptors() has filled 0 to 2, so this number is above 2 and closing
        // it does not undo the dup2() calls.
        close(null);
    }
}

// Descriptors 0 to 2 that the caller left closed are opened on /dev/null before anything else,
// so that no pipe or socket of the daemon's takes their numbers: a write meant for standard
// output or error, or a dup2() onto them, would land in it.
void openClosedStandardDescriptors()
{
    // Going upwards matters: with the lower numbers in use, the closed one is the lowest free. If
    // only 1 is closed, fcntl() fails on it with EBADF and open() returns 1.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is fd.
        int opened = open("/dev/null", O_RDWR);
        if (opened != fd)
            _exit(kExitFailure);
    }
}

// Answers still being built, or a platform still being read again, at the stop are abandoned,
// not waited for: the process ends without the destructors of what their threads may still use.
int endAfterServing(int status)
{
    // A builder's unfinished builds are counted as abandoned once it is gone, so main() calls this
    // after the try block, with the server destroyed. When both counts are 0, main() returns
    // normally and static destructors run.
    if (kelvara::ReplyBuilder::abandonedBuilds() == 0 &&
        kelvara::PlatformReload::abandonedLoads() == 0)
        return status;
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

// Picks a loader, for the platform file or the live host, and calls it once before a socket is
// opened, so that a bad platform fails the start early. Signals, listener, fork, log writer and
// server then follow in an order that matters. The listings and --stdio leave on the way.
int main(int argc, char **argv)
{
    openClosedStandardDescriptors();
    std::setlocale(LC_ALL, "");
    // An input of a live host that could not be read whole is logged once; every answer that
    // rests on it is fail.
    kelvara::setUnreadableReport([](const std::string &failure) { kelvara::logLine("live host: " + failure); });
    Options options = parseOptions(argc, argv);
    if (options.live.listFiles)
        return kelvara::listLiveFiles(options.live);
    // This loader makes the first platform below and is also handed to the server; with --live it
    // is replaced.
    kelvara::PlatformLoader load = readServedPlatform;
    std::string liveDomain;
    if (options.live.live) {
        std::string why;
        liveDomain = kelvara::liveDomain(options.live, why);
        if (liveDomain.empty()) {
            kelvara::logLine(why);
            return kExitFailure;
        }
        if (options.live.describe)
            return kelvara::describeLive(liveDomain, options.live);
        // Only a test: this HostRoot is a temporary, gone at the end of the condition. A root that
        // cannot be opened ends the start here.
        if (!kelvara::HostRoot(options.live.root).ok()) {
            kelvara::logLine(
                formatText(agentText("cannot open the root %s"), options.live.root.c_str()));
            return kExitFailure;
        }
        // A reload reads the host's nodes again; its devices are read at every request.
        load = [liveDomain, live = options.live](unsigned long generation, std::string &reason)
            -> std::shared_ptr<const kelvara::ServedPlatform> {
            std::optional<kelvara::Platform> platform = kelvara::livePlatform(liveDomain, live, reason);
            if (!platform)
                return nullptr;
            // The name given last becomes onlyDomain, which readServedPlatform() leaves empty for
            // a platform that may hold several domains.
            return std::make_shared<const kelvara::ServedPlatform>(*platform, generation, liveDomain);
        };
    }
    if (!options.stdio) {
        refuseRemoteAddress(options);
        raiseDescriptorLimit();
    }
    try {
        std::string why;
        std::shared_ptr<const kelvara::ServedPlatform> served = load(1, why);
        if (!served) {
            kelvara::logLine(why);
            kelvara::logLine(agentText("no usable platform; not serving"));
            return kExitFailure;
        }
        // Returns before Signals is made, so SIGINT and SIGTERM do not go through the pipe here,
        // and one platform serves the whole run.
        if (options.stdio)
            return kelvara::serveRequests(STDIN_FILENO, STDOUT_FILENO, *served,
                                          options.limits.ioTimeout);
        // Made before the listener, so that a signal during the rest of the start waits in the
        // pipe until run() is given the read end. After a fork the child has the same pipe and
        // handlers.
        Signals signals;
        std::unique_ptr<kelvara::Listener> listener = makeListener(options);
        // fork() copies only the calling thread, so whatever starts threads has to be made after
        // this call.
        if (options.background)
            goToBackground(*listener);

        kelvara::LogWriter logWriter;
        // Declared last so that it is destroyed first, while the listener it was given and the log
        // writer still exist.
        kelvara::AgentServer server(
            *listener, served, load, options.limits, options.policy,
            [](const char *state) { sd_notify(0, state); });
        if (options.live.live)
            kelvara::logLine("serving the live host as domain " + kelvara::printable(liveDomain));
        kelvara::logLine("listening on " + kelvara::printable(listener->description()));
        if (!listener->isUnix() && !listener->loopbackOnly())
            kelvara::logLine("--allow-remote: any host that reaches " +
                             kelvara::printable(listener->description()) +
                             " is served, and nothing checks who a peer on another host is");
        if (options.policy.group)
            kelvara::logLine("group " + kelvara::printable(options.policy.groupName) +
                             " may connect as well");
        // The first argument 0 keeps NOTIFY_SOCKET in the environment for the server's later state
        // messages. The process id is asked for here because --background has changed it since the
        // start.
        sd_notifyf(0, "READY=1\nSTATUS=listening on %s\nMAINPID=%ld",
                   listener->description().c_str(), static_cast<long>(getpid()));
        int signal = server.run(signals.fd());
        kelvara::logLine(std::string("stopping on ") + signalName(signal));
    } catch (const std::exception &e) {
        // The objects of the try block are already destroyed when this runs, so endAfterServing()
        // can read the counts of abandoned work.
        kelvara::logLine(e.what());
        return endAfterServing(kExitFailure);
    }
    return endAfterServing(0);
}
