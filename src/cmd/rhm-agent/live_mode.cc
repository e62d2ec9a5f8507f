/*
 * Serves, describes or lists a live host through a HostRoot opened on options.root. livePlatform
 * and describeLive take the domain as an argument, so liveDomain has to settle it first; both then
 * derive the boards with liveBoards and stop when it gives a refusal. Failures reach the caller as
 * an empty domain or nullopt with why set, or, from the two printing functions, as exit status 1.
 */
#include "live_mode.h"

#include <cstdio>
#include <filesystem>

#include "agent.h"
#include "agent_text.h"
#include "live_describe.h"
#include "live_host.h"
#include "log_queue.h"

namespace kelvara {

namespace {

// Standard output is buffered, so a full disk or a closed pipe may show only at the flush; without
// that check a truncated listing could exit with 0.
bool writeOut(const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

std::string liveDomain(const LiveOptions &options, std::string &why)
{
    std::string domain = options.domain;
    if (domain.empty()) {
        HostRoot host(options.root);
        domain = liveHostName(host).value_or("");
        if (domain.empty()) {
            // Adds the slash only where the root lacks one: "/" gives "/proc/sys/kernel/hostname",
            // "/srv/cap" gives "/srv/cap/proc/sys/kernel/hostname".
            std::string file =
                host.root() + (host.root().back() == '/' ? "" : "/") + "proc/sys/kernel/hostname";
            why = formatText(agentText("cannot read the host name from %s; give --domain NAME"),
                             file.c_str());
            return "";
        }
    }
    if (domain.size() > kDomainNameLimit) {
        // Quotes only the first 32 bytes, so an overlong name cannot flood the message.
        why = formatText(
            agentText("domain name '%s...' is longer than the %zu bytes a platform file allows"),
            domain.substr(0, 32).c_str(), std::size_t(kDomainNameLimit));
        return "";
    }
    return domain;
}

std::optional<Platform> livePlatform(const std::string &domain, const LiveOptions &options,
                                     std::string &why)
{
    HostRoot host(options.root);
    LiveBoards boards = liveBoards(host);
    if (!boards.refusal.empty()) {
        why = formatText(agentText("cannot serve the host as boards: %s"), boards.refusal.c_str());
        return std::nullopt;
    }
    Platform platform;
    std::vector<int> ids;
    for (const auto &[board, nodes] : boards.nodes)
        ids.push_back(board);
    // The record's domain and the key in platform.agents must be the same string, since that key
    // ties the agent to its domain.
    platform.domains = std::vector<DomainRecord>{{domain, {ids.begin(), ids.end()}}};
    Agent agent;
    agent.source = Agent::Source::Live;
    agent.root = options.root.empty() ? "/" : options.root;
    platform.agents[domain] = agent;
    return platform;
}

int describeLive(const std::string &domain, const LiveOptions &options)
{
    HostRoot host(options.root);
    if (!host.ok()) {
        logLine(formatText(agentText("cannot open the root %s"), options.root.c_str()));
        return 1;
    }
    LiveBoards boards = liveBoards(host);
    if (!boards.refusal.empty()) {
        logLine(formatText(agentText("cannot describe the host as boards: %s"), boards.refusal.c_str()));
        return 1;
    }
    // The file may be read from anywhere, so a root given here is written absolute.
    std::optional<std::string> root;
    // Normalising works on the text alone and resolves no symbolic links: "cap/../host" given in
    // /tmp becomes "/tmp/host". Without --root the value stays unset.
    if (!options.root.empty())
        root = std::filesystem::absolute(options.root).lexically_normal().string();
    return writeOut(describeLiveHost(domain, boards.nodes, root)) ? 0 : 1;
}

int listLiveFiles(const LiveOptions &options)
{
    HostRoot host(options.root);
    if (!host.ok()) {
        logLine(formatText(agentText("cannot open the root %s"), options.root.c_str()));
        return 1;
    }
    // Recording has to start before the reads below, whose results are dropped: they are made only
    // so that captureList() has their files to return.
    host.startRecording();
    readLiveHost(host, kFlagQuery);
    recordLiveTopology(host);
    liveHostName(host);
    std::string text;
    for (const std::string &line : host.captureList())
        text += line + "\n";
    return writeOut(text) ? 0 : 1;
}

}  // namespace kelvara
