// Measures what kelvara costs beyond the cost of its own output, on a large generated server:
// 16 boards, each with 64 CPUs of 2 or 3 clients, 32 memory units and 256 I/O devices of 4
// clients, reported as one domain and as 16 single-board domains (the collated tables).
//
//   kelvara-bench [REPEAT]
//   (kelvara-bench --child WORK FOLDER ARGUMENT FD runs one measurement; the benchmark calls it.)
//
// Side by side, for the same packed answers:
//   kelvara  the program's own work: retrieveResourceInfo() with its ri_unpack() and the three
//            renderers, and the collated tables, writing to /dev/null;
//   floor    nvlist_unpack() of the same answers and one write of the same output bytes.
// and, to show where the program's time goes, ri_unpack() alone (unpacking and checking).
// Every measurement runs in a process of its own, started afresh for it, so that the program's
// statics are as at start-up and its exit paths end only that process. Times are CPU times, the
// median of REPEAT runs (default 21), and the ratio is the median of the ratios of runs made
// one after the other; memory is what the measured work added to the peak resident size.
// The collated append is timed alone, for 1,000 and for 1,000,000 lines.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "agent_client.h"
#include "answer.h"
#include "kelvara.h"
#include "platform_file.h"

namespace {

constexpr int kBoards = 16;
constexpr int kCpusPerBoard = 64;
constexpr int kMemsPerBoard = 32;
constexpr int kIosPerBoard = 256;
constexpr int kClientsPerIo = 4;

// ---- The generated server ----

kelvara::Property int32Property(const char *key, int32_t value)
{
    return {key, kelvara::Property::Type::Int32, value, 0, {}};
}

kelvara::Property uint64Property(const char *key, uint64_t value)
{
    return {key, kelvara::Property::Type::Uint64, 0, value, {}};
}

kelvara::Property stringProperty(const char *key, const std::string &value)
{
    return {key, kelvara::Property::Type::String, 0, 0, value};
}

kelvara::Client client(kelvara::Properties usage)
{
    kelvara::Client c;
    c.usage = std::move(usage);
    return c;
}

kelvara::Devices makeBoard(int board)
{
    kelvara::Devices devices;
    for (int i = 0; i < kCpusPerBoard; i++) {
        int id = board * kCpusPerBoard + i;
        kelvara::Device cpu;
        cpu.conf = kelvara::Properties{int32Property(RI_CPU_ID, id),
                                       stringProperty(RI_CPU_STATE, "online"),
                                       int32Property(RI_CPU_SPEED, 2150),
                                       int32Property(RI_CPU_ECACHE, 32)};
        std::string rsrc = "cpu" + std::to_string(id);
        cpu.clients.push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                      stringProperty(RI_CLIENT_USAGE, "pset " + std::to_string(i % 8) + " (batch)"),
                                      int32Property(RI_QUERY_STATE, 0)}));
        cpu.clients.push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                      stringProperty(RI_CLIENT_USAGE, "bound: pid " + std::to_string(1000 + id) + " (oracle)"),
                                      int32Property(RI_QUERY_STATE, 0)}));
        if (i % 2 == 1)
            cpu.clients.push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                          stringProperty(RI_CLIENT_USAGE, "interrupts: qlc" + std::to_string(i)),
                                          int32Property(RI_QUERY_STATE, 1),
                                          stringProperty(RI_QUERY_ERR, "interrupt targets cannot move")}));
        devices.cpus.push_back(cpu);
    }
    for (int i = 0; i < kMemsPerBoard; i++) {
        kelvara::Device mem;
        mem.conf = kelvara::Properties{
            int32Property(RI_MEM_BRD, 8192), int32Property(RI_MEM_PERM, i == 0 ? 2048 : 0),
            uint64Property(RI_MEM_ADDR, (static_cast<uint64_t>(board) << 40) | (static_cast<uint64_t>(i) << 33)),
            int32Property(RI_MEM_DOMAIN, 262144)};
        // A unit now and then is being drained to the next board.
        if (i % 16 == 15) {
            mem.conf->push_back(stringProperty(RI_MEM_TARG, "SB" + std::to_string((board + 1) % kBoards)));
            mem.conf->push_back(int32Property(RI_MEM_DEL, 2048));
            mem.conf->push_back(int32Property(RI_MEM_REMAINING, 6144));
        }
        mem.clients.push_back(client({stringProperty(RI_CLIENT_RSRC, "kernel cage"),
                                      stringProperty(RI_CLIENT_USAGE, "kernel memory"),
                                      int32Property(RI_QUERY_STATE, i == 0 ? 1 : 0)}));
        devices.mems.push_back(mem);
    }
    for (int i = 0; i < kIosPerBoard; i++) {
        kelvara::Device io;
        int controller = board * kIosPerBoard + i;
        io.conf = kelvara::Properties{stringProperty(RI_IO_DRV_INST, "ssd" + std::to_string(controller))};
        for (int j = 0; j < kClientsPerIo; j++) {
            char rsrc[64], usage[96];
            snprintf(rsrc, sizeof rsrc, "/dev/dsk/c%dt%dd0s%d", controller, j, j);
            snprintf(usage, sizeof usage, "mounted filesystem /export/b%02d/d%03d/s%d", board, i, j);
            io.clients.push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                         stringProperty(RI_CLIENT_USAGE, usage),
                                         int32Property(RI_QUERY_STATE, 0)}));
        }
        devices.ios.push_back(io);
    }
    return devices;
}

// One arrangement of the server: the domain list the program reports and the answer each
// domain's agent gives, packed as the agent packs it.
struct Scenario {
    const char *name;
    std::vector<DomainBrdEntry> entries;
    std::vector<std::vector<char>> answers;
};

constexpr int kScenarios = 2;
const char *const scenarioNames[kScenarios] = {"1 domain of 16 boards, by device",
                                               "16 one-board domains, collated"};

DomainBrdEntry entryOf(const std::string &domain, int first, int count)
{
    DomainBrdEntry entry;
    memset(&entry, 0, sizeof entry);
    snprintf(entry.domainName, sizeof entry.domainName, "%s", domain.c_str());
    entry.boardCount = count;
    for (int k = 0; k < count; k++)
        snprintf(entry.boardNames[k], BOARD_NAME_SIZE, "SB%u", static_cast<unsigned>(first + k) & 15);
    return entry;
}

// Scenario 0 is one domain that owns the 16 boards, scenario 1 sixteen domains of one board.
Scenario scenarioEntries(int index)
{
    Scenario scenario{scenarioNames[index], {}, {}};
    if (index == 0) {
        scenario.entries.push_back(entryOf("dom1", 0, kBoards));
    } else {
        for (int k = 0; k < kBoards; k++)
            scenario.entries.push_back(entryOf("dom" + std::to_string(k + 1), k, 1));
    }
    return scenario;
}

std::vector<char> packBoards(const std::vector<kelvara::Devices> &boards, int first, int count)
{
    std::vector<kelvara::AnswerAp> aps;
    for (int k = first; k < first + count; k++)
        aps.push_back({{stringProperty(RI_AP_REQ_ID, "SB" + std::to_string(k))}, &boards[k]});
    std::vector<char> packed = kelvara::packAnswer(aps);
    if (packed.empty()) {
        fprintf(stderr, "kelvara-bench: cannot pack an answer\n");
        exit(1);
    }
    return packed;
}

std::string answerPath(const std::string &dir, int scenario, std::size_t answer)
{
    return dir + "/answer-" + std::to_string(scenario) + "-" + std::to_string(answer);
}

std::string outputPath(const std::string &dir, int scenario)
{
    return dir + "/output-" + std::to_string(scenario);
}

void writeFile(const std::string &path, const char *data, std::size_t size)
{
    std::FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        fprintf(stderr, "kelvara-bench: cannot write %s\n", path.c_str());
        exit(1);
    }
}

std::vector<char> readFile(const std::string &path)
{
    std::vector<char> data;
    std::FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, "kelvara-bench: cannot read %s\n", path.c_str());
        exit(1);
    }
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    fclose(file);
    return data;
}

// Packs every domain's answer of both scenarios into dir, as the agents would answer.
void writeAnswers(const std::string &dir)
{
    std::vector<kelvara::Devices> boards;
    for (int k = 0; k < kBoards; k++)
        boards.push_back(makeBoard(k));
    for (int index = 0; index < kScenarios; index++) {
        Scenario scenario = scenarioEntries(index);
        for (std::size_t i = 0; i < scenario.entries.size(); i++) {
            int first = index == 0 ? 0 : static_cast<int>(i);
            std::vector<char> packed = packBoards(boards, first, scenario.entries[i].boardCount);
            writeFile(answerPath(dir, index, i), packed.data(), packed.size());
        }
    }
}

Scenario current;
std::vector<char> floorOutput;
std::size_t collatedLines;

// ---- The measured work ----

// main()'s part of a run from the retrieval on.
void runProgram()
{
    memcpy(domainBrdList, current.entries.data(), current.entries.size() * sizeof(DomainBrdEntry));
    domainBrdListCnt = static_cast<int32_t>(current.entries.size());
    displayControl = DISPLAY_BY_DEVICE;
    retrieveResourceInfo(0);
    printCollatedTables();
    fflush(stdout);
}

void runFloor()
{
    for (std::vector<char> &answer : current.answers) {
        nvlist_t *list = nullptr;
        if (nvlist_unpack(answer.data(), answer.size(), &list, 0) != 0)
            _exit(3);
    }
    fwrite(floorOutput.data(), 1, floorOutput.size(), stdout);
    fflush(stdout);
}

// The first half of the program's work alone: the answers unpacked and checked into handles.
void runResourceInfoUnpack()
{
    ri_unpack_fn unpack = reinterpret_cast<ri_unpack_fn>(g_libzemi_syms[RI_UNPACK_SLOT]);
    for (std::vector<char> &answer : current.answers) {
        ri_hdl_t *handle = nullptr;
        if (unpack(answer.data(), answer.size(), &handle) != 0)
            _exit(3);
    }
}

void appendCollatedLines()
{
    const char line[] = "dom1      SB0    0      online   2150   32      pset 1 (batch)"
                        "bound: pid 1000 (oracle)interrupts: qlc1\n";
    for (std::size_t i = 0; i < collatedLines; i++)
        bufferCollateCpuText(line);
}

// ---- Measuring ----

// The process's own CPU time: the work is single-threaded and writes to /dev/null, so this is
// its cost without the time the machine gave to others.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long statusKb(const char *field)
{
    std::FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    std::size_t length = strlen(field);
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, field, length) == 0)
            kb = atol(line + length);
    if (status != nullptr)
        fclose(status);
    return kb;
}

// One measured run, in a process of its own: what it loaded is in place, memory that loading
// freed is given back, and the peak resident size starts again at the current one, so that the
// peak measured is what the work added.
int child(const std::string &work, const std::string &dir, long argument, int resultFd)
{
    void (*run)() = nullptr;
    if (work == "program" || work == "floor" || work == "ri_unpack") {
        current = scenarioEntries(static_cast<int>(argument));
        for (std::size_t i = 0; i < current.entries.size(); i++)
            current.answers.push_back(readFile(answerPath(dir, static_cast<int>(argument), i)));
        if (work == "floor")
            floorOutput = readFile(outputPath(dir, static_cast<int>(argument)));
        run = work == "program" ? runProgram : work == "floor" ? runFloor : runResourceInfoUnpack;
    } else if (work == "append") {
        collatedLines = static_cast<std::size_t>(argument);
        run = appendCollatedLines;
    } else {
        return 2;
    }
    malloc_trim(0);
    int clear = open("/proc/self/clear_refs", O_WRONLY);
    if (clear < 0 || write(clear, "5", 1) != 1)
        return 2;
    close(clear);
    long before = statusKb("VmRSS:");
    double start = now();
    run();
    double seconds = now() - start;
    long added = statusKb("VmHWM:") - before;
    dprintf(resultFd, "%.9f %ld\n", seconds, added);
    return 0;
}

struct Sample {
    double seconds = 0;
    long addedKb = 0;
};

std::string self;
std::string workDir;

// Runs one measurement in a child process with standard output on outFd.
Sample measureOnce(const char *work, long argument, int outFd)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        exit(1);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid == 0) {
        close(pipeFds[0]);
        if (dup2(outFd, STDOUT_FILENO) < 0)
            _exit(2);
        std::string arg = std::to_string(argument), fd = std::to_string(pipeFds[1]);
        execl(self.c_str(), self.c_str(), "--child", work, workDir.c_str(), arg.c_str(), fd.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    char result[128] = "";
    ssize_t n = read(pipeFds[0], result, sizeof result - 1);
    close(pipeFds[0]);
    int status = 0;
    Sample sample;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        n <= 0 || sscanf(result, "%lf %ld", &sample.seconds, &sample.addedKb) != 2) {
        fprintf(stderr, "kelvara-bench: a measured run of %s failed (status %d)\n", work, status);
        exit(1);
    }
    return sample;
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The program, the floor and ri_unpack alone, run in turn repeat times, so that each ratio
// compares runs made under the same conditions: the medians, and the largest memory added.
struct Comparison {
    double program, floor, unpack, ratio;
    long programKb = 0, floorKb = 0;
};

Comparison compare(int scenario, int outFd, int repeat)
{
    std::vector<double> program, floor, unpack, ratio;
    Comparison c{};
    for (int i = 0; i < repeat; i++) {
        Sample p = measureOnce("program", scenario, outFd);
        Sample f = measureOnce("floor", scenario, outFd);
        Sample u = measureOnce("ri_unpack", scenario, outFd);
        program.push_back(p.seconds);
        floor.push_back(f.seconds);
        unpack.push_back(u.seconds);
        ratio.push_back(p.seconds / f.seconds);
        c.programKb = std::max(c.programKb, p.addedKb);
        c.floorKb = std::max(c.floorKb, f.addedKb);
    }
    c.program = medianOf(program);
    c.floor = medianOf(floor);
    c.unpack = medianOf(unpack);
    c.ratio = medianOf(ratio);
    return c;
}

double mib(long kb)
{
    return static_cast<double>(kb) / 1024.0;
}

}  // namespace

// The agent client: the answer of the entry's domain, packed beforehand, handed out as it is.
// Declared from the real one, so that the two cannot drift apart.
extern "C" decltype(RHMApp_handleRiInitRequest) __wrap_RHMApp_handleRiInitRequest;
extern "C" int __wrap_RHMApp_handleRiInitRequest(RiInitRequest *request, uint32_t *size,
                                                 char **packed, int *requestError)
{
    const DomainBrdEntry *entry = static_cast<const DomainBrdEntry *>(request->domainEntry);
    std::size_t index = static_cast<std::size_t>(entry - domainBrdList);
    std::vector<char> &answer = current.answers.at(index);
    *requestError = 0;
    *packed = answer.data();
    *size = static_cast<uint32_t>(answer.size());
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3], atol(argv[4]), atoi(argv[5]));

    int repeat = argc > 1 ? atoi(argv[1]) : 21;
    if (repeat < 1)
        repeat = 1;
    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    char dirTemplate[] = "/tmp/kelvara-bench.XXXXXX";
    int devNull = open("/dev/null", O_WRONLY);
    if (length <= 0 || mkdtemp(dirTemplate) == nullptr || devNull < 0) {
        fprintf(stderr, "kelvara-bench: %s\n", strerror(errno));
        return 1;
    }
    self.assign(exe, static_cast<std::size_t>(length));
    workDir = dirTemplate;
    writeAnswers(workDir);

    bool ratioMet = true;
    std::vector<std::pair<double, double>> breakdown;
    printf("%-34s %8s %9s %11s %9s %6s %12s %10s\n", "report", "lines", "bytes", "kelvara ms",
           "floor ms", "ratio", "kelvara MiB", "floor MiB");
    for (int index = 0; index < kScenarios; index++) {
        // The floor writes exactly what the program wrote.
        std::string output = outputPath(workDir, index);
        int outFd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0)
            return 1;
        measureOnce("program", index, outFd);
        close(outFd);
        std::vector<char> bytes = readFile(output);
        long lines = std::count(bytes.begin(), bytes.end(), '\n');

        Comparison c = compare(index, devNull, repeat);
        ratioMet = ratioMet && c.ratio <= 1.5;
        printf("%-34s %8ld %9zu %11.2f %9.2f %6.2f %12.1f %10.1f\n", scenarioNames[index], lines,
               bytes.size(), c.program * 1e3, c.floor * 1e3, c.ratio, mib(c.programKb),
               mib(c.floorKb));
        breakdown.push_back({c.unpack, c.program - c.unpack});
    }
    printf("\n%-34s %11s %9s\n", "where kelvara's time goes", "ri_unpack", "render");
    for (int index = 0; index < kScenarios; index++)
        printf("%-34s %11.2f %9.2f\n", scenarioNames[index], breakdown[index].first * 1e3,
               breakdown[index].second * 1e3);

    printf("\n%-34s %12s %12s\n", "collated lines appended", "ns per line", "MiB");
    double perLine[2];
    const long counts[2] = {1000, 1000000};
    for (int i = 0; i < 2; i++) {
        std::vector<double> times;
        long addedKb = 0;
        // A thousand lines take a fraction of a millisecond: more runs steady their median.
        int runs = i == 0 ? repeat * 5 : repeat;
        for (int r = 0; r < runs; r++) {
            Sample sample = measureOnce("append", counts[i], devNull);
            times.push_back(sample.seconds);
            addedKb = std::max(addedKb, sample.addedKb);
        }
        perLine[i] = medianOf(times) / static_cast<double>(counts[i]) * 1e9;
        printf("%-34ld %12.1f %12.1f\n", counts[i], perLine[i], mib(addedKb));
    }
    double spread = perLine[1] / perLine[0];
    printf("\ntargets: kelvara/floor at most 1.5: %s; time per collated line flat within 20%% "
           "(1,000,000 vs 1,000 lines: %.2f): %s\n",
           ratioMet ? "met" : "NOT met", spread,
           spread >= 0.8 && spread <= 1.2 ? "met" : "NOT met");

    for (int index = 0; index < kScenarios; index++) {
        Scenario scenario = scenarioEntries(index);
        for (std::size_t i = 0; i < scenario.entries.size(); i++)
            unlink(answerPath(workDir, index, i).c_str());
        unlink(outputPath(workDir, index).c_str());
    }
    rmdir(workDir.c_str());
    return 0;
}
