// The agent of a live host: a Linux machine whose boards are its NUMA nodes (board N is node N;
// a host without nodes in sysfs is node 0 alone). Each reading walks /sys and /proc under the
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

// The NUMA nodes of the host, in order.
std::vector<int> liveNodes(const HostRoot &host);

// The host's name (proc/sys/kernel/hostname under the root), printable; nothing when unknown.
std::optional<std::string> liveHostName(const HostRoot &host);

// The devices of every node. flags are the request's: kFlagQuery adds the query state and
// reason to every client, kFlagForce answers as for a forced request.
std::map<int, Devices> readLiveHost(const HostRoot &host, int32_t flags);

}  // namespace kelvara

#endif
