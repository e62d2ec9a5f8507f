// The parts of one reading of a live host, shared by the files that gather them: the topology
// that every part needs, and the uses found for each CPU, each node's memory and each PCI
// function. Private to live_host.cc, live_tasks.cc and live_io.cc.
#ifndef KELVARA_PLATFORM_LIVE_SCAN_H
#define KELVARA_PLATFORM_LIVE_SCAN_H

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

// Processes and threads bound to CPUs or memory nodes (/proc/PID/status, task/TID/status).
void readTasks(const HostRoot &host, Scan &scan);
// Interrupts pinned to CPUs (/proc/irq) and exclusive cpuset partitions (/sys/fs/cgroup).
void readInterrupts(const HostRoot &host, Scan &scan);
void readCpusets(const HostRoot &host, Scan &scan);
// PCI functions with their block devices and network interfaces.
void readIo(const HostRoot &host, Scan &scan);

}  // namespace live
}  // namespace kelvara

#endif
