// Reading the inputs a live answer rests on: read whole or said why not, never cut short, and
// the tables of a host (mounts, swaps, routes, network stacks) parsed on their edge cases.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live_root.h"
#include "live_scan.h"

namespace {

namespace fs = std::filesystem;

// Checks the inputs of a live answer from the bottom up: bounded reads and listings through
// HostRoot, then the parsers of kernel tables, then the claim on block devices and the readIo pass
// that joins them. The read tests fill a Folder, open it as the host's root and compare both the
// state and the failure text. The parsers take plain strings, so checkTable runs them from tables
// of cases without a folder. For readIo, diskHost lays out a small sysfs and proc tree, and a
// claimer passed in can answer in the kernel's place. One claim test asks the real kernel and is
// skipped where it can hold no loop device.
class Folder {
public:
    // The process id and the test's name keep test processes that run at once apart, and
    // remove_all clears leftovers under the same name. The folder itself is the host's root here,
    // so paths given to file() and path() are the host's own.
    Folder()
    {
        root_ = fs::path(::testing::TempDir()) /
                ("kelvara-io-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~Folder() { fs::remove_all(root_); }

    std::string root() const { return root_.string(); }

    // Parents are made first, since an ofstream does not create them. The stream closes at the end
    // of its statement, so the whole text can be read by the next one.
    void file(const std::string &relative, const std::string &text) const
    {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }
    fs::path path(const std::string &relative) const { return root_ / relative; }

private:
    fs::path root_;
};

TEST(LiveRead, WholeOrSaysWhyNot)
{
    Folder f;
    f.file("small", "a\nb\n");
    f.file("big", std::string(3000, 'x') + "\n");
    f.file("dir/x", "");
    f.file("closed", "secret\n");
    ASSERT_EQ(mkfifo(f.path("fifo").c_str(), 0600), 0);
    // The mode is taken away only after the text is written, since an ordinary user could not open
    // the file for writing afterwards.
    chmod(f.path("closed").c_str(), 0);
    // Root reads any file whatever its mode: the refusal is then not seen.
    const bool refused = access(f.path("closed").c_str(), R_OK) != 0;
    kelvara::HostRoot host(f.root());
    struct Case {
        const char *path;
        std::size_t limit;
        kelvara::ReadState state;
        const char *failure;
    };
    // "small" has four bytes, so a limit of 4 reads it and 3 refuses it: a file exactly as long as
    // the limit still counts as whole. "small/under" goes through a regular file as if it were a
    // folder, and that counts as missing, not as an error of another kind.
    const Case cases[] = {
        {"small", 4, kelvara::ReadState::Read, ""},
        {"small", 3, kelvara::ReadState::TooLarge, "/small cannot be read whole: larger than 3 bytes"},
        {"big", 1 << 20, kelvara::ReadState::Read, ""},
        {"missing", 100, kelvara::ReadState::Missing, "/missing cannot be read: it is missing"},
        {"small/under", 100, kelvara::ReadState::Missing, "/small/under cannot be read: it is missing"},
        {"dir", 100, kelvara::ReadState::WrongType, "/dir cannot be read: it is not a regular file"},
        {"fifo", 100, kelvara::ReadState::WrongType, "/fifo cannot be read: it is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        kelvara::FileRead got = host.read(c.path, c.limit);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.failure(), c.failure);
        EXPECT_EQ(got.ok(), c.state == kelvara::ReadState::Read);
        // A failed read hands over no text at all, so a caller that forgets to check the state
        // cannot take the first part of a file for the whole.
        if (!got.ok()) {
            EXPECT_TRUE(got.text.empty());
        }
    }
    // The 3,000 letters and the newline, read under the default limit.
    EXPECT_EQ(host.read("big").text.size(), 3001u);
    if (refused) {
        kelvara::FileRead closed = host.read("closed");
        EXPECT_EQ(closed.state, kelvara::ReadState::Unreadable);
        EXPECT_EQ(closed.failure(), "/closed cannot be read: Permission denied");
    }
}

TEST(LiveRead, LineByLineGivesEveryLineOnce)
{
    Folder f;
    // The empty line has to be given as a line of its own, and the last one must not be lost for
    // want of a newline.
    f.file("table", "one\n\ntwo\nlast without newline");
    f.file("long", std::string(100000, 'y') + "\nz\n");
    kelvara::HostRoot host(f.root());
    std::vector<std::string> lines;
    // Returning true asks for the next line; the last reading of this test returns false to stop
    // after the first.
    auto keep = [&](const std::string &line) {
        lines.push_back(line);
        return true;
    };
    EXPECT_TRUE(host.readLines("table", keep).ok());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two", "last without newline"}));
    lines.clear();
    // A line longer than a read's chunk is one line.
    EXPECT_TRUE(host.readLines("long", keep).ok());
    // Asserted, not expected, because the next line reads the first element.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 100000u);
    // Past the limit the reading fails, whatever was given before.
    EXPECT_EQ(host.readLines("long", keep, 1000).state, kelvara::ReadState::TooLarge);
    EXPECT_EQ(host.readLines("gone", keep).state, kelvara::ReadState::Missing);
    lines.clear();
    // Stopping early is no failure.
    EXPECT_TRUE(host.readLines("table", [&](const std::string &line) {
                        lines.push_back(line);
                        return false;
                    }).ok());
    EXPECT_EQ(lines.size(), 1u);
}

TEST(LiveRead, ListingWholeOrSaysWhyNot)
{
    Folder f;
    // Made out of order and with a dot file, so the checks below show both the sorting and that
    // .keep is left out: three entries of four.
    for (const char *name : {"c", "a", "b", ".keep"})
        f.file(std::string("dir/") + name, "");
    kelvara::HostRoot host(f.root());
    kelvara::HostRoot::Listing all = host.listing("dir");
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.entries.size(), 3u);
    EXPECT_EQ(all.entries[0].name, "a");
    EXPECT_EQ(all.entries[2].name, "c");
    // The folder has three entries to list, one more than allowed. The listing then fails as a
    // whole and says so, so two entries cannot pass for all of them.
    kelvara::HostRoot::Listing cut = host.listing("dir", 2);
    EXPECT_EQ(cut.state, kelvara::ReadState::TooLarge);
    EXPECT_EQ(cut.failure(), "/dir cannot be read whole: more than 2 entries");
    EXPECT_EQ(host.listing("nothere").state, kelvara::ReadState::Missing);
    EXPECT_EQ(host.listing("dir/a").failure(), "/dir/a cannot be read: it is not a directory");
}

namespace live = kelvara::live;

// One case of a table parser: the text, and the parse it gives ("" with why for none).
struct TableCase {
    const char *name;
    std::string text;
    std::string parsed;  // the entries, joined as the case writes them
    // Empty when the text must parse. A case with both parsed and why empty expects a table that
    // was read and has no entries, which is not the same as a failure.
    std::string why;
};

// parse takes the text and a string for the reason, and returns an optional. show joins the
// entries into one string, so a case can state its result as text and a mismatch prints readably.
// The reason has to be empty exactly when there is a result.
template <typename Parse, typename Show>
void checkTable(const std::vector<TableCase> &cases, Parse parse, Show show)
{
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto parsed = parse(c.text, why);
        EXPECT_EQ(parsed.has_value(), c.why.empty());
        EXPECT_EQ(why, c.why);
        if (parsed) {
            EXPECT_EQ(show(*parsed), c.parsed);
        }
    }
}

const std::string kSwapHeader = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
const std::string kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(LiveTables, MountInformation)
{
    // The fields before the lone "-" vary in number: the first mount has none after its options,
    // the second has "shared:2". Type and source therefore have to be found from the dash. A blank
    // in a path is stored as \040 and comes back as a blank. An empty table is a failure here,
    // since it lists no mount.
    checkTable(
        {
            {"two mounts, a blank escaped", "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
                                            "23 22 8:17 / /srv\\040files rw shared:2 - xfs /dev/sdb1 rw\n",
             "254:1 /dev/vda1 /|8:17 /dev/sdb1 /srv files|", ""},
            {"a bind mount's root", "22 1 254:1 /var/x /mnt rw - ext4 /dev/vda1 rw\n", "254:1 /dev/vda1 /mnt|", ""},
            {"a line cut short", "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n23 22 8:17\n", "", "line 2 is malformed"},
            {"a table of another kind", "/dev/vda1 / ext4 defaults 0 1\n", "", "line 1 is malformed"},
            {"nothing mounted", "", "", "it lists no mount"},
        },
        live::parseMountInfo, [](const std::vector<live::Mount> &mounts) {
            std::string shown;
            for (const live::Mount &m : mounts)
                shown += m.device + " " + m.source + " " + m.point + "|";
            return shown;
        });
}

TEST(LiveTables, Swaps)
{
    // The header alone is a good answer, no swap in use, while a table without the header is
    // refused. As in the mount table, \040 in a path becomes a blank.
    checkTable(
        {
            {"none active", kSwapHeader, "", ""},
            {"a partition and a file with a blank",
             kSwapHeader + "/dev/vda3  partition\t1048572\t0\t-2\n/data/swap\\040file  file\t4096\t0\t-3\n",
             "/dev/vda3 partition|/data/swap file file|", ""},
            {"no header", "/dev/vda3 partition 1048572 0 -2\n", "", "line 1 is malformed"},
            {"a line cut short", kSwapHeader + "/dev/vda3\n", "", "line 2 is malformed"},
        },
        live::parseSwaps, [](const std::vector<live::SwapArea> &areas) {
            std::string shown;
            for (const live::SwapArea &a : areas)
                shown += a.path + (a.file ? " file|" : " partition|");
            return shown;
        });
}

TEST(LiveTables, Routes)
{
    const std::string route = "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
    checkTable(
        {
            {"a default route and a subnet, padded",
             kRouteHeader + "eth1\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0   \n" + route + "\n\n",
             "eth1 0/0|eth0 a/ffffff|", ""},
            {"no header", route + "\n", "", "line 1 is malformed"},
            {"empty", "", "", "line 1 is malformed"},
            {"a line cut short", kRouteHeader + route + "\neth0\t0000000A\n", "", "line 3 is malformed"},
            {"not hexadecimal", kRouteHeader + "eth0\t0000000G\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", "",
             "line 2 is malformed"},
        },
        live::parseRoutes, [](const std::vector<live::Route> &routes) {
            std::string shown;
            char text[64];
            for (const live::Route &r : routes) {
                // Two numbers of at most eight digits, two signs and the ending zero need 19
                // bytes, well within the buffer.
                std::snprintf(text, sizeof text, "%x/%x|", r.destination, r.mask);
                shown += r.iface + " " + text;
            }
            return shown;
        });
}

TEST(LiveTables, Ipv6AddressesAndDefaultRoutes)
{
    // The third field is the prefix length in hexadecimal, so 40 is shown as /64. The address
    // comes as 32 digits without colons and is given back in its short form, 2001:db8:0:1::5. No
    // address at all is a valid result.
    checkTable(
        {
            {"link-local left out", "fe800000000000000000000000000005 02 40 20 80     eth0\n"
                                    "20010db8000000010000000000000005 05 40 00 80    bond0\n",
             "bond0 2001:db8:0:1::5/64|", ""},
            {"none", "", "", ""},
            {"a short address", "20010db8 05 40 00 80 bond0\n", "", "line 1 is malformed"},
        },
        live::parseInet6, [](const std::map<std::string, std::vector<std::string>> &found) {
            std::string shown;
            for (const auto &[iface, addresses] : found)
                for (const std::string &a : addresses)
                    shown += iface + " " + a + "|";
            return shown;
        });
    // Thirty-two zero digits are the IPv6 address ::, which with prefix length 00 is the
    // destination of a default route.
    const std::string zero(32, '0');
    // Both lines of the first case have the default destination. The flags of the one on lo,
    // 00200200, contain the reject bit 0200, and those of the one on eth0, 00450003, do not; only
    // eth0 may be named.
    checkTable(
        {
            {"the reject route of lo left out",
             zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200 lo\n" + zero + " 00 " +
                 zero + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00450003 eth0\n",
             "eth0|", ""},
            {"a line cut short", zero + " 00 " + zero + "\n", "", "line 1 is malformed"},
        },
        live::parseIpv6DefaultRoutes, [](const std::set<std::string> &found) {
            std::string shown;
            for (const std::string &iface : found)
                shown += iface + "|";
            return shown;
        });
}

TEST(LiveTables, StackedInterfacesToAnyDepthEachOnce)
{
    struct Case {
        const char *name;
        std::map<std::string, std::vector<std::string>> uppers;
        std::vector<std::string> stacked;  // on eth0
    };
    std::map<std::string, std::vector<std::string>> deep;
    // Builds a chain in which v0 carries v1 and so on up to v40, which has no entry of its own.
    // With eth0 below v0, 41 interfaces are stacked on it.
    for (int i = 0; i < 40; ++i)
        deep["v" + std::to_string(i)] = {"v" + std::to_string(i + 1)};
    deep["eth0"] = {"v0"};
    // The starting interface is never part of its own result, even when a cycle leads back to it.
    // Nearer interfaces come first: where a and b both carry c, the order is a, b, c and not a, c,
    // b, and c is listed once.
    const Case cases[] = {
        {"nothing on it", {}, {}},
        {"bond under bridge, VLAN on the bridge",
         {{"eth0", {"bond0"}}, {"bond0", {"br0"}}, {"br0", {"br0.7"}}}, {"bond0", "br0", "br0.7"}},
        {"two uppers meeting again", {{"eth0", {"a", "b"}}, {"a", {"c"}}, {"b", {"c"}}}, {"a", "b", "c"}},
        {"a cycle", {{"eth0", {"bond0"}}, {"bond0", {"eth0", "br0"}}, {"br0", {"bond0"}}}, {"bond0", "br0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(live::stackedOn("eth0", c.uppers), c.stacked);
    }
    // A chain deeper than any real stack ends at the bound.
    EXPECT_EQ(live::stackedOn("eth0", deep).size(), 16u);
}

// The kernel's own answer: a block device that this test holds exclusively is Busy to another
// exclusive open, and Free once let go. Loop devices need no backing file for that.
TEST(LiveClaim, ExclusiveOpenOfARealBlockDevice)
{
    std::string path, number;
    int held = -1;
    // Stops at the first device that can be held, so path and number still describe that one
    // afterwards. A name that is missing or is no block device is passed over, and a failed open
    // leaves held at -1 for the next try.
    for (int i = 0; i < 8 && held < 0; ++i) {
        path = "/dev/loop" + std::to_string(i);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
            continue;
        // The same "major:minor" form as in a device's dev file in sysfs, by which claimBlock
        // tells whether the path is the device meant.
        number = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
        // On a block device, O_EXCL without O_CREAT asks the kernel for an exclusive hold, which
        // is refused while a mount or another exclusive open has the device. The hold lasts until
        // the descriptor is closed.
        held = open(path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    }
    if (held < 0)
        GTEST_SKIP() << "no loop device to hold here";
    EXPECT_EQ(live::claimBlock(path, number), live::Claim::Busy);
    // Another device's number at the path, or a node of another kind: nothing is opened.
    EXPECT_EQ(live::claimBlock(path, "1:1"), live::Claim::Unknown);
    // The number fits here, as /dev/null is 1:3, but it is a character device, so the kind of node
    // has to be checked as well as the number.
    EXPECT_EQ(live::claimBlock("/dev/null", "1:3"), live::Claim::Unknown);
    EXPECT_EQ(live::claimBlock("/dev/no-such-device", number), live::Claim::Unknown);
    // The test's own hold has to go first, or the last claim would find the device busy again.
    close(held);
    EXPECT_EQ(live::claimBlock(path, number), live::Claim::Free);
}

// A host of one PCI function with the disks named ("vda" "254:0"), their holders empty, and
// network tables without an interface.
void diskHost(const Folder &f, const std::vector<std::pair<std::string, std::string>> &disks)
{
    // Mounts and swaps are not written here: a test adds them itself or leaves them out to see
    // what their absence does.
    const std::string pci = "sys/devices/pci0000:00/0000:00:04.0";
    f.file(pci + "/class", "0x010000\n");
    fs::create_directories(f.path("sys/bus/pci/devices"));
    // As in a real sysfs, the bus folder and sys/block hold only links into sys/devices. They are
    // relative, so they stay inside the root: three steps up from sys/bus/pci/devices is sys.
    fs::create_symlink("../../../devices/pci0000:00/0000:00:04.0", f.path("sys/bus/pci/devices/0000:00:04.0"));
    fs::create_directories(f.path("sys/block"));
    fs::create_directories(f.path("sys/class/net"));
    for (const auto &[disk, number] : disks) {
        f.file(pci + "/block/" + disk + "/dev", number + "\n");
        fs::create_directories(f.path(pci + "/block/" + disk + "/holders"));
        fs::create_symlink("../devices/pci0000:00/0000:00:04.0/block/" + disk, f.path("sys/block/" + disk));
    }
    f.file("proc/net/route", kRouteHeader);
    f.file("proc/net/fib_trie", "");
}

// What the answer makes of the kernel's: a device held for no use the files name fails, also
// under force; a disk held because its partition is mounted says so through the partition.
TEST(LiveClaim, HeldDevicesFailWithTheUseTheFilesName)
{
    Folder f;
    diskHost(f, {{"vda", "254:0"}, {"vdb", "254:16"}, {"vdc", "254:32"}});
    const std::string pci = "sys/devices/pci0000:00/0000:00:04.0";
    f.file(pci + "/block/vda/vda1/partition", "1\n");
    // This number is what ties the partition to the mount: the mount table below names 254:1, not
    // the disk's own 254:0.
    f.file(pci + "/block/vda/vda1/dev", "254:1\n");
    fs::create_directories(f.path(pci + "/block/vda/vda1/holders"));
    f.file("proc/self/mountinfo", "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n");
    f.file("proc/swaps", kSwapHeader);
    kelvara::HostRoot host(f.root());
    // vda and vda1 held for the mount of /, vdb for no use a file names, vdc free.
    live::BlockClaimer claimer = [](const std::string &name, const std::string &) {
        return name == "vdc" ? live::Claim::Free : live::Claim::Busy;
    };
    live::Scan scan;
    live::readIo(host, scan, &claimer);
    ASSERT_EQ(scan.functions.size(), 1u);
    std::string shown;
    // The second argument is force, so a "fail" in the text is a refusal that force does not lift.
    for (const kelvara::Use &use : scan.functions[0].uses)
        shown += use.resource + " " + use.usage + " " + (kelvara::decide(use, true).state ? "fail" : "ok") + "|";
    // There is no entry for vda itself: its hold is explained by the mounted partition, and a
    // second one would report the same use twice. Nothing explains the hold on vdb, so the entry
    // names the kernel as the holder.
    EXPECT_EQ(shown, "/dev/vda1 root filesystem / fail|"
                     "/dev/vdb in use: the kernel holds vdb fail|"
                     "/dev/vdc not in use ok|");
}

TEST(LiveClaim, AMissingMountTableFailsEveryBlockDeviceOnce)
{
    Folder f;
    diskHost(f, {{"vdb", "254:16"}});
    kelvara::HostRoot host(f.root());
    live::Scan scan;
    // No claimer is passed, so the result rests on the files alone.
    live::readIo(host, scan);
    ASSERT_EQ(scan.functions.size(), 1u);
    // The swap table is missing too, yet the disk gets a single use, which carries the reason
    // about the mount table.
    ASSERT_EQ(scan.functions[0].uses.size(), 1u);
    const kelvara::Use &use = scan.functions[0].uses[0];
    EXPECT_EQ(use.kind, kelvara::UseKind::Unreadable);
    EXPECT_EQ(kelvara::decide(use, true).reason, "/proc/self/mountinfo cannot be read: it is missing");
    // The same reason also has to be in the scan's own list of what could not be read, not only on
    // the device.
    EXPECT_NE(std::find(scan.unreadable.begin(), scan.unreadable.end(), use.reason), scan.unreadable.end());
}

}  // namespace
