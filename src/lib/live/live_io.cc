// The I/O devices of a live host: its PCI functions, and as their clients the block devices and
// network interfaces behind them with what uses them (mounts, swap, holders, addresses, routes,
// what is stacked on an interface). The mount and swap tables are libmount's reading; on the
// host itself the kernel is asked, by an exclusive open, whether it holds each block device.
// Whatever could not be read whole makes every device whose answer rests on it fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "live_scan.h"
#include "platform_text.h"

namespace kelvara {
namespace live {

namespace {

constexpr int kHolderDepth = 8;
constexpr std::size_t kAddressesShown = 3;
// Interfaces stacked on one: levels followed, and interfaces in all.
constexpr int kStackDepth = 16;
constexpr std::size_t kStackLimit = 256;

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

bool isHex(const std::string &text, std::size_t size)
{
    return text.size() == size && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string malformedLine(std::size_t line)
{
    return formatText(platformText("line %zu is malformed"), line);
}

// The blank-separated fields of each line of text but blank ones, from line first on (counted
// from 1), to each, which tells whether they are well formed; false, with why, at the first
// that is not.
bool eachRow(const std::string &text, std::size_t first, std::string &why,
             const std::function<bool(const std::vector<std::string> &)> &each)
{
    std::vector<std::string> all = lines(text);
    for (std::size_t i = first - 1; i < all.size(); ++i) {
        std::vector<std::string> field = words(all[i]);
        if (!field.empty() && !each(field)) {
            why = malformedLine(i + 1);
            return false;
        }
    }
    return true;
}

std::string numberText(dev_t number)
{
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// A table parsed by libmount from text in memory: the text was read whole, inside the host's
// root, before libmount sees it.
struct ParsedTable {
    std::unique_ptr<libmnt_table, void (*)(libmnt_table *)> table{nullptr, mnt_unref_table};
    std::size_t badLine = 0;  // the first line libmount could not parse
};

int noteBadLine(libmnt_table *table, const char *, int line)
{
    auto *parsed = static_cast<ParsedTable *>(mnt_table_get_userdata(table));
    if (parsed->badLine == 0)
        parsed->badLine = line > 0 ? static_cast<std::size_t>(line) : 1;
    return 1;  // go on with the next line
}

bool parseTable(const std::string &text, ParsedTable &parsed, std::string &why)
{
    parsed.table.reset(mnt_new_table());
    if (!parsed.table) {
        why = std::strerror(ENOMEM);
        return false;
    }
    if (text.empty())
        return true;
    mnt_table_set_userdata(parsed.table.get(), &parsed);
    mnt_table_set_parser_errcb(parsed.table.get(), noteBadLine);
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (in == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    int status = mnt_table_parse_stream(parsed.table.get(), in, "table");
    std::fclose(in);
    if (parsed.badLine != 0) {
        why = malformedLine(parsed.badLine);
        return false;
    }
    if (status != 0) {
        why = std::strerror(status < 0 ? -status : EINVAL);
        return false;
    }
    return true;
}

// Walks the entries of a parsed table; each returns false to stop.
void eachEntry(const ParsedTable &parsed, const std::function<bool(libmnt_fs *)> &each)
{
    std::unique_ptr<libmnt_iter, void (*)(libmnt_iter *)> iter(mnt_new_iter(MNT_ITER_FORWARD),
                                                                mnt_free_iter);
    libmnt_fs *fs = nullptr;
    while (iter && mnt_table_next_fs(parsed.table.get(), iter.get(), &fs) == 0)
        if (!each(fs))
            return;
}

std::string text(const char *value)
{
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

void noteUnreadable(Scan &scan, const std::string &failure)
{
    if (std::find(scan.unreadable.begin(), scan.unreadable.end(), failure) == scan.unreadable.end())
        scan.unreadable.push_back(failure);
    reportUnreadable(failure);
}

std::optional<std::vector<Mount>> parseMountInfo(const std::string &textIn, std::string &why)
{
    ParsedTable parsed;
    if (!parseTable(textIn, parsed, why))
        return std::nullopt;
    std::vector<Mount> mounts;
    std::size_t line = 0;
    eachEntry(parsed, [&](libmnt_fs *fs) {
        ++line;
        // Every line of a mount information table names the root of the mount; libmount,
        // which guesses a table's kind from its first line, sets none for another kind.
        if (mnt_fs_get_root(fs) == nullptr || mnt_fs_get_target(fs) == nullptr) {
            why = malformedLine(line);
            return false;
        }
        mounts.push_back(Mount{numberText(mnt_fs_get_devno(fs)), text(mnt_fs_get_srcpath(fs)),
                               text(mnt_fs_get_target(fs))});
        return true;
    });
    if (!why.empty())
        return std::nullopt;
    // A host has its root mounted at least.
    if (mounts.empty()) {
        why = platformText("it lists no mount");
        return std::nullopt;
    }
    return mounts;
}

std::optional<std::vector<SwapArea>> parseSwaps(const std::string &textIn, std::string &why)
{
    // The kernel's header tells libmount the kind of table; without it the lines would be
    // read as another kind.
    if (textIn.compare(0, 9, "Filename\t") != 0) {
        why = malformedLine(1);
        return std::nullopt;
    }
    ParsedTable parsed;
    if (!parseTable(textIn, parsed, why))
        return std::nullopt;
    std::vector<SwapArea> areas;
    std::size_t line = 1;
    eachEntry(parsed, [&](libmnt_fs *fs) {
        ++line;
        const char *type = mnt_fs_get_swaptype(fs);
        if (type == nullptr || mnt_fs_get_source(fs) == nullptr) {
            why = malformedLine(line);
            return false;
        }
        areas.push_back(SwapArea{text(mnt_fs_get_source(fs)), std::string(type) == "file"});
        return true;
    });
    if (!why.empty())
        return std::nullopt;
    return areas;
}

std::optional<std::vector<Route>> parseRoutes(const std::string &textIn, std::string &why)
{
    if (textIn.compare(0, 5, "Iface") != 0) {
        why = malformedLine(1);
        return std::nullopt;
    }
    std::vector<Route> routes;
    if (!eachRow(textIn, 2, why, [&](const std::vector<std::string> &field) {
            if (field.size() < 8 || !isHex(field[1], 8) || !isHex(field[7], 8))
                return false;
            routes.push_back(Route{field[0], static_cast<uint32_t>(std::strtoul(field[1].c_str(), nullptr, 16)),
                                   static_cast<uint32_t>(std::strtoul(field[7].c_str(), nullptr, 16))});
            return true;
        }))
        return std::nullopt;
    return routes;
}

std::optional<std::map<std::string, std::vector<std::string>>> parseInet6(const std::string &textIn,
                                                                          std::string &why)
{
    std::map<std::string, std::vector<std::string>> addresses;
    if (!eachRow(textIn, 1, why, [&](const std::vector<std::string> &field) {
            if (field.size() < 6 || !isHex(field[0], 32) || !isHex(field[2], 2) || !isHex(field[3], 2))
                return false;
            // Every interface has a link-local address (scope 0x20): it is no use.
            if (field[3] == "20")
                return true;
            unsigned char bytes[16];
            for (int b = 0; b < 16; ++b)
                bytes[b] = static_cast<unsigned char>(std::strtol(field[0].substr(2 * b, 2).c_str(), nullptr, 16));
            char shown[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, bytes, shown, sizeof shown) != nullptr)
                addresses[field[5]].push_back(std::string(shown) + "/" +
                                              std::to_string(std::strtol(field[2].c_str(), nullptr, 16)));
            return true;
        }))
        return std::nullopt;
    return addresses;
}

std::optional<std::set<std::string>> parseIpv6DefaultRoutes(const std::string &textIn, std::string &why)
{
    std::set<std::string> found;
    if (!eachRow(textIn, 1, why, [&](const std::vector<std::string> &field) {
            if (field.size() < 10 || !isHex(field[0], 32) || !isHex(field[1], 2) || !isHex(field[8], 8))
                return false;
            // RTF_REJECT (0x200) marks the unreachable routes the kernel keeps on lo.
            if (field[0] == std::string(32, '0') && field[1] == "00" &&
                (std::strtoul(field[8].c_str(), nullptr, 16) & 0x200) == 0)
                found.insert(field[9]);
            return true;
        }))
        return std::nullopt;
    return found;
}

std::vector<std::string> stackedOn(const std::string &name,
                                   const std::map<std::string, std::vector<std::string>> &uppers)
{
    std::vector<std::string> found;
    std::set<std::string> seen{name};
    std::vector<std::string> level{name};
    for (int depth = 0; depth < kStackDepth && !level.empty(); ++depth) {
        std::vector<std::string> next;
        for (const std::string &lower : level) {
            auto on = uppers.find(lower);
            if (on == uppers.end())
                continue;
            for (const std::string &upper : on->second)
                if (found.size() < kStackLimit && seen.insert(upper).second) {
                    found.push_back(upper);
                    next.push_back(upper);
                }
        }
        level = std::move(next);
    }
    return found;
}

Claim claimBlock(const std::string &path, const std::string &number)
{
    // Only the block device that sysfs names is opened: never a node of another kind that a
    // path could name, which an open might act on.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode) || numberText(info.st_rdev) != number)
        return Claim::Unknown;
    // O_NONBLOCK: a drive without a medium answers at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == EBUSY ? Claim::Busy : Claim::Unknown;
    struct stat opened {};
    bool same = fstat(fd, &opened) == 0 && S_ISBLK(opened.st_mode) && opened.st_rdev == info.st_rdev;
    ::close(fd);
    return same ? Claim::Free : Claim::Unknown;
}

namespace {

struct Block {
    std::string name;             // vda, vda1, dm-0, md0
    std::string number;           // "254:1"
    std::string parent;           // the disk of a partition
    std::string function;         // the PCI function behind it
    std::string dm;               // a device mapper device's name
    std::vector<std::string> holders;
    std::vector<std::string> mounts;
    std::vector<std::string> swapFiles;  // active swap files on a filesystem of it
    std::string failure;          // why its holders could not be read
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

Use unreadableUse(const std::string &resource, const std::string &failure)
{
    Use use;
    use.kind = UseKind::Unreadable;
    use.resource = resource;
    use.usage = platformText("not known: an input could not be read whole");
    use.blocks = true;
    use.reason = failure;
    return use;
}

class IoScan {
public:
    IoScan(const HostRoot &host, Scan &scan, const BlockClaimer *claimer)
        : host_(host), scan_(scan), claimer_(claimer)
    {
    }

    void run()
    {
        readBlocks();
        readMounts();
        readSwaps();
        readInterfaces();
        readFunctions();
    }

private:
    // An input that could not be read whole, for every device of the kind (blocks or
    // interfaces) whose answer rests on it.
    void failed(const std::string &failure, std::vector<std::string> &into)
    {
        if (std::find(into.begin(), into.end(), failure) == into.end())
            into.push_back(failure);
        noteUnreadable(scan_, failure);
    }

    // A file read whole and parsed, or its failure on into.
    template <typename Table>
    std::optional<Table> readTable(const std::string &path, bool missingIsEmpty,
                                   std::vector<std::string> &into,
                                   std::optional<Table> (*parse)(const std::string &, std::string &))
    {
        FileRead file = host_.read(path);
        if (file.state == ReadState::Missing && missingIsEmpty)
            return Table();
        if (!file.ok()) {
            failed(file.failure(), into);
            return std::nullopt;
        }
        std::string why;
        std::optional<Table> parsed = parse(file.text, why);
        if (!parsed) {
            std::string shown = "/" + path;
            failed(formatText(platformText("%s cannot be read: %s"), shown.c_str(), why.c_str()), into);
        }
        return parsed;
    }

    void addBlock(const std::string &name, const std::string &dir, const std::string &parent,
                  const std::string &function)
    {
        Block block;
        block.name = printableText(name);
        block.parent = parent;
        block.function = function;
        if (name.compare(0, 3, "dm-") == 0)
            block.dm = printableText(host_.readLine(dir + "/dm/name").value_or(""));
        HostRoot::Listing holders = host_.listing(dir + "/holders", kLiveDirectoryLimit);
        if (holders.state != ReadState::Missing && !holders.ok()) {
            block.failure = holders.failure();
            noteUnreadable(scan_, block.failure);
        }
        for (const HostRoot::Entry &holder : holders.entries)
            block.holders.push_back(holder.name);
        if (std::optional<std::string> dev = host_.readLine(dir + "/dev")) {
            byNumber_[*dev] = name;
            block.number = *dev;
        }
        blocks_[name] = block;
        order_.push_back(name);
    }

    void readBlocks()
    {
        HostRoot::Listing disks = host_.listing("sys/block", kLiveDirectoryLimit);
        if (!disks.ok()) {
            failed(disks.failure(), blockFailures_);
            anyBlockUnknown_ = true;
        }
        for (const HostRoot::Entry &disk : disks.entries) {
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
        std::optional<std::vector<Mount>> mounts =
            readTable("proc/self/mountinfo", false, blockFailures_, parseMountInfo);
        for (const Mount &mount : mounts.value_or(std::vector<Mount>{})) {
            // A device number names the device; a filesystem such as btrfs has one of its own,
            // and then the source path does.
            std::string name;
            auto number = byNumber_.find(mount.device);
            if (number != byNumber_.end())
                name = number->second;
            else
                name = blockOfDevPath(mount.source);
            if (name.empty())
                continue;
            points_.emplace_back(mount.point, name);
            std::string point = printableText(mount.point, 128);
            std::vector<std::string> &held = blocks_[name].mounts;
            if (std::find(held.begin(), held.end(), point) == held.end())
                held.push_back(point);
        }
    }

    // The block device of the filesystem that holds path: the one of the longest mount point
    // above it, the last mounted where two are alike.
    std::string blockOfFile(const std::string &path)
    {
        std::string best, name;
        for (const auto &[point, block] : points_) {
            bool above = point == "/" ? path.compare(0, 1, "/") == 0
                                      : path.compare(0, point.size() + 1, point + "/") == 0;
            if (above && point.size() >= best.size()) {
                best = point;
                name = block;
            }
        }
        return name;
    }

    void readSwaps()
    {
        // No /proc/swaps: a kernel without swap.
        std::optional<std::vector<SwapArea>> areas =
            readTable("proc/swaps", true, blockFailures_, parseSwaps);
        for (const SwapArea &area : areas.value_or(std::vector<SwapArea>{})) {
            if (area.file) {
                std::string name = blockOfFile(area.path);
                if (!name.empty())
                    blocks_[name].swapFiles.push_back(printableText(area.path, 128));
                continue;
            }
            std::string name = blockOfDevPath(area.path);
            if (!name.empty())
                blocks_[name].swap = true;
        }
    }

    void readAddresses()
    {
        // IPv6: none on a host without it (no if_inet6, no ipv6_route).
        std::optional<std::map<std::string, std::vector<std::string>>> inet6 =
            readTable("proc/net/if_inet6", true, netFailures_, parseInet6);
        if (inet6)
            addresses_ = *inet6;
        // IPv4: the local addresses of the routing trie, each given to the interface of the
        // most specific route of the main table that holds it.
        std::vector<Route> routes;
        std::optional<std::vector<Route>> table = readTable("proc/net/route", false, netFailures_, parseRoutes);
        for (const Route &route : table.value_or(std::vector<Route>{})) {
            if (route.destination == 0 && route.mask == 0)
                defaultRoutes_.insert(route.iface);
            else
                routes.push_back(route);
        }
        std::set<std::string> local;
        std::string last;
        FileRead trie = host_.readLines("proc/net/fib_trie", [&](const std::string &line) {
            std::size_t leaf = line.find("|-- ");
            if (leaf != std::string::npos)
                last = line.substr(leaf + 4);
            else if (line.find("/32 host LOCAL") != std::string::npos && !last.empty())
                local.insert(last);
            return true;
        });
        if (!trie.ok())
            failed(trie.failure(), netFailures_);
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
        std::optional<std::set<std::string>> ipv6Defaults =
            readTable("proc/net/ipv6_route", true, netFailures_, parseIpv6DefaultRoutes);
        if (ipv6Defaults)
            defaultRoutes_.insert(ipv6Defaults->begin(), ipv6Defaults->end());
    }

    void readInterfaces()
    {
        readAddresses();
        HostRoot::Listing all = host_.listing("sys/class/net", kLiveDirectoryLimit);
        if (!all.ok()) {
            failed(all.failure(), netFailures_);
            anyNetUnknown_ = true;
        }
        for (const HostRoot::Entry &entry : all.entries) {
            std::string dir = "sys/class/net/" + entry.name;
            Interface iface;
            iface.name = printableText(entry.name);
            iface.function = functionOfPath(host_.readLink(dir).value_or(""));
            iface.master = printableText(baseName(host_.readLink(dir + "/master").value_or("")));
            iface.addresses = addresses_[entry.name];
            iface.defaultRoute = defaultRoutes_.count(entry.name) != 0;
            // What is stacked on it: its master (a bond, team or bridge), and every upper_NAME
            // link (a VLAN, a macvlan, the master again).
            std::vector<std::string> &on = uppers_[iface.name];
            if (!iface.master.empty())
                on.push_back(iface.master);
            for (const HostRoot::Entry &inside : host_.list(dir))
                if (inside.name.compare(0, 6, "upper_") == 0 && inside.name.size() > 6) {
                    std::string upper = printableText(inside.name.substr(6));
                    if (std::find(on.begin(), on.end(), upper) == on.end())
                        on.push_back(upper);
                }
            interfaces_.push_back(iface);
        }
    }

    Claim claim(const Block &block)
    {
        auto known = claims_.find(block.name);
        if (known != claims_.end())
            return known->second;
        Claim found = Claim::Unknown;
        if (claimer_ != nullptr)
            found = (*claimer_)(block.name, block.number);
        else if (host_.root() == "/" && !block.number.empty() &&
                 block.name.find("..") == std::string::npos)
            // sysfs writes a '/' of a device's name ("cciss/c0d0") as '!'.
            found = claimBlock("/dev/" + replaced(block.name, '!', '/'), block.number);
        claims_[block.name] = found;
        return found;
    }

    static std::string replaced(std::string name, char from, char to)
    {
        std::replace(name.begin(), name.end(), from, to);
        return name;
    }

    // The uses of a block device and, through its holders, of what is built on it.
    void blockUses(const Block &block, const Block &base, std::vector<Use> &uses, int depth,
                   std::set<std::string> &seen)
    {
        if (depth > kHolderDepth || !seen.insert(block.name).second)
            return;
        const std::size_t before = uses.size();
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
        for (const std::string &file : block.swapFiles) {
            Use use;
            use.kind = UseKind::Swap;
            use.resource = block.path();
            use.usage = onBase ? formatText(platformText("swap file %s on %s"), file.c_str(), on)
                               : formatText(platformText("swap file %s"), file.c_str());
            use.blocks = true;
            use.reason = formatText(platformText("swap file %s is active"), file.c_str());
            uses.push_back(use);
        }
        if (!block.failure.empty())
            uses.push_back(unreadableUse(block.path(), block.failure));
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
        // The kernel holds it, and no file says for what (another mount namespace, a member of
        // a pool, a process that holds it open exclusively).
        if (uses.size() == before && claim(block) == Claim::Busy && !partitionInUse(block)) {
            Use use;
            use.kind = UseKind::KernelHeld;
            use.resource = block.path();
            use.usage = formatText(platformText("in use: the kernel holds %s"), block.shown().c_str());
            use.blocks = true;
            use.reason = formatText(platformText("the kernel holds %s"), block.shown().c_str());
            uses.push_back(use);
        }
    }

    // Whether a partition of disk is in use: the kernel then holds the whole disk too, and
    // the partition's own uses say why.
    bool partitionInUse(const Block &disk)
    {
        for (const std::string &name : order_) {
            const Block &part = blocks_[name];
            if (part.parent != disk.name)
                continue;
            std::vector<Use> uses;
            std::set<std::string> seen;
            blockUses(part, part, uses, 0, seen);
            if (!uses.empty())
                return true;
        }
        return false;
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
        auto find = [&](const std::string &name) {
            auto found = std::find_if(interfaces_.begin(), interfaces_.end(),
                                      [&](const Interface &i) { return i.name == name; });
            return found == interfaces_.end() ? nullptr : &*found;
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
        const Interface *master = iface.master.empty() ? nullptr : find(iface.master);
        if (!iface.master.empty()) {
            use.blocks = true;
            // The addresses of its master are the port's to carry: no force gives them up.
            if (master != nullptr && !master->addresses.empty()) {
                use.kind = UseKind::StackedAddress;
                use.usage = formatText(platformText("port of %s (%s)"), iface.master.c_str(),
                                       addressText(master->addresses).c_str());
                use.reason = formatText(platformText("%s is a port of %s, which has addresses"),
                                        iface.name.c_str(), iface.master.c_str());
            } else {
                use.kind = UseKind::BondPort;
                use.usage = formatText(platformText("port of %s"), iface.master.c_str());
                use.reason = formatText(platformText("%s is a port of %s"), iface.name.c_str(),
                                        iface.master.c_str());
            }
            uses.push_back(use);
            if (master != nullptr && master->defaultRoute) {
                use.kind = UseKind::DefaultRoute;
                use.usage = formatText(platformText("default route of %s"), iface.master.c_str());
                use.reason =
                    formatText(platformText("interface %s (port %s) carries the default route"),
                               iface.master.c_str(), iface.name.c_str());
                uses.push_back(use);
            }
        }
        // Everything further up the stack: a bridge over the bond, a VLAN on the NIC.
        for (const std::string &name : stackedOn(iface.name, uppers_)) {
            const Interface *upper = find(name);
            if (upper == nullptr || upper == master)
                continue;
            if (upper->defaultRoute) {
                use.kind = UseKind::DefaultRoute;
                use.usage = formatText(platformText("under %s: default route"), name.c_str());
                use.blocks = true;
                use.reason = formatText(platformText("interface %s, stacked on %s, carries the default route"),
                                        name.c_str(), iface.name.c_str());
                uses.push_back(use);
            }
            if (!upper->addresses.empty()) {
                use.kind = UseKind::StackedAddress;
                use.usage = formatText(platformText("under %s: addresses %s"), name.c_str(),
                                       addressText(upper->addresses).c_str());
                use.blocks = true;
                use.reason = formatText(platformText("interface %s, stacked on %s, has addresses"),
                                        name.c_str(), iface.name.c_str());
                uses.push_back(use);
            }
        }
        for (const std::string &failure : netFailures_)
            uses.push_back(unreadableUse(iface.name, failure));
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
            bool hasInterface = false, hasBlock = false;
            for (const Interface &iface : interfaces_) {
                if (iface.function != entry.name)
                    continue;
                hasInterface = true;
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
                hasBlock = true;
                bool partitioned = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto &b) {
                    return b.second.parent == block.name;
                });
                std::vector<Use> uses;
                std::set<std::string> seen;
                blockUses(block, block, uses, 0, seen);
                for (const std::string &failure : blockFailures_)
                    uses.push_back(unreadableUse(block.path(), failure));
                if (uses.empty() && !partitioned) {
                    Use use;
                    use.kind = UseKind::UnusedBlock;
                    use.resource = block.path();
                    use.usage = platformText("not in use");
                    uses.push_back(use);
                }
                function.uses.insert(function.uses.end(), uses.begin(), uses.end());
            }
            // Without the list of block devices or interfaces, any function may have some.
            if (anyBlockUnknown_ && !hasBlock)
                for (const std::string &failure : blockFailures_)
                    function.uses.push_back(unreadableUse(function.name, failure));
            if (anyNetUnknown_ && !hasInterface)
                for (const std::string &failure : netFailures_)
                    function.uses.push_back(unreadableUse(function.name, failure));
            scan_.functions.push_back(function);
        }
    }

    const HostRoot &host_;
    Scan &scan_;
    const BlockClaimer *claimer_;
    std::map<std::string, Block> blocks_;
    std::vector<std::string> order_;                   // block names in sysfs order
    std::map<std::string, std::string> byNumber_;      // "254:1" -> vda1
    std::map<std::string, std::string> byDmName_;      // vg0-root -> dm-0
    std::vector<std::pair<std::string, std::string>> points_;  // mount point -> block, in order
    std::map<std::string, Claim> claims_;
    std::map<std::string, std::vector<std::string>> addresses_;
    std::set<std::string> defaultRoutes_;
    std::vector<Interface> interfaces_;
    std::map<std::string, std::vector<std::string>> uppers_;  // interface -> those on it
    // What could not be read whole, for every block device and every interface.
    std::vector<std::string> blockFailures_, netFailures_;
    bool anyBlockUnknown_ = false, anyNetUnknown_ = false;  // their very list
};

}  // namespace

void readIo(const HostRoot &host, Scan &scan, const BlockClaimer *claimer)
{
    IoScan(host, scan, claimer).run();
}

}  // namespace live
}  // namespace kelvara
