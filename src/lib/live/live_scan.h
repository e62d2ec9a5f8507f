// The parts of one reading of a live host, shared by the files that gather them: the topology
// that every part needs, and the uses found for each CPU, each node's memory and each PCI
// function. Private to live_host.cc, live_tasks.cc and live_io.cc.
#ifndef KELVARA_LIVE_LIVE_SCAN_H
#define KELVARA_LIVE_LIVE_SCAN_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "live_decide.h"
#include "live_root.h"

namespace kelvara {
namespace live {

extern const char kNodeDir[];  // sys/devices/system/node
extern const char kCpuDir[];   // sys/devices/system/cpu

struct Topology {
    std::vector<int> nodes;            // in order; node 0 alone without NUMA nodes in sysfs
    bool numa = false;                 // the host has node directories
    std::vector<int> cpus;             // present CPUs, in order
    std::map<int, int> cpuNode;        // CPU -> its node
    std::set<int> online;              // online CPUs
    std::set<int> nodesWithMemory;     // filled by the memory reading
    std::map<int, int> cpuPackage;     // CPU -> its package (physical_package_id)
    std::map<int, int> nodePackage;    // node -> the package it lies in, where it lies in one
    std::map<int, long long> cpuCache; // CPU -> bytes of its last-level cache, where known
    std::map<int, int> nodeBoard;      // node -> its board
    std::map<int, int> cpuBoard;       // CPU -> its board
    std::string refusal;               // why the host has no boards; empty when it has

    int firstNode() const { return nodes.empty() ? 0 : nodes.front(); }
    bool hasNode(int node) const;
    // Whether every CPU of ids that is online lies on node (true when none is online).
    bool onlineWithin(const std::vector<int> &ids, int node) const;
    std::size_t onlineCount(const std::vector<int> &ids) const;
};

// The number in a name such as "node12" or "cpu3" after prefix; nothing for another name.
std::optional<int> numberAfter(const std::string &name, const std::string &prefix);

// A PCI function's name in sysfs: "0000:00:1f.2".
bool isPciAddress(const std::string &name);

struct PciFunction {
    std::string address;
    std::string name;       // ri.io_drv_inst
    int node = 0;
    std::vector<Use> uses;  // its clients, in order
};

struct Scan {
    Topology topology;
    std::map<int, std::vector<Use>> cpuUses;   // per CPU
    std::map<int, std::vector<Use>> memUses;   // per node
    std::vector<PciFunction> functions;        // in address order
    // Inputs that could not be read whole ("/proc/self/mountinfo: larger than 64 MiB"), each
    // once, for the agent's log. Every resource whose answer rests on one carries a use of kind
    // Unreadable that names it, so that query and force answer fail.
    std::vector<std::string> unreadable;
};

// Puts an input that could not be read whole on the scan's list, once, and hands it to the
// process's report of such inputs (reportUnreadable in live_root.h), which logs each once.
void noteUnreadable(Scan &scan, const std::string &failure);

// The tables of a host, parsed; each gives nothing, with why set ("line 3 is malformed"), when
// the text is not what the kernel writes.
struct Mount {
    std::string device;  // "254:1"
    std::string source;  // "/dev/vda1"
    std::string point;   // "/data"
};
std::optional<std::vector<Mount>> parseMountInfo(const std::string &text, std::string &why);
struct SwapArea {
    std::string path;  // "/dev/vda3", "/data/swapfile"
    bool file = false;
};
std::optional<std::vector<SwapArea>> parseSwaps(const std::string &text, std::string &why);
struct Route {
    std::string iface;
    uint32_t destination = 0, mask = 0;  // as the kernel prints them, in network order
};
std::optional<std::vector<Route>> parseRoutes(const std::string &text, std::string &why);
// IPv6 addresses ("2001:db8::1/64") by interface; link-local ones left out.
std::optional<std::map<std::string, std::vector<std::string>>> parseInet6(const std::string &text,
                                                                          std::string &why);
// The interfaces that carry an IPv6 default route.
std::optional<std::set<std::string>> parseIpv6DefaultRoutes(const std::string &text, std::string &why);

// The interfaces stacked on one (a bond or bridge it is a port of, a VLAN on it), to any depth,
// nearest first, each once: uppers maps each interface to those directly on it.
std::vector<std::string> stackedOn(const std::string &name,
                                   const std::map<std::string, std::vector<std::string>> &uppers);

// What an exclusive open of a block device (O_EXCL) tells: the kernel holds it (Busy), or not
// (Free), or nothing (Unknown: no device node, another device at that path, no right to open).
enum class Claim { Unknown, Free, Busy };
// An exclusive open of the node at path, which must be the block device number ("254:1").
Claim claimBlock(const std::string &path, const std::string &number);
// How the reader asks the kernel about a block device by its name in sysfs ("vda1", "dm-0").
using BlockClaimer = std::function<Claim(const std::string &name, const std::string &number)>;

// Processes and threads bound to CPUs or memory nodes (/proc/PID/status, task/TID/status).
void readTasks(const HostRoot &host, Scan &scan);
// Interrupts pinned to CPUs (/proc/irq) and exclusive cpuset partitions (/sys/fs/cgroup).
void readInterrupts(const HostRoot &host, Scan &scan);
void readCpusets(const HostRoot &host, Scan &scan);
// PCI functions with their block devices and network interfaces. On the host itself (root
// "/") every block device is also claimed with an exclusive open; claimer replaces that.
void readIo(const HostRoot &host, Scan &scan, const BlockClaimer *claimer = nullptr);

}  // namespace live
}  // namespace kelvara

#endif
