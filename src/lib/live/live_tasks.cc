// The CPU and memory clients of a live host that are not devices: processes and threads bound to
// CPUs or memory nodes, interrupts pinned to CPUs, and exclusive cpuset partitions.
#include <algorithm>
#include <deque>

#include "live_scan.h"
#include "live_topology.h"
#include "platform_text.h"

namespace kelvara {
namespace live {

namespace {

// Bound tasks shown on one CPU or memory unit; the rest are summed up in one more client, so
// that a host where a container's cpuset binds every process stays readable.
constexpr std::size_t kTasksShown = 16;
// Threads read of one process, and cgroups walked for partitions.
constexpr std::size_t kThreadLimit = 4096;
constexpr std::size_t kCgroupLimit = 4096;
constexpr int kCgroupDepth = 8;

struct Task {
    int pid = 0;
    int tid = 0;  // equal to pid for the process itself
    std::string name;
    std::vector<int> cpus;
    std::vector<int> mems;
    std::vector<int> policy;  // nodes of its memory policies, empty for none
    std::string mode;         // the mode of the first of them
};

struct Status {
    std::string name;
    int pid = -1, ppid = -1, threads = 1;
    bool kernelThread = false;
    std::optional<std::vector<int>> cpus, mems;
};

// The fields of /proc/PID/status that the reader wants, from one read of the file.
std::optional<Status> readStatus(const HostRoot &host, const std::string &path)
{
    std::optional<std::string> text = host.readFile(path, 65536);
    if (!text)
        return std::nullopt;
    Status status;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        std::string line = text->substr(start, end - start);
        start = end + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "Name")
            status.name = printableText(value, 16);
        else if (key == "Pid")
            status.pid = static_cast<int>(parseNumber(value).value_or(-1));
        else if (key == "PPid")
            status.ppid = static_cast<int>(parseNumber(value).value_or(-1));
        else if (key == "Threads")
            status.threads = static_cast<int>(parseNumber(value).value_or(1));
        else if (key == "Kthread")
            status.kernelThread = value == "1";
        else if (key == "Cpus_allowed_list")
            status.cpus = parseIdList(value);
        else if (key == "Mems_allowed_list")
            status.mems = parseIdList(value);
    }
    // kthreadd is pid 2 and the parent of every other kernel thread. Per-CPU kernel threads go
    // with their CPU, so they are no client of it.
    if (status.pid == 2 || status.ppid == 2)
        status.kernelThread = true;
    if (status.pid < 0 || !status.cpus)
        return std::nullopt;
    return status;
}

// What the numa_maps of a process says of its memory policies.
struct Policies {
    std::string failure;  // why numa_maps could not be read whole; empty when it was
    std::set<int> nodes;
    std::string mode;     // of the first policy met
};

Policies readPolicies(const HostRoot &host, const std::string &path)
{
    Policies policies;
    std::size_t number = 0;
    FileRead read = host.readLines(path, [&](const std::string &line) {
        ++number;
        if (line.empty())
            return true;
        std::string mode;
        bool malformed = false;
        std::optional<std::vector<int>> nodes = policyNodes(line, mode, malformed);
        if (malformed) {
            policies.failure = formatText(platformText("/%s cannot be read: line %zu has no memory policy"),
                                          path.c_str(), number);
            return false;
        }
        if (nodes) {
            if (policies.mode.empty())
                policies.mode = mode;
            policies.nodes.insert(nodes->begin(), nodes->end());
        }
        return true;
    });
    // Missing: the process exited, or the kernel has no NUMA support and so no policies.
    if (read.state != ReadState::Missing && !read.ok())
        policies.failure = read.failure();
    return policies;
}

std::string taskText(const Task &task)
{
    if (task.tid == task.pid)
        return formatText(platformText("pid %d (%s)"), task.pid, task.name.c_str());
    return formatText(platformText("thread %d of pid %d (%s)"), task.tid, task.pid,
                      task.name.c_str());
}

// Adds the tasks bound to each id as uses, at most kTasksShown per id and then one that sums up
// the others (blocking when any of them would).
void addTaskUses(std::map<int, std::vector<Use>> &uses, std::map<int, std::vector<Use>> &bound)
{
    for (auto &[id, list] : bound) {
        std::vector<Use> &target = uses[id];
        for (std::size_t i = 0; i < list.size() && i < kTasksShown; ++i)
            target.push_back(list[i]);
        if (list.size() <= kTasksShown)
            continue;
        Use more = list[kTasksShown];
        std::size_t rest = list.size() - kTasksShown;
        more.resource = std::to_string(rest) + " more";
        more.usage = formatText(platformText("bound: %zu more tasks"), rest);
        more.blocks = false;
        for (std::size_t i = kTasksShown; i < list.size(); ++i)
            more.blocks = more.blocks || list[i].blocks;
        more.reason =
            more.blocks ? formatText(platformText("%zu more tasks are bound here"), rest) : "";
        target.push_back(more);
    }
}

// The numbered entries of a /proc folder, by number: the listing is in name order.
std::vector<std::pair<int, std::string>> numbered(const HostRoot &host, const std::string &dir)
{
    std::vector<std::pair<int, std::string>> ids;
    for (const HostRoot::Entry &entry : host.list(dir))
        if (std::optional<int> id = numberAfter(entry.name, ""))
            ids.emplace_back(*id, entry.name);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

void readTasks(const HostRoot &host, Scan &scan)
{
    const Topology &topology = scan.topology;
    std::vector<Task> tasks;
    std::vector<int> memoryNodes(topology.nodesWithMemory.begin(), topology.nodesWithMemory.end());
    for (const auto &[pid, name] : numbered(host, "proc")) {
        if (pid <= 0)
            continue;
        std::string base = "proc/" + name;
        std::optional<Status> status = readStatus(host, base + "/status");
        // Gone since the listing, or a kernel thread.
        if (!status || status->kernelThread)
            continue;
        Task task{pid, pid, status->name, *status->cpus, status->mems.value_or(std::vector<int>{}), {}, ""};
        // A memory policy (numactl --membind, set_mempolicy, mbind) binds memory within what
        // the cpuset allows; numa_maps shows it for each mapping.
        Policies policies = readPolicies(host, base + "/numa_maps");
        if (!policies.failure.empty()) {
            // Where the process may keep its memory is unknown: no node's memory is free.
            noteUnreadable(scan, policies.failure);
            for (int node : memoryNodes) {
                Use use;
                use.kind = UseKind::Unreadable;
                use.resource = "pid " + std::to_string(pid);
                use.usage = policies.failure;
                use.blocks = true;
                use.reason = formatText(platformText("the memory policy of %s cannot be read (%s)"),
                                        taskText(task).c_str(), policies.failure.c_str());
                scan.memUses[node].push_back(use);
            }
        }
        task.policy.assign(policies.nodes.begin(), policies.nodes.end());
        task.mode = policies.mode;
        tasks.push_back(task);
        if (status->threads <= 1)
            continue;
        std::size_t threads = 0;
        for (const auto &[tid, thread] : numbered(host, base + "/task")) {
            if (tid == pid || ++threads > kThreadLimit)
                continue;
            std::optional<Status> own = readStatus(host, base + "/task/" + thread + "/status");
            // A thread is a client of its own when it is bound apart from its process.
            if (own && *own->cpus != task.cpus)
                tasks.push_back(Task{pid, tid, own->name, *own->cpus, {}, {}, ""});
        }
    }

    std::map<int, std::vector<Use>> cpuBound, memBound;
    for (const Task &task : tasks) {
        std::size_t online = topology.onlineCount(task.cpus);
        if (online < topology.online.size()) {
            for (int cpu : task.cpus) {
                auto node = topology.cpuNode.find(cpu);
                if (node == topology.cpuNode.end())
                    continue;
                Use use;
                use.kind = UseKind::BoundTask;
                use.resource = "pid " + std::to_string(task.tid == task.pid ? task.pid : task.tid);
                use.usage = formatText(platformText("bound: %s"), taskText(task).c_str());
                use.blocks = topology.onlineWithin(task.cpus, node->second);
                use.reason =
                    formatText(platformText("%s is bound to these CPUs"), taskText(task).c_str());
                cpuBound[cpu].push_back(use);
            }
        }
        if (task.tid != task.pid || (task.mems.empty() && task.policy.empty()))
            continue;
        // The nodes the cpuset allows, narrowed by the memory policies.
        std::vector<int> allowed = memoryNodes, narrowed;
        for (const std::vector<int> *limit : {&task.mems, &task.policy}) {
            if (limit->empty())
                continue;
            narrowed.clear();
            std::set_intersection(allowed.begin(), allowed.end(), limit->begin(), limit->end(),
                                  std::back_inserter(narrowed));
            allowed.swap(narrowed);
        }
        if (allowed.size() >= memoryNodes.size())
            continue;
        bool byPolicy = !task.policy.empty() && (task.mems.empty() || allowed != task.mems);
        for (int node : allowed) {
            Use use;
            use.kind = UseKind::MemoryBoundTask;
            use.resource = "pid " + std::to_string(task.pid);
            use.usage = byPolicy ? formatText(platformText("bound: %s, memory policy %s of node %s"),
                                              taskText(task).c_str(), task.mode.c_str(),
                                              formatIdList(allowed).c_str())
                                 : formatText(platformText("bound: %s, memory of node %s"),
                                              taskText(task).c_str(), formatIdList(allowed).c_str());
            use.blocks = allowed.size() == 1;
            use.reason = byPolicy ? formatText(platformText("%s has a memory policy (%s) for node %d only"),
                                               taskText(task).c_str(), task.mode.c_str(), node)
                                  : formatText(platformText("%s may use memory of node %d only"),
                                               taskText(task).c_str(), node);
            memBound[node].push_back(use);
        }
    }
    addTaskUses(scan.cpuUses, cpuBound);
    addTaskUses(scan.memUses, memBound);
}

void readInterrupts(const HostRoot &host, Scan &scan)
{
    const Topology &topology = scan.topology;
    std::vector<std::pair<int, std::string>> irqs;
    for (const HostRoot::Entry &entry : host.list("proc/irq")) {
        std::optional<int> irq = numberAfter(entry.name, "");
        if (irq)
            irqs.emplace_back(*irq, entry.name);
    }
    std::sort(irqs.begin(), irqs.end());
    for (const auto &[irq, name] : irqs) {
        std::string base = "proc/irq/" + name;
        std::optional<std::string> affinity = host.readLine(base + "/smp_affinity_list");
        std::optional<std::vector<int>> cpus = affinity ? parseIdList(*affinity) : std::nullopt;
        if (!cpus || topology.onlineCount(*cpus) >= topology.online.size())
            continue;
        // The handlers of an interrupt are the directories beside its files, named by action.
        std::string actions;
        for (const HostRoot::Entry &entry : host.list(base)) {
            if (entry.directory && actions.size() < 48)
                actions += (actions.empty() ? "" : ",") + printableText(entry.name, 32);
        }
        if (actions.empty())
            continue;
        std::string text = formatText(platformText("interrupt %d (%s)"), irq, actions.c_str());
        for (int cpu : *cpus) {
            auto node = topology.cpuNode.find(cpu);
            if (node == topology.cpuNode.end())
                continue;
            Use use;
            use.kind = UseKind::PinnedInterrupt;
            use.resource = "irq " + std::to_string(irq);
            use.usage = text;
            use.blocks = topology.onlineWithin(*cpus, node->second);
            use.reason = formatText(platformText("%s is pinned to these CPUs"), text.c_str());
            scan.cpuUses[cpu].push_back(use);
        }
    }
}

void readCpusets(const HostRoot &host, Scan &scan)
{
    const Topology &topology = scan.topology;
    // cgroup v2 marks a partition in cpuset.cpus.partition; v1 an exclusive cpuset in
    // cpuset.cpu_exclusive. The top cgroup holds every CPU and is no client.
    bool v2 = host.exists("sys/fs/cgroup/cgroup.controllers");
    std::string top = v2 ? "sys/fs/cgroup" : "sys/fs/cgroup/cpuset";
    std::deque<std::pair<std::string, int>> pending{{"", 0}};
    std::size_t walked = 0;
    while (!pending.empty() && walked++ < kCgroupLimit) {
        auto [relative, depth] = pending.front();
        pending.pop_front();
        std::vector<HostRoot::Entry> entries = host.list(top + relative);
        auto has = [&](const char *name) {
            return std::any_of(entries.begin(), entries.end(),
                               [&](const HostRoot::Entry &e) { return e.name == name; });
        };
        std::optional<std::vector<int>> cpus;
        std::string kind;
        if (!relative.empty() && v2 && has("cpuset.cpus.partition")) {
            std::string partition = host.readLine(top + relative + "/cpuset.cpus.partition")
                                        .value_or("member");
            if ((partition == "root" || partition == "isolated") && has("cpuset.cpus.effective")) {
                kind = partition;
                cpus = parseIdList(host.readLine(top + relative + "/cpuset.cpus.effective").value_or(""));
            }
        } else if (!relative.empty() && !v2 && has("cpuset.cpu_exclusive") &&
                   host.readLine(top + relative + "/cpuset.cpu_exclusive").value_or("0") == "1") {
            kind = "exclusive";
            cpus = parseIdList(host.readLine(top + relative + "/cpuset.cpus").value_or(""));
        }
        if (cpus) {
            std::string name = printableText(relative, 48);
            for (int cpu : *cpus) {
                auto node = topology.cpuNode.find(cpu);
                if (node == topology.cpuNode.end())
                    continue;
                Use use;
                use.kind = UseKind::CpusetPartition;
                use.resource = "cpuset " + name;
                use.usage = formatText(platformText("cpuset partition %s (%s)"), name.c_str(),
                                       kind.c_str());
                use.blocks = topology.onlineWithin(*cpus, node->second);
                use.reason =
                    formatText(platformText("cpuset partition %s holds these CPUs"), name.c_str());
                scan.cpuUses[cpu].push_back(use);
            }
        }
        if (depth >= kCgroupDepth)
            continue;
        for (const HostRoot::Entry &entry : entries)
            if (entry.directory)
                pending.emplace_back(relative + "/" + entry.name, depth + 1);
    }
}

}  // namespace live
}  // namespace kelvara
