// rhm-agent: serves the RHM agents of the simulated platform's domains over a socket, so that
// kelvara reaches them the way it reaches the agent of a real domain.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "agent.h"
#include "agent_server.h"
#include "agent_text.h"
#include "live_mode.h"
#include "live_root.h"
#include "platform_file.h"
#include "socket_address.h"
#include "stdio_server.h"
#include "unique_fd.h"

namespace {

using kelvara::agentText;
using kelvara::formatText;

const char *const kUsage = kelvara::markedText(
    "Usage: rhm-agent --listen unix:PATH|tcp:HOST:PORT [--io-timeout MS]\n"
    "       rhm-agent --stdio [--io-timeout MS]\n"
    "       rhm-agent --live [--domain NAME] [--root DIR] --listen ADDRESS|--describe|--list-files\n"
    "Serves the RHM agent of every domain of the platform (the file KELVARA_PLATFORM names,\n"
    "or the built-in platform) on one socket, in the foreground, until SIGINT or SIGTERM.\n"
    "Logs one line per request on standard error.\n"
    "\n"
    "  -l, --listen ADDRESS   unix:PATH, a socket file for its owner only, or\n"
    "                         tcp:HOST:PORT (tcp:127.0.0.1:0 takes a free port)\n"
    "      --stdio            serve one request on standard input and output, as\n"
    "                         ssh or inetd runs the agent, and exit\n"
    "  -t, --io-timeout MS    how long a client may take to send its request, and\n"
    "                         again to take its reply (default 10000)\n"
    "      --live             serve this machine (or the host under --root) as the one\n"
    "                         domain NAME, default its host name, with no platform file\n"
    "      --domain NAME      the live domain's name\n"
    "      --root DIR         read DIR/sys and DIR/proc, a captured host, in place of /\n"
    "      --describe         print the platform file for kelvara and exit\n"
    "      --list-files       print the files the live agent reads and exit\n"
    "  -h, --help             show this help and exit\n");

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, agentText("rhm-agent: %s\nTry 'rhm-agent --help'.\n"), message.c_str());
    std::exit(kExitUsage);
}

struct Options {
    kelvara::AgentAddress address;
    std::string addressText;
    bool stdio = false;
    kelvara::ServerLimits limits;
    kelvara::LiveOptions live;
};

Options parseOptions(int argc, char **argv)
{
    static const option kLongOptions[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"io-timeout", required_argument, nullptr, 't'},
        {"stdio", no_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
        {"live", no_argument, nullptr, 'L'},
        {"domain", required_argument, nullptr, 'D'},
        {"root", required_argument, nullptr, 'R'},
        {"describe", no_argument, nullptr, 'P'},
        {"list-files", no_argument, nullptr, 'F'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":l:t:h", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'l':
            options.addressText = optarg;
            break;
        case 'S':
            options.stdio = true;
            break;
        case 't': {
            char *end = nullptr;
            errno = 0;
            long ms = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || ms < 1 || ms > 3600000)
                usageError(formatText(
                    agentText("--io-timeout wants milliseconds from 1 to 3600000, not '%s'"),
                    optarg));
            options.limits.ioTimeout = std::chrono::milliseconds(ms);
            break;
        }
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
        case 'h':
            std::fputs(agentText(kUsage), stdout);
            std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitFailure);
        case ':':
            usageError(formatText(agentText("option '%s' needs an argument"), argv[optind - 1]));
        default:
            usageError(formatText(agentText("unknown option '%s'"), argv[optind - 1]));
        }
    }
    if (optind < argc)
        usageError(formatText(agentText("unexpected argument '%s'"), argv[optind]));
    if (options.stdio) {
        if (!options.addressText.empty())
            usageError(agentText("--stdio and --listen exclude each other"));
        if (options.live.describe || options.live.listFiles)
            usageError(agentText("--stdio goes with neither --describe nor --list-files"));
        return options;
    }
    const kelvara::LiveOptions &live = options.live;
    if (!live.live && (live.describe || live.listFiles || !live.domain.empty() || !live.root.empty()))
        usageError(agentText("--domain, --root, --describe and --list-files go with --live"));
    if ((live.describe || live.listFiles) && (!options.addressText.empty() || (live.describe && live.listFiles)))
        usageError(agentText("--describe, --list-files and --listen go one at a time"));
    if (live.describe || live.listFiles)
        return options;
    if (options.addressText.empty())
        usageError(agentText("--listen ADDRESS is required"));
    std::string why;
    if (!kelvara::parseAgentAddress(options.addressText, options.address, why))
        usageError(formatText(agentText("bad address '%s': %s"), options.addressText.c_str(), why.c_str()));
    if (options.address.kind == kelvara::AgentAddress::Kind::Ssh)
        usageError(agentText("cannot listen on an ssh: address; run 'rhm-agent --stdio' through ssh"));
    return options;
}

// SIGINT and SIGTERM end the serving loop through a pipe, so that a signal that arrives just
// before poll() is not lost.
int gStopWriteFd = -1;

extern "C" void onStopSignal(int signal)
{
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    if (write(gStopWriteFd, &byte, 1) < 0) {
        // The pipe is full: a stop is already pending.
    }
    errno = savedErrno;
}

class StopSignals {
public:
    StopSignals()
    {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        readEnd_.reset(fds[0]);
        writeEnd_.reset(fds[1]);
        gStopWriteFd = writeEnd_.get();

        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        // A client that goes away mid-reply is a failed send, never the end of the server.
        signal(SIGPIPE, SIG_IGN);
    }

    ~StopSignals()
    {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        gStopWriteFd = -1;
    }

    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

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

}  // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    Options options = parseOptions(argc, argv);
    std::string liveDomain;
    kelvara::Platform livePlatform;
    if (options.live.listFiles)
        return kelvara::listLiveFiles(options.live);
    if (options.live.live) {
        std::string why;
        liveDomain = kelvara::liveDomain(options.live, why);
        if (liveDomain.empty()) {
            kelvara::logLine(why);
            return kExitFailure;
        }
        if (options.live.describe)
            return kelvara::describeLive(liveDomain, options.live);
        if (!kelvara::HostRoot(options.live.root).ok()) {
            kelvara::logLine(formatText(agentText("cannot open the root %s"), options.live.root.c_str()));
            return kExitFailure;
        }
        livePlatform = kelvara::livePlatform(liveDomain, options.live);
        kelvara::logLine("serving the live host as domain " + kelvara::printable(liveDomain));
    }
    try {
        const kelvara::Platform *platform =
            options.live.live ? &livePlatform : kelvara::loadedPlatform();
        if (platform == nullptr) {
            // The platform layer has said why on standard error.
            kelvara::logLine(agentText("no usable platform; not serving"));
            return kExitFailure;
        }
        kelvara::RequestHandler handler =
            options.live.live ? kelvara::liveHandler(livePlatform, liveDomain)
                              : [platform](const kelvara::AgentRequest &request) {
                                    return kelvara::answerRequest(*platform, request);
                                };
        if (options.stdio)
            return kelvara::serveOneRequest(STDIN_FILENO, STDOUT_FILENO, handler,
                                            options.limits.ioTimeout);
        StopSignals stopSignals;
        kelvara::Listener listener(options.address);
        kelvara::AgentServer server(listener, handler, options.limits);
        kelvara::logLine("listening on " + kelvara::printable(listener.description()));
        int signal = server.run(stopSignals.fd());
        kelvara::logLine(std::string("stopping on ") + signalName(signal));
        return 0;
    } catch (const std::exception &e) {
        kelvara::logLine(e.what());
        return kExitFailure;
    }
}
