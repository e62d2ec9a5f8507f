#include "live_mode.h"

#include <cstdio>
#include <filesystem>

#include "agent.h"
#include "live_describe.h"
#include "live_host.h"

namespace kelvara {

namespace {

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
            why = "cannot read the host name from " + host.root() +
                  (host.root().back() == '/' ? "" : "/") + "proc/sys/kernel/hostname; give --domain NAME";
            return "";
        }
    }
    if (domain.size() > kDomainNameLimit) {
        why = "domain name '" + domain.substr(0, 32) + "...' is longer than the " +
              std::to_string(kDomainNameLimit) + " bytes a platform file allows";
        return "";
    }
    return domain;
}

Platform livePlatform(const std::string &domain, const LiveOptions &options)
{
    Platform platform;
    HostRoot host(options.root);
    std::vector<int> nodes = liveNodes(host);
    platform.domains = std::vector<DomainRecord>{{domain, {nodes.begin(), nodes.end()}}};
    Agent agent;
    agent.source = Agent::Source::Live;
    agent.root = options.root.empty() ? "/" : options.root;
    platform.agents[domain] = agent;
    return platform;
}

RequestHandler liveHandler(const Platform &platform, const std::string &domain)
{
    return [&platform, domain](const AgentRequest &request) {
        if (request.domain != domain) {
            AgentReply refused;
            refused.requestError = kLiveOtherDomain;
            return refused;
        }
        return answerRequest(platform, request);
    };
}

int describeLive(const std::string &domain, const LiveOptions &options)
{
    HostRoot host(options.root);
    if (!host.ok()) {
        std::fprintf(stderr, "rhm-agent: cannot open the root %s\n", options.root.c_str());
        return 1;
    }
    // The file may be read from anywhere, so a root given here is written absolute.
    std::optional<std::string> root;
    if (!options.root.empty())
        root = std::filesystem::absolute(options.root).lexically_normal().string();
    return writeOut(describeLiveHost(domain, liveNodes(host), root)) ? 0 : 1;
}

int listLiveFiles(const LiveOptions &options)
{
    HostRoot host(options.root);
    if (!host.ok()) {
        std::fprintf(stderr, "rhm-agent: cannot open the root %s\n", options.root.c_str());
        return 1;
    }
    host.startRecording();
    readLiveHost(host, kFlagQuery);
    liveHostName(host);
    std::string text;
    for (const std::string &line : host.captureList())
        text += line + "\n";
    return writeOut(text) ? 0 : 1;
}

}  // namespace kelvara
