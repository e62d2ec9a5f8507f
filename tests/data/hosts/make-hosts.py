#!/usr/bin/env python3
"""Writes the hand-made hosts of tests/data/hosts: small /sys and /proc trees, laid out as the
kernel lays them out, that show what one real machine does not. Run it from anywhere; it
rewrites the folders it makes beside itself. The trees are committed; this is how they
were made, so that a change to one is a change here.

numa-srv: three nodes. Node 0 holds the boot CPU, memory that cannot move, free huge pages,
  the SATA controller with /boot, swap and the LVM volume of /, and the NIC of the default
  route. Node 1 holds an offline CPU, movable memory, huge pages in use, a bound process and a
  bound thread, a pinned interrupt, a process bound to its memory, an NVMe drive with a data
  filesystem and an md member, and two ports of a bond. Node 2 holds an exclusive cpuset
  partition on isolated CPUs, memory partly movable and going offline, and a NIC without an
  address. One process exits in the middle of the walk (its directory is left without files)
  and one loses a thread (Threads says 3, one task has no status).
single-node: no NUMA nodes in sysfs, PCI functions whose numa_node is -1, CPU speed from
  /proc/cpuinfo, a disk with / and an unused one, and an interface with an IPv6 address only.
twenty-nodes, sparse-nodes, cpumap-nodes: node ids and node directories that the boards must
  map whole (see small_host and each function below).
mem-policy, hugepages-resv, offline-mem: memory as the kernel holds it: policies in numa_maps,
  huge pages that reservations need, offline blocks.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


class Tree:
    def __init__(self, name):
        self.root = os.path.join(HERE, name)
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)

    def file(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text if text.endswith("\n") or text == "" else text + "\n")

    def dir(self, path):
        full = os.path.join(self.root, path)
        os.makedirs(full, exist_ok=True)
        # git keeps no empty directory; the reader passes over names that begin with a dot.
        open(os.path.join(full, ".keep"), "w").close()

    def link(self, path, target):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.symlink(target, full)

    def cpu(self, cpu, node=None, online_control=True, mhz=None, cache="32768K", package=0,
            package_cpus=None, link=True):
        """A CPU with its topology and caches as the kernel writes them; package_cpus are the
        CPUs of its package, which share its last cache (default: itself)."""
        base = "sys/devices/system/cpu/cpu%d" % cpu
        package_cpus = package_cpus if package_cpus is not None else [cpu]
        if online_control:
            self.file(base + "/online", "1")
        if mhz:
            self.file(base + "/cpufreq/cpuinfo_max_freq", str(mhz * 1000))
        self.file(base + "/topology/physical_package_id", str(package))
        self.file(base + "/topology/core_id", str(cpu))
        self.file(base + "/topology/core_cpus", cpumask([cpu]))
        self.file(base + "/topology/package_cpus", cpumask(package_cpus))
        for index, level, kind, size, shared in [(0, 1, "Data", "48K", [cpu]),
                                                 (3, 3, "Unified", cache, package_cpus)]:
            cache_dir = base + "/cache/index%d" % index
            self.file(cache_dir + "/size", size)
            self.file(cache_dir + "/level", str(level))
            self.file(cache_dir + "/type", kind)
            self.file(cache_dir + "/shared_cpu_map", cpumask(shared))
        if node is not None and link:
            self.link(base + "/node%d" % node, "../../node/node%d" % node)

    def node(self, node, cpus, distance=None, cpulist=True):
        """A node directory: its CPUs as a mask, and as a list unless cpulist is False."""
        base = "sys/devices/system/node/node%d" % node
        self.file(base + "/cpumap", cpumask(cpus))
        if cpulist:
            self.file(base + "/cpulist", idlist(cpus))
        if distance:
            self.file(base + "/distance", distance)

    def memory(self, block, node, state="online", zones="Normal"):
        base = "sys/devices/system/memory/memory%d" % block
        self.file(base + "/state", state)
        if state != "offline":
            self.file(base + "/valid_zones", zones)
        if node is not None:
            self.link("sys/devices/system/node/node%d/memory%d" % (node, block),
                      "../../memory/memory%d" % block)

    def process(self, pid, name, cpus, mems="0-2", ppid=1, threads=1, policy="default"):
        """A process; policy is the memory policy that numa_maps shows for its mappings."""
        self.file("proc/%d/status" % pid,
                  "Name:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nThreads:\t%d\n"
                  "Cpus_allowed_list:\t%s\nMems_allowed_list:\t%s\n"
                  % (name, pid, pid, ppid, threads, cpus, mems))
        if ppid != 2 and pid != 2:
            self.file("proc/%d/numa_maps" % pid,
                      "55d0c0a00000 %s file=/usr/bin/%s mapped=10 N0=10 kernelpagesize_kB=4\n"
                      "7ffd1c000000 %s stack anon=3 dirty=3 N0=3 kernelpagesize_kB=4"
                      % (policy, name, policy))

    def thread(self, pid, tid, name, cpus, mems="0-2"):
        self.file("proc/%d/task/%d/status" % (pid, tid),
                  "Name:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t1\nThreads:\t3\n"
                  "Cpus_allowed_list:\t%s\nMems_allowed_list:\t%s\n" % (name, pid, tid, cpus, mems))

    def irq(self, irq, cpus, *actions):
        self.file("proc/irq/%d/smp_affinity_list" % irq, cpus)
        for action in actions:
            self.dir("proc/irq/%d/%s" % (irq, action))

    def pci(self, address, cls, node, bus="pci0000:00"):
        device = "sys/devices/%s/%s" % (bus, address)
        self.file(device + "/class", cls)
        self.file(device + "/numa_node", str(node))
        self.link("sys/bus/pci/devices/" + address, "../../../devices/%s/%s" % (bus, address))
        return device

    def disk(self, device_dir, name, dev, partitions=(), holders=()):
        """A disk under a PCI function; partitions are (name, dev, holders)."""
        base = device_dir + "/block/" + name
        self.link("sys/block/" + name, "../" + base[len("sys/"):])
        self.file(base + "/dev", dev)
        self.holders(base, holders)
        for part, part_dev, part_holders in partitions:
            self.file(base + "/%s/partition" % part, part[len(name):].lstrip("p"))
            self.file(base + "/%s/dev" % part, part_dev)
            self.holders(base + "/" + part, part_holders)

    def holders(self, base, holders):
        if not holders:
            self.dir(base + "/holders")
        for holder in holders:
            self.link(base + "/holders/" + holder, "../../../../../../virtual/block/" + holder)

    def virtual_block(self, name, dev, dm_name=None, holders=()):
        base = "sys/devices/virtual/block/" + name
        self.link("sys/block/" + name, "../devices/virtual/block/" + name)
        self.file(base + "/dev", dev)
        if dm_name:
            self.file(base + "/dm/name", dm_name)
        self.holders(base, holders)

    def nic(self, device_dir, name, master=None):
        self.link("sys/class/net/" + name, "../../" + device_dir[len("sys/"):] + "/net/" + name)
        self.dir(device_dir + "/net/" + name)
        if master:
            self.link(device_dir + "/net/%s/master" % name, "../../../../virtual/net/" + master)

    def virtual_nic(self, name):
        self.link("sys/class/net/" + name, "../../devices/virtual/net/" + name)
        self.dir("sys/devices/virtual/net/" + name)


def cpumask(cpus):
    """A CPU mask as sysfs writes it: hexadecimal words of 32 bits, the highest first."""
    words = [0] * (max(cpus, default=0) // 32 + 1)
    for cpu in cpus:
        words[cpu // 32] |= 1 << (cpu % 32)
    return ",".join("%08x" % w for w in reversed(words))


def idlist(ids):
    """A list as Linux writes it: "0-3,8"."""
    ids, parts, i = sorted(ids), [], 0
    while i < len(ids):
        j = i
        while j + 1 < len(ids) and ids[j + 1] == ids[j] + 1:
            j += 1
        parts.append(str(ids[i]) if i == j else "%d-%d" % (ids[i], ids[j]))
        i = j + 1
    return ",".join(parts)


def mountinfo(*mounts):
    """(device number, mount point, filesystem type, source) as /proc/PID/mountinfo lists them."""
    lines = ["1 0 0:21 / /proc rw - proc proc rw", "2 0 0:22 / /sys rw - sysfs sysfs rw"]
    for i, (dev, point, fstype, source) in enumerate(mounts):
        lines.append("%d 1 %s / %s rw,relatime shared:%d - %s %s rw" % (10 + i, dev, point, i, fstype, source))
    return "\n".join(lines)


def numa_server():
    t = Tree("numa-srv")
    t.file("proc/sys/kernel/hostname", "numa-srv")
    node = "sys/devices/system/node"
    for n, cpus, distance in [(0, [0, 1, 2, 3], "10 21 31"), (1, [4, 5, 6], "21 10 21"),
                              (2, [8, 9, 10, 11], "31 21 10")]:
        t.node(n, cpus, distance)
    t.file("sys/devices/system/cpu/online", "0-6,8-11")
    t.file("sys/devices/system/cpu/isolated", "10-11")
    for cpu in range(12):
        n = 0 if cpu < 4 else 1 if cpu < 8 else 2
        online = [c for c in range(4 * n, 4 * n + 4) if c != 7]
        t.cpu(cpu, node=n, online_control=cpu != 0, mhz=3000 if n < 2 else 2400,
              cache="32768K" if n < 2 else "512K", package=n, package_cpus=online)
    t.file("sys/devices/system/cpu/cpu7/online", "0")

    # 128 MB blocks: node 0 1 GB at 0, node 1 1 GB movable, node 2 1 GB half movable and draining.
    t.file("sys/devices/system/memory/block_size_bytes", "8000000")
    for block in range(8):
        t.memory(block, 0, zones="DMA32" if block < 2 else "Normal")
    for block in range(32, 40):
        t.memory(block, 1, zones="Movable")
    for block in range(64, 72):
        if block < 66:
            t.memory(block, 2, state="offline")
        elif block < 68:
            t.memory(block, 2, state="going-offline", zones="Movable")
        else:
            t.memory(block, 2, zones="Normal")
    t.file(node + "/node0/hugepages/hugepages-2048kB/nr_hugepages", "16")
    t.file(node + "/node0/hugepages/hugepages-2048kB/free_hugepages", "16")
    t.file(node + "/node1/hugepages/hugepages-1048576kB/nr_hugepages", "4")
    t.file(node + "/node1/hugepages/hugepages-1048576kB/free_hugepages", "1")
    t.file(node + "/node1/hugepages/hugepages-2048kB/nr_hugepages", "0")
    t.file(node + "/node1/hugepages/hugepages-2048kB/free_hugepages", "0")
    t.dir(node + "/node2/hugepages")

    all_cpus = "0-11"
    t.process(1, "systemd", all_cpus)
    t.process(2, "kthreadd", all_cpus, ppid=0)
    t.process(14, "ksoftirqd/1", "1", ppid=2)
    t.process(640, "sshd", all_cpus)
    t.process(812, "java", "4-5")
    t.process(900, "nginx", all_cpus, threads=3)
    t.thread(900, 901, "nginx", all_cpus)
    t.thread(900, 903, "nginx-worker", "6")
    t.dir("proc/900/task/902")  # a thread that ended while the walk listed them
    t.process(1500, "postgres", "0-11", mems="1")
    t.process(1501, "numactl", "0-3,8-11", mems="0,2")
    t.dir("proc/4242")  # a process that exited between the listing and its status
    t.process(2200, "rt-app", "10-11")

    t.irq(0, "0", "timer")
    t.irq(24, all_cpus, "ahci[0000:00:1f.2]")
    t.irq(45, "6", "eth1-rx-0", "eth1-tx-0")
    t.irq(46, "4-6", "nvme0q1")
    t.irq(47, "3,8")  # no handler: a line nothing uses

    t.file("sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids")
    t.file("sys/fs/cgroup/rt/cpuset.cpus.partition", "root")
    t.file("sys/fs/cgroup/rt/cpuset.cpus.effective", "10-11")
    t.file("sys/fs/cgroup/batch/cpuset.cpus.partition", "member")
    t.file("sys/fs/cgroup/batch/cpuset.cpus.effective", "0-9")

    t.pci("0000:00:00.0", "0x060000", -1)  # host bridge: left out
    sata = t.pci("0000:00:1f.2", "0x010601", 0)
    t.disk(sata + "/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:0",
           partitions=[("sda1", "8:1", ()), ("sda2", "8:2", ("dm-0",)), ("sda3", "8:3", ())])
    t.virtual_block("dm-0", "253:0", dm_name="vg0-root")
    eth0 = t.pci("0000:00:19.0", "0x020000", 0)
    t.nic(eth0, "eth0")

    nvme = t.pci("0000:40:00.0", "0x010802", 1, bus="pci0000:40")
    t.dir(nvme + "/nvme/nvme0")
    t.disk(nvme + "/nvme/nvme0", "nvme0n1", "259:0",
           partitions=[("nvme0n1p1", "259:1", ()), ("nvme0n1p2", "259:2", ("md0",))])
    t.virtual_block("md0", "9:0")
    port1 = t.pci("0000:40:01.0", "0x020000", 1, bus="pci0000:40")
    port2 = t.pci("0000:40:01.1", "0x020000", 1, bus="pci0000:40")
    t.nic(port1, "eth1", master="bond0")
    t.nic(port2, "eth2", master="bond0")
    t.virtual_nic("bond0")
    t.virtual_nic("lo")
    eth3 = t.pci("0000:80:00.0", "0x020000", 2, bus="pci0000:80")
    t.nic(eth3, "eth3")

    t.file("proc/self/mountinfo", mountinfo(
        ("253:0", "/", "ext4", "/dev/mapper/vg0-root"), ("8:1", "/boot", "ext4", "/dev/sda1"),
        ("259:1", "/data", "xfs", "/dev/nvme0n1p1"), ("9:0", "/srv\\040files", "ext4", "/dev/md0")))
    t.file("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
           "/dev/sda3                               partition\t8388604\t\t0\t\t-2")
    t.file("proc/net/route",
           "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
           "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
           "bond0\t0000010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0")
    t.file("proc/net/fib_trie",
           "Main:\n  +-- 0.0.0.0/0 3 0 5\n     |-- 0.0.0.0\n        /0 universe UNICAST\n"
           "     +-- 10.0.0.0/24 2 0 2\n        |-- 10.0.0.5\n           /32 host LOCAL\n"
           "     +-- 10.1.0.0/24 2 0 2\n        |-- 10.1.0.5\n           /32 host LOCAL\n"
           "Local:\n  +-- 127.0.0.0/8 2 0 2\n     |-- 127.0.0.1\n        /32 host LOCAL")
    t.file("proc/net/if_inet6",
           "fe800000000000000000000000000005 02 40 20 80     eth0\n"
           "20010db8000000010000000000000005 05 40 00 80    bond0\n"
           "00000000000000000000000000000001 01 80 10 80       lo")
    t.file("proc/net/ipv6_route",
           "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
           "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo")


def root_on_vda1(t, inet6=""):
    """The tables of a host whose / is on vda1, without swap or routes."""
    t.file("proc/self/mountinfo", mountinfo(("254:1", "/", "ext4", "/dev/vda1")))
    t.file("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority")
    t.file("proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT")
    t.file("proc/net/fib_trie", "")
    t.file("proc/net/if_inet6", inet6)
    t.file("proc/net/ipv6_route", "")


def single_node():
    t = Tree("single-node")
    t.file("proc/sys/kernel/hostname", "tiny")
    t.file("sys/devices/system/cpu/online", "0-1")
    t.cpu(0, online_control=False, cache="4096K", package_cpus=[0, 1])
    t.cpu(1, cache="4096K", package_cpus=[0, 1])
    t.file("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2199.998\n\nprocessor\t: 1\ncpu MHz\t\t: 2200.004\n")
    t.file("sys/devices/system/memory/block_size_bytes", "8000000")
    for block in range(16):
        t.memory(block, None, zones="Normal" if block < 12 else "Movable")
    t.dir("sys/kernel/mm/hugepages")
    t.process(1, "init", "0-1", mems="0")
    t.process(77, "worker", "1", mems="0")
    t.irq(11, "0-1", "virtio0")
    virtio_blk = t.pci("0000:00:04.0", "0x010000", -1)
    t.disk(virtio_blk + "/virtio1", "vda", "254:0", partitions=[("vda1", "254:1", ())])
    virtio_blk2 = t.pci("0000:00:05.0", "0x010000", -1)
    t.disk(virtio_blk2 + "/virtio2", "vdb", "254:16")
    virtio_net = t.pci("0000:00:03.0", "0x020000", -1)
    t.nic(virtio_net + "/virtio0", "ens3")
    t.pci("0000:00:06.0", "0x00ff00", -1)  # a balloon: no class device, named by its address
    root_on_vda1(t, inet6="20010db8000000000000000000000042 02 40 00 80     ens3")


def small_host(name, hostname, nodes, packages=None, cpulist=True, links=True, blocks=2):
    """A host of a few CPUs on each node: nodes maps a node to its CPUs, packages a node to its
    package (default: the node's own number), each node has blocks memory blocks of 128 MB, and
    a disk on node 0 holds /. cpulist and links say whether node directories list their CPUs
    and CPU directories link to their node, as not every kernel does."""
    t = Tree(name)
    t.file("proc/sys/kernel/hostname", hostname)
    packages = packages or {n: n for n in nodes}
    cpus = sorted(c for n in nodes for c in nodes[n])
    t.file("sys/devices/system/cpu/online", idlist(cpus))
    t.file("sys/devices/system/memory/block_size_bytes", "8000000")
    for i, n in enumerate(sorted(nodes)):
        t.node(n, nodes[n], cpulist=cpulist)
        package_cpus = [c for m in nodes if packages[m] == packages[n] for c in nodes[m]]
        for c in nodes[n]:
            t.cpu(c, node=n, online_control=c != 0, mhz=2000, cache="16384K", package=packages[n],
                  package_cpus=package_cpus, link=links)
        for b in range(blocks):
            t.memory(i * 8 + b, n, zones="Movable" if n else "Normal")
    t.process(1, "init", idlist(cpus), mems=idlist(nodes))
    disk = t.pci("0000:00:04.0", "0x010000", min(nodes))
    t.disk(disk + "/virtio1", "vda", "254:0", partitions=[("vda1", "254:1", ())])
    t.virtual_nic("lo")
    root_on_vda1(t)
    return t


def twenty_nodes():
    # 20 nodes of two CPUs, five to a package: more nodes than boards, so the packages are.
    t = small_host("twenty-nodes", "numa20", {n: [2 * n, 2 * n + 1] for n in range(20)},
                   packages={n: n // 5 for n in range(20)}, blocks=1)
    t.process(700, "pinned", "36-37", mems="18")
    nic = t.pci("0000:80:00.0", "0x020000", 17, bus="pci0000:80")
    t.nic(nic, "eth1")


def sparse_nodes():
    # Node ids 0, 8, 16, 24 and 252: five nodes, boards in their order.
    t = small_host("sparse-nodes", "sparse", {0: [0, 1], 8: [2, 3], 16: [4, 5], 24: [6, 7], 252: [8, 9]})
    t.process(800, "pinned", "8-9", mems="252")


def cpumap_nodes():
    # Node directories that give their CPUs as a mask only, and CPUs without a link to theirs.
    small_host("cpumap-nodes", "cpumap", {0: [0, 1], 2: [2, 3], 3: [4, 5]}, cpulist=False, links=False)


def memory_policies():
    # numactl --membind, --preferred and --interleave: memory policies that numa_maps shows,
    # within a cpuset that allows every node, beside a cpuset that allows one node only.
    t = small_host("mem-policy", "mempolicy", {0: [0, 1], 1: [2, 3], 2: [4, 5]})
    t.process(900, "membind", "0-5", mems="0-2", policy="bind:1")
    t.process(901, "preferred", "0-5", mems="0-2", policy="prefer:2")
    t.process(902, "interleave", "0-5", mems="0-2", policy="interleave=static:0-1")
    t.process(903, "cpuset-only", "0-5", mems="2")


def reserved_huge_pages():
    # 2 MB pages: 8 free on node 0 and 4 free on node 1; 6 of the 12 free are reserved by
    # mappings not yet touched, which node 0's pages alone can meet but node 1's cannot.
    t = small_host("hugepages-resv", "hugepages", {0: [0, 1], 1: [2, 3]})
    node = "sys/devices/system/node"
    for n, count in [(0, 8), (1, 4)]:
        t.file(node + "/node%d/hugepages/hugepages-2048kB/nr_hugepages" % n, str(count))
        t.file(node + "/node%d/hugepages/hugepages-2048kB/free_hugepages" % n, str(count))
    pages = "sys/kernel/mm/hugepages/hugepages-2048kB"
    t.file(pages + "/nr_hugepages", "12")
    t.file(pages + "/free_hugepages", "12")
    t.file(pages + "/resv_hugepages", "6")


def offline_memory():
    # Node 1 has two of its four blocks offline, node 2 all of its blocks.
    t = small_host("offline-mem", "offline", {0: [0, 1], 1: [2, 3], 2: [4, 5]}, blocks=0)
    for block, n, state in [(0, 0, "online"), (1, 0, "online"), (8, 1, "online"), (9, 1, "online"),
                            (10, 1, "offline"), (11, 1, "offline"), (16, 2, "offline"),
                            (17, 2, "offline")]:
        t.memory(block, n, state=state, zones="Normal" if n == 0 else "Movable")


numa_server()
single_node()
twenty_nodes()
sparse_nodes()
cpumap_nodes()
memory_policies()
reserved_huge_pages()
offline_memory()
