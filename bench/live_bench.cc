// Measures one reading of a live host by the live agent, on a generated host of 4 nodes with
// 64 CPUs, 1,000 processes (one in ten with four threads, one in twenty bound), 200 PCI
// functions with a disk of two partitions or a NIC each, 64 interrupts and 1,024 memory blocks:
// readLiveHost() with query decisions, and the packing of its answer for every node.
//
//   live-bench [REPEAT]
//
// Times are wall-clock times of a warm host (its files in the page cache, as on a machine whose
// /sys and /proc live in memory), the median of REPEAT runs (default 21), and the slowest run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_client.h"
#include "answer.h"
#include "live_host.h"

namespace {

namespace fs = std::filesystem;

// The report at the end prints these sizes, and makeHost() builds the tree from them. kCpus and
// kBlocks must stay multiples of kNodes, so that each node gets an equal share: here 16 CPUs and
// 256 memory blocks.
constexpr int kNodes = 4;
constexpr int kCpus = 64;
constexpr int kProcesses = 1000;
constexpr int kFunctions = 200;
constexpr int kInterrupts = 64;
constexpr int kBlocks = 1024;

// Makes missing parent directories first, so callers may write files in any order. A second call
// for the same path replaces the text, and a newline is added after it, as kernel files end with
// one.
void put(const fs::path &root, const std::string &path, const std::string &text)
{
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text << "\n";
}

// The target is stored as written and resolved from the link's own directory, so it must be
// relative to that and not to root. It need not exist yet: the disk and NIC links below are made
// before their directories. An existing link makes create_symlink() throw, so each path may be
// linked only once.
void link(const fs::path &root, const std::string &path, const std::string &target)
{
    fs::create_directories((root / path).parent_path());
    fs::create_symlink(target, root / path);
}

// Spreads the functions over buses of 32 devices, always as function 0, so that each n has its own
// address: 199 gives bus 6, device 7, "0000:06:07.0".
std::string pciAddress(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "0000:%02x:%02x.%d", n / 32, n % 32, 0);
    return text;
}

void makeHost(const fs::path &root)
{
    const int perNode = kCpus / kNodes;
    put(root, "proc/sys/kernel/hostname", "bench");
    put(root, "sys/devices/system/cpu/online", "0-" + std::to_string(kCpus - 1));
    // sysfs gives this size in hexadecimal without a prefix: 0x8000000 bytes is 128 MiB, so 1,024
    // blocks make a host of 128 GiB.
    put(root, "sys/devices/system/memory/block_size_bytes", "8000000");
    for (int node = 0; node < kNodes; ++node) {
        std::string base = "sys/devices/system/node/node" + std::to_string(node);
        put(root, base + "/cpulist",
            std::to_string(node * perNode) + "-" + std::to_string(node * perNode + perNode - 1));
        put(root, base + "/distance", "10 20 20 20");
        put(root, base + "/hugepages/hugepages-2048kB/nr_hugepages", "64");
        put(root, base + "/hugepages/hugepages-2048kB/free_hugepages", "32");
        // Each node takes a run of consecutive blocks, node 1 those from 256 to 511, and links to
        // them from its own directory.
        for (int block = node * kBlocks / kNodes; block < (node + 1) * kBlocks / kNodes; ++block) {
            std::string name = "memory" + std::to_string(block);
            put(root, "sys/devices/system/memory/" + name + "/state", "online");
            put(root, "sys/devices/system/memory/" + name + "/valid_zones", block % 3 ? "Movable" : "Normal");
            link(root, base + "/" + name, "../../memory/" + name);
        }
    }
    for (int cpu = 0; cpu < kCpus; ++cpu) {
        std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu);
        // CPU 0 gets no online file, as on hosts where it cannot be taken offline; a reader has to
        // do without it there.
        if (cpu > 0)
            put(root, base + "/online", "1");
        put(root, base + "/cpufreq/cpuinfo_max_freq", "3000000");
        put(root, base + "/cache/index0/size", "48K");
        put(root, base + "/cache/index3/size", "32768K");
    }
    for (int pid = 100; pid < 100 + kProcesses; ++pid) {
        // Every twentieth process is bound to one CPU, pid 100 to CPU 36 (100 % 64); the others
        // may run on all of them. As multiples of 20 are multiples of 10 too, each bound process
        // also has four threads.
        std::string cpus = pid % 20 == 0 ? std::to_string(pid % kCpus) : "0-" + std::to_string(kCpus - 1);
        int threads = pid % 10 == 0 ? 4 : 1;
        std::string status = "Name:\tproc" + std::to_string(pid) + "\nPid:\t" + std::to_string(pid) +
                             "\nPPid:\t1\nThreads:\t" + std::to_string(threads) +
                             "\nCpus_allowed_list:\t" + cpus + "\nMems_allowed_list:\t0-3";
        put(root, "proc/" + std::to_string(pid) + "/status", status);
        // The first thread's id is the pid itself. The step of 100,000 keeps the others clear of
        // all pids, which end at 1,099: pid 100 has the threads 100, 100100, 200100 and 300100.
        for (int t = 0; t < threads; ++t)
            put(root, "proc/" + std::to_string(pid) + "/task/" + std::to_string(pid + t * 100000) + "/status",
                status);
    }
    for (int irq = 0; irq < kInterrupts; ++irq) {
        put(root, "proc/irq/" + std::to_string(irq) + "/smp_affinity_list", std::to_string(irq % kCpus));
        fs::create_directories(root / ("proc/irq/" + std::to_string(irq) + "/dev" + std::to_string(irq)));
    }
    std::string mounts;
    for (int n = 0; n < kFunctions; ++n) {
        std::string address = pciAddress(n);
        std::string device = "sys/devices/pci0000:00/" + address;
        put(root, device + "/class", n % 2 ? "0x020000" : "0x010802");
        // Even functions are disks and odd ones NICs, so with four nodes the disks fall on nodes 0
        // and 2 and the NICs on nodes 1 and 3.
        put(root, device + "/numa_node", std::to_string(n % kNodes));
        link(root, "sys/bus/pci/devices/" + address, "../../../devices/pci0000:00/" + address);
        if (n % 2) {
            std::string name = "eth" + std::to_string(n);
            link(root, "sys/class/net/" + name, "../../devices/pci0000:00/" + address + "/net/" + name);
            fs::create_directories(root / (device + "/net/" + name));
            continue;
        }
        std::string disk = "nvme" + std::to_string(n) + "n1";
        std::string base = device + "/nvme/nvme" + std::to_string(n) + "/" + disk;
        link(root, "sys/block/" + disk, "../devices/pci0000:00/" + address + "/nvme/nvme" +
                                            std::to_string(n) + "/" + disk);
        // Four minor numbers are set aside per function, so that a disk and its two partitions
        // never share one with another disk: function 2 has 259:8 for the disk, 259:9 and 259:10
        // for the partitions.
        put(root, base + "/dev", "259:" + std::to_string(n * 4));
        fs::create_directories(root / (base + "/holders"));
        for (int p = 1; p <= 2; ++p) {
            std::string part = disk + "p" + std::to_string(p);
            put(root, base + "/" + part + "/partition", std::to_string(p));
            put(root, base + "/" + part + "/dev", "259:" + std::to_string(n * 4 + p));
            fs::create_directories(root / (base + "/" + part + "/holders"));
        }
        // Only the first partition of a disk is mounted, by the device number written above. The
        // lines are gathered and written once after the loop, because put() replaces a file.
        mounts += std::to_string(n + 10) + " 1 259:" + std::to_string(n * 4 + 1) + " / /data" +
                  std::to_string(n) + " rw - xfs /dev/" + disk + "p1 rw\n";
    }
    put(root, "proc/self/mountinfo", mounts);
    // Swaps and routes hold their heading line only: a host without swap space or routes.
    put(root, "proc/swaps", "Filename Type Size Used Priority");
    put(root, "proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask");
}

double milliseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char **argv)
{
    int repeat = argc > 1 ? std::atoi(argv[1]) : 21;
    if (repeat < 1)
        repeat = 1;
    // The process id keeps runs at the same time in separate trees.
    fs::path root = fs::temp_directory_path() / ("kelvara-live-bench-" + std::to_string(getpid()));
    makeHost(root);
    kelvara::HostRoot host(root.string());

    std::vector<double> reads, packs;
    std::size_t clients = 0, packed = 0;
    // One run more than REPEAT, since run 0 is not timed.
    for (int i = 0; i <= repeat; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::map<int, kelvara::Devices> devices = kelvara::readLiveHost(host, RI_REQ_QUERY);
        auto read = std::chrono::steady_clock::now();
        std::vector<kelvara::AnswerAp> aps;
        // Each AnswerAp points at a board inside devices, so the map must stay alive and unchanged
        // until packAnswer() returns. Building this list counts towards the packing time.
        for (const auto &[node, board] : devices)
            aps.push_back(kelvara::AnswerAp{{}, &board});
        packed = kelvara::packAnswer(aps).size();
        auto done = std::chrono::steady_clock::now();
        if (i == 0) {  // the first run warms the cache
            // Counting here, in the untimed run, gives the clients of one reading rather than
            // their sum over all runs.
            for (const auto &[node, board] : devices)
                for (const auto *kind : {&board.cpus, &board.mems, &board.ios})
                    for (const kelvara::Device &device : *kind)
                        clients += device.clients().size();
            continue;
        }
        reads.push_back(milliseconds(read - start));
        packs.push_back(milliseconds(done - read));
    }
    fs::remove_all(root);
    std::sort(reads.begin(), reads.end());
    std::sort(packs.begin(), packs.end());
    std::printf("live host: %d nodes, %d CPUs, %d processes, %d PCI functions, %d memory blocks: "
                "%zu clients, %zu bytes packed\n",
                kNodes, kCpus, kProcesses, kFunctions, kBlocks, clients, packed);
    // With an even REPEAT this is the upper of the two middle runs: of 4 sorted times, the one at
    // index 2. REPEAT is at least 1, so neither list is empty.
    std::printf("  readLiveHost()  median %.1f ms, slowest %.1f ms\n", reads[reads.size() / 2], reads.back());
    std::printf("  packAnswer()    median %.1f ms, slowest %.1f ms\n", packs[packs.size() / 2], packs.back());
    return 0;
}
