// Reading the platform file and keeping the platform of the process; platform_parser.cc checks
// the text and builds the platform from it.
#include "platform_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "bounded_file.h"
#include "escape_text.h"
#include "platform_text.h"
#include "property_keys.h"

namespace kelvara {

namespace {

std::string cannotRead(const char *why)
{
    return formatText(platformText("cannot read: %s"), why);
}

std::string sizeLimitReason()
{
    return cannotRead(formatText(platformText("larger than %llu MiB"),
                                 static_cast<unsigned long long>(kMaxPlatformFileBytes >> 20))
                          .c_str());
}

// Only a regular file is read, opened without blocking, so that a FIFO or a device named by
// mistake cannot hang the program, and at most up to the size limit (bounded_file.h).
bool readFile(const std::string &path, std::string &text, std::string &reason)
{
    int error = 0;
    switch (readBoundedFile(path, kMaxPlatformFileBytes, text, error)) {
    case BoundedRead::Read:
        return true;
    case BoundedRead::Failed:
        reason = cannotRead(std::strerror(error));
        break;
    case BoundedRead::IsDirectory:
        reason = cannotRead(std::strerror(EISDIR));
        break;
    case BoundedRead::NotRegular:
        reason = cannotRead(platformText("not a regular file"));
        break;
    case BoundedRead::TooLarge:
        reason = sizeLimitReason();
        break;
    }
    return false;
}

std::mutex loadLock;
bool loaded = false;
std::optional<Platform> platformInUse;
PlatformLoad load;
unsigned long loads = 0;

// Reads and checks the platform that KELVARA_PLATFORM names, or the built-in one, into
// platformInUse; a file that is refused leaves its reason in load.
void loadFromEnvironment()
{
    std::string source, reason;
    platformInUse = readPlatform(source, reason);
    if (!platformInUse)
        load.refusal = formatText(platformText("platform file %s: %s"),
                                  escapedText(source, kEscapeBackslash).c_str(),
                                  escapedText(reason, kEscapeBackslash).c_str());
}

}  // namespace

std::optional<Property::Type> propertyKeyType(std::string_view key)
{
    int index = propertyKeyIndex(key);
    if (index < 0)
        return std::nullopt;
    return kPropertyKeys[index].type;
}

std::optional<Platform> readPlatform(std::string &source, std::string &reason)
{
    const char *path = std::getenv("KELVARA_PLATFORM");
    if (path == nullptr || *path == '\0') {
        // Checked by parsePlatform() when the program was built; its live roots, if it had any,
        // would stand as written, since it has no folder of its own.
        // TRANSLATORS: stands for the name of the platform file in "platform file %s: %s".
        source = platformText("(built-in)");
        return makeBuiltinPlatform();
    }
    source = path;
    std::string text;
    if (!readFile(path, text, reason))
        return std::nullopt;
    std::optional<Platform> platform = parsePlatform(text, reason);
    if (platform)
        anchorLiveRoots(*platform, source);
    return platform;
}

const PlatformLoad &platformLoad()
{
    std::lock_guard<std::mutex> hold(loadLock);
    if (!loaded) {
        loaded = true;
        try {
            loadFromEnvironment();
        } catch (const std::bad_alloc &) {
            platformInUse.reset();
            load.refusal.clear();
            load.outOfMemory = true;
        }
        load.platform = platformInUse ? &*platformInUse : nullptr;
        load.serial = ++loads;
    }
    return load;
}

const Platform *loadedPlatform()
{
    return platformLoad().platform;
}

void resetLoadedPlatform()
{
    std::lock_guard<std::mutex> hold(loadLock);
    loaded = false;
    platformInUse.reset();
    load = PlatformLoad{};
}

void anchorLiveRoots(Platform &platform, const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return;
    std::string folder = path.substr(0, slash + 1);
    for (auto &item : platform.agents) {
        Agent &agent = item.second;
        if (agent.source == Agent::Source::Live && agent.root[0] != '/')
            agent.root = folder + agent.root;
        // A relative socket path too, so that the file and the agent's socket beside it move
        // together. One made too long by the folder fails at connect, as any unreachable agent.
        if (agent.address && agent.address->compare(0, 5, "unix:") == 0 &&
            (*agent.address)[5] != '/')
            agent.address = "unix:" + folder + agent.address->substr(5);
    }
}

const Agent &agentOf(const Platform &platform, const std::string &domain)
{
    static const Agent kInProcess;
    auto found = platform.agents.find(domain);
    return found == platform.agents.end() ? kInProcess : found->second;
}

}  // namespace kelvara
