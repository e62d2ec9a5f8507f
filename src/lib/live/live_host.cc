// One reading of a live host: its nodes and CPUs, each node's memory, and then the clients that
// live_tasks.cc and live_io.cc find, made into the devices of each node's board.
#include "live_host.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "agent_messages.h"
#include "live_scan.h"
#include "live_topology.h"
#include "platform_text.h"

namespace kelvara {
namespace live {

// Paths are written without the leading slash; text meant for the operator puts it back, as
// readMemory does for a block whose state file is empty.
const char kNodeDir[] = "sys/devices/system/node";
const char kCpuDir[] = "sys/devices/system/cpu";

namespace {

const char kMemoryDir[] = "sys/devices/system/memory";
constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

// Holds only while nodes is in ascending order, since the search is binary; an unsorted list could
// miss a node that is there.
bool Topology::hasNode(int node) const
{
    return std::binary_search(nodes.begin(), nodes.end(), node);
}

// Numbers that are offline or unknown add nothing, and a number given twice is counted twice, so
// ids should name each CPU once.
std::size_t Topology::onlineCount(const std::vector<int> &ids) const
{
    std::size_t count = 0;
    for (int id : ids)
        count += online.count(id);
    return count;
}

// Only an online CPU known to belong to another node makes this false. Offline CPUs and those
// without a node are passed over, so an empty list, or one of offline CPUs alone, also gives true:
// the answer does not show that any CPU of the list is online.
bool Topology::onlineWithin(const std::vector<int> &ids, int node) const
{
    for (int id : ids) {
        auto found = cpuNode.find(id);
        if (online.count(id) && found != cpuNode.end() && found->second != node)
            return false;
    }
    return true;
}

// The whole rest of the name must be digits: with the prefix "memory", "memory12" gives 12, while
// "memory" and "memory12a" give nothing. At most seven digits are taken, so atoi cannot overflow
// an int.
std::optional<int> numberAfter(const std::string &name, const std::string &prefix)
{
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 7 ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return std::nullopt;
    return std::atoi(name.c_str() + prefix.size());
}

bool isPciAddress(const std::string &name)
{
    // DOMAIN:BUS:DEVICE.FUNCTION, the domain of four or more hexadecimal digits.
    std::size_t colon = name.find(':');
    // From the first colon on, an address has exactly eight characters (":3b:00.1"), so the length
    // follows from the length of the domain. "0000:3b:00.1" has its colon at 4 and is 12 long.
    // With the length settled here, the fixed offsets in the loop stay inside the name.
    if (colon == std::string::npos || colon < 4 || colon > 8 || name.size() != colon + 8)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = i == colon || i == colon + 3 ? c == ':'
                  : i == colon + 6             ? c == '.'
                  : i == colon + 7             ? c >= '0' && c <= '7'
                                               : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// "cpu MHz" of each processor in /proc/cpuinfo: the speed of a CPU without cpufreq.
std::map<int, int> cpuinfoSpeeds(const HostRoot &host)
{
    std::map<int, int> speeds;
    std::istringstream in(host.readFile("proc/cpuinfo", 4 << 20).value_or(""));
    std::string line;
    // No processor seen yet; a speed that comes before the first "processor" line belongs to no
    // CPU and is dropped.
    int processor = -1;
    while (std::getline(in, line)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // The key is padded with tabs before its colon, so the padding is cut off: "cpu MHz\t\t:
        // 2999.998" gives "cpu MHz".
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        std::string value = line.substr(colon + 1);
        if (key == "processor") {
            // A number that does not parse sets this back to -1, so that the speed that follows is
            // dropped and not credited to the processor before it.
            processor = static_cast<int>(parseNumber(value).value_or(-1));
        } else if (key == "cpu MHz" && processor >= 0) {
            // from_chars reads the decimal point that /proc writes; strtod would read the
            // locale's, and under de_DE take "2999.998" for 2999.
            std::size_t first = value.find_first_not_of(" \t");
            // from_chars leaves this untouched when it finds no number, so 0 means unread and
            // fails the range test below. The upper bound there keeps the rounded value well
            // inside an int; 2999.998 becomes 3000.
            double mhz = 0;
            if (first != std::string::npos)
                std::from_chars(value.data() + first, value.data() + value.size(), mhz);
            if (mhz > 0 && mhz < 1e6)
                speeds[processor] = static_cast<int>(std::lround(mhz));
        }
    }
    return speeds;
}

// "32768K" or "8M" as whole MB, rounded up so that a small cache does not read as none.
std::optional<int32_t> cacheMegabytes(const std::string &size)
{
    if (size.empty())
        return std::nullopt;
    char unit = size.back();
    // A last character that is a digit means there is no unit, and the whole text is the number;
    // otherwise the last character is cut off before parsing.
    std::optional<long long> number = parseNumber(std::isdigit(static_cast<unsigned char>(unit))
                                                      ? size : size.substr(0, size.size() - 1));
    // The upper bound keeps the multiplication for "G" from overflowing: 2^40 times 2^20 is 2^60,
    // which still fits a long long.
    if (!number || *number < 0 || *number > (1LL << 40))
        return std::nullopt;
    // Everything is brought to KB first. Any unit other than M or G counts as K, and a bare number
    // counts as bytes. "512K" then gives (512 + 1023) / 1024 = 1, and "32768K" gives 32.
    long long kb = unit == 'M' ? *number * 1024 : unit == 'G' ? *number * 1024 * 1024
                 : std::isdigit(static_cast<unsigned char>(unit)) ? *number / 1024 : *number;
    return static_cast<int32_t>(std::min<long long>((kb + 1023) / 1024, INT32_MAX));
}

Property stringProperty(const char *key, const std::string &value)
{
    Property property;
    property.key = key;
    property.type = Property::Type::String;
    property.stringValue = value;
    return property;
}

// A value outside the 32-bit range is held at the nearest limit and does not wrap, so a huge
// amount of memory cannot turn up as a negative one.
Property int32Property(const char *key, long long value)
{
    Property property;
    property.key = key;
    property.type = Property::Type::Int32;
    property.int32Value = static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
    return property;
}

// For values such as a memory address, which pass 32 bits from 4 GB on.
Property uint64Property(const char *key, uint64_t value)
{
    Property property;
    property.key = key;
    property.type = Property::Type::Uint64;
    property.uint64Value = value;
    return property;
}

// Turns one use into the client that is reported. Force is looked at only together with the query
// flag, and an error text is added only when decide answers fail, so a use that force overrides
// reads like one that never blocked.
Client clientOf(const Use &use, int32_t flags)
{
    Properties usage{stringProperty("ri.client_rsrc", use.resource),
                     stringProperty("ri.client_usage", use.usage)};
    // Only a query answer carries decisions: a report by device shows a client's reason in
    // place of its usage.
    if (flags & kFlagQuery) {
        Decision decision = decide(use, (flags & kFlagForce) != 0);
        usage.push_back(int32Property("ri.query_state", decision.state));
        if (decision.state == 1)
            usage.push_back(stringProperty("ri.query_err", decision.reason));
    }
    return Client{usage};
}

// Adds one device for each CPU to its board. It copies what scan.cpuUses holds at this moment, so
// whatever adds uses to a CPU has to run before it. Each CPU of the topology must also have an
// entry in cpuBoard, because the lookup at the end throws for one that has none.
void readCpus(const HostRoot &host, Scan &scan, std::map<int, Devices> &devices, int32_t flags)
{
    const Topology &topology = scan.topology;
    // Filled by the first CPU that has no cpufreq value and then kept, so /proc/cpuinfo is read
    // once at most, and not at all when each CPU has a cpufreq speed.
    std::optional<std::map<int, int>> cpuinfo;
    // The search further down is binary and needs these in ascending order. A list that does not
    // parse counts as no isolated CPU.
    std::vector<int> isolated = parseIdList(host.readLine(std::string(kCpuDir) + "/isolated")
                                                .value_or("")).value_or(std::vector<int>{});
    for (int cpu : topology.cpus) {
        std::string name = "cpu" + std::to_string(cpu);
        std::string base = std::string(kCpuDir) + "/" + name;
        Properties conf{int32Property("ri.cpu_id", cpu),
                        stringProperty("ri.cpu_state", topology.online.count(cpu) ? "online" : "offline")};
        std::optional<long long> khz =
            parseNumber(host.readLine(base + "/cpufreq/cpuinfo_max_freq").value_or(""));
        if (khz.value_or(0) > 0) {
            // From kHz to the nearest MHz: 2999998 gives 3000, where plain division would give
            // 2999.
            conf.push_back(int32Property("ri.cpu_speed", (*khz + 500) / 1000));
        } else {
            if (!cpuinfo)
                cpuinfo = cpuinfoSpeeds(host);
            auto speed = cpuinfo->find(cpu);
            if (speed != cpuinfo->end())
                conf.push_back(int32Property("ri.cpu_speed", speed->second));
        }
        // The last level of cache as libhwloc knows it; for an offline CPU, which it leaves
        // out, the size in the last cache index, since sysfs numbers them by level.
        std::optional<int32_t> ecache;
        auto cached = topology.cpuCache.find(cpu);
        if (cached != topology.cpuCache.end()) {
            // Handed over as text in KB so that both sources go through the same rounding up to
            // whole MB.
            ecache = cacheMegabytes(std::to_string(cached->second / 1024) + "K");
        } else {
            std::optional<int> last;
            // The highest index is picked by number, so the order of the listing does not matter.
            for (const HostRoot::Entry &entry : host.list(base + "/cache"))
                if (std::optional<int> index = numberAfter(entry.name, "index"))
                    last = std::max(last.value_or(*index), *index);
            if (last)
                ecache = cacheMegabytes(
                    host.readLine(base + "/cache/index" + std::to_string(*last) + "/size").value_or(""));
        }
        if (ecache)
            conf.push_back(int32Property("ri.cpu_ecache", *ecache));

        std::vector<Use> uses;
        if (!host.exists(base + "/online")) {
            Use use;
            use.kind = UseKind::NoOnlineControl;
            use.resource = name;
            // Linux numbers the CPU it booted on 0.
            use.usage = cpu == 0 ? platformText("no online control (boot CPU)")
                                 : platformText("no online control");
            use.blocks = true;
            use.reason = formatText(platformText("%s cannot be taken offline (no online control)"),
                                    name.c_str());
            uses.push_back(use);
        }
        // Reported but not blocking: blocks stays false, so a query answers ok for this use even
        // without force.
        if (std::binary_search(isolated.begin(), isolated.end(), cpu)) {
            Use use;
            use.kind = UseKind::IsolatedCpu;
            use.resource = name;
            use.usage = platformText("isolated from load balancing");
            uses.push_back(use);
        }
        // The lookup creates an empty entry for a CPU without uses, which is why scan is not const
        // here.
        const std::vector<Use> &found = scan.cpuUses[cpu];
        uses.insert(uses.end(), found.begin(), found.end());

        // The report by board and the collated one run a CPU's usage texts together: each but
        // the last ends in "; ", so that they read as a list there too.
        for (std::size_t i = 0; i + 1 < uses.size(); ++i)
            uses[i].usage += "; ";
        Device device;
        device.conf() = conf;
        for (const Use &use : uses)
            device.clients().push_back(clientOf(use, flags));
        devices[topology.cpuBoard.at(cpu)].cpus.push_back(device);
    }
}

// The offline part is included in bytes and is only ever added together with it, so bytes -
// offline cannot go below zero. The unmovable part counts online memory only. The lowest address
// starts at the maximum so that the first block replaces it; it means nothing while blocks is
// false.
struct NodeMemory {
    uint64_t bytes = 0, unmovable = 0, offline = 0, lowest = UINT64_MAX;
    bool draining = false;
    bool blocks = false;  // sized by memory blocks, which give the address
};

// An input of the node's memory that could not be read whole ("/sys/...: Permission denied"):
// noted once for the log, and a use of the node's memory, which then never reads as free.
void memoryUnreadable(Scan &scan, int node, const std::string &failure)
{
    noteUnreadable(scan, failure);
    Use use;
    use.kind = UseKind::Unreadable;
    use.resource = "node" + std::to_string(node);
    use.usage = failure;
    use.blocks = true;
    use.reason = failure;
    scan.memUses[node].push_back(use);
}

// Adds up each node's memory blocks, or takes the node's total where no block could be counted.
// Besides its result it leaves two things in scan: the nodes that have online memory, which
// drainTarget needs, and a blocking use for each block whose state could not be read. It must
// therefore run before addMemory.
std::map<int, NodeMemory> readMemory(const HostRoot &host, Scan &scan)
{
    Topology &topology = scan.topology;
    std::map<int, NodeMemory> memory;
    std::optional<std::string> sizeText = host.readLine(std::string(kMemoryDir) + "/block_size_bytes");
    // The kernel writes this in hexadecimal without a prefix: "8000000" is 134217728 bytes, or 128
    // MB. A missing file gives 0, which makes the loop skip all blocks and leaves the node to the
    // MemTotal fallback.
    uint64_t blockSize = sizeText ? std::strtoull(sizeText->c_str(), nullptr, 16) : 0;
    for (int node : topology.nodes) {
        NodeMemory &unit = memory[node];
        std::string nodeBase = std::string(kNodeDir) + "/node" + std::to_string(node);
        // With NUMA a node's directory lists its own blocks; without it, the common directory
        // stands for the single node.
        std::vector<HostRoot::Entry> entries = host.list(topology.numa ? nodeBase : kMemoryDir);
        for (const HostRoot::Entry &entry : entries) {
            std::optional<int> block = numberAfter(entry.name, "memory");
            // The limit on the block size also protects the address computed below: a block number
            // has seven digits at most, and 9999999 times 2^40 still fits 64 bits.
            if (!block || blockSize == 0 || blockSize > (1ULL << 40))
                continue;
            std::string base = std::string(kMemoryDir) + "/" + entry.name;
            FileRead read = host.read(base + "/state", 4096);
            std::string state = read.text.substr(0, read.text.find('\n'));
            if (read.state == ReadState::Missing)
                continue;  // removed since the listing
            if (!read.ok() || state.empty()) {
                // A block whose state cannot be read may still be online.
                memoryUnreadable(scan, node, read.ok() ? formatText(platformText("/%s cannot be read: it is empty"),
                                                                    read.path.c_str())
                                                       : read.failure());
                continue;
            }
            unit.blocks = true;
            unit.bytes += blockSize;
            // A block's number times the block size is its physical address: block 32 of 128 MB
            // starts at 4 GB.
            unit.lowest = std::min<uint64_t>(unit.lowest, uint64_t(*block) * blockSize);
            if (state == "offline") {
                unit.offline += blockSize;
                continue;
            }
            // Such a block still counts as online until the kernel is done with it; the flag makes
            // addMemory report the progress of the drain.
            if (state == "going-offline")
                unit.draining = true;
            // An online block names its zone; only the movable zone can always be emptied.
            // Kernels without valid_zones say so in "removable".
            std::optional<std::string> zones = host.readLine(base + "/valid_zones");
            // When neither file can be read the block counts as not movable, so a doubt blocks the
            // node and does not free it.
            bool movable = zones ? *zones == "Movable"
                                 : host.readLine(base + "/removable").value_or("0") == "1";
            if (!movable)
                unit.unmovable += blockSize;
        }
        if (!unit.blocks) {
            // Without memory hotplug in sysfs: the node's total, none of which can go.
            std::string path = topology.numa ? nodeBase + "/meminfo" : "proc/meminfo";
            std::istringstream in(host.readFile(path).value_or(""));
            std::string line;
            while (std::getline(in, line)) {
                std::size_t at = line.find("MemTotal:");
                if (at == std::string::npos)
                    continue;
                // The label is 9 characters long and may stand in the middle of the line, since a
                // node's meminfo puts "Node 0" before it. Without a "kB" the length wraps to a
                // huge one and substr takes the rest of the line.
                std::optional<long long> kb =
                    parseNumber(line.substr(at + 9, line.rfind("kB") - at - 9));
                // The bound keeps the conversion to bytes within 64 bits. The same figure goes
                // into unmovable, so the whole node blocks.
                if (kb && *kb > 0 && *kb < (1LL << 50))
                    unit.bytes = unit.unmovable = uint64_t(*kb) * 1024;
                break;
            }
        }
        // A node whose blocks are all offline is left out, so it is not named as the target of a
        // drain.
        if (unit.bytes > unit.offline)
            topology.nodesWithMemory.insert(node);
    }
    return memory;
}

// The nearest node with memory on another board, by the node's distance table: where a drain
// goes.
std::string drainTarget(const HostRoot &host, const Topology &topology, int node)
{
    // The line is taken to hold one distance for each entry of topology.nodes, in the same order.
    std::optional<std::string> line =
        host.readLine(std::string(kNodeDir) + "/node" + std::to_string(node) + "/distance");
    std::istringstream in(line.value_or(""));
    std::string target = "none";
    long best = 0;
    for (int other : topology.nodes) {
        long distance = 0;
        // Read for each node, even those that cannot be the target, or the later distances would
        // shift to the wrong nodes. Where the table is missing or too short, 1000 stands in, so a
        // node with memory on another board is still found.
        if (!(in >> distance))
            distance = 1000;
        // Only a smaller distance replaces the choice, so the earlier node wins a tie. For node 0
        // with the line "10 21 31" and each node on its own board, the board of node 1 is the
        // target.
        if (topology.nodeBoard.at(other) != topology.nodeBoard.at(node) &&
            topology.nodesWithMemory.count(other) &&
            (target == "none" || distance < best)) {
            best = distance;
            target = "SB" + std::to_string(topology.nodeBoard.at(other));
        }
    }
    return target;
}

// Works in two passes: the nodes are first summed into their boards and their uses gathered, then
// each board with memory becomes one device. It needs the result of readMemory and the finished
// scan.memUses, and a use added there later would not be reported.
void addMemory(const HostRoot &host, Scan &scan, const std::map<int, NodeMemory> &memory,
               std::map<int, Devices> &devices, int32_t flags)
{
    const Topology &topology = scan.topology;
    // Offline blocks are no memory of the board or the domain: the kernel does not use them.
    uint64_t total = 0;
    for (const auto &[node, unit] : memory)
        total += unit.bytes - unit.offline;
    // Reservations are the whole host's: free huge pages of a node are needed where the free
    // pages of the other nodes cannot meet them.
    std::map<std::string, std::pair<long long, long long>> reserved;  // size -> reserved, free
    for (const HostRoot::Entry &entry : host.list("sys/kernel/mm/hugepages")) {
        std::string base = "sys/kernel/mm/hugepages/" + entry.name;
        long long resv = parseNumber(host.readLine(base + "/resv_hugepages").value_or("0")).value_or(0);
        long long free = parseNumber(host.readLine(base + "/free_hugepages").value_or("0")).value_or(0);
        reserved[entry.name] = {std::max(resv, 0LL), std::max(free, 0LL)};
    }
    // A board's memory is that of its nodes, in one unit.
    struct BoardMemory {
        NodeMemory sum;
        int drainingNode = -1;
        std::vector<Use> uses;
    };
    std::map<int, BoardMemory> boards;
    for (const auto &[node, unit] : memory) {
        if (unit.bytes == 0)
            continue;
        BoardMemory &board = boards[topology.nodeBoard.at(node)];
        board.sum.bytes += unit.bytes;
        board.sum.unmovable += unit.unmovable;
        board.sum.offline += unit.offline;
        board.sum.lowest = std::min(board.sum.lowest, unit.lowest);
        board.sum.blocks = board.sum.blocks || unit.blocks;
        board.sum.draining = board.sum.draining || unit.draining;
        // The first draining node stands for the board when the target is looked up, as the map
        // goes through the nodes in ascending order.
        if (unit.draining && board.drainingNode < 0)
            board.drainingNode = node;
        std::string nodeText = std::to_string(node);
        std::vector<Use> &uses = board.uses;
        if (unit.offline > 0) {
            // Told, never in the way: offline memory holds nothing.
            Use use;
            // The kind is one that force cannot override, but that matters only for a use that
            // blocks, and blocks stays false here.
            use.kind = UseKind::UnmovableMemory;
            use.resource = "node" + nodeText;
            const unsigned long long offline = unit.offline / kMiB;
            use.usage = formatText(platformText("%llu MB offline"), offline);
            uses.push_back(use);
        }
        if (unit.unmovable > 0) {
            Use use;
            use.kind = UseKind::UnmovableMemory;
            use.resource = "node" + nodeText;
            const unsigned long long unmovable = unit.unmovable / kMiB;
            use.usage = formatText(platformText("%llu MB not movable"), unmovable);
            use.blocks = true;
            use.reason = formatText(
                platformText("%llu MB of node %s cannot move (not in the movable zone)"), unmovable,
                nodeText.c_str());
            uses.push_back(use);
        }
        std::string pages = topology.numa ? std::string(kNodeDir) + "/node" + nodeText + "/hugepages"
                                          : "sys/kernel/mm/hugepages";
        for (const HostRoot::Entry &entry : host.list(pages)) {
            std::string base = pages + "/" + entry.name;
            std::optional<long long> count = parseNumber(host.readLine(base + "/nr_hugepages").value_or(""));
            std::optional<long long> free = parseNumber(host.readLine(base + "/free_hugepages").value_or("0"));
            // The prefix has to be checked before the name is cut at 10 below: substr throws when
            // the name is shorter than that.
            if (!count || *count <= 0 || entry.name.compare(0, 10, "hugepages-") != 0)
                continue;
            std::string size = printableText(entry.name.substr(10), 16);
            // "hugepages-2048kB" gives 2048 and reads as "2 MB"; 1048576 reads as "1 GB". A size
            // that does not parse is shown as it stands.
            std::optional<long long> kb = parseNumber(size.substr(0, size.find("kB")));
            if (kb && *kb > 0)
                size = *kb % (1 << 20) == 0 ? std::to_string(*kb >> 20) + " GB"
                     : *kb % (1 << 10) == 0 ? std::to_string(*kb >> 10) + " MB"
                                            : std::to_string(*kb) + " kB";
            // The two counts are read one after the other and may disagree, so free is held
            // between 0 and the total, and the number in use cannot become negative.
            long long nodeFree = std::clamp(free.value_or(0), 0LL, *count);
            long long used = *count - nodeFree;
            auto host_ = reserved.find(entry.name);
            long long resv = host_ == reserved.end() ? 0 : host_->second.first;
            long long elsewhere = host_ == reserved.end() || !topology.numa
                                      ? 0 : std::max(host_->second.second - nodeFree, 0LL);
            // The free pages of other nodes meet reservations first. With 10 reserved, 12 free on
            // the host and 8 of them here, 4 are elsewhere and 6 are needed here. Without NUMA
            // nothing is elsewhere, and each reservation counts against this node up to its free
            // pages.
            long long needed = std::clamp(resv - elsewhere, 0LL, nodeFree);
            Use use;
            use.kind = UseKind::HugePages;
            use.resource = entry.name.substr(0, kLiveNameLimit);
            use.usage = formatText(platformText("%lld huge pages of %s, %lld free"), *count,
                                   size.c_str(), nodeFree);
            // Pages that are all free and not needed for a reservation are reported without
            // blocking. The reason below is still built for them, but decide passes it on only for
            // a use that blocks.
            use.blocks = used > 0 || needed > 0;
            use.reason =
                used > 0 ? formatText(platformText("%lld huge pages of %s are in use on node %s"),
                                      used, size.c_str(), nodeText.c_str())
                         : formatText(platformText("%lld free huge pages of %s on node %s are reserved "
                                                   "for mappings"),
                                      needed, size.c_str(), nodeText.c_str());
            uses.push_back(use);
        }
        // A task bound to several nodes of the board is one client of it.
        for (const Use &use : scan.memUses[node])
            if (std::none_of(uses.begin(), uses.end(), [&](const Use &seen) {
                    return seen.kind == use.kind && seen.resource == use.resource &&
                           seen.usage == use.usage && seen.blocks == use.blocks;
                }))
                uses.push_back(use);
    }
    for (const auto &[number, board] : boards) {
        const NodeMemory &unit = board.sum;
        uint64_t online = unit.bytes - unit.offline;
        Properties conf{int32Property("ri.mem_brd", static_cast<long long>(online / kMiB)),
                        int32Property("ri.mem_perm", static_cast<long long>(unit.unmovable / kMiB)),
                        int32Property("ri.mem_domain", static_cast<long long>(total / kMiB))};
        // If no node of the board was sized by blocks, lowest still holds its starting maximum and
        // must not be reported as an address.
        if (unit.blocks)
            conf.push_back(uint64Property("ri.mem_addr", unit.lowest));
        // While a drain runs, the offline memory of the board is what is gone already and the
        // online memory is what remains.
        if (unit.draining) {
            conf.push_back(stringProperty("ri.mem_targ", drainTarget(host, topology, board.drainingNode)));
            conf.push_back(int32Property("ri.mem_del", static_cast<long long>(unit.offline / kMiB)));
            conf.push_back(int32Property("ri.mem_rem", static_cast<long long>(online / kMiB)));
        }
        Device device;
        device.conf() = conf;
        for (const Use &use : board.uses)
            device.clients().push_back(clientOf(use, flags));
        devices[number].mems.push_back(device);
    }
}

}  // namespace
}  // namespace live

// Gives the nodes without looking at the topology's refusal; a caller that needs to know of one
// has to use liveBoards or readLiveHost.
std::vector<int> liveNodes(const HostRoot &host)
{
    return live::readTopology(host).nodes;
}

// The refusal is passed on beside the boards and does not empty them, so the caller has to check
// it itself.
LiveBoards liveBoards(const HostRoot &host)
{
    live::Topology topology = live::readTopology(host);
    LiveBoards boards;
    boards.refusal = topology.refusal;
    for (const auto &[node, board] : topology.nodeBoard)
        boards.nodes[board].push_back(node);
    return boards;
}

// An empty name counts as none, so a caller never gets an empty text from the file itself.
std::optional<std::string> liveHostName(const HostRoot &host)
{
    std::optional<std::string> name = host.readLine("proc/sys/kernel/hostname");
    if (!name || name->empty())
        return std::nullopt;
    return printableText(*name, 255);
}

// The topology is read once and shared through scan, so all steps agree on the nodes and boards.
// The order of the steps matters: the readers of tasks, interrupts and cpusets fill scan before
// readCpus and addMemory turn it into devices, and readIo runs before the loop over
// scan.functions.
std::map<int, Devices> readLiveHost(const HostRoot &host, int32_t flags, std::string *refusal)
{
    live::Scan scan;
    scan.topology = live::readTopology(host);
    // Written in either case, so an accepted host clears whatever text the caller's string held.
    if (refusal)
        *refusal = scan.topology.refusal;
    if (!scan.topology.refusal.empty())
        return {};
    std::map<int, Devices> devices;
    // The lookup alone creates the entry, so a board to which no device is added still appears in
    // the result.
    for (const auto &[node, board] : scan.topology.nodeBoard)
        devices[board];
    std::map<int, live::NodeMemory> memory = live::readMemory(host, scan);
    live::readTasks(host, scan);
    live::readInterrupts(host, scan);
    live::readCpusets(host, scan);
    live::readCpus(host, scan, devices, flags);
    live::addMemory(host, scan, memory, devices, flags);
    live::readIo(host, scan);
    for (const live::PciFunction &function : scan.functions) {
        Device device;
        device.conf() = Properties{live::stringProperty("ri.io_drv_inst", function.name)};
        for (const Use &use : function.uses)
            device.clients().push_back(live::clientOf(use, flags));
        // Throws if a function names a node without a board, so readIo must give each one a node
        // of this topology.
        devices[scan.topology.nodeBoard.at(function.node)].ios.push_back(device);
    }
    return devices;
}

void recordLiveTopology(const HostRoot &host)
{
    live::recordTopologyInputs(host);
}

}  // namespace kelvara
