// The I/O devices of a live host: its PCI functions, and as their clients the block devices and
// network interfaces behind them with what uses them (mounts, swap, holders, addresses, routes).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "live_scan.h"
#include "platform_text.h"

namespace kelvara {
namespace live {

namespace {

constexpr int kHolderDepth = 8;
constexpr std::size_t kAddressesShown = 3;

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> found;
    std::istringstream in(line);
    std::string word;
    while (found.size() < 64 && in >> word)
        found.push_back(word);
    return found;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        found.push_back(line);
    return found;
}

// The PCI function a sysfs device path runs through: its deepest PCI address component.
std::string functionOfPath(const std::string &path)
{
    std::string function;
    for (const std::string &part : components(path))
        if (isPciAddress(part))
            function = part;
    return function;
}

std::string baseName(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Mount points in /proc/PID/mountinfo escape blanks and backslashes as \ooo.
std::string unescapeMount(const std::string &text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos) {
            plain += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

struct Block {
    std::string name;             // vda, vda1, dm-0, md0
    std::string parent;           // the disk of a partition
    std::string function;         // the PCI function behind it
    std::string dm;               // a device mapper device's name
    std::vector<std::string> holders;
    std::vector<std::string> mounts;
    bool swap = false;

    std::string path() const { return dm.empty() ? "/dev/" + name : "/dev/mapper/" + dm; }
    std::string shown() const { return dm.empty() ? name : name + " (" + dm + ")"; }
};

struct Interface {
    std::string name;
    std::string function;
    std::string master;
    std::vector<std::string> addresses;
    bool defaultRoute = false;
};

class IoScan {
public:
    IoScan(const HostRoot &host, Scan &scan) : host_(host), scan_(scan) {}

    void run()
    {
        readBlocks();
        readMounts();
        readSwaps();
        readInterfaces();
        readFunctions();
    }

private:
    void addBlock(const std::string &name, const std::string &dir, const std::string &parent,
                  const std::string &function)
    {
        Block block;
        block.name = printableText(name);
        block.parent = parent;
        block.function = function;
        if (name.compare(0, 3, "dm-") == 0)
            block.dm = printableText(host_.readLine(dir + "/dm/name").value_or(""));
        for (const HostRoot::Entry &holder : host_.list(dir + "/holders"))
            block.holders.push_back(holder.name);
        if (std::optional<std::string> dev = host_.readLine(dir + "/dev"))
            byNumber_[*dev] = name;
        blocks_[name] = block;
        order_.push_back(name);
    }

    void readBlocks()
    {
        for (const HostRoot::Entry &disk : host_.list("sys/block")) {
            std::string dir = "sys/block/" + disk.name;
            std::string function = functionOfPath(host_.readLink(dir).value_or(""));
            addBlock(disk.name, dir, "", function);
            for (const HostRoot::Entry &part : host_.list(dir)) {
                if (part.name.compare(0, disk.name.size(), disk.name) != 0 ||
                    part.name.size() == disk.name.size() || !host_.exists(dir + "/" + part.name + "/partition"))
                    continue;
                addBlock(part.name, dir + "/" + part.name, disk.name, function);
            }
        }
        for (auto &[name, block] : blocks_)
            if (!block.dm.empty())
                byDmName_[block.dm] = name;
    }

    // The block device a /dev path names: /dev/vda1, /dev/dm-0 or /dev/mapper/NAME.
    std::string blockOfDevPath(const std::string &path)
    {
        if (path.compare(0, 12, "/dev/mapper/") == 0) {
            auto found = byDmName_.find(path.substr(12));
            return found == byDmName_.end() ? "" : found->second;
        }
        if (path.compare(0, 5, "/dev/") == 0 && blocks_.count(baseName(path)))
            return baseName(path);
        return "";
    }

    void readMounts()
    {
        std::optional<std::string> text = host_.readFile("proc/self/mountinfo");
        for (const std::string &line : lines(text.value_or(""))) {
            std::vector<std::string> field = words(line);
            auto dash = std::find(field.begin(), field.end(), "-");
            if (field.size() < 5 || dash == field.end() || dash + 2 >= field.end())
                continue;
            // A device number names the device; a filesystem such as btrfs has one of its own,
            // and then the source path does.
            std::string name;
            auto number = byNumber_.find(field[2]);
            if (number != byNumber_.end())
                name = number->second;
            else
                name = blockOfDevPath(*(dash + 2));
            if (name.empty())
                continue;
            std::string point = printableText(unescapeMount(field[4]), 128);
            std::vector<std::string> &mounts = blocks_[name].mounts;
            if (std::find(mounts.begin(), mounts.end(), point) == mounts.end())
                mounts.push_back(point);
        }
    }

    void readSwaps()
    {
        std::vector<std::string> all = lines(host_.readFile("proc/swaps").value_or(""));
        for (std::size_t i = 1; i < all.size(); ++i) {
            std::vector<std::string> field = words(all[i]);
            if (field.size() < 2 || field[1] != "partition")
                continue;
            std::string name = blockOfDevPath(field[0]);
            if (!name.empty())
                blocks_[name].swap = true;
        }
    }

    void readAddresses()
    {
        // IPv6: every address but the link-local ones (scope 0x20), which every interface has.
        for (const std::string &line : lines(host_.readFile("proc/net/if_inet6").value_or(""))) {
            std::vector<std::string> field = words(line);
            if (field.size() < 6 || field[0].size() != 32 || field[3] == "20")
                continue;
            unsigned char bytes[16];
            bool hex = field[0].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            for (int i = 0; hex && i < 16; ++i)
                bytes[i] = static_cast<unsigned char>(std::strtol(field[0].substr(2 * i, 2).c_str(), nullptr, 16));
            char text[INET6_ADDRSTRLEN];
            if (hex && inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr)
                addresses_[field[5]].push_back(std::string(text) + "/" +
                                               std::to_string(std::strtol(field[2].c_str(), nullptr, 16)));
        }
        // IPv4: the local addresses of the routing trie, each given to the interface of the
        // most specific route of the main table that holds it.
        struct Route {
            std::string iface;
            uint32_t destination, mask;
        };
        std::vector<Route> routes;
        std::vector<std::string> routeLines = lines(host_.readFile("proc/net/route").value_or(""));
        for (std::size_t i = 1; i < routeLines.size(); ++i) {
            std::vector<std::string> field = words(routeLines[i]);
            if (field.size() < 8)
                continue;
            Route route{field[0], static_cast<uint32_t>(std::strtoul(field[1].c_str(), nullptr, 16)),
                        static_cast<uint32_t>(std::strtoul(field[7].c_str(), nullptr, 16))};
            if (route.destination == 0 && route.mask == 0)
                defaultRoutes_.insert(route.iface);
            else
                routes.push_back(route);
        }
        std::vector<std::string> trie = lines(host_.readFile("proc/net/fib_trie").value_or(""));
        std::set<std::string> local;
        std::string last;
        for (const std::string &line : trie) {
            std::size_t leaf = line.find("|-- ");
            if (leaf != std::string::npos)
                last = line.substr(leaf + 4);
            else if (line.find("/32 host LOCAL") != std::string::npos && !last.empty())
                local.insert(last);
        }
        for (const std::string &address : local) {
            in_addr parsed {};
            if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
                continue;
            const Route *best = nullptr;
            for (const Route &route : routes)
                if ((parsed.s_addr & route.mask) == route.destination &&
                    (best == nullptr || __builtin_popcount(route.mask) > __builtin_popcount(best->mask)))
                    best = &route;
            if (best != nullptr)
                addresses_[best->iface].insert(addresses_[best->iface].begin(),
                                               address + "/" + std::to_string(__builtin_popcount(best->mask)));
        }
        for (const std::string &line : lines(host_.readFile("proc/net/ipv6_route").value_or(""))) {
            std::vector<std::string> field = words(line);
            // RTF_REJECT (0x200) marks the unreachable routes the kernel keeps on lo.
            if (field.size() >= 10 && field[0] == std::string(32, '0') && field[1] == "00" &&
                (std::strtoul(field[8].c_str(), nullptr, 16) & 0x200) == 0)
                defaultRoutes_.insert(field[9]);
        }
    }

    void readInterfaces()
    {
        readAddresses();
        for (const HostRoot::Entry &entry : host_.list("sys/class/net")) {
            std::string dir = "sys/class/net/" + entry.name;
            Interface iface;
            iface.name = printableText(entry.name);
            iface.function = functionOfPath(host_.readLink(dir).value_or(""));
            iface.master = printableText(baseName(host_.readLink(dir + "/master").value_or("")));
            iface.addresses = addresses_[entry.name];
            iface.defaultRoute = defaultRoutes_.count(entry.name) != 0;
            interfaces_.push_back(iface);
        }
    }

    // The uses of a block device and, through its holders, of what is built on it.
    void blockUses(const Block &block, const Block &base, std::vector<Use> &uses, int depth,
                   std::set<std::string> &seen)
    {
        if (depth > kHolderDepth || !seen.insert(block.name).second)
            return;
        // A use of what is built on the base names the base it is on.
        const bool onBase = &block != &base;
        const char *on = base.name.c_str();
        for (const std::string &point : block.mounts) {
            Use use;
            use.resource = block.path();
            use.blocks = true;
            if (point == "/") {
                use.kind = UseKind::RootFilesystem;
                use.usage = onBase ? formatText(platformText("root filesystem / on %s"), on)
                                   : platformText("root filesystem /");
                use.reason = platformText("root filesystem / cannot be unmounted");
            } else {
                use.kind = UseKind::Filesystem;
                const char *mount = point.c_str();
                use.usage =
                    onBase ? formatText(platformText("mounted filesystem %s on %s"), mount, on)
                           : formatText(platformText("mounted filesystem %s"), mount);
                use.reason = formatText(platformText("filesystem %s is mounted"), point.c_str());
            }
            uses.push_back(use);
        }
        if (block.swap) {
            Use use;
            use.kind = UseKind::Swap;
            use.resource = block.path();
            use.usage = onBase ? formatText(platformText("swap area on %s"), on)
                               : platformText("swap area");
            use.blocks = true;
            use.reason = formatText(platformText("swap on %s is active"), block.path().c_str());
            uses.push_back(use);
        }
        for (const std::string &name : block.holders) {
            auto holder = blocks_.find(name);
            std::string shown = holder == blocks_.end() ? printableText(name) : holder->second.shown();
            Use use;
            use.kind = UseKind::Holder;
            use.resource = block.path();
            use.usage = formatText(platformText("held by %s"), shown.c_str());
            use.blocks = true;
            use.reason =
                formatText(platformText("%s is held by %s"), block.name.c_str(), shown.c_str());
            uses.push_back(use);
            if (holder != blocks_.end())
                blockUses(holder->second, base, uses, depth + 1, seen);
        }
    }

    std::vector<Use> interfaceUses(const Interface &iface)
    {
        std::vector<Use> uses;
        auto addressText = [](const std::vector<std::string> &addresses) {
            std::string text;
            for (std::size_t i = 0; i < addresses.size() && i < kAddressesShown; ++i)
                text += (i == 0 ? "" : ", ") + addresses[i];
            if (addresses.size() > kAddressesShown)
                text += ", ...";
            return text;
        };
        Use use;
        use.resource = iface.name;
        if (iface.defaultRoute) {
            use.kind = UseKind::DefaultRoute;
            use.usage = platformText("default route");
            use.blocks = true;
            use.reason = formatText(platformText("interface %s carries the default route"),
                                    iface.name.c_str());
            uses.push_back(use);
        }
        if (!iface.addresses.empty()) {
            use.kind = UseKind::Address;
            use.usage =
                formatText(platformText("addresses %s"), addressText(iface.addresses).c_str());
            use.blocks = true;
            use.reason = formatText(platformText("interface %s has addresses"), iface.name.c_str());
            uses.push_back(use);
        }
        if (!iface.master.empty()) {
            auto master = std::find_if(interfaces_.begin(), interfaces_.end(),
                                       [&](const Interface &i) { return i.name == iface.master; });
            use.kind = UseKind::BondPort;
            if (master != interfaces_.end() && !master->addresses.empty())
                use.usage = formatText(platformText("port of %s (%s)"), iface.master.c_str(),
                                       addressText(master->addresses).c_str());
            else
                use.usage = formatText(platformText("port of %s"), iface.master.c_str());
            use.blocks = true;
            use.reason = formatText(platformText("%s is a port of %s"), iface.name.c_str(),
                                    iface.master.c_str());
            uses.push_back(use);
            if (master != interfaces_.end() && master->defaultRoute) {
                use.kind = UseKind::DefaultRoute;
                use.usage = formatText(platformText("default route of %s"), iface.master.c_str());
                use.reason =
                    formatText(platformText("interface %s (port %s) carries the default route"),
                               iface.master.c_str(), iface.name.c_str());
                uses.push_back(use);
            }
        }
        if (uses.empty()) {
            use.kind = UseKind::Interface;
            use.usage = platformText("network interface, no address");
            use.blocks = false;
            uses.push_back(use);
        }
        return uses;
    }

    void readFunctions()
    {
        const Topology &topology = scan_.topology;
        for (const HostRoot::Entry &entry : host_.list("sys/bus/pci/devices")) {
            if (!isPciAddress(entry.name))
                continue;
            std::string dir = "sys/bus/pci/devices/" + entry.name;
            // Bridges carry the others and nothing of their own: they are left out.
            std::optional<std::string> cls = host_.readLine(dir + "/class");
            if (cls && cls->compare(0, 4, "0x06") == 0)
                continue;
            PciFunction function;
            function.address = entry.name;
            std::optional<long long> node = parseNumber(host_.readLine(dir + "/numa_node").value_or("-1"));
            // -1: the firmware gives no node, as on any host with a single one.
            function.node = node && topology.hasNode(static_cast<int>(*node)) ? static_cast<int>(*node)
                                                                               : topology.firstNode();
            for (const Interface &iface : interfaces_) {
                if (iface.function != entry.name)
                    continue;
                if (function.name.empty())
                    function.name = iface.name;
                std::vector<Use> uses = interfaceUses(iface);
                function.uses.insert(function.uses.end(), uses.begin(), uses.end());
            }
            if (function.name.empty()) {
                std::vector<HostRoot::Entry> controllers = host_.list(dir + "/nvme");
                if (!controllers.empty())
                    function.name = printableText(controllers.front().name);
            }
            // As lspci shows it: without the PCI domain when that is the first.
            if (function.name.empty())
                function.name = entry.name.compare(0, 5, "0000:") == 0 ? entry.name.substr(5) : entry.name;
            for (const std::string &name : order_) {
                const Block &block = blocks_[name];
                if (block.function != entry.name)
                    continue;
                bool partitioned = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto &b) {
                    return b.second.parent == block.name;
                });
                std::vector<Use> uses;
                std::set<std::string> seen;
                blockUses(block, block, uses, 0, seen);
                if (uses.empty() && !partitioned) {
                    Use use;
                    use.kind = UseKind::UnusedBlock;
                    use.resource = block.path();
                    use.usage = platformText("not in use");
                    uses.push_back(use);
                }
                function.uses.insert(function.uses.end(), uses.begin(), uses.end());
            }
            scan_.functions.push_back(function);
        }
    }

    const HostRoot &host_;
    Scan &scan_;
    std::map<std::string, Block> blocks_;
    std::vector<std::string> order_;                   // block names in sysfs order
    std::map<std::string, std::string> byNumber_;      // "254:1" -> vda1
    std::map<std::string, std::string> byDmName_;      // vg0-root -> dm-0
    std::map<std::string, std::vector<std::string>> addresses_;
    std::set<std::string> defaultRoutes_;
    std::vector<Interface> interfaces_;
};

}  // namespace

void readIo(const HostRoot &host, Scan &scan)
{
    IoScan(host, scan).run();
}

}  // namespace live
}  // namespace kelvara
