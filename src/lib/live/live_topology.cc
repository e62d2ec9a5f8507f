// The topology of a live host from libhwloc, and the boards it is put on.
#include "live_topology.h"

#include <fcntl.h>
#include <hwloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform_text.h"
#include "unique_fd.h"

namespace kelvara {
namespace live {

namespace {

// libhwloc reads another root than "/" only where HWLOC_FSROOT names it, when a topology is
// loaded. The variable is set once, to a descriptor kept for it: each load puts the host's root
// on that descriptor, so the environment never changes again while other threads read it.
std::mutex gHwlocMutex;
int gFsrootFd = -1;

bool prepareFsroot()
{
    if (gFsrootFd >= 0)
        return true;
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // libhwloc's warnings would reach the report's standard error; what it cannot read is
    // found out from the topology it hands back.
    if (::setenv("HWLOC_FSROOT", path.c_str(), 1) != 0 || ::setenv("HWLOC_HIDE_ERRORS", "2", 1) != 0) {
        ::close(fd);
        return false;
    }
    gFsrootFd = fd;
    return true;
}

struct HwlocTopology {
    hwloc_topology_t topology = nullptr;
    ~HwlocTopology()
    {
        if (topology)
            hwloc_topology_destroy(topology);
    }
};

std::vector<int> bitmapIds(hwloc_const_bitmap_t bitmap)
{
    std::vector<int> ids;
    if (!bitmap || hwloc_bitmap_weight(bitmap) < 0)
        return ids;
    unsigned id;
    hwloc_bitmap_foreach_begin(id, bitmap) {
        if (ids.size() >= 65536)
            break;
        ids.push_back(static_cast<int>(id));
    }
    hwloc_bitmap_foreach_end();
    return ids;
}

// Fills nodes, online CPUs with their node, package and cache from libhwloc; false when
// libhwloc cannot read the tree as a Linux host's.
bool loadHwloc(const HostRoot &host, Topology &topology)
{
    std::lock_guard<std::mutex> lock(gHwlocMutex);
    UniqueFd root(::open(host.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root || !prepareFsroot() || ::dup3(root.get(), gFsrootFd, O_CLOEXEC) < 0)
        return false;
    HwlocTopology hw;
    if (hwloc_topology_init(&hw.topology) != 0)
        return false;
    // Every CPU and node, whatever cpuset the reading process has; no I/O objects (the PCI
    // functions are read apart), and no CPUID of the machine that reads, which may be another.
    hwloc_topology_set_flags(hw.topology, HWLOC_TOPOLOGY_FLAG_INCLUDE_DISALLOWED);
    hwloc_topology_set_io_types_filter(hw.topology, HWLOC_TYPE_FILTER_KEEP_NONE);
    hwloc_topology_set_components(hw.topology, HWLOC_TOPOLOGY_COMPONENTS_FLAG_BLACKLIST, "x86");
    if (hwloc_topology_load(hw.topology) != 0)
        return false;
    hwloc_obj_t machine = hwloc_get_root_obj(hw.topology);
    const char *backend = hwloc_obj_get_info_by_name(machine, "Backend");
    if (!backend || std::string(backend) != "Linux")
        return false;

    int nodeCount = hwloc_get_nbobjs_by_type(hw.topology, HWLOC_OBJ_NUMANODE);
    for (int i = 0; i < nodeCount; ++i) {
        hwloc_obj_t node = hwloc_get_obj_by_type(hw.topology, HWLOC_OBJ_NUMANODE, i);
        int id = static_cast<int>(node->os_index);
        topology.nodes.push_back(id);
        for (int cpu : bitmapIds(node->cpuset))
            topology.cpuNode.emplace(cpu, id);
        if (hwloc_obj_t package = hwloc_get_ancestor_obj_by_type(hw.topology, HWLOC_OBJ_PACKAGE, node))
            topology.nodePackage[id] = static_cast<int>(package->os_index);
    }
    int puCount = hwloc_get_nbobjs_by_type(hw.topology, HWLOC_OBJ_PU);
    for (int i = 0; i < puCount; ++i) {
        hwloc_obj_t pu = hwloc_get_obj_by_type(hw.topology, HWLOC_OBJ_PU, i);
        int cpu = static_cast<int>(pu->os_index);
        topology.online.insert(cpu);
        unsigned level = 0;
        for (hwloc_obj_t up = pu->parent; up; up = up->parent) {
            if (up->type == HWLOC_OBJ_PACKAGE && up->os_index != HWLOC_UNKNOWN_INDEX)
                topology.cpuPackage.emplace(cpu, static_cast<int>(up->os_index));
            if (hwloc_obj_type_is_cache(up->type) && up->attr->cache.type != HWLOC_OBJ_CACHE_INSTRUCTION &&
                up->attr->cache.depth > level) {
                level = up->attr->cache.depth;
                topology.cpuCache[cpu] = static_cast<long long>(up->attr->cache.size);
            }
        }
    }
    return true;
}

}  // namespace

Topology readTopology(const HostRoot &host)
{
    Topology topology;
    std::vector<int> nodeDirs;
    for (const HostRoot::Entry &entry : host.list(kNodeDir))
        if (std::optional<int> node = numberAfter(entry.name, "node"))
            nodeDirs.push_back(*node);
    topology.numa = !nodeDirs.empty();
    if (!loadHwloc(host, topology)) {
        topology = Topology{};
        topology.refusal =
            formatText(platformText("the CPUs and nodes under %s cannot be read (no CPU topology in sysfs)"),
                       (host.root() + (host.root().back() == '/' ? "" : "/") + kCpuDir).c_str());
        return topology;
    }
    // A node directory that libhwloc made no node of still holds memory blocks and devices.
    for (int node : nodeDirs)
        if (std::find(topology.nodes.begin(), topology.nodes.end(), node) == topology.nodes.end())
            topology.nodes.push_back(node);
    std::sort(topology.nodes.begin(), topology.nodes.end());
    if (topology.nodes.empty())
        topology.nodes.push_back(0);

    // Present CPUs are those with a directory; hwloc knows the online ones. An offline CPU keeps
    // a link to its node in its directory on most kernels.
    for (const HostRoot::Entry &entry : host.list(kCpuDir)) {
        std::optional<int> cpu = numberAfter(entry.name, "cpu");
        if (!cpu)
            continue;
        topology.cpus.push_back(*cpu);
        if (topology.cpuNode.count(*cpu))
            continue;
        int node = topology.firstNode();
        std::string base = std::string(kCpuDir) + "/" + entry.name;
        if (topology.numa) {
            for (const HostRoot::Entry &inside : host.list(base)) {
                std::optional<int> linked = numberAfter(inside.name, "node");
                if (linked && topology.hasNode(*linked))
                    node = *linked;
            }
        }
        topology.cpuNode[*cpu] = node;
        if (!topology.cpuPackage.count(*cpu)) {
            std::optional<long long> package =
                parseNumber(host.readLine(base + "/topology/physical_package_id").value_or(""));
            if (package && *package >= 0 && *package < (1 << 20))
                topology.cpuPackage[*cpu] = static_cast<int>(*package);
        }
    }
    // A CPU that libhwloc placed is one even without a directory, which Linux always gives.
    for (const auto &[cpu, node] : topology.cpuNode)
        if (std::find(topology.cpus.begin(), topology.cpus.end(), cpu) == topology.cpus.end())
            topology.cpus.push_back(cpu);
    std::sort(topology.cpus.begin(), topology.cpus.end());
    mapBoards(topology);
    return topology;
}

void mapBoards(Topology &topology)
{
    topology.nodeBoard.clear();
    topology.cpuBoard.clear();
    if (!topology.refusal.empty())
        return;
    std::vector<int> nodes = topology.nodes;
    std::sort(nodes.begin(), nodes.end());
    if (nodes.empty())
        nodes.push_back(0);
    auto byOrder = [](const std::vector<int> &ids) {
        std::map<int, int> board;
        bool small = !ids.empty() && ids.back() < kBoardLimit;
        for (std::size_t i = 0; i < ids.size(); ++i)
            board[ids[i]] = small ? ids[i] : static_cast<int>(i);
        return board;
    };
    auto cpuNodeOf = [&](int cpu) {
        auto found = topology.cpuNode.find(cpu);
        return found == topology.cpuNode.end() ? nodes.front() : found->second;
    };
    if (nodes.size() <= static_cast<std::size_t>(kBoardLimit)) {
        topology.nodeBoard = byOrder(nodes);
        for (int cpu : topology.cpus)
            topology.cpuBoard[cpu] = topology.nodeBoard.at(cpuNodeOf(cpu));
        return;
    }

    // More nodes than boards: each package is a board, with the nodes that lie in it.
    std::set<int> packages;
    std::map<int, std::set<int>> nodePackages;
    for (int cpu : topology.cpus) {
        auto package = topology.cpuPackage.find(cpu);
        if (package == topology.cpuPackage.end()) {
            topology.refusal = formatText(
                platformText("the host has %zu NUMA nodes, more than the 16 boards, and CPU %d has no package"),
                nodes.size(), cpu);
            return;
        }
        packages.insert(package->second);
        nodePackages[cpuNodeOf(cpu)].insert(package->second);
    }
    for (int node : nodes) {
        std::set<int> &in = nodePackages[node];
        auto own = topology.nodePackage.find(node);
        if (in.empty() && own != topology.nodePackage.end())
            in.insert(own->second);
        if (in.size() != 1) {
            topology.refusal =
                in.empty() ? formatText(platformText("the host has %zu NUMA nodes, more than the 16 boards, "
                                                     "and node %d lies in no package"),
                                        nodes.size(), node)
                           : formatText(platformText("the host has %zu NUMA nodes, more than the 16 boards, "
                                                     "and node %d spans packages %s"),
                                        nodes.size(), node,
                                        formatIdList(std::vector<int>(in.begin(), in.end())).c_str());
            return;
        }
        packages.insert(*in.begin());
    }
    if (packages.size() > static_cast<std::size_t>(kBoardLimit)) {
        topology.refusal = formatText(
            platformText("the host has %zu NUMA nodes in %zu packages, more than the 16 boards either way"),
            nodes.size(), packages.size());
        return;
    }
    std::map<int, int> packageBoard = byOrder(std::vector<int>(packages.begin(), packages.end()));
    for (int node : nodes)
        topology.nodeBoard[node] = packageBoard.at(*nodePackages[node].begin());
    for (int cpu : topology.cpus)
        topology.cpuBoard[cpu] = packageBoard.at(topology.cpuPackage.at(cpu));
}

void recordTopologyInputs(const HostRoot &host)
{
    // The files of the CPU, cache, node and huge page folders that libhwloc reads; links (a
    // node's memory blocks, a CPU's node) are listed by the reader's own walk.
    static const char *const kSystemFiles[] = {"online", "possible", "present", "kernel_max",
                                               "has_cpu", "has_memory", "has_normal_memory"};
    static const char *const kCpuFiles[] = {"online", "cpu_capacity", "cpufreq/cpuinfo_max_freq",
                                            "cpufreq/base_frequency"};
    static const char *const kCacheFiles[] = {"level", "type", "size", "shared_cpu_map",
                                              "shared_cpu_list", "coherency_line_size",
                                              "number_of_sets", "ways_of_associativity",
                                              "physical_line_partition", "id"};
    static const char *const kNodeFiles[] = {"cpumap", "cpulist", "meminfo", "distance"};
    for (const char *dir : {kCpuDir, kNodeDir})
        for (const char *name : kSystemFiles)
            host.readFile(std::string(dir) + "/" + name);
    for (const HostRoot::Entry &entry : host.list(kCpuDir)) {
        if (!numberAfter(entry.name, "cpu"))
            continue;
        std::string base = std::string(kCpuDir) + "/" + entry.name;
        for (const char *name : kCpuFiles)
            host.readFile(base + "/" + name);
        for (const HostRoot::Entry &file : host.list(base + "/topology"))
            host.readFile(base + "/topology/" + file.name);
        for (const HostRoot::Entry &index : host.list(base + "/cache"))
            if (numberAfter(index.name, "index"))
                for (const char *name : kCacheFiles)
                    host.readFile(base + "/cache/" + index.name + "/" + name);
    }
    auto hugePages = [&](const std::string &dir) {
        for (const HostRoot::Entry &size : host.list(dir))
            for (const char *name : {"nr_hugepages", "free_hugepages"})
                host.readFile(dir + "/" + size.name + "/" + name);
    };
    for (const HostRoot::Entry &entry : host.list(kNodeDir)) {
        if (!numberAfter(entry.name, "node"))
            continue;
        std::string base = std::string(kNodeDir) + "/" + entry.name;
        for (const char *name : kNodeFiles)
            host.readFile(base + "/" + name);
        hugePages(base + "/hugepages");
    }
    hugePages("sys/kernel/mm/hugepages");
    host.readFile("proc/meminfo");
    host.readFile("proc/cpuinfo", 4 << 20);
}

std::optional<std::vector<int>> policyNodes(const std::string &line, std::string &mode,
                                            bool &malformed)
{
    malformed = false;
    mode.clear();
    // "7f12a0000000 bind:1 anon=4 dirty=4 N1=4 kernelpagesize_kB=4": the address, then the
    // policy, its mode with flags ("bind=static:0-1") and its nodes. Modes the kernel writes with
    // a blank come first, so that "prefer" does not take "prefer (many)".
    static const char *const kModes[] = {"weighted interleave", "prefer (many)", "interleave",
                                         "prefer", "bind", "default", "local"};
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0) {
        malformed = true;
        return std::nullopt;
    }
    std::string rest = line.substr(blank + 1);
    for (const char *known : kModes) {
        std::string name = known;
        if (rest.compare(0, name.size(), name) != 0)
            continue;
        std::size_t end = rest.find(' ', name.size());
        std::string tail = rest.substr(name.size(), end == std::string::npos ? std::string::npos
                                                                             : end - name.size());
        // Flags: "=static", "=relative", "=local".
        if (!tail.empty() && tail[0] == '=') {
            std::size_t colon = tail.find(':');
            tail = colon == std::string::npos ? "" : tail.substr(colon);
        }
        if (name == "default" || name == "local") {
            if (!tail.empty() && tail[0] != ':')
                break;
            return std::nullopt;
        }
        std::optional<std::vector<int>> nodes =
            tail.size() > 1 && tail[0] == ':' ? parseIdList(tail.substr(1)) : std::nullopt;
        if (!nodes || nodes->empty())
            break;
        mode = name;
        return nodes;
    }
    malformed = true;
    return std::nullopt;
}

}  // namespace live
}  // namespace kelvara
