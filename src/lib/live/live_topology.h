// The topology of a live host: its NUMA nodes, CPUs, packages and caches as libhwloc reads them
// from the host's /sys under its root, and the boards they are put on. Private to the live reader
// and its unit tests.
#ifndef KELVARA_LIVE_LIVE_TOPOLOGY_H
#define KELVARA_LIVE_LIVE_TOPOLOGY_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "live_root.h"
#include "live_scan.h"

namespace kelvara {
namespace live {

// Board ids run from SB0 to SB15.
constexpr int kBoardLimit = 16;

// The host's nodes, CPUs, packages and caches. CPUs that are offline (which hwloc leaves out)
// are placed by the link in their own directory. A tree that hwloc cannot read leaves
// topology.refusal set.
Topology readTopology(const HostRoot &host);

// Puts every node and CPU on one board: node N on SBN when every node id is below 16; else the
// nodes in increasing order when there are at most 16; else the packages, likewise. Fills
// nodeBoard and cpuBoard, or sets refusal saying why no board map fits.
void mapBoards(Topology &topology);

// Reads, while the host records, every file of /sys and /proc that libhwloc reads for the
// topology, so that a capture holds them too.
void recordTopologyInputs(const HostRoot &host);

// The memory policy of one line of /proc/PID/numa_maps: the nodes of a "bind", "prefer",
// "prefer (many)", "interleave" or "weighted interleave" policy, with that mode in mode, or
// nothing for "default" and "local". Sets malformed when the line has no policy that can be read.
std::optional<std::vector<int>> policyNodes(const std::string &line, std::string &mode,
                                            bool &malformed);

}  // namespace live
}  // namespace kelvara

#endif
