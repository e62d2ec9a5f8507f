// rhm-agent: serves the RHM agents of the simulated platform's domains over a socket, so that
// kelvara reaches them the way it reaches the agent of a real domain.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <libintl.h>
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
#include "platform_file.h"
#include "platform_text.h"
#include "socket_address.h"
#include "stdio_server.h"
#include "unique_fd.h"

namespace {

// rhm-agent's own texts (its usage and what it says before it serves) are the text domain
// rhm-agent, looked up by dgettext() as the platform layer looks up its own. The lines it logs
// while serving stay English: they record what clients sent, for whoever reads the log.
constexpr char kTextDomain[] = "rhm-agent";

__attribute__((format_arg(1))) const char *agentText(const char *text)
{
    return dgettext(kTextDomain, text);
}

// Marks a text for the catalogue where it is defined; agentText() looks it up where it is used.
constexpr const char *markedText(const char *text)
{
    return text;
}

const char *const kUsage = markedText(
    "Usage: rhm-agent --listen unix:PATH|tcp:HOST:PORT [--io-timeout MS]\n"
    "       rhm-agent --stdio [--io-timeout MS]\n"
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
};

Options parseOptions(int argc, char **argv)
{
    static const option kLongOptions[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"io-timeout", required_argument, nullptr, 't'},
        {"stdio", no_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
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
                usageError(kelvara::formatText(
                    agentText("--io-timeout wants milliseconds from 1 to 3600000, not '%s'"),
                    optarg));
            options.limits.ioTimeout = std::chrono::milliseconds(ms);
            break;
        }
        case 'h':
            std::fputs(agentText(kUsage), stdout);
            std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitFailure);
        case ':':
            usageError(
                kelvara::formatText(agentText("option '%s' needs an argument"), argv[optind - 1]));
        default:
            usageError(kelvara::formatText(agentText("unknown option '%s'"), argv[optind - 1]));
        }
    }
    if (optind < argc)
        usageError(kelvara::formatText(agentText("unexpected argument '%s'"), argv[optind]));
    if (options.stdio) {
        if (!options.addressText.empty())
            usageError(agentText("--stdio and --listen exclude each other"));
        return options;
    }
    if (options.addressText.empty())
        usageError(agentText("--listen ADDRESS is required"));
    std::string why;
    if (!kelvara::parseAgentAddress(options.addressText, options.address, why))
        usageError(kelvara::formatText(agentText("bad address '%s': %s"),
                                       options.addressText.c_str(), why.c_str()));
    if (options.address.kind == kelvara::AgentAddress::Kind::Ssh)
        usageError(
            agentText("cannot listen on an ssh: address; run 'rhm-agent --stdio' through ssh"));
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

// One request on standard input and output, from the platform that --listen would serve.
int serveStdio(const Options &options)
{
    const kelvara::Platform *platform = kelvara::loadedPlatform();
    if (platform == nullptr) {
        kelvara::logLine(agentText("no usable platform; not serving"));
        return kExitFailure;
    }
    return kelvara::serveOneRequest(
        STDIN_FILENO, STDOUT_FILENO,
        [platform](const kelvara::AgentRequest &request) {
            return kelvara::answerRequest(*platform, request);
        },
        options.limits.ioTimeout);
}

}  // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    Options options = parseOptions(argc, argv);
    try {
        if (options.stdio)
            return serveStdio(options);
        StopSignals stopSignals;
        const kelvara::Platform *platform = kelvara::loadedPlatform();
        if (platform == nullptr) {
            // The platform layer has said why on standard error.
            kelvara::logLine(agentText("no usable platform; not serving"));
            return kExitFailure;
        }
        kelvara::Listener listener(options.address);
        kelvara::AgentServer server(
            listener,
            [platform](const kelvara::AgentRequest &request) {
                return kelvara::answerRequest(*platform, request);
            },
            options.limits);
        kelvara::logLine("listening on " + kelvara::printable(listener.description()));
        int signal = server.run(stopSignals.fd());
        kelvara::logLine(std::string("stopping on ") + signalName(signal));
        return 0;
    } catch (const std::exception &e) {
        kelvara::logLine(e.what());
        return kExitFailure;
    }
}
