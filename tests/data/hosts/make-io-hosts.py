#!/usr/bin/env python3
"""Writes the hand-made hosts of tests/data/hosts that show the I/O devices of hosts as they
grow: tables larger than a page of reading, network stacks, a swap file, tables that cannot be
read. It builds on make-hosts.py (which it runs first, for its Tree) and rewrites, beside
itself:

big-tables: a container host's tables: 7,000 mounts (the root's disk's at the very end) and
  8,200 IPv4 routes (the default route, on eth0, after all the others), each table over 1 MiB.
stacks: two ports (eth0, eth1) of bond0, which is a port of the bridge br0 that holds the
  address and a default route; a VLAN eth2.100 on eth2 with an address and a default route; an
  active swap file on /data, which is an LVM volume on vdb1.
broken-tables: a swap table without its header, and a route table that is a directory.
"""
import os
import runpy

HERE = os.path.dirname(os.path.abspath(__file__))
hosts = runpy.run_path(os.path.join(HERE, "make-hosts.py"))
small_host, mountinfo = hosts["small_host"], hosts["mountinfo"]

ROUTE_HEADER = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"


def route(iface, destination, gateway, mask, flags="0001"):
    """A line of /proc/net/route: addresses as dotted quads, printed as the kernel does (the
    bytes of the address in memory order, so 10.0.0.0 is 0000000A)."""
    def hexed(quad):
        return "".join("%02X" % int(b) for b in reversed(quad.split(".")))
    # The kernel pads every line to 127 characters.
    return ("%s\t%s\t%s\t%s\t0\t0\t0\t%s\t0\t0\t0" % (iface, hexed(destination), hexed(gateway),
                                                      flags, hexed(mask))).ljust(127)


def trie_local(*addresses):
    """The local addresses of /proc/net/fib_trie as the reader finds them."""
    lines = ["Main:", "  +-- 0.0.0.0/0 3 0 5"]
    for address in addresses:
        lines += ["     |-- %s" % address, "        /32 host LOCAL"]
    return "\n".join(lines)


def big_tables():
    t = small_host("big-tables", "bigtab", {0: [0, 1]})
    net = t.pci("0000:00:03.0", "0x020000", 0)
    t.nic(net + "/virtio0", "eth0")
    other = t.pci("0000:00:05.0", "0x020000", 0)
    t.nic(other + "/virtio2", "eth1")
    # Overlay mounts of containers, each on a point with a blank escaped as the kernel does.
    mounts = [("0:%d" % (100 + i), "/var/lib/containers/storage/overlay/%064x/merged\\040dir" % i,
               "overlay", "overlay") for i in range(6999)]
    mounts.append(("254:1", "/", "ext4", "/dev/vda1"))
    t.file("proc/self/mountinfo", mountinfo(*mounts))
    routes = [route("eth1", "10.%d.%d.0" % (i // 256, i % 256), "0.0.0.0", "255.255.255.0")
              for i in range(8199)]
    routes.append(route("eth0", "0.0.0.0", "192.0.2.1", "0.0.0.0", flags="0003"))
    t.file("proc/net/route", "\n".join([ROUTE_HEADER] + routes))
    t.file("proc/net/fib_trie", trie_local("10.0.0.5"))


def stacks():
    t = small_host("stacks", "stacks", {0: [0, 1]})
    for name, address in [("eth0", "0000:00:03.0"), ("eth1", "0000:00:07.0")]:
        port = t.pci(address, "0x020000", 0)
        t.nic(port, name, master="bond0")
        t.link(port + "/net/%s/upper_bond0" % name, "../../../../virtual/net/bond0")
    vlan_nic = t.pci("0000:00:06.0", "0x020000", 0)
    t.nic(vlan_nic, "eth2")
    t.link(vlan_nic + "/net/eth2/upper_eth2.100", "../../../../virtual/net/eth2.100")
    for name in ["bond0", "br0", "eth2.100"]:
        t.virtual_nic(name)
    t.link("sys/devices/virtual/net/bond0/master", "../br0")
    t.link("sys/devices/virtual/net/bond0/upper_br0", "../br0")
    t.link("sys/devices/virtual/net/eth2.100/lower_eth2", "../../../pci0000:00/0000:00:06.0/net/eth2")
    t.file("proc/net/route", "\n".join([
        ROUTE_HEADER,
        route("br0", "0.0.0.0", "192.0.2.1", "0.0.0.0", flags="0003"),
        route("eth2.100", "0.0.0.0", "198.51.100.1", "0.0.0.0", flags="0003"),
        route("br0", "192.0.2.0", "0.0.0.0", "255.255.255.0"),
        route("eth2.100", "198.51.100.0", "0.0.0.0", "255.255.255.0")]))
    t.file("proc/net/fib_trie", trie_local("192.0.2.10", "198.51.100.10"))
    # /data: the LVM volume vg0-data on vdb1, with a swap file on it.
    data = t.pci("0000:00:05.0", "0x010000", 0)
    t.disk(data + "/virtio2", "vdb", "254:16", partitions=[("vdb1", "254:17", ("dm-0",))])
    t.virtual_block("dm-0", "253:0", dm_name="vg0-data")
    t.file("proc/self/mountinfo", mountinfo(("254:1", "/", "ext4", "/dev/vda1"),
                                            ("253:0", "/data", "xfs", "/dev/mapper/vg0-data")))
    t.file("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                         "/data/swap\\040file                      file\t\t4194300\t\t0\t\t-2")


def broken_tables():
    t = small_host("broken-tables", "broken", {0: [0, 1]})
    net = t.pci("0000:00:03.0", "0x020000", 0)
    t.nic(net + "/virtio0", "eth0")
    t.file("proc/swaps", "/dev/vda2 partition 1048572 0 -2")
    os.remove(os.path.join(t.root, "proc/net/route"))
    t.dir("proc/net/route")


big_tables()
stacks()
broken_tables()
