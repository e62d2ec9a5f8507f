// The platform file: the partitioned server that the simulated platform layer serves, read from
// KELVARA_PLATFORM or, when that is unset or empty, from the built-in sample compiled into the
// library. The file is checked whole before any of it is used; a file that breaks a rule gives
// no configuration at all.
#ifndef KELVARA_AGENT_PLATFORM_FILE_H
#define KELVARA_AGENT_PLATFORM_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices.h"

namespace kelvara {

// The type a key of the resource-information key table is stored as; nothing for another key.
std::optional<Property::Type> propertyKeyType(std::string_view key);

// One AP of a scripted answer: its configuration list and its devices, held apart (as a
// device's lists are) so that an AP with neither takes one pointer.
class ScriptedAp {
public:
    ScriptedAp() = default;
    ScriptedAp(Properties conf, Devices devices) : lists_(Lists{std::move(conf), std::move(devices)}) {}

    // An AP without conf has an empty configuration list.
    const Properties &conf() const { return lists_ ? lists_->conf : kNone.conf; }
    Properties &conf() { return lists().conf; }
    const Devices &devices() const { return lists_ ? lists_->devices : kNone.devices; }
    Devices &devices() { return lists().devices; }

private:
    struct Lists {
        Properties conf;
        Devices devices;
    };
    static inline const Lists kNone{};

    Lists &lists() { return lists_ ? *lists_ : lists_.emplace(); }

    HeapOptional<Lists> lists_;
};

struct DomainRecord {
    std::string name;             // 1 to 255 bytes, no NUL
    std::vector<int32_t> boards;  // at most 209, none of them -1
};

// The RHM agent of one domain and the faults it is told to show.
struct Agent {
    // The settings that most agents leave out are held on the heap, so that an agent that sets
    // few takes less than half of what it would.
    HeapOptional<std::string> address;        // absent: served in-process
    std::vector<std::string> sshOptions;      // ssh: addresses only: options before the host
    HeapOptional<std::string> remoteCommand;  // ssh: addresses only: absent, rhm-agent --stdio
    int32_t timeoutMs = 30000;
    int32_t requestError = 0;
    int32_t result = 0;
    bool corruptAnswer = false;
    HeapOptional<std::vector<ScriptedAp>> answer;
    // "live": the answers are read from the host that serves the request, under root.
    enum class Source { Platform, Live } source = Source::Platform;
    std::string root = "/";
};

struct Platform {
    std::optional<std::vector<DomainRecord>> domains;  // absent or null: no configuration
    std::map<std::string, int32_t> generations;
    std::map<int, Devices> boards;                     // keyed by board number 0..15
    std::map<std::string, Agent> agents;               // keyed by domain name
};

// The largest platform file that is read: far above any real server's (the built-in sample is a
// few KiB; 400,000 devices with a property each fit). The loader builds the platform as it reads,
// in a few times the file's size: 16 MiB of empty devices peaks near 8 times, the text included
// (bench/README.md has the other shapes).
constexpr std::size_t kMaxPlatformFileBytes = std::size_t(16) << 20;

// The deepest nesting of objects and arrays that is read. A platform nests ten deep at most
// (agents, a domain's agent, its answer, an AP, its CPUs, a CPU, its clients, a client, its
// usage); a file nested deeper is refused with that reason, whatever it holds.
constexpr int kMaxPlatformNesting = 100;

// Reads a platform from JSON text, in time linear in its length and memory a few times it. On a
// rule break returns nothing and sets reason to the offending key (domains[2].boards[0]) or JSON
// position, followed by what is wrong: the first fault of the file in the order of its checks
// (platform_parser.cc). Throws std::bad_alloc when memory runs out.
std::optional<Platform> parsePlatform(const std::string &text, std::string &reason);

// The built-in platform: the sample platform file as the loader reads it, compiled in
// (make_builtin_platform.cc writes this function at build time).
Platform makeBuiltinPlatform();

// Reads the platform afresh from KELVARA_PLATFORM or the built-in sample, as loadedPlatform()
// does, without keeping it: for a server that re-reads its platform. source is set to the path
// or "(built-in)"; on failure reason says why, as for parsePlatform().
std::optional<Platform> readPlatform(std::string &source, std::string &reason);

// What reading the platform of this process came to. The loader prints nothing and never exits:
// whoever serves the platform to a program reports a refusal under that program's name.
struct PlatformLoad {
    const Platform *platform = nullptr;  // null when refused or when memory ran out
    // When refused: "platform file PATH: REASON" in the locale's words, with the path's and the
    // reason's bytes escaped for a terminal.
    std::string refusal;
    bool outOfMemory = false;  // memory ran out while loading
    unsigned long serial = 0;  // which reading of the process this is: 1, then one more after
                               // each resetLoadedPlatform()
};

// The platform of this process: read at the first call, from KELVARA_PLATFORM or the built-in
// sample, and kept. KELVARA_PLATFORM must name a regular file of at most kMaxPlatformFileBytes;
// a FIFO or a device is refused without being waited on.
const PlatformLoad &platformLoad();
// platformLoad().platform: null when the file was refused or memory ran out.
const Platform *loadedPlatform();

// Forgets the loaded platform so that the next loadedPlatform() reads the environment again.
// For tests, which try several platform files in one process.
void resetLoadedPlatform();

// Makes the relative root of every live agent, and every relative unix: address of an agent,
// relative to the folder of the platform file at path, so that a file and the captured host or
// the socket beside it can move together.
void anchorLiveRoots(Platform &platform, const std::string &path);

// The agent settings of a domain; the default, in-process agent when it is not listed.
const Agent &agentOf(const Platform &platform, const std::string &domain);

}  // namespace kelvara

#endif
