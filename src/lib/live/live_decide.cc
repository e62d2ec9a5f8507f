#include "live_decide.h"

namespace kelvara {

namespace {

// What force may override: uses the operator can end, or that the kernel ends for him when the
// node goes (a binding is broken, an interrupt moved, a data filesystem unmounted). What no
// force can change: a CPU without an online control, memory that cannot move, huge pages in
// use, the root filesystem, active swap (a swap file too), a cpuset partition that would lose
// every CPU, the default route of an interface or of one stacked on it, the addresses of one
// stacked on it (a bridge over a bond over the port), a block device the kernel holds for a use that no file
// names, and what could not be read: unknown is never free.
struct KindRule {
    UseKind kind;
    bool forceable;
};

constexpr KindRule kRules[] = {
    {UseKind::NoOnlineControl, false}, {UseKind::BoundTask, true},
    {UseKind::PinnedInterrupt, true},  {UseKind::CpusetPartition, false},
    {UseKind::IsolatedCpu, true},      {UseKind::UnmovableMemory, false},
    {UseKind::HugePages, false},       {UseKind::MemoryBoundTask, true},
    {UseKind::RootFilesystem, false},  {UseKind::Filesystem, true},
    {UseKind::Swap, false},            {UseKind::Holder, true},
    {UseKind::UnusedBlock, true},      {UseKind::DefaultRoute, false},
    {UseKind::Address, true},          {UseKind::BondPort, true},
    {UseKind::StackedAddress, false},  {UseKind::Interface, true},
    {UseKind::KernelHeld, false},      {UseKind::Unreadable, false},
};

}  // namespace

bool forceOverrides(UseKind kind)
{
    for (const KindRule &rule : kRules)
        if (rule.kind == kind)
            return rule.forceable;
    return false;
}

Decision decide(const Use &use, bool force)
{
    Decision decision;
    if (use.blocks && !(force && forceOverrides(use.kind))) {
        decision.state = 1;
        decision.reason = use.reason;
    }
    return decision;
}

}  // namespace kelvara
