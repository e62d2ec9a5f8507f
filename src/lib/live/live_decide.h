// What a live agent answers to a query or force request: for each use that a client makes of a
// CPU, a memory unit or an I/O device, whether the node can be given up and, when not, why.
// The table of kinds is in live_decide.cc and in the README ("Live hosts").
#ifndef KELVARA_LIVE_LIVE_DECIDE_H
#define KELVARA_LIVE_LIVE_DECIDE_H

#include <cstdint>
#include <string>

namespace kelvara {

enum class UseKind {
    // CPUs
    NoOnlineControl,   // the CPU has no online control (the boot CPU)
    BoundTask,         // a process or thread allowed to run on fewer CPUs than are online
    PinnedInterrupt,   // an interrupt whose affinity holds fewer CPUs than are online
    CpusetPartition,   // an exclusive cpuset partition
    IsolatedCpu,       // taken out of the scheduler's balancing (isolcpus)
    // memory
    UnmovableMemory,   // online blocks that are not in the movable zone
    HugePages,         // huge pages reserved on the node
    MemoryBoundTask,   // a process allowed to use fewer memory nodes than the host has
    // I/O
    RootFilesystem,    // the filesystem mounted at /
    Filesystem,        // any other mounted filesystem
    Swap,              // an active swap area
    Holder,            // a device mapper or md device built on the block device
    UnusedBlock,       // a disk or partition with none of the uses above
    DefaultRoute,      // a network interface that carries a default route
    Address,           // a network interface with addresses
    BondPort,          // a port of a bond, team or bridge
    StackedAddress,    // addresses of an interface stacked on this one (a bridge, a VLAN)
    Interface,         // a network interface without addresses
    KernelHeld,        // a block device the kernel refuses to open exclusively, for no use named
    // any resource
    Unreadable,        // an input the answer rests on could not be read whole: never free
};

// One use a client makes of a resource, as the reader found it.
struct Use {
    UseKind kind = UseKind::Interface;
    std::string resource;  // ri.client_rsrc
    std::string usage;     // ri.client_usage
    bool blocks = false;   // while the use stands, the node cannot be given up
    std::string reason;    // what stops it, naming the thing; set when blocks
};

struct Decision {
    int32_t state = 0;   // ri.query_state: 0 ok, 1 fail
    std::string reason;  // ri.query_err, only for a fail
};

// Whether force lets the operator override a use of this kind that blocks.
bool forceOverrides(UseKind kind);

// The answer to a query (force false) or force request for one use.
Decision decide(const Use &use, bool force);

}  // namespace kelvara

#endif
