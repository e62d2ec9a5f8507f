// The agent of a live host: a Linux machine whose boards are its NUMA nodes or packages (see
// liveBoards(); a host without nodes in sysfs is node 0 alone). Each reading walks /sys and /proc under the
// host's root once and hands out, per node, the CPUs, the memory unit and the PCI functions with
// their clients, in the devices of a board, so that the answer packs like a described board.
// Which host fact fills which property is listed in the README ("Live hosts").
#ifndef KELVARA_LIVE_LIVE_HOST_H
#define KELVARA_LIVE_LIVE_HOST_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devices.h"
#include "live_root.h"

namespace kelvara {

// The requestError of a live agent asked about another domain than its own.
constexpr int32_t kLiveOtherDomain = 3;
// The requestError of a live agent whose root cannot be opened.
constexpr int32_t kLiveNoRoot = 4;

// The requestError of a live agent whose host fits no board map (see liveBoards()).
constexpr int32_t kLiveNoBoards = 5;

// The NUMA nodes of the host, in order.
std::vector<int> liveNodes(const HostRoot &host);

// The boards of the host: node N is board N when every node id is below 16; else the nodes in
// increasing order are boards 0, 1, ... when there are at most 16; else the packages
// (physical_package_id), likewise, each with the nodes that lie in it. A host that fits none of
// these, or whose topology cannot be read, has no boards and a refusal that says why.
struct LiveBoards {
    std::map<int, std::vector<int>> nodes;  // board -> its nodes, in order
    std::string refusal;
};
LiveBoards liveBoards(const HostRoot &host);

// The host's name (proc/sys/kernel/hostname under the root), printable; nothing when unknown.
std::optional<std::string> liveHostName(const HostRoot &host);

// The devices of every board. flags are the request's: kFlagQuery adds the query state and
// reason to every client, kFlagForce answers as for a forced request. A host without boards
// gives none, and the reason in refusal.
std::map<int, Devices> readLiveHost(const HostRoot &host, int32_t flags,
                                    std::string *refusal = nullptr);

// Reads, while host records, what libhwloc reads of the host's topology, so that a capture of
// the recorded paths replays whole.
void recordLiveTopology(const HostRoot &host);

}  // namespace kelvara

#endif
