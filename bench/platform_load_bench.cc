// The platform file loader's benchmark: how long the first platform call takes to read and check
// a large platform file, and the most of the heap it takes, for files of 50,000 and 400,000
// objects of four shapes (one long array, one object of many keys, many domain records, memory
// units with a property), and for the largest file read, 16 MiB of empty devices. The load is
// linear when 8 times the objects take about 8 times as long.
//
//   platform-load-bench [REPEAT]    (bench/run.sh runs it)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/heap_count.h"
#include "../tests/support/large_platform_file.h"
#include "platform_file.h"

namespace {

struct Shape {
    const char *name;
    const char *head, *repeated, *tail;
};

const Shape shapes[] = {
    {"empty devices of one board", "{\"domains\": [], \"boards\": {\"0\": {\"cpus\": [", "{}", "]}}}"},
    {"generations of one object", "{\"generations\": {", "\"d#\": 1", "}}"},
    {"domain records", "{\"domains\": [", "{\"name\": \"d#\", \"boards\": [1]}", "]}"},
    {"memory units with a property", "{\"boards\": {\"1\": {\"mems\": [",
     "{\"conf\": {\"ri.mem_targ\": \"d#\"}}", "]}}}"},
};

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The median CPU time of loading path through the first platform call, as kelvara loads it;
// peak is set to the most of the heap a load took, the file's text included.
double medianLoad(const std::string &path, int repeat, std::size_t &peak)
{
    std::vector<double> times;
    setenv("KELVARA_PLATFORM", path.c_str(), 1);
    peak = 0;
    for (int run = 0; run < repeat; ++run) {
        kelvara::resetLoadedPlatform();
        kelvara::testing::resetHeapPeak();
        const std::size_t before = kelvara::testing::heapInUse();
        double start = cpuSeconds();
        const kelvara::Platform *platform = kelvara::loadedPlatform();
        times.push_back(cpuSeconds() - start);
        peak = std::max(peak, kelvara::testing::heapPeak() - before);
        if (platform == nullptr)
            std::exit(1);  // the loader said why on standard error
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int repeat = argc > 1 ? std::atoi(argv[1]) : 5;
    if (repeat < 1)
        repeat = 1;
    std::string path = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                       "/kelvara-load-bench-" + std::to_string(getpid()) + ".json";
    std::printf("| platform file | objects | bytes | load ms | ns per object | 8x ratio | heap peak MB | peak / bytes |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    auto row = [&](const Shape &shape, int count, double *small) {
        std::string text =
            kelvara::testing::largePlatformFile(shape.head, shape.repeated, ",", count, shape.tail);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::size_t peak = 0;
        double seconds = medianLoad(path, repeat, peak);
        std::printf("| %s | %d | %zu | %.1f | %.0f | ", shape.name, count, text.size(),
                    seconds * 1e3, seconds * 1e9 / count);
        if (small == nullptr || *small == 0)
            std::printf(" |");
        else
            std::printf("%.2f |", seconds / *small);
        std::printf(" %.1f | %.1f |\n", double(peak) / 1e6, double(peak) / double(text.size()));
        if (small != nullptr)
            *small = seconds;
    };
    for (const Shape &shape : shapes) {
        double small = 0;
        for (int count : {50000, 400000})
            row(shape, count, &small);
    }
    // The largest file read: 16 MiB of "{}," less the head and the tail.
    row(shapes[0], int((kelvara::kMaxPlatformFileBytes - 64) / 3), nullptr);
    std::remove(path.c_str());
    return 0;
}
